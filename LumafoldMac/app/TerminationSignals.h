#pragma once

#include <QObject>

#include <memory>

#include <signal.h>

class QSocketNotifier;

// SIGTERM and SIGINT as a Qt signal on the thread that owns the watcher, so the program can end
// its work in order instead of dying in the middle of it. The handler does the one thing a
// handler may safely do, writing the signal's number into a pipe; the event loop reads it there.
// One watcher per process at a time; the previous dispositions come back when it goes.
class TerminationSignals : public QObject
{
    Q_OBJECT

public:
    // Throws PlatformError when the pipe or the handlers cannot be set up; the signals then keep
    // their previous dispositions.
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

    TerminationSignals(const TerminationSignals &) = delete;
    TerminationSignals &operator=(const TerminationSignals &) = delete;

Q_SIGNALS:
    // Once per signal delivered, in order.
    void received(int signalNumber);

private:
    void readPending();

    int m_readEnd = -1;
    int m_writeEnd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    struct sigaction m_previousTerminate
    {};
    struct sigaction m_previousInterrupt
    {};
};
