#include "runner/WatchedProcess.h"

#include <algorithm>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

WatchedProcess::WatchedProcess(Settings settings, QObject *parent)
    : QObject(parent)
    , m_settings(std::move(settings))
{
    m_process.setProgram(m_settings.program);
    m_process.setArguments(m_settings.arguments);
    m_process.setWorkingDirectory(m_settings.workingDirectory);
    m_process.setProcessEnvironment(m_settings.environment);
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.setStandardInputFile(QProcess::nullDevice());
    // Runs in the child between fork and exec: a group of its own, so one signal reaches every
    // tool process it starts, and none of ours.
    m_process.setChildProcessModifier([] { ::setpgid(0, 0); });

    connect(&m_process, &QProcess::started, this, &WatchedProcess::onStarted);
    connect(&m_process, &QProcess::errorOccurred, this, &WatchedProcess::onErrorOccurred);
    connect(&m_process, &QProcess::finished, this, &WatchedProcess::onFinished);
    connect(&m_watchdog, &ContinuousTimer::timeout, this, &WatchedProcess::onWatchdog);
    connect(&m_grace, &ContinuousTimer::timeout, this, &WatchedProcess::onGraceOver);
    if (m_settings.outputLimit > 0) {
        // Taken as it arrives, so that neither what is kept nor QProcess's buffer outgrows the limit.
        connect(&m_process, &QProcess::readyReadStandardOutput, this, [this] { onOutput(QProcess::StandardOutput); });
        connect(&m_process, &QProcess::readyReadStandardError, this, [this] { onOutput(QProcess::StandardError); });
    }
}

WatchedProcess::~WatchedProcess()
{
    // QProcess's own destructor waits for a running child and would report it to slots of this
    // half-destroyed object.
    disconnect(&m_process, nullptr, this, nullptr);
    if (!m_ended)
        signalGroup(SIGKILL);
}

void WatchedProcess::start()
{
    // QProcess buffers both streams as they arrive, on this thread's event loop, so a child that
    // fills one pipe while we wait for the other can never stall.
    m_process.start(QIODevice::ReadOnly);
}

void WatchedProcess::onStarted()
{
    m_processID = m_process.processId();
    // Stopped while it was still starting: the group exists only now.
    if (m_outcome.stopped) {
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
    m_outcome.exitStatus = exitStatus == QProcess::CrashExit ? -exitCode : exitCode;
    if (m_settings.outputLimit > 0) {
        onOutput(QProcess::StandardOutput);
        onOutput(QProcess::StandardError);
    } else {
        m_outcome.output = m_process.readAllStandardOutput();
        m_outcome.errorOutput = m_process.readAllStandardError();
    }
    // After a timeout the tool processes it started get the same grace as the child; the wait
    // is bounded by the grace timer, which then kills what is left.
    if ((m_outcome.timedOut || m_outcome.stopped || m_outcome.outputOverflowed) && !m_graceOver && groupHasMembers())
        return;
    end();
}

void WatchedProcess::onWatchdog()
{
    if (m_exited || m_process.state() == QProcess::NotRunning || m_outcome.outputOverflowed)
        return;
    // The flag first: whatever happens once the signal is out, this run reports the timeout.
    m_outcome.timedOut = true;
    endGroup();
}

void WatchedProcess::onOutput(QProcess::ProcessChannel channel)
{
    const bool isOutput = channel == QProcess::StandardOutput;
    const QByteArray arrived = isOutput ? m_process.readAllStandardOutput() : m_process.readAllStandardError();
    QByteArray &kept = isOutput ? m_outcome.output : m_outcome.errorOutput;
    const qsizetype room = std::max<qsizetype>(0, m_settings.outputLimit - kept.size());
    kept.append(arrived.first(std::min(room, arrived.size())));
    if (arrived.size() <= room || m_outcome.outputOverflowed)
        return;
    m_outcome.outputOverflowed = true;
    // A child that has already exited may still have left tool processes printing on its behalf.
    if (!m_outcome.timedOut && !m_outcome.stopped)
        endGroup();
}

void WatchedProcess::stop()
{
    if (m_ended || m_exited || m_outcome.timedOut || m_outcome.stopped || m_outcome.outputOverflowed)
        return;
    m_outcome.stopped = true;
    if (m_processID > 0)
        endGroup();
}

void WatchedProcess::endGroup()
{
    m_watchdog.stop();
    signalGroup(SIGTERM);
    m_grace.start(m_settings.killGrace);
}

void WatchedProcess::onGraceOver()
{
    m_graceOver = true;
    signalGroup(SIGKILL);
    // Still running: the kill makes QProcess report the exit, which ends the run.
    if (m_exited)
        end();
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

bool WatchedProcess::groupHasMembers() const
{
    return m_processID > 0 && ::kill(-static_cast<pid_t>(m_processID), 0) == 0;
}

void WatchedProcess::end()
{
    if (m_ended)
        return;
    m_ended = true;
    m_watchdog.stop();
    m_grace.stop();
    Q_EMIT ended();
}
