#pragma once

#include "runner/CodingAgent.h"

// Codex CLI (`codex`):
//   codex exec --json --skip-git-repo-check -s read-only -c developer_instructions="S" -- Q
//   codex exec resume --json --skip-git-repo-check -c sandbox_mode="read-only" -c … -- ID Q
// Read-only is its own read-only sandbox (writes fail in the file system), editing its
// workspace-write sandbox; exec mode refuses every approval request. "resume" takes no -s, and a
// resumed thread does not keep its sandbox, so the mode goes again as a configuration value.
// --skip-git-repo-check lets it run in a folder that is no git repository. The answer is the last
// agent message of its JSON-lines events, the conversation the thread the first event names.
class CodexAgent final : public CodingAgent
{
public:
    AgentKind kind() const override { return AgentKind::Codex; }
    AgentName name() const override;
    AgentInvocation invocation(const AgentRequest &request, const AgentRunContext &context) const override;
    AgentReply interpretOutput(const QByteArray &output, const QByteArray &errorOutput, int exitStatus) const override;

    static QStringList arguments(const AgentRequest &request);
};
