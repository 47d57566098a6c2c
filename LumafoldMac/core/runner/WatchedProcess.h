#pragma once

#include "runner/ContinuousTimer.h"

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

// One child process, started from an argument vector in its own process group, with empty input,
// both output streams collected in full, and a watchdog on the continuous clock. When the
// watchdog fires the whole group is asked to terminate and, after a grace period, killed, so
// that neither the child nor anything it started can hold the caller up.
class WatchedProcess : public QObject
{
    Q_OBJECT

public:
    struct Settings
    {
        QString program;
        QStringList arguments;
        QString workingDirectory;
        QProcessEnvironment environment;
        std::chrono::milliseconds timeout{};
        std::chrono::milliseconds killGrace{};
        // When above zero, a child that prints more than this many bytes on either stream is
        // ended like on timeout; what came before the limit is kept. Zero keeps everything.
        qsizetype outputLimit = 0;
    };

    struct Outcome
    {
        // The platform's message when the process could not be started; nothing else is set then.
        std::optional<QString> launchError;
        // Set before the group was asked to terminate, so it holds whatever the child printed.
        bool timedOut = false;
        // Ended by stop(); set in the same way.
        bool stopped = false;
        // Ended for printing more than outputLimit; set in the same way.
        bool outputOverflowed = false;
        // The exit code, or the negative signal number for a process ended by a signal.
        int exitStatus = 0;
        QByteArray output;
        QByteArray errorOutput;
    };

    explicit WatchedProcess(Settings settings, QObject *parent = nullptr);
    // A run cut short (its awaiting coroutine destroyed) kills the group rather than leave it.
    ~WatchedProcess() override;

    void start();
    // Ends the group as the watchdog would, and reports the run as stopped rather than timed out.
    void stop();
    bool hasEnded() const { return m_ended; }
    const Outcome &outcome() const { return m_outcome; }

Q_SIGNALS:
    // Emitted once: launch failed, or the child has exited (after a timeout, once the grace
    // period is over or the group is empty).
    void ended();

private:
    void onStarted();
    void onErrorOccurred(QProcess::ProcessError error);
    void onFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void onWatchdog();
    void onOutput(QProcess::ProcessChannel channel);
    // Asks the group to terminate and arms the kill after the grace period.
    void endGroup();
    void onGraceOver();
    void signalGroup(int signalNumber);
    bool groupHasMembers() const;
    void end();

    Settings m_settings;
    QProcess m_process;
    ContinuousTimer m_watchdog;
    ContinuousTimer m_grace;
    qint64 m_processID = 0;
    bool m_exited = false;
    bool m_graceOver = false;
    bool m_ended = false;
    Outcome m_outcome;
};
