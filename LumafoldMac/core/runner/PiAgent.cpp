#include "runner/PiAgent.h"

#include "runner/AgentOutput.h"

#include <QJsonArray>

using namespace Qt::StringLiterals;

namespace {

// The text parts of a message's content, joined.
QString textOf(const QJsonObject &message)
{
    QString text;
    for (const QJsonValue &part : message.value("content"_L1).toArray()) {
        const QJsonObject object = part.toObject();
        if (AgentOutput::string(object, "type"_L1) == u"text"_s)
            text += AgentOutput::string(object, "text"_L1).value_or(QString());
    }
    return text;
}

} // namespace

AgentName PiAgent::name() const
{
    return {u"pi"_s, u"pi"_s};
}

QStringList PiAgent::arguments(const AgentRequest &request)
{
    return QStringList{u"-p"_s,
                       u"--mode"_s,
                       u"json"_s,
                       u"--tools"_s,
                       request.allowsEdits ? u"read,grep,find,ls,edit,write,bash"_s : u"read,grep,find,ls"_s,
                       u"--append-system-prompt"_s,
                       request.instructions}
         + (request.session ? QStringList{u"--session"_s, *request.session} : QStringList())
         + QStringList{u' ' + request.prompt};
}

AgentInvocation PiAgent::invocation(const AgentRequest &request, const AgentRunContext &context) const
{
    return {.arguments = arguments(request), .environment = context.environment, .scratchFiles = {}};
}

AgentReply PiAgent::interpretOutput(const QByteArray &output, const QByteArray &errorOutput, int exitStatus) const
{
    std::optional<QString> session;
    std::optional<QString> answer;
    std::optional<QString> failure;
    for (const QJsonObject &event : AgentOutput::jsonLines(output)) {
        const QString type = AgentOutput::string(event, "type"_L1).value_or(QString());
        if (type == u"session"_s) {
            session = AgentOutput::string(event, "id"_L1);
        } else if (type == u"message_end"_s) {
            const QJsonObject message = AgentOutput::object(event, "message"_L1);
            if (AgentOutput::string(message, "role"_L1) != u"assistant"_s)
                continue;
            // A turn the model's provider failed ends in an assistant message that says so.
            if (AgentOutput::string(message, "stopReason"_L1) == u"error"_s) {
                failure = AgentOutput::string(message, "errorMessage"_L1);
                continue;
            }
            const QString text = textOf(message);
            if (!text.isEmpty()) {
                answer = text;
                failure.reset();
            }
        }
    }
    if (failure && !failure->trimmed().isEmpty())
        throw AgentError::failed(failure->trimmed());
    if (answer)
        return {*answer, session};
    AgentOutput::failFromStreams(errorOutput, exitStatus, name());
}
