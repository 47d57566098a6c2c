/*
 * Adapts the agent's command to the runner. arguments builds the command line from the request,
 * invocation adds the runner's environment and no scratch files, and interpretOutput reads the
 * JSON reply. resultMessage picks the reply object, and decodeReply checks its result, session_id
 * and is_error members through readMember. A reply with a result becomes an AgentReply, or
 * AgentError::failed when it is flagged as an error. Anything else falls back to the error stream
 * and the exit status.
 */
#include "runner/ClaudeCodeAgent.h"

#include "runner/AgentOutput.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

using namespace Qt::StringLiterals;

namespace {

struct DecodedReply
{
    std::optional<QString> result;
    std::optional<QString> sessionID;
    std::optional<bool> isError;
};

// A member that is missing or null is absent; one of another JSON type spoils the whole reply.
template<typename T>
bool readMember(const QJsonObject &object, QLatin1StringView key, std::optional<T> &member)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return true;
    // Only QString and bool are handled explicitly; any other T takes the bool branch.
    if constexpr (std::is_same_v<T, QString>) {
        if (!value.isString())
            return false;
        member = value.toString();
    } else {
        if (!value.isBool())
            return false;
        member = value.toBool();
    }
    return true;
}

} // namespace

std::optional<QJsonObject> ClaudeCodeAgent::resultMessage(const QByteArray &output)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(output, &error);
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    if (document.isObject())
        return document.object();
    if (document.isArray()) {
        const QJsonArray messages = document.array();
        // Walks from the end, so the last result message wins when the array holds several.
        for (qsizetype index = messages.size() - 1; index >= 0; --index) {
            const QJsonValue value = messages.at(index);
            if (value.isObject() && value.toObject().value("type"_L1) == u"result"_s)
                return value.toObject();
        }
    }
    return std::nullopt;
}

namespace {

std::optional<DecodedReply> decodeReply(const QByteArray &output)
{
    const std::optional<QJsonObject> object = ClaudeCodeAgent::resultMessage(output);
    if (!object)
        return std::nullopt;
    DecodedReply reply;
    // One member of the wrong type, such as a numeric result, rejects the whole reply instead of
    // passing on part of it.
    if (!readMember(*object, "result"_L1, reply.result) || !readMember(*object, "session_id"_L1, reply.sessionID)
        || !readMember(*object, "is_error"_L1, reply.isError))
        return std::nullopt;
    return reply;
}

} // namespace

QStringList ClaudeCodeAgent::fixedCandidates(const QString &home) const
{
    return {
        home + u"/.local/bin/claude"_s,
        u"/opt/homebrew/bin/claude"_s,
        u"/usr/local/bin/claude"_s,
        home + u"/.claude/local/claude"_s,
    };
}

QStringList ClaudeCodeAgent::arguments(const AgentRequest &request)
{
    QStringList result{u"-p"_s, u"--output-format"_s, u"json"_s, u"--append-system-prompt"_s, request.instructions};
    if (request.session)
        result << u"--resume"_s << *request.session;
    result << u"--allowedTools"_s << (request.allowsEdits ? u"Read,Grep,Glob,Edit,Write,Bash"_s : u"Read,Grep,Glob"_s);
    result << u"--"_s << request.prompt;
    return result;
}

AgentInvocation ClaudeCodeAgent::invocation(const AgentRequest &request, const AgentRunContext &context) const
{
    return {.arguments = arguments(request), .environment = context.environment, .scratchFiles = {}};
}

AgentReply ClaudeCodeAgent::interpretOutput(const QByteArray &output, const QByteArray &errorOutput,
                                            int exitStatus) const
{
    // A reply without a result member, even one carrying a session_id, counts as no answer and
    // goes to the stream fallback.
    if (const std::optional<DecodedReply> reply = decodeReply(output); reply && reply->result) {
        // The agent's verdict counts, not the exit status: an answer is returned as it came.
        if (reply->isError.value_or(false))
            throw AgentError::failed(*reply->result);
        return AgentReply{*reply->result, reply->sessionID};
    }
    // failFromStreams always throws, so control never reaches the end of this function, which
    // returns a value.
    AgentOutput::failFromStreams(errorOutput, exitStatus, name());
}
