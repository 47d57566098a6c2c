#pragma once

#include "runner/AgentError.h"

#include <QByteArray>
#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

// The coding agents the program can hand a question to. The names are what settings and the
// command line store (agentKindName), so they never change.
enum class AgentKind { ClaudeCode, Codex, Gemini, Qwen, OpenCode, Copilot, Pi };

// One question for an agent.
struct AgentRequest
{
    QString prompt;
    // The working folder of the run; need not be a git repository nor trusted by the agent before.
    QString folder;
    // The conversation to continue; none starts a new one.
    std::optional<QString> session;
    // Added to the agent's own system prompt, the way that agent takes extra instructions.
    QString instructions;
    // Read-only when false; the agent's own edit mode when true, never more.
    bool allowsEdits = false;
};

struct AgentReply
{
    QString text;
    std::optional<QString> sessionID;
};

// What a run is handed when it builds its command line.
struct AgentRunContext
{
    // The child's environment as the runner made it (the program's own, with the longer PATH).
    QProcessEnvironment environment;
    // A folder of this run's own, 0700, removed when the run ends: where an agent that takes its
    // restrictions or instructions only from files gets them.
    QString scratchFolder;
    QString home;
};

// One start of an agent's command.
struct AgentInvocation
{
    QStringList arguments;
    QProcessEnvironment environment;
    // Written into the scratch folder, by path relative to it, before the start.
    QList<std::pair<QString, QByteArray>> scratchFiles;
};

// One coding agent's command line: how a question, its conversation and its restrictions are put,
// and how the answer is read back. Stateless; the runner (AgentRunner) starts and watches the
// process, the same way for every agent.
class CodingAgent
{
public:
    virtual ~CodingAgent() = default;

    virtual AgentKind kind() const = 0;
    virtual AgentName name() const = 0;
    // Whether the runner must make a scratch folder for invocation().
    virtual bool usesScratchFolder() const { return false; }
    // Places searched after the search path, in order (AgentLocator).
    virtual QStringList fixedCandidates(const QString &home) const;

    virtual AgentInvocation invocation(const AgentRequest &request, const AgentRunContext &context) const = 0;

    // Turns what the command printed into the answer, or throws AgentError. exitStatus is the
    // platform's termination status: the exit code, or the signal's number for a command ended
    // by a signal.
    virtual AgentReply interpretOutput(const QByteArray &output, const QByteArray &errorOutput,
                                       int exitStatus) const = 0;

    // Every agent, the default first.
    static const QList<const CodingAgent *> &all();
    static const CodingAgent &of(AgentKind kind);
    // By the name settings and the command line use ("claude", "codex", …); none for another.
    static const CodingAgent *named(QStringView name);
};

// "claude", "codex", "gemini", "qwen", "opencode", "copilot", "pi": the command's usual name.
QString agentKindName(AgentKind kind);
