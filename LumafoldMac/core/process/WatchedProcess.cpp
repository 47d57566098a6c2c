#include "process/WatchedProcess.h"

#include <QFile>

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr auto groupCheckInterval = 50ms;

// Whether a process of the group is still running. A zombie is not: where nobody reaps the
// orphans (a container whose first process never waits), a group of zombies would otherwise
// hold every run up for the whole kill grace.
bool hasLiveMember(pid_t group)
{
    DIR *processes = ::opendir("/proc");
    if (!processes)
        return true;
    bool found = false;
    while (const dirent *entry = ::readdir(processes)) {
        char *end = nullptr;
        const long id = std::strtol(entry->d_name, &end, 10);
        if (id <= 0 || *end != '\0')
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(id));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // "pid (name) state ppid pgrp ...": the name may hold spaces and parentheses.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 2 && fields.at(2).toLong() == group && fields.at(0) != "Z") {
            found = true;
            break;
        }
    }
    ::closedir(processes);
    return found;
}

} // namespace

WatchedProcess::WatchedProcess(Settings settings, QObject *parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_output(m_settings.outputLimit)
    , m_errorOutput(m_settings.outputLimit)
{
    m_process.setProgram(m_settings.program);
    m_process.setArguments(m_settings.arguments);
    m_process.setWorkingDirectory(m_settings.workingDirectory);
    m_process.setProcessEnvironment(m_settings.environment);
    m_process.setStandardInputFile(QProcess::nullDevice());
    // The child writes into our own pipes (see start()); QProcess gets nothing to read.
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.setStandardErrorFile(QProcess::nullDevice());
    m_groupCheck.setInterval(groupCheckInterval);

    connect(&m_process, &QProcess::started, this, &WatchedProcess::onStarted);
    connect(&m_process, &QProcess::errorOccurred, this, &WatchedProcess::onErrorOccurred);
    connect(&m_process, &QProcess::finished, this, &WatchedProcess::onFinished);
    connect(&m_output, &OutputPipe::closed, this, &WatchedProcess::settle);
    connect(&m_errorOutput, &OutputPipe::closed, this, &WatchedProcess::settle);
    connect(&m_output, &OutputPipe::overflowed, this, &WatchedProcess::onOverflow);
    connect(&m_errorOutput, &OutputPipe::overflowed, this, &WatchedProcess::onOverflow);
    connect(&m_watchdog, &ContinuousTimer::timeout, this, &WatchedProcess::onWatchdog);
    connect(&m_exitGrace, &ContinuousTimer::timeout, this, &WatchedProcess::endGroup);
    connect(&m_killGrace, &ContinuousTimer::timeout, this, &WatchedProcess::onKillGraceOver);
    connect(&m_groupCheck, &QTimer::timeout, this, &WatchedProcess::settle);
}

WatchedProcess::~WatchedProcess()
{
    // QProcess's own destructor waits for a running child and would report it to slots of this
    // half-destroyed object.
    disconnect(&m_process, nullptr, this, nullptr);
    if (!m_ended)
        signalGroup(SIGKILL);
    m_guard.release();
}

void WatchedProcess::start()
{
    // Stopped before it began: nothing to start.
    if (m_outcome.stopped) {
        end();
        return;
    }
    for (const std::optional<QString> &failure : {m_output.open(), m_errorOutput.open(), m_guard.open()}) {
        if (failure) {
            m_outcome.launchError = *failure;
            end();
            return;
        }
    }

    const pid_t program = ::getpid();
    const int outputEnd = m_output.writeEnd();
    const int errorEnd = m_errorOutput.writeEnd();
    const ProcessGroupGuard::ChildSide guard = m_guard.childSide(m_settings.killGrace);
    // Runs in the child between fork and exec, after QProcess set up its streams, so only
    // async-signal-safe calls.
    m_process.setChildProcessModifier([program, outputEnd, errorEnd, guard] {
        // A group of its own, so one signal reaches every tool process it starts, and none of ours.
        ::setpgid(0, 0);
        // SIGKILL: with the program gone nobody will read the answer, and the child must not go
        // on editing files; it could shrug off a SIGTERM. The guard gives its tools the grace.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        // The program died before the signal was asked for: it would never come.
        if (::getppid() != program)
            ::_exit(127);
        ::dup2(outputEnd, STDOUT_FILENO);
        ::dup2(errorEnd, STDERR_FILENO);
        guard.spawn();
    });
    // QProcess forks here and now; a failed start is reported from the event loop, or at once.
    m_process.start(QIODevice::ReadOnly);
    m_processID = m_process.processId();
    m_output.closeWriteEnd();
    m_errorOutput.closeWriteEnd();
    m_guard.closeChildEnd();
}

void WatchedProcess::onStarted()
{
    m_processID = m_process.processId();
    // Asked to end while the child was still starting: its group exists only now.
    if (isEnding()) {
        if (m_terminateSent)
            signalGroup(SIGTERM);
        else
            endGroup();
        return;
    }
    m_watchdog.start(m_settings.timeout);
}

void WatchedProcess::onErrorOccurred(QProcess::ProcessError error)
{
    // Crashes and read errors end in finished(); only a failed start ends here.
    if (error != QProcess::FailedToStart || m_ended)
        return;
    m_outcome.launchError = m_process.errorString();
    end();
}

void WatchedProcess::onFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    m_exited = true;
    m_watchdog.stop();
    // With a crash exit QProcess reports the signal number as the exit code.
    m_outcome.exitStatus = exitCode;
    m_outcome.endedBySignal = exitStatus == QProcess::CrashExit;
    settle();
}

