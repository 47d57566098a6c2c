#include "runner/CopilotAgent.h"

#include "runner/AgentOutput.h"

using namespace Qt::StringLiterals;

namespace {

// Of the files in an added instructions folder it reads only these, and only with the front matter.
const QString instructionsFileName = u".github/instructions/lumafold.instructions.md"_s;
const QString instructionsVariable = u"COPILOT_CUSTOM_INSTRUCTIONS_DIRS"_s;

// An event's fields: under "data" in the events of a session, at the top in older builds.
QJsonObject fields(const QJsonObject &event)
{
    const QJsonValue data = event.value("data"_L1);
    return data.isObject() ? data.toObject() : event;
}

} // namespace

AgentName CopilotAgent::name() const
{
    return {u"copilot"_s, u"GitHub Copilot CLI"_s};
}

QStringList CopilotAgent::arguments(const AgentRequest &request)
{
    QStringList result{u"--no-auto-update"_s, u"--output-format"_s, u"json"_s, u"--no-ask-user"_s,
                       u"--allow-all-tools"_s};
    if (!request.allowsEdits)
        result << u"--deny-tool=shell"_s << u"--deny-tool=write"_s;
    if (request.session)
        result << u"--resume="_s + *request.session;
    result << u"--prompt="_s + request.prompt;
    return result;
}

AgentInvocation CopilotAgent::invocation(const AgentRequest &request, const AgentRunContext &context) const
{
    QProcessEnvironment environment = context.environment;
    // The user's own folders stay; this run's comes last.
    const QString folders = environment.value(instructionsVariable);
    environment.insert(instructionsVariable,
                       folders.isEmpty() ? context.scratchFolder : folders + u',' + context.scratchFolder);
    return {
        .arguments = arguments(request),
        .environment = environment,
        .scratchFiles = {{instructionsFileName, "---\napplyTo: \"**\"\n---\n" + request.instructions.toUtf8()}},
    };
}

AgentReply CopilotAgent::interpretOutput(const QByteArray &output, const QByteArray &errorOutput, int exitStatus) const
{
    std::optional<QString> session;
    std::optional<QString> answer;
    std::optional<QString> failure;
    for (const QJsonObject &event : AgentOutput::jsonLines(output)) {
        const QString type = AgentOutput::string(event, "type"_L1).value_or(QString());
        const QJsonObject data = fields(event);
        if (const std::optional<QString> id = AgentOutput::string(data, "sessionId"_L1))
            session = id;
        if (type == u"assistant.message"_s) {
            const std::optional<QString> content = AgentOutput::string(data, "content"_L1);
            if (content && !content->isEmpty())
                answer = content;
        } else if (type == u"session.error"_s || type == u"error"_s) {
            failure = AgentOutput::string(data, "message"_L1);
        }
    }
    if (answer)
        return {*answer, session};
    if (failure && !failure->trimmed().isEmpty())
        throw AgentError::failed(failure->trimmed());
    AgentOutput::failFromStreams(errorOutput, exitStatus, name());
}
