#pragma once

#include "runner/AgentRunner.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

// Runs Claude Code, the default agent, once per question with the watch's instructions: the
// calls the talk relay makes today. Every agent, Claude Code included, is run by AgentRunner; this
// names the default one's pieces.
namespace ClaudeRunner {

using RunError = AgentError;
using Reply = AgentReply;
using RunOptions = AgentRunner::RunOptions;

inline constexpr qsizetype maxPromptBytes = AgentRunner::maxPromptBytes;
inline constexpr qsizetype maxOutputBytes = AgentRunner::maxOutputBytes;

// The first executable claude on the search path, then among ~/.local/bin/claude,
// /opt/homebrew/bin/claude, /usr/local/bin/claude, ~/.claude/local/claude (AgentLocator).
std::optional<QString> findExecutable();

// Runs claude in folder with the watch's instructions. Fails with RunError, or with the platform's
// launch error (PlatformError); see AgentRunner::run.
QCoro::Task<Reply> run(QString prompt, QString folder, std::optional<QString> session, bool allowsEdits,
                       RunOptions options = {});

// The pieces of a run, exposed for tests.

// Given to every agent as extra instructions: where the question comes from and how to answer.
QString systemPrompt();

// The arguments after the program name (ClaudeCodeAgent).
QStringList arguments(const QString &prompt, const std::optional<QString> &session, bool allowsEdits);

// The child's PATH: the usual install folders first, then the inherited value, if any.
QString childPath(const QString &home, const std::optional<QString> &inheritedPath);

// Turns what the command printed into the answer, or throws RunError::failed.
Reply interpretOutput(const QByteArray &output, const QByteArray &errorOutput, int exitStatus);

} // namespace ClaudeRunner
