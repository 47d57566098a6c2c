/*
 * Turns an agent's raw output and error streams into JSON objects, typed members or a thrown
 * AgentError. failFromStreams is the shared last step when no answer could be read.
 */
#include "runner/AgentOutput.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QStringDecoder>

using namespace Qt::StringLiterals;

namespace AgentOutput {

QString errorStreamText(const QByteArray &errorOutput)
{
    // Stateless, so that a sequence cut off at the end counts as invalid too.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString text = decoder.decode(errorOutput);
    // A single invalid byte discards the whole stream, so undecodable output never reaches the
    // user as garbled text.
    if (decoder.hasError())
        return {};
    return text.trimmed();
}

QList<QJsonObject> jsonLines(const QByteArray &output)
{
    QList<QJsonObject> objects;
    for (const QByteArray &line : output.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        // Only lines that begin with '{' are parsed, which skips plain text cheaply; a line
        // holding a JSON array is skipped as well.
        if (!trimmed.startsWith('{'))
            continue;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(trimmed, &error);
        if (error.error == QJsonParseError::NoError && document.isObject())
            objects.append(document.object());
    }
    return objects;
}

std::optional<QString> string(const QJsonObject &object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

QJsonObject object(const QJsonObject &object, QLatin1StringView key)
{
    return object.value(key).toObject();
}

void failFromStreams(const QByteArray &errorOutput, int exitStatus, const AgentName &agent)
{
    const QString message = errorStreamText(errorOutput);
    if (!message.isEmpty())
        throw AgentError::failed(message);
    throw AgentError::exitStatus(exitStatus, agent);
}

} // namespace AgentOutput
