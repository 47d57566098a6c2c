#pragma once

#include "runner/CodingAgent.h"

#include <QJsonObject>

#include <optional>

// Claude Code (`claude`), the default agent:
//   claude -p --output-format json --append-system-prompt S [--resume ID] --allowedTools T -- Q
// Every option comes first and the question last, after "--": a question such as "--help" stays
// a question, and the variadic "--allowedTools" cannot swallow it. Read-only is the tool list
// Read,Grep,Glob; editing adds Edit,Write,Bash. The answer is one JSON object (with verbose output
// switched on in the user's own settings, an array whose last "result" message it is).
class ClaudeCodeAgent final : public CodingAgent
{
public:
    AgentKind kind() const override { return AgentKind::ClaudeCode; }
    AgentName name() const override { return AgentName::claudeCode(); }
    // Where its installers put it: the native installer, Homebrew, an npm with prefix /usr/local,
    // and the old per-user installation.
    QStringList fixedCandidates(const QString &home) const override;
    AgentInvocation invocation(const AgentRequest &request, const AgentRunContext &context) const override;
    AgentReply interpretOutput(const QByteArray &output, const QByteArray &errorOutput, int exitStatus) const override;

    static QStringList arguments(const AgentRequest &request);
    // The reply object: the one object printed, or the last "result" message of an array of them.
    static std::optional<QJsonObject> resultMessage(const QByteArray &output);
};
