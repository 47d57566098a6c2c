#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>

class QSocketNotifier;

// A single-shot timer on a clock that keeps counting while the computer sleeps (CLOCK_BOOTTIME
// on Linux). QTimer counts on the monotonic clock, which stops during suspend, so a ten-minute
// limit could otherwise stretch over a whole night with the lid closed.
class ContinuousTimer : public QObject
{
    Q_OBJECT

public:
    explicit ContinuousTimer(QObject *parent = nullptr);
    ~ContinuousTimer() override;

    // Arms the timer; a running timer starts over with the new interval.
    void start(std::chrono::milliseconds interval);
    void stop();
    bool isActive() const { return m_active; }

Q_SIGNALS:
    void timeout();

private:
    void expire();

    int m_descriptor = -1;
    QSocketNotifier *m_notifier = nullptr;
    // Used only where no boot-time timer descriptor can be made.
    QTimer m_fallback;
    bool m_active = false;
};
