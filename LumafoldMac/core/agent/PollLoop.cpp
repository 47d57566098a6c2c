#include "agent/PollLoop.h"

#include "agent/TalkAgent.h"
#include "agent/WhileAlive.h"

#include <qcoro/qcorotimer.h>

PollLoop::PollLoop(std::chrono::milliseconds interval)
    : m_interval(interval)
{
    m_sleep.setSingleShot(true);
    // A coarse three-second timer woke the idle program half a second early to find nothing due,
    // then again on time: one wake-up too many every pass.
    m_sleep.setTimerType(Qt::PreciseTimer);
}

void PollLoop::requestStop()
{
    m_isStopping = true;
    m_sleep.start(0);
}

QCoro::Task<> PollLoop::run(std::shared_ptr<PollLoop> loop, QPointer<TalkAgent> agent)
{
    while (!loop->m_isStopping && agent) {
        try {
            co_await agent->poll();
        } catch (const Gone &) {
            co_return;
        } catch (const std::exception &) {
            // A pass handles its own failures; anything that still escapes must not end the loop.
        }
        if (loop->m_isStopping || !agent)
            break;
        loop->m_sleep.start(loop->m_interval);
        co_await loop->m_sleep;
    }
}
