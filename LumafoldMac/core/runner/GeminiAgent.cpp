#include "runner/GeminiAgent.h"

#include "runner/AgentOutput.h"

#include <QJsonDocument>

using namespace Qt::StringLiterals;

namespace {

// The JSON object a stream ends with: the whole stream, or the part from the first line that
// opens an object (warnings may come first; the object may span lines).
std::optional<QJsonObject> trailingObject(const QByteArray &stream)
{
    qsizetype start = stream.startsWith('{') ? 0 : stream.indexOf("\n{");
    while (start >= 0) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(stream.mid(start), &error);
        if (error.error == QJsonParseError::NoError && document.isObject())
            return document.object();
        start = stream.indexOf("\n{", start + 1);
    }
    return std::nullopt;
}

std::optional<QString> errorMessage(const std::optional<QJsonObject> &object)
{
    if (!object)
        return std::nullopt;
    const std::optional<QString> message = AgentOutput::string(AgentOutput::object(*object, "error"_L1), "message"_L1);
    if (!message || message->trimmed().isEmpty())
        return std::nullopt;
    return message->trimmed();
}

} // namespace

AgentName GeminiAgent::name() const
{
    return {u"gemini"_s, u"Gemini CLI"_s};
}

QStringList GeminiAgent::arguments(const AgentRequest &request)
{
    QStringList result{u"--skip-trust"_s, u"-o"_s, u"json"_s, u"--approval-mode"_s,
                       request.allowsEdits ? u"auto_edit"_s : u"default"_s};
    if (request.session)
        result << u"--resume"_s << *request.session;
    const QString text = request.instructions.isEmpty() ? request.prompt
                                                        : request.instructions + u"\n\n"_s + request.prompt;
    result << u"--prompt="_s + text;
    return result;
}

AgentInvocation GeminiAgent::invocation(const AgentRequest &request, const AgentRunContext &context) const
{
    return {.arguments = arguments(request), .environment = context.environment, .scratchFiles = {}};
}

AgentReply GeminiAgent::interpretOutput(const QByteArray &output, const QByteArray &errorOutput, int exitStatus) const
{
    const std::optional<QJsonObject> reply = trailingObject(output.trimmed());
    if (const std::optional<QString> message = errorMessage(reply))
        throw AgentError::failed(*message);
    if (reply) {
        if (const std::optional<QString> response = AgentOutput::string(*reply, "response"_L1))
            return {*response, AgentOutput::string(*reply, "session_id"_L1)};
    }
    if (const std::optional<QString> message = errorMessage(trailingObject(errorOutput.trimmed())))
        throw AgentError::failed(*message);
    AgentOutput::failFromStreams(errorOutput, exitStatus, name());
}
