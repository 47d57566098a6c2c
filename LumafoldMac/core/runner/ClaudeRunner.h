#pragma once

#include "platform/Error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>
#include <stop_token>

// Runs the Claude Code command line once per question and reads its JSON answer.
namespace ClaudeRunner {

class RunError : public Error
{
public:
    enum class Kind { Failed, NotFound, TimedOut, Stopped, PromptTooLong, OutputTooLarge };

    static RunError failed(const QString &message);
    static RunError notFound();
    static RunError timedOut();
    // The program is quitting and ended the run.
    static RunError stopped();
    // The question cannot be passed as one argument; nothing was started.
    static RunError promptTooLong();
    // The command printed more than maxOutputBytes on one stream and was ended.
    static RunError outputTooLarge();

    Kind kind() const { return m_kind; }

private:
    RunError(Kind kind, QString description);
    Kind m_kind;
};

struct Reply
{
    QString text;
    std::optional<QString> sessionID;
};

// The longest question, in UTF-8 bytes, that one argument can carry: Linux takes at most 128 KiB
// per argument, its terminating NUL included (32 pages of 4 KiB). Checked before anything starts,
// so that an overlong question fails with a clear text instead of the launch's "Argument list too
// long".
inline constexpr qsizetype maxPromptBytes = 128 * 1024 - 1;

// The most the runner reads from each of the command's two streams. A reply for a watch is a few
// hundred bytes and the JSON result object around it a few KB; the verbose form, every message of
// the session, can be far larger. 4 MiB leaves generous room and still keeps a runaway command from
// filling memory or holding the program up while it is decoded. Past it the reply cannot be whole
// (the result object comes last, and a cut object does not decode), so the group is ended and the
// run fails; the error stream is held to the same bound, as a command that floods it is broken too.
inline constexpr qsizetype maxOutputBytes = 4 * 1024 * 1024;

// The first executable of ~/.local/bin/claude, /opt/homebrew/bin/claude, /usr/local/bin/claude,
// ~/.claude/local/claude. The program's own PATH is not consulted.
std::optional<QString> findExecutable();

// Seams for tests; production uses the defaults.
struct RunOptions
{
    // How long the command may run before it is ended and the run reports a timeout.
    std::chrono::milliseconds timeout = std::chrono::minutes(10);
    // How long a command that was asked to terminate may take before it is killed.
    std::chrono::milliseconds killGrace = std::chrono::seconds(5);
    // Requesting a stop ends the command like the timeout does, and the run fails with stopped().
    std::stop_token stop;
    // How long tool processes the command leaves behind may go on writing once it has exited.
    std::chrono::milliseconds exitGrace = std::chrono::seconds(2);
};

// Runs claude in folder. Fails with RunError, or with the platform's launch error (PlatformError).
// The command runs in a process group of its own that nothing outlives: on timeout, stop or too
// much output the whole group is ended; once the command exits, what is left of its group is
// ended after the exit grace; if the program dies, the group dies with it (WatchedProcess).
QCoro::Task<Reply> run(QString prompt, QString folder, std::optional<QString> session, bool allowsEdits,
                       RunOptions options = {});

// The pieces of a run, exposed for tests.

// Appended to Claude Code's own system prompt: where the question comes from and how to answer.
QString systemPrompt();

// The arguments after the program name. Every option comes first and the prompt last, after
// "--": a question such as "--help" stays a question, and the variadic "--allowedTools" cannot
// swallow it.
QStringList arguments(const QString &prompt, const std::optional<QString> &session, bool allowsEdits);

// The child's PATH: the usual install folders first, then the inherited value, if any.
QString childPath(const QString &home, const std::optional<QString> &inheritedPath);

// Turns what the command printed into the answer, or throws RunError::failed. exitStatus is the
// platform's termination status: the exit code, or the signal's number for a command ended by a
// signal.
Reply interpretOutput(const QByteArray &output, const QByteArray &errorOutput, int exitStatus);

} // namespace ClaudeRunner