void WatchedProcess::onWatchdog()
{
    if (m_exited || isEnding())
        return;
    // The flag first: whatever happens once the signal is out, this run reports the timeout.
    m_outcome.timedOut = true;
    endGroup();
}

void WatchedProcess::onOverflow()
{
    if (!isEnding())
        m_outcome.outputTooLarge = true;
    endGroup();
}

void WatchedProcess::stop()
{
    if (m_ended || isEnding())
        return;
    if (!m_exited)
        m_outcome.stopped = true;
    if (m_processID > 0)
        endGroup();
}

void WatchedProcess::endGroup()
{
    if (m_ended || m_terminateSent)
        return;
    m_terminateSent = true;
    m_watchdog.stop();
    m_exitGrace.stop();
    signalGroup(SIGTERM);
    m_killGrace.start(m_settings.killGrace);
    settle();
}

void WatchedProcess::onKillGraceOver()
{
    m_killSent = true;
    signalGroup(SIGKILL);
    settle();
}

void WatchedProcess::settle()
{
    // Until the child's exit is reported there is an exit status to wait for; after a kill it
    // comes soon.
    if (m_ended || !m_exited)
        return;
    const bool streamsAtEnd = m_output.isAtEnd() && m_errorOutput.isAtEnd();
    if (m_killSent) {
        finish();
        return;
    }
    if (m_terminateSent) {
        if (groupHasLiveMembers()) {
            if (!m_groupCheck.isActive())
                m_groupCheck.start();
        } else {
            finish();
        }
        return;
    }
    const bool members = groupHasLiveMembers();
    if (streamsAtEnd && !members) {
        finish();
    } else if (streamsAtEnd) {
        // What is left of the group holds no output: nothing more of it can reach the answer.
        endGroup();
    } else if (!m_exitGrace.isActive()) {
        m_exitGrace.start(m_settings.exitGrace);
    }
}

void WatchedProcess::signalGroup(int signalNumber)
{
    if (m_processID <= 0)
        return;
    const auto id = static_cast<pid_t>(m_processID);
    if (::kill(-id, signalNumber) == 0)
        return;
    // The child left its group. Its own identifier stays ours until QProcess has reaped it.
    if (!m_exited)
        ::kill(id, signalNumber);
}

bool WatchedProcess::groupHasLiveMembers() const
{
    if (m_processID <= 0)
        return false;
    const auto group = static_cast<pid_t>(m_processID);
    return ::kill(-group, 0) == 0 && hasLiveMember(group);
}

void WatchedProcess::finish()
{
    m_output.finish();
    m_errorOutput.finish();
    // Past the limit in the last read: too much all the same.
    if ((m_output.hasOverflowed() || m_errorOutput.hasOverflowed()) && !m_outcome.timedOut && !m_outcome.stopped)
        m_outcome.outputTooLarge = true;
    m_outcome.output = m_output.data();
    m_outcome.errorOutput = m_errorOutput.data();
    end();
}

void WatchedProcess::end()
{
    if (m_ended)
        return;
    m_ended = true;
    m_watchdog.stop();
    m_exitGrace.stop();
    m_killGrace.stop();
    m_groupCheck.stop();
    m_output.finish();
    m_errorOutput.finish();
    m_guard.release();
    Q_EMIT ended();
}
