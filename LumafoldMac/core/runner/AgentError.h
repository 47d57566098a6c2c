#pragma once

#include "platform/Error.h"

#include <QString>

// How the user's texts name a coding agent: its command ("codex") and its product name ("Codex CLI").
struct AgentName
{
    QString command;
    QString display;

    // The default agent, and the one the older single-agent calls name.
    static AgentName claudeCode();
};

// A run of a coding agent that gave no answer. The description is the text the watch shows after
// "出错了：": the agent's own message where it printed one, else one of the fixed texts below.
class AgentError : public Error
{
public:
    enum class Kind { Failed, NotFound, TimedOut, Stopped, PromptTooLong, OutputTooLarge, NeedsSetup };

    // The agent's own message, or what the runner made of output it could not read.
    static AgentError failed(const QString &message);
    // "<Agent> 退出码 N": the command ended without a message anyone could read.
    static AgentError exitStatus(int status, const AgentName &agent = AgentName::claudeCode());
    static AgentError notFound(const AgentName &agent = AgentName::claudeCode());
    static AgentError timedOut(const AgentName &agent = AgentName::claudeCode());
    // The program is quitting and ended the run.
    static AgentError stopped(const AgentName &agent = AgentName::claudeCode());
    // The question cannot be passed as one argument; nothing was started.
    static AgentError promptTooLong(const AgentName &agent = AgentName::claudeCode());
    // The command printed more than the runner reads on one stream and was ended.
    static AgentError outputTooLarge(const AgentName &agent = AgentName::claudeCode());
    // The agent cannot answer as it is set up (no model, or only one the user did not choose); the
    // message says what to configure. Nothing reached a model.
    static AgentError needsSetup(const QString &message);

    Kind kind() const { return m_kind; }

private:
    AgentError(Kind kind, QString description);
    Kind m_kind;
};
