/*
 * Finds each coding agent's command and asks it for its version with a short --version run under
 * WatchedProcess. statuses goes through every agent in turn: each status first runs the file
 * search, and only a found path leads to a version run. Each answer is cached by the command's
 * canonical file and reused while that file's size and modification time stay the same.
 */
#include "runner/AgentCatalog.h"

#include "platform/Paths.h"
#include "process/WatchedProcess.h"
#include "runner/AgentRunner.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <qcoro/qcorosignal.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// --version prints a line or two; anything longer is not a version.
constexpr qsizetype versionOutputLimit = 64 * 1024;

} // namespace

QString AgentStatus::description() const
{
    if (!search.path)
        return u"没找到，找过："_s + search.searched.join(u"、"_s);
    return version ? *search.path + u' ' + *version : *search.path;
}

AgentCatalog::AgentCatalog()
    : AgentCatalog(Options{})
{
}

AgentCatalog::AgentCatalog(Options options)
    : m_options(options)
{
}

std::optional<QString> AgentCatalog::parseVersion(const QByteArray &output)
{
    const QString text = QString::fromUtf8(output).trimmed();
    if (text.isEmpty())
        return std::nullopt;
    // At least two dotted parts, with an optional suffix after - or +: "tool v1.2.3-beta" gives
    // "1.2.3-beta". "version 7" has no dot, so it falls to the first line, cut at 80 characters.
    static const QRegularExpression dotted(u"\\d+(?:\\.\\d+)+(?:[-+][0-9A-Za-z.]+)?"_s);
    const QRegularExpressionMatch match = dotted.match(text);
    if (match.hasMatch())
        return match.captured();
    return text.section(u'\n', 0, 0).trimmed().left(80);
}

QCoro::Task<AgentStatus> AgentCatalog::status(AgentKind kind, std::optional<QString> explicitPath)
{
    const CodingAgent *agent = &CodingAgent::of(kind);
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString home = Paths::home();
    AgentStatus result;
    result.kind = kind;
    // A few file tests, as cheap as the search ClaudeRunner has always made on the main thread.
    result.search = AgentLocator::find(*agent, explicitPath, environment, home);
    if (result.search.path)
        result.version = co_await version(*result.search.path);
    co_return result;
}

QCoro::Task<QList<AgentStatus>> AgentCatalog::statuses(QHash<AgentKind, QString> explicitPaths)
{
    QList<AgentStatus> result;
    for (const CodingAgent *agent : CodingAgent::all()) {
        const auto path = explicitPaths.constFind(agent->kind());
        // Each status is awaited before the next one starts, so the --version runs happen one at a
        // time, in the order CodingAgent::all gives.
        result << co_await status(agent->kind(), path == explicitPaths.cend() ? std::nullopt : std::optional(*path));
    }
    co_return result;
}

QCoro::Task<std::optional<QString>> AgentCatalog::version(QString path)
{
    const QFileInfo file(QFileInfo(path).canonicalFilePath());
    const QString key = file.filePath();
    // A replaced or updated file usually changes its size or time, so it is asked again.
    if (const auto cached = m_versions.constFind(key);
        cached != m_versions.cend() && cached->size == file.size() && cached->modified == file.lastModified())
        co_return cached->version;

    WatchedProcess process({
        .program = path,
        .arguments = {u"--version"_s},
        .workingDirectory = Paths::home(),
        .environment = AgentRunner::childEnvironment(),
        .timeout = m_options.versionTimeout,
        .killGrace = 1s,
        .outputLimit = versionOutputLimit,
        .exitGrace = 500ms,
    });
    process.start();
    // start() can end the run at once, as when a pipe cannot be made; ended has then already been
    // emitted, and awaiting it would never resume.
    if (!process.hasEnded())
        co_await qCoro(&process, &WatchedProcess::ended);
    const WatchedProcess::Outcome &outcome = process.outcome();
    std::optional<QString> found;
    if (!outcome.launchError && !outcome.timedOut && !outcome.outputTooLarge && outcome.exitStatus == 0
        && !outcome.endedBySignal)
        found = parseVersion(outcome.output.trimmed().isEmpty() ? outcome.errorOutput : outcome.output);
    // A failed run is cached as none too, so the command is not run again until its file changes.
    m_versions.insert(key, CachedVersion{file.size(), file.lastModified(), found});
    co_return found;
}
