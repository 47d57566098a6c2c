#pragma once

#include "runner/AgentLocator.h"
#include "runner/CodingAgent.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

// One agent as the user is shown it: where its command is and which version it is.
struct AgentStatus
{
    AgentKind kind = AgentKind::ClaudeCode;
    AgentSearch search;
    // What the command said to --version; none when it said nothing readable in time.
    std::optional<QString> version;

    bool isFound() const { return search.path.has_value(); }
    // "/usr/bin/claude 2.1.349", or "没找到，找过：…" with every place looked at.
    QString description() const;
};

// Finds the agents' commands and their versions for the panel, `status` and `agents`. The search is
// a few file tests; the version is asked once per command file (again only when the file changes,
// as an update does) with a short --version run that the caller awaits without holding up the
// main thread.
// Holds only that cache; use it from the main thread and keep it for as long as its calls run.
class AgentCatalog
{
public:
    struct Options
    {
        // A --version that takes longer is given up (and its version left unknown).
        std::chrono::milliseconds versionTimeout = std::chrono::seconds(15);
    };

    AgentCatalog();
    explicit AgentCatalog(Options options);

    QCoro::Task<AgentStatus> status(AgentKind kind, std::optional<QString> explicitPath = std::nullopt);
    // Every agent, the default first; explicitPaths holds the paths the user gave, by agent.
    QCoro::Task<QList<AgentStatus>> statuses(QHash<AgentKind, QString> explicitPaths = {});

    // The version in what --version printed: the first dotted number ("codex-cli 0.177.3" gives
    // "0.177.3"), else its first line; none when it printed nothing.
    static std::optional<QString> parseVersion(const QByteArray &output);

private:
    struct CachedVersion
    {
        qint64 size = 0;
        QDateTime modified;
        std::optional<QString> version;
    };

    QCoro::Task<std::optional<QString>> version(QString path);

    Options m_options;
    // By the command's real file.
    QHash<QString, CachedVersion> m_versions;
};
