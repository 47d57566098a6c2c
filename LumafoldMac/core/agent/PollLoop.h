#pragma once

#include <QPointer>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

class TalkAgent;

// The agent's timing: a pass, then a sleep of the poll interval counted from the pass's end, and
// again, so passes never overlap, until a stop is requested or the agent is gone. The running loop
// shares it with the agent, so a loop outliving its agent still has all it touches.
class PollLoop
{
public:
    explicit PollLoop(std::chrono::milliseconds interval);

    // Cuts the sleep short; a pass in hand sees the stop at its next step.
    void requestStop();
    bool isStopping() const { return m_isStopping; }

    // The loop itself. A pass that finds its agent gone unwinds here and ends the loop.
    static QCoro::Task<> run(std::shared_ptr<PollLoop> loop, QPointer<TalkAgent> agent);

private:
    std::chrono::milliseconds m_interval;
    QTimer m_sleep;
    bool m_isStopping = false;
};
