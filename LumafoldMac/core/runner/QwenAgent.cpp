#include "runner/QwenAgent.h"

#include "runner/AgentOutput.h"
#include "runner/ClaudeCodeAgent.h"

using namespace Qt::StringLiterals;

AgentName QwenAgent::name() const
{
    return {u"qwen"_s, u"Qwen Code"_s};
}

QStringList QwenAgent::arguments(const AgentRequest &request)
{
    QStringList result{u"-o"_s,
                       u"json"_s,
                       u"--approval-mode"_s,
                       request.allowsEdits ? u"auto-edit"_s : u"default"_s,
                       u"--append-system-prompt"_s,
                       request.instructions};
    if (request.session)
        result << u"--resume"_s << *request.session;
    result << u"--prompt="_s + request.prompt;
    return result;
}

AgentInvocation QwenAgent::invocation(const AgentRequest &request, const AgentRunContext &context) const
{
    return {.arguments = arguments(request), .environment = context.environment, .scratchFiles = {}};
}

AgentReply QwenAgent::interpretOutput(const QByteArray &output, const QByteArray &errorOutput, int exitStatus) const
{
    if (const std::optional<QJsonObject> message = ClaudeCodeAgent::resultMessage(output)) {
        const std::optional<QString> result = AgentOutput::string(*message, "result"_L1);
        if (message->value("is_error"_L1).toBool()) {
            const std::optional<QString> text = AgentOutput::string(AgentOutput::object(*message, "error"_L1),
                                                                    "message"_L1);
            if (text && !text->trimmed().isEmpty())
                throw AgentError::failed(text->trimmed());
            if (result && !result->trimmed().isEmpty())
                throw AgentError::failed(result->trimmed());
        } else if (result) {
            return {*result, AgentOutput::string(*message, "session_id"_L1)};
        }
    }
    AgentOutput::failFromStreams(errorOutput, exitStatus, name());
}
