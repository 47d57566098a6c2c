#include "runner/ClaudeRunner.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringDecoder>

using namespace Qt::StringLiterals;

namespace ClaudeRunner {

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

// The reply is one object; with verbose output switched on in the user's own settings it is an
// array of every message of the session, and the reply is its last "result" message.
std::optional<QJsonObject> replyObject(const QByteArray &output)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(output, &error);
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    if (document.isObject())
        return document.object();
    if (document.isArray()) {
        const QJsonArray messages = document.array();
        for (qsizetype index = messages.size() - 1; index >= 0; --index) {
            const QJsonValue value = messages.at(index);
            if (value.isObject() && value.toObject().value("type"_L1) == u"result"_s)
                return value.toObject();
        }
    }
    return std::nullopt;
}

std::optional<DecodedReply> decodeReply(const QByteArray &output)
{
    const std::optional<QJsonObject> object = replyObject(output);
    if (!object)
        return std::nullopt;
    DecodedReply reply;
    if (!readMember(*object, "result"_L1, reply.result) || !readMember(*object, "session_id"_L1, reply.sessionID)
        || !readMember(*object, "is_error"_L1, reply.isError))
        return std::nullopt;
    return reply;
}

// The error stream as text, trimmed; empty when it is blank or not UTF-8.
QString errorStreamText(const QByteArray &errorOutput)
{
    // Stateless, so that a sequence cut off at the end counts as invalid too.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString text = decoder.decode(errorOutput);
    if (decoder.hasError())
        return {};
    return text.trimmed();
}

} // namespace

Reply interpretOutput(const QByteArray &output, const QByteArray &errorOutput, int exitStatus)
{
    if (const std::optional<DecodedReply> reply = decodeReply(output); reply && reply->result) {
        // The agent's verdict counts, not the exit status: an answer is returned as it came.
        if (reply->isError.value_or(false))
            throw RunError::failed(*reply->result);
        return Reply{*reply->result, reply->sessionID};
    }
    const QString message = errorStreamText(errorOutput);
    if (!message.isEmpty())
        throw RunError::failed(message);
    throw RunError::failed(u"Claude Code 退出码 "_s + QString::number(exitStatus));
}

} // namespace ClaudeRunner
