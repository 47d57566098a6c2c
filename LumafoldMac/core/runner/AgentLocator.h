#pragma once

#include "runner/CodingAgent.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

// Where an agent's command was looked for, and what was found.
struct AgentSearch
{
    std::optional<QString> path;
    // Every file looked at, in order, up to the one found.
    QStringList searched;
};

// Finds an agent's command the way the user's shell would, also when the program runs as a
// service that does not inherit the user's login PATH. Cheap: a few file tests, no process.
namespace AgentLocator {

// The folders searched for every agent, in order, each once: the program's PATH (absolute entries
// only), ~/.local/bin, npm's global prefix's bin, then the usual per-user npm and node folders.
QStringList searchFolders(const QProcessEnvironment &environment, const QString &home);

// npm's global prefix, resolved as npm does without starting it: the npm_config_prefix variable,
// the user's ~/.npmrc, the global npmrc of the node in use, else the folder node is installed in
// (so /usr for /usr/bin/node). None when nothing says and no node is found.
std::optional<QString> npmGlobalPrefix(const QProcessEnvironment &environment, const QString &home);

// The files looked at for an agent, in order: its command in each search folder, then the agent's
// own fixed places (CodingAgent::fixedCandidates).
QStringList candidates(const CodingAgent &agent, const QProcessEnvironment &environment, const QString &home);

// The first candidate that is an executable file; with an explicit path, that path alone (a
// leading "~/" stands for the home folder).
AgentSearch find(const CodingAgent &agent, const std::optional<QString> &explicitPath,
                 const QProcessEnvironment &environment, const QString &home);
// The same in the program's own environment and home.
AgentSearch find(const CodingAgent &agent, const std::optional<QString> &explicitPath = std::nullopt);

// A regular file this user may execute; a directory with execute bits is not a program.
bool isExecutableFile(const QString &path);

} // namespace AgentLocator
