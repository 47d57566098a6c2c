/*
 * Runs one question through the agent's command in a single call. findExecutable tries four fixed
 * places, and arguments builds the command line with the fixed watch instructions. run starts the
 * command in a WatchedProcess with PATH widened by childPath, awaits its end, and maps the outcome
 * to a RunError or PlatformError before handing the streams to interpretOutput. The RunError
 * factories hold a fixed text for each failure kind.
 */
#include "runner/ClaudeRunner.h"

#include "platform/Paths.h"
#include "process/WatchedProcess.h"

#include <QFile>
#include <QProcessEnvironment>

#include <qcoro/qcorosignal.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace ClaudeRunner {

namespace {

// A regular file this user may execute; a directory with execute bits is not a program.
bool isExecutableFile(const QString &path)
{
    const QByteArray nativePath = QFile::encodeName(path);
    struct stat status
    {};
    return ::stat(nativePath.constData(), &status) == 0 && S_ISREG(status.st_mode)
        && ::access(nativePath.constData(), X_OK) == 0;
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

} // namespace

RunError::RunError(Kind kind, QString description)
    : Error(u"LumafoldMac.ClaudeRunner.RunError"_s, static_cast<qint64>(kind), std::move(description))
    , m_kind(kind)
{
}

RunError RunError::failed(const QString &message)
{
    return RunError(Kind::Failed, message);
}

RunError RunError::notFound()
{
    return RunError(Kind::NotFound, u"找不到 claude 命令"_s);
}

RunError RunError::timedOut()
{
    return RunError(Kind::TimedOut, u"Claude Code 超过 10 分钟没有回复"_s);
}

RunError RunError::stopped()
{
    return RunError(Kind::Stopped, u"岚屿 Mac 助手正在退出，没有等到 Claude Code 的回复"_s);
}

RunError RunError::promptTooLong()
{
    return RunError(Kind::PromptTooLong,
                    u"问题太长，超过了命令行 %1 KB 的上限，没有交给 Claude Code"_s.arg((maxPromptBytes + 1) / 1024));
}

RunError RunError::outputTooLarge()
{
    // Integer division turns bytes into whole megabytes: a limit of 4194304 bytes shows as 4.
    return RunError(Kind::OutputTooLarge,
                    u"Claude Code 的输出超过 %1 MB，已被中止"_s.arg(maxOutputBytes / (1024 * 1024)));
}

std::optional<QString> findExecutable()
{
    const QString home = Paths::home();
    const QString candidates[] = {
        home + u"/.local/bin/claude"_s,
        u"/opt/homebrew/bin/claude"_s,
        u"/usr/local/bin/claude"_s,
        home + u"/.claude/local/claude"_s,
    };
    // Only these fixed places are tried, in order, with no PATH search; the first executable
    // regular file wins.
    for (const QString &candidate : candidates) {
        if (isExecutableFile(candidate))
            return candidate;
    }
    return std::nullopt;
}

QString systemPrompt()
{
    return u"这条消息来自用户手表上的语音对讲，已转成文字，可能有错别字。回复会显示在 Apple Watch 上：用中文，简短直接，三四句话以内，不要用 Markdown 表格或代码块。"_s;
}

QStringList arguments(const QString &prompt, const std::optional<QString> &session, bool allowsEdits)
{
    QStringList result{u"-p"_s, u"--output-format"_s, u"json"_s, u"--append-system-prompt"_s, systemPrompt()};
    if (session)
        result << u"--resume"_s << *session;
    // The tool list is the one switch between reading and editing: allowing edits adds Edit, Write
    // and Bash.
    result << u"--allowedTools"_s << (allowsEdits ? u"Read,Grep,Glob,Edit,Write,Bash"_s : u"Read,Grep,Glob"_s);
    // The question goes last, after "--", so a prompt that starts with a dash is not read as an
    // option.
    result << u"--"_s << prompt;
    return result;
}

QString childPath(const QString &home, const std::optional<QString> &inheritedPath)
{
    // The fixed folders come first and so shadow same-named programs in the inherited PATH; an
    // empty inherited PATH and a missing one give the same value.
    return home + u"/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:"_s + inheritedPath.value_or(QString());
}

QCoro::Task<Reply> run(QString prompt, QString folder, std::optional<QString> session, bool allowsEdits,
                       RunOptions options)
{
    // The executable is looked up on every run, so an installation made while the program is
    // running is picked up.
    const std::optional<QString> executable = findExecutable();
    if (!executable)
        throw RunError::notFound();
    // Encoded the way QProcess hands arguments to the system.
    if (QFile::encodeName(prompt).size() > maxPromptBytes)
        throw RunError::promptTooLong();
    // A stop requested before the launch starts nothing.
    if (options.stop.stop_requested())
        throw RunError::stopped();

    WatchedProcess process({
        .program = *executable,
        .arguments = arguments(prompt, session, allowsEdits),
        .workingDirectory = folder,
        .environment = childEnvironment(),
        .timeout = options.timeout,
        .killGrace = options.killGrace,
        .outputLimit = maxOutputBytes,
        .exitGrace = options.exitGrace,
    });
    process.start();
    // Runs on the thread that requests the stop, which is this one: the program's main thread.
    const std::stop_callback onStop(options.stop, [&process] { process.stop(); });
    // hasEnded covers a process that ended before the await was set up, whose ended signal would
    // otherwise be missed.
    if (!process.hasEnded())
        co_await qCoro(&process, &WatchedProcess::ended);

    const WatchedProcess::Outcome &outcome = process.outcome();
    // A failed launch is reported as a PlatformError with QProcess::FailedToStart as its code.
    if (outcome.launchError)
        throw PlatformError(u"QProcess"_s, QProcess::FailedToStart, *outcome.launchError);
    // Read only now that the process has ended: a run the watchdog ended reports the timeout,
    // even when a complete answer had been printed before.
    if (outcome.stopped)
        throw RunError::stopped();
    if (outcome.timedOut)
        throw RunError::timedOut();
    if (outcome.outputTooLarge)
        throw RunError::outputTooLarge();
    co_return interpretOutput(outcome.output, outcome.errorOutput, outcome.exitStatus);
}

} // namespace ClaudeRunner
