#pragma once

#include "runner/CodingAgent.h"

// opencode (`opencode`):
//   opencode run --format json --agent lumafold --print-logs --log-level ERROR [-s ID] -- Q
// Its own "plan" agent is not read-only in run mode (a shell write still ran), so the adapter
// defines an agent of its own in OPENCODE_CONFIG_CONTENT whose permissions deny edit, bash,
// webfetch and subagents; editing allows edit and bash. The agent is named on every call, so a
// resumed session keeps the restrictions. The instructions are an instructions file in the run's
// scratch folder. Left alone, opencode sends a question to its vendor's hosted free models when
// the user set up no provider: the built-in "opencode" provider is disabled unless the user
// signed in to it, and a run with no provider left fails with what to configure.
class OpenCodeAgent final : public CodingAgent
{
public:
    AgentKind kind() const override { return AgentKind::OpenCode; }
    AgentName name() const override;
    bool usesScratchFolder() const override { return true; }
    QStringList fixedCandidates(const QString &home) const override;
    AgentInvocation invocation(const AgentRequest &request, const AgentRunContext &context) const override;
    AgentReply interpretOutput(const QByteArray &output, const QByteArray &errorOutput, int exitStatus) const override;

    static QStringList arguments(const AgentRequest &request);
    // The configuration given in OPENCODE_CONFIG_CONTENT: the "lumafold" agent with the request's
    // permissions, the instructions file, and unless hostedProviderChosen the built-in provider
    // disabled.
    static QByteArray configuration(const AgentRequest &request, const QString &instructionsFile,
                                    bool hostedProviderChosen);
    // Whether the user signed in to the vendor's own provider (its entry in opencode's auth.json).
    static bool hostedProviderChosen(const QProcessEnvironment &environment, const QString &home);
};
