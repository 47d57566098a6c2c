#include "runner/CodingAgent.h"

#include "runner/ClaudeCodeAgent.h"
#include "runner/CodexAgent.h"
#include "runner/CopilotAgent.h"
#include "runner/GeminiAgent.h"
#include "runner/OpenCodeAgent.h"
#include "runner/PiAgent.h"
#include "runner/QwenAgent.h"

QStringList CodingAgent::fixedCandidates(const QString &) const
{
    return {};
}

const QList<const CodingAgent *> &CodingAgent::all()
{
    // Stateless, so one of each serves every run.
    static const ClaudeCodeAgent claudeCode;
    static const CodexAgent codex;
    static const GeminiAgent gemini;
    static const QwenAgent qwen;
    static const OpenCodeAgent openCode;
    static const CopilotAgent copilot;
    static const PiAgent pi;
    static const QList<const CodingAgent *> agents{&claudeCode, &codex, &gemini, &qwen, &openCode, &copilot, &pi};
    return agents;
}

const CodingAgent &CodingAgent::of(AgentKind kind)
{
    for (const CodingAgent *agent : all()) {
        if (agent->kind() == kind)
            return *agent;
    }
    Q_UNREACHABLE();
}

const CodingAgent *CodingAgent::named(QStringView name)
{
    for (const CodingAgent *agent : all()) {
        if (agentKindName(agent->kind()) == name)
            return agent;
    }
    return nullptr;
}

QString agentKindName(AgentKind kind)
{
    using namespace Qt::StringLiterals;
    switch (kind) {
    case AgentKind::ClaudeCode:
        return u"claude"_s;
    case AgentKind::Codex:
        return u"codex"_s;
    case AgentKind::Gemini:
        return u"gemini"_s;
    case AgentKind::Qwen:
        return u"qwen"_s;
    case AgentKind::OpenCode:
        return u"opencode"_s;
    case AgentKind::Copilot:
        return u"copilot"_s;
    case AgentKind::Pi:
        return u"pi"_s;
    }
    Q_UNREACHABLE();
}
