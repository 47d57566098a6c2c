#pragma once

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QtTest>

// Drives build/bin/lumafold-mac from a test: subcommands run to their end, and a running copy
// started in the test's HOME (the environment is inherited) and stopped with the object.
namespace LumafoldMacProcess {

inline QString executable()
{
    return QStringLiteral(LUMAFOLD_BIN_DIR "/lumafold-mac");
}

struct Result
{
    int exitCode = -1;
    bool finished = false;
    QString out;
    QString err;
    qint64 milliseconds = 0;
};

// Runs the program until it ends: a subcommand, or a launch that finds a running copy.
inline Result run(const QStringList &arguments, const QString &workingDirectory = {}, int timeout = 30000)
{
    QProcess process;
    process.setProgram(executable());
    process.setArguments(arguments);
    if (!workingDirectory.isEmpty())
        process.setWorkingDirectory(workingDirectory);
    QElapsedTimer timer;
    timer.start();
    process.start();
    Result result;
    result.finished = process.waitForFinished(timeout) && process.exitStatus() == QProcess::NormalExit;
    result.milliseconds = timer.elapsed();
    if (!result.finished) {
        process.kill();
        process.waitForFinished();
    }
    result.exitCode = process.exitCode();
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

// `status --json`; empty when it failed.
inline QJsonObject status()
{
    const Result result = run({QStringLiteral("status"), QStringLiteral("--json")});
    if (result.exitCode != 0)
        return {};
    return QJsonDocument::fromJson(result.out.toUtf8()).object();
}

// A copy of the program running in the test's HOME.
class RunningCopy
{
public:
    RunningCopy()
    {
        m_process.setProgram(executable());
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        m_process.waitForStarted();
    }

    ~RunningCopy()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000)) {
                m_process.kill();
                m_process.waitForFinished();
            }
        }
    }

    RunningCopy(const RunningCopy &) = delete;
    RunningCopy &operator=(const RunningCopy &) = delete;

    qint64 pid() const { return m_process.processId(); }
    QProcess &process() { return m_process; }

    // True once this copy answers `status` as the running one.
    bool waitUntilAnswering(int timeout = 20000)
    {
        return QTest::qWaitFor(
            [this] {
                const QJsonObject answer = status();
                return answer.value(QStringLiteral("running")).toBool()
                    && qint64(answer.value(QStringLiteral("pid")).toDouble()) == pid();
            },
            timeout);
    }

    // Ends the copy the way a crash would: no chance to clean up.
    void crash()
    {
        m_process.kill();
        m_process.waitForFinished();
    }

private:
    QProcess m_process;
};

} // namespace LumafoldMacProcess
