#pragma once

#include "runner/CodingAgent.h"

// pi (`pi`):
//   pi -p --mode json --tools read,grep,find,ls --append-system-prompt S [--session ID] " Q"
// pi has no approvals and no read-only mode: its default tools (read, bash, edit, write) all run.
// Read-only is built from its tool list: only read, grep, find and ls exist for the model;
// editing adds edit, write and bash. pi keeps neither the tools nor the system prompt across
// --session, so both go on every call. It rejects "--" and reads a leading "@" as a file to
// attach: the question goes with a leading space. The answer is the last assistant message_end of
// its JSON-lines events, the session the id of the first, "session", event.
class PiAgent final : public CodingAgent
{
public:
    AgentKind kind() const override { return AgentKind::Pi; }
    AgentName name() const override;
    AgentInvocation invocation(const AgentRequest &request, const AgentRunContext &context) const override;
    AgentReply interpretOutput(const QByteArray &output, const QByteArray &errorOutput, int exitStatus) const override;

    static QStringList arguments(const AgentRequest &request);
};
