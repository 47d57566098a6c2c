#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// JSON-RPC messages as an MCP client writes them, and the shape of the server's replies, for the
// tests of the MCP server in the process and over pipes.
namespace McpMessages {

using namespace Qt::StringLiterals;

inline const QString latestVersion = u"2025-11-25"_s;

inline QByteArray compact(const QJsonValue &message)
{
    return message.isArray() ? QJsonDocument(message.toArray()).toJson(QJsonDocument::Compact)
                             : QJsonDocument(message.toObject()).toJson(QJsonDocument::Compact);
}

inline QJsonObject request(const QJsonValue &id, const QString &method, const QJsonObject &params = {})
{
    QJsonObject message{{u"jsonrpc"_s, u"2.0"_s}, {u"id"_s, id}, {u"method"_s, method}};
    if (!params.isEmpty())
        message.insert(u"params"_s, params);
    return message;
}

inline QJsonObject notification(const QString &method)
{
    return {{u"jsonrpc"_s, u"2.0"_s}, {u"method"_s, method}};
}

inline QJsonObject toolCall(const QJsonValue &id, const QString &name, const QJsonValue &arguments)
{
    QJsonObject params{{u"name"_s, name}};
    if (!arguments.isUndefined())
        params.insert(u"arguments"_s, arguments);
    return request(id, u"tools/call"_s, params);
}

inline QJsonObject initializeRequest(const QJsonValue &id, const QString &version)
{
    return request(id, u"initialize"_s,
                   {{u"protocolVersion"_s, version},
                    {u"capabilities"_s, QJsonObject()},
                    {u"clientInfo"_s, QJsonObject{{u"name"_s, u"test"_s}, {u"version"_s, u"1"_s}}}});
}

// What a reply says, without its payload: {"id", "code"} for an error, {"id", "isError"} for a
// tool result, {"id", "ok": true} for any other result; a batch reply as an array of them.
inline QJsonValue shape(const QJsonValue &reply)
{
    if (reply.isArray()) {
        QJsonArray shapes;
        for (const QJsonValue &member : reply.toArray())
            shapes.append(shape(member));
        return shapes;
    }
    const QJsonObject object = reply.toObject();
    const QJsonValue id = object.value(u"id"_s);
    if (object.contains(u"error"_s))
        return QJsonObject{{u"id"_s, id}, {u"code"_s, object.value(u"error"_s).toObject().value(u"code"_s)}};
    const QJsonObject result = object.value(u"result"_s).toObject();
    if (result.contains(u"isError"_s))
        return QJsonObject{{u"id"_s, id}, {u"isError"_s, result.value(u"isError"_s)}};
    return QJsonObject{{u"id"_s, id}, {u"ok"_s, object.contains(u"result"_s)}};
}

inline QJsonValue failed(const QJsonValue &id, int code)
{
    return QJsonObject{{u"id"_s, id}, {u"code"_s, code}};
}

inline QJsonValue answered(const QJsonValue &id)
{
    return QJsonObject{{u"id"_s, id}, {u"ok"_s, true}};
}

inline QJsonValue toolResult(const QJsonValue &id, bool isError)
{
    return QJsonObject{{u"id"_s, id}, {u"isError"_s, isError}};
}

inline const QJsonValue noId = QJsonValue(QJsonValue::Null);

} // namespace McpMessages
