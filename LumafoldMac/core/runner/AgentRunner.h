#pragma once

#include "runner/CodingAgent.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>
#include <stop_token>

// Runs one question through a coding agent's command line. The process handling is the same for
// every agent; what differs (arguments, environment, reading the answer) is the agent's own
// (CodingAgent).
namespace AgentRunner {

// The longest question, in UTF-8 bytes, that one argument can carry: Linux takes at most 128 KiB
// per argument, its terminating NUL included (32 pages of 4 KiB). Checked before anything starts,
// so that an overlong question fails with a clear text instead of the launch's "Argument list too
// long".
inline constexpr qsizetype maxPromptBytes = 128 * 1024 - 1;

// The most the runner reads from each of the command's two streams. A reply for a watch is a few
// hundred bytes and the JSON around it a few KB; a verbose form, every message of the session,
// can be far larger. 4 MiB leaves generous room and still keeps a runaway command from filling
// memory or holding the program up while it is decoded. Past it the reply cannot be whole (the
// result comes last), so the group is ended and the run fails; the error stream is held to the
// same bound, as a command that floods it is broken too.
inline constexpr qsizetype maxOutputBytes = 4 * 1024 * 1024;

// Seams for tests; production uses the defaults.
struct RunOptions
{
    // How long the command may run before it is ended and the run reports a timeout. Also what
    // ends an agent that waits for an interactive login in spite of its empty input.
    std::chrono::milliseconds timeout = std::chrono::minutes(10);
    // How long a command that was asked to terminate may take before it is killed.
    std::chrono::milliseconds killGrace = std::chrono::seconds(5);
    // Requesting a stop ends the command like the timeout does, and the run fails with stopped().
    std::stop_token stop;
    // How long tool processes the command leaves behind may go on writing once it has exited.
    std::chrono::milliseconds exitGrace = std::chrono::seconds(2);
};

// Runs the agent's command at executable in request.folder. Fails with AgentError, or with the
// platform's launch error (PlatformError). The command runs in a process group of its own that
// nothing outlives, with its input at /dev/null: on timeout, stop or too much output the whole
// group is ended; once the command exits, what is left of its group is ended after the exit
// grace; if the program dies, the group dies with it (WatchedProcess).
// Start it on the main thread: the parent-death signal follows the thread that started the child.
QCoro::Task<AgentReply> run(const CodingAgent &agent, QString executable, AgentRequest request,
                            RunOptions options = {});

// The child's PATH: the usual install folders first, then the inherited value, if any.
QString childPath(const QString &home, const std::optional<QString> &inheritedPath);

// The program's whole environment with PATH set to childPath().
QProcessEnvironment childEnvironment();

} // namespace AgentRunner
