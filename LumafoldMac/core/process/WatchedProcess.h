#pragma once

#include "process/ContinuousTimer.h"
#include "process/OutputPipe.h"
#include "process/ProcessGroupGuard.h"

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <optional>

// One child process, started from an argument vector in its own process group, with empty input,
// both output streams collected up to a limit, and a watchdog on the continuous clock. Nothing of
// the group outlives the run or the program:
// - the watchdog, stop() and an output past its limit end the whole group: SIGTERM, then SIGKILL
//   after the kill grace;
// - when the child exits, the rest of its group has the exit grace to finish writing (its output
//   is still collected), and is then ended the same way;
// - should the program die first, however it dies, the child gets SIGKILL from the kernel (a
//   parent-death signal) and a guard process ends the rest of the group (ProcessGroupGuard).
// Start it from a thread that outlives the run, the main thread: the kernel sends the parent-death
// signal when the thread that started the child ends.
class WatchedProcess : public QObject
{
    Q_OBJECT

public:
    // What each output stream may hold unless the settings say otherwise.
    static constexpr qsizetype defaultOutputLimit = 4 * 1024 * 1024;

    struct Settings
    {
        QString program;
        QStringList arguments;
        QString workingDirectory;
        QProcessEnvironment environment;
        std::chrono::milliseconds timeout{};
        std::chrono::milliseconds killGrace{};
        // The most each of the two output streams may carry. Past it the group is ended and
        // the outcome says outputTooLarge.
        qsizetype outputLimit = defaultOutputLimit;
        // How long the rest of the group may go on writing once the child has exited.
        std::chrono::milliseconds exitGrace = std::chrono::seconds(2);
    };

    struct Outcome
    {
        // The platform's message when the process could not be started; nothing else is set then.
        std::optional<QString> launchError;
        // Set before the group was asked to terminate, so it holds whatever the child printed.
        bool timedOut = false;
        // Ended by stop(); set in the same way.
        bool stopped = false;
        // A stream passed the output limit and the group was ended; the stream holds the first
        // outputLimit bytes. At most one of timedOut, stopped and outputTooLarge is set.
        bool outputTooLarge = false;
        // The platform's termination status: the exit code, or for a process ended by a signal
        // the signal's number, and then endedBySignal is set.
        int exitStatus = 0;
        bool endedBySignal = false;
        QByteArray output;
        QByteArray errorOutput;
    };

    explicit WatchedProcess(Settings settings, QObject *parent = nullptr);
    // A run cut short (its awaiting coroutine destroyed) kills the group rather than leave it.
    ~WatchedProcess() override;

    void start();
    // Ends the group as the watchdog would, and reports the run as stopped rather than timed out.
    // Once the child has exited by itself, only cuts the exit grace short: its outcome stands.
    void stop();
    bool hasEnded() const { return m_ended; }
    const Outcome &outcome() const { return m_outcome; }

Q_SIGNALS:
    // Emitted once: launch failed, or the child has exited and its group is gone or killed.
    void ended();

private:
    void onStarted();
    void onErrorOccurred(QProcess::ProcessError error);
    void onFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void onWatchdog();
    void onOverflow();
    void onKillGraceOver();
    // Asks the group to terminate, once, and arms the kill after the kill grace.
    void endGroup();
    // Decides, after each event once the child has exited, whether the run can end.
    void settle();
    void signalGroup(int signalNumber);
    bool groupHasLiveMembers() const;
    bool isEnding() const { return m_terminateSent || m_outcome.timedOut || m_outcome.stopped; }
    // Takes what the streams still hold, then ends.
    void finish();
    void end();

    Settings m_settings;
    QProcess m_process;
    OutputPipe m_output;
    OutputPipe m_errorOutput;
    ProcessGroupGuard m_guard;
    ContinuousTimer m_watchdog;
    ContinuousTimer m_exitGrace;
    ContinuousTimer m_killGrace;
    // The kernel tells nobody when a process group empties, so while the group is being ended
    // after the child's exit it is looked at on this beat.
    QTimer m_groupCheck;
    qint64 m_processID = 0;
    bool m_exited = false;
    bool m_terminateSent = false;
    bool m_killSent = false;
    bool m_ended = false;
    Outcome m_outcome;
};
