#pragma once

#include "runner/CodingAgent.h"

// Qwen Code (`qwen`):
//   qwen -o json --approval-mode default --append-system-prompt S [--resume ID] "--prompt=Q"
// Its default approval mode runs no edit or shell tool without approval, which nobody gives in
// a headless run; editing is auto-edit (edits, no shell). It drops a question placed after "--",
// so "--prompt=Q" goes as one argument. Its output is shaped like Claude Code's: an array of
// messages whose last "result" message holds the answer, the session and is_error; a failure may
// carry its text in error.message instead.
class QwenAgent final : public CodingAgent
{
public:
    AgentKind kind() const override { return AgentKind::Qwen; }
    AgentName name() const override;
    AgentInvocation invocation(const AgentRequest &request, const AgentRunContext &context) const override;
    AgentReply interpretOutput(const QByteArray &output, const QByteArray &errorOutput, int exitStatus) const override;

    static QStringList arguments(const AgentRequest &request);
};
