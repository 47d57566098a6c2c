#pragma once

#include "platform/Paths.h"
#include "settings/Settings.h"

#include <QDateTime>
#include <QJsonObject>
#include <QLocale>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

// The panel's face where no panel can be shown: subcommands that drive the running copy through
// its socket, or act on the stored settings while no copy runs.
namespace CommandLine {

enum class Action {
    Launch, // no subcommand: start the program
    Help,
    Version,
    Quit, // ends the running copy as SIGTERM does, and waits until it has gone
    Status,
    ProjectsList,
    ProjectsAdd,
    ProjectsRemove,
    AllowEdits,
    InstallTools,
    UninstallTools,
    LoginItem,
    CloudStatus,
    CloudUse,
    // With an argument: the final sign-in address or token handed back (also a bare callback
    // address, as the desktop entry passes it); without: print where to sign in.
    CloudSignIn,
    CloudSignOut,
    Mcp, // the MCP server on standard input and output, without a running copy
    SpeechList,
    SpeechUse,
    SpeechRemove,
};

struct Invocation
{
    Action action = Action::Launch;
    bool json = false;    // status --json
    QString argument;     // the absolute folder to add, the key to remove
    bool enabled = false; // allow-edits, login-item
    CloudSettings cloud;  // cloud use
    QString commandLine;  // speech use --command

    friend bool operator==(const Invocation &, const Invocation &) = default;
};

// An invocation, or why the arguments were not understood.
struct Parsed
{
    std::optional<Invocation> invocation;
    QString problem;
};

inline constexpr int exitSuccess = 0;
inline constexpr int exitFailure = 1;
inline constexpr int exitUsage = 2;

// arguments without the program name; a folder is taken relative to workingDirectory.
Parsed parse(const QStringList &arguments, const QString &workingDirectory);
QString usage();
// "lumafold-mac 1.0.0 (1)"
QString versionText();

// Where the results go; each call passes whole lines, newline included.
struct Output
{
    std::function<void(const QString &text)> out;
    std::function<void(const QString &text)> err;
};

struct Options
{
    QString directory = Paths::applicationSupport();
    // How long to look for the running copy, and how long it may take to answer.
    std::chrono::milliseconds patience = std::chrono::seconds(5);
    std::chrono::milliseconds replyTimeout = std::chrono::seconds(5);
    // How long quit waits for the running copy to end: a question in hand is finished first, and a
    // Claude Code run in hand is stopped (5 seconds) before it ends.
    std::chrono::milliseconds quitTimeout = std::chrono::seconds(30);
    // The search path the reader's folder is looked for in (install-tools).
    QString searchPath = qEnvironmentVariable("PATH");
    // Colour the connection dot (a terminal).
    bool colors = false;
};

// Runs one subcommand (not Launch or Help) and gives the process's exit code.
QCoro::Task<int> execute(Invocation invocation, Output output, Options options = {});

// The cloud member of the status as the user reads it.
QString cloudText(const QJsonObject &cloud);

// The status reply as the panel would show it, relative times counted from now in the user's words.
QString statusText(const QJsonObject &status, const QDateTime &now, bool colors = false,
                   const QLocale &locale = QLocale());

} // namespace CommandLine
