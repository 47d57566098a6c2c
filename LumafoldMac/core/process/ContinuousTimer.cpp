#include "process/ContinuousTimer.h"

#include <QSocketNotifier>

#include <algorithm>

#if defined(Q_OS_LINUX)
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#endif

ContinuousTimer::ContinuousTimer(QObject *parent)
    : QObject(parent)
{
    m_fallback.setSingleShot(true);
    m_fallback.setTimerType(Qt::PreciseTimer);
    connect(&m_fallback, &QTimer::timeout, this, &ContinuousTimer::expire);
#if defined(Q_OS_LINUX)
    m_descriptor = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_descriptor >= 0) {
        m_notifier = new QSocketNotifier(m_descriptor, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] {
            std::uint64_t expirations = 0;
            // The read clears the readiness. An expiration overtaken by stop() or by a restart
            // reads nothing (EAGAIN) or finds the timer inactive.
            const bool expired = ::read(m_descriptor, &expirations, sizeof expirations) == sizeof expirations;
            if (expired && m_active)
                expire();
        });
    }
#endif
}

ContinuousTimer::~ContinuousTimer()
{
    delete m_notifier;
#if defined(Q_OS_LINUX)
    if (m_descriptor >= 0)
        ::close(m_descriptor);
#endif
}

void ContinuousTimer::start(std::chrono::milliseconds interval)
{
    m_active = true;
#if defined(Q_OS_LINUX)
    if (m_descriptor >= 0) {
        using namespace std::chrono;
        // An all-zero value would disarm the timer instead of firing at once.
        const nanoseconds delay = std::max<nanoseconds>(interval, nanoseconds(1));
        const auto wholeSeconds = duration_cast<seconds>(delay);
        itimerspec value{};
        value.it_value.tv_sec = static_cast<time_t>(wholeSeconds.count());
        value.it_value.tv_nsec = static_cast<long>((delay - wholeSeconds).count());
        if (::timerfd_settime(m_descriptor, 0, &value, nullptr) == 0)
            return;
        // Arming a valid descriptor with a relative time does not fail in practice; should it,
        // a limit on the monotonic clock is still far better than none.
    }
#endif
    m_fallback.start(interval);
}

void ContinuousTimer::stop()
{
    m_active = false;
    m_fallback.stop();
#if defined(Q_OS_LINUX)
    if (m_descriptor >= 0) {
        const itimerspec disarmed{};
        ::timerfd_settime(m_descriptor, 0, &disarmed, nullptr);
    }
#endif
}

void ContinuousTimer::expire()
{
    m_active = false;
    Q_EMIT timeout();
}
