#pragma once

#include "runner/CodingAgent.h"

// GitHub Copilot CLI (`copilot`):
//   copilot --no-auto-update --output-format json --no-ask-user --allow-all-tools
//           --deny-tool=shell --deny-tool=write [--resume=ID] "--prompt=Q"
// With no allow flag it refuses every tool in prompt mode; read-only allows its tools but denies
// the shell and writing, editing denies neither. Paths outside the folder and URLs are never
// allowed. It takes extra instructions only from files: the run's scratch folder is added to
// COPILOT_CUSTOM_INSTRUCTIONS_DIRS with an instructions file in it. The answer is the last
// assistant.message of its JSON-lines events, the session the one the result event names.
class CopilotAgent final : public CodingAgent
{
public:
    AgentKind kind() const override { return AgentKind::Copilot; }
    AgentName name() const override;
    bool usesScratchFolder() const override { return true; }
    AgentInvocation invocation(const AgentRequest &request, const AgentRunContext &context) const override;
    AgentReply interpretOutput(const QByteArray &output, const QByteArray &errorOutput, int exitStatus) const override;

    static QStringList arguments(const AgentRequest &request);
};
