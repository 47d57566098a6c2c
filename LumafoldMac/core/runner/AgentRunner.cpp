#include "runner/AgentRunner.h"

#include "platform/Paths.h"
#include "process/WatchedProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <qcoro/qcorosignal.h>

#include <memory>

using namespace Qt::StringLiterals;

namespace AgentRunner {

namespace {

// Writes the agent's scratch files into a fresh private folder. QTemporaryDir makes it 0700.
std::unique_ptr<QTemporaryDir> makeScratchFolder()
{
    auto folder = std::make_unique<QTemporaryDir>(QDir::tempPath() + u"/lumafold-agent-XXXXXX"_s);
    if (!folder->isValid())
        throw PlatformError(u"QTemporaryDir"_s, 0, folder->errorString());
    return folder;
}

void writeScratchFile(const QString &path, const QByteArray &content)
{
    if (!QDir().mkpath(QFileInfo(path).path()))
        throw PlatformError(u"QDir"_s, 0, u"cannot make the folder of "_s + path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        throw PlatformError(u"QFile"_s, file.error(), file.errorString());
}

} // namespace

QString childPath(const QString &home, const std::optional<QString> &inheritedPath)
{
    return home + u"/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:"_s + inheritedPath.value_or(QString());
}

QProcessEnvironment childEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString pathKey = u"PATH"_s;
    const std::optional<QString> inherited = environment.contains(pathKey) ? std::optional(environment.value(pathKey))
                                                                           : std::nullopt;
    environment.insert(pathKey, childPath(Paths::home(), inherited));
    return environment;
}

QCoro::Task<AgentReply> run(const CodingAgent &agent, QString executable, AgentRequest request, RunOptions options)
{
    const AgentName name = agent.name();
    // Encoded the way QProcess hands arguments to the system.
    if (QFile::encodeName(request.prompt).size() > maxPromptBytes)
        throw AgentError::promptTooLong(name);
    if (options.stop.stop_requested())
        throw AgentError::stopped(name);

    // Lives until the run is over, and takes its files with it.
    std::unique_ptr<QTemporaryDir> scratch = agent.usesScratchFolder() ? makeScratchFolder() : nullptr;
    const AgentRunContext context{
        .environment = childEnvironment(),
        .scratchFolder = scratch ? scratch->path() : QString(),
        .home = Paths::home(),
    };
    const AgentInvocation invocation = agent.invocation(request, context);
    for (const auto &[fileName, content] : invocation.scratchFiles)
        writeScratchFile(context.scratchFolder + u'/' + fileName, content);

    WatchedProcess process({
        .program = executable,
        .arguments = invocation.arguments,
        .workingDirectory = request.folder,
        .environment = invocation.environment,
        .timeout = options.timeout,
        .killGrace = options.killGrace,
        .outputLimit = maxOutputBytes,
        .exitGrace = options.exitGrace,
    });
    process.start();
    // Runs on the thread that requests the stop, which is this one: the program's main thread.
    const std::stop_callback onStop(options.stop, [&process] { process.stop(); });
    if (!process.hasEnded())
        co_await qCoro(&process, &WatchedProcess::ended);

    const WatchedProcess::Outcome &outcome = process.outcome();
    if (outcome.launchError)
        throw PlatformError(u"QProcess"_s, QProcess::FailedToStart, *outcome.launchError);
    // Read only now that the process has ended: a run the watchdog ended reports the timeout,
    // even when a complete answer had been printed before.
    if (outcome.stopped)
        throw AgentError::stopped(name);
    if (outcome.timedOut)
        throw AgentError::timedOut(name);
    if (outcome.outputTooLarge)
        throw AgentError::outputTooLarge(name);
    co_return agent.interpretOutput(outcome.output, outcome.errorOutput, outcome.exitStatus);
}

} // namespace AgentRunner
