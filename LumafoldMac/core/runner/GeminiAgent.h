#pragma once

#include "runner/CodingAgent.h"

// Gemini CLI (`gemini`):
//   gemini --skip-trust -o json --approval-mode default [--resume ID] "--prompt=S\n\nQ"
// In headless mode its default approval mode offers no tool that writes or runs commands (there
// is nobody to approve them); editing is auto_edit, which adds its edit tools and no shell.
// --skip-trust lets it run in a folder it was never told to trust. It has no way to add to its
// system prompt (GEMINI_SYSTEM_MD replaces all of it, tool rules included), so the instructions
// go ahead of the question. "--prompt=Q" as one argument keeps a question that starts with "-"
// a question. The answer is one JSON object; a failure is a JSON error on the error stream.
class GeminiAgent final : public CodingAgent
{
public:
    AgentKind kind() const override { return AgentKind::Gemini; }
    AgentName name() const override;
    AgentInvocation invocation(const AgentRequest &request, const AgentRunContext &context) const override;
    AgentReply interpretOutput(const QByteArray &output, const QByteArray &errorOutput, int exitStatus) const override;

    static QStringList arguments(const AgentRequest &request);
};
