#include "mcp/McpServer.h"

#include "mcp/MemoryMcpTools.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QPointer>

using namespace Qt::StringLiterals;

namespace {

const QJsonValue noId = QJsonValue(QJsonValue::Null);

QJsonObject errorReply(const QJsonValue &id, McpServer::ErrorCode code, const QString &message)
{
    return {
        {u"jsonrpc"_s, u"2.0"_s},
        {u"id"_s, id},
        {u"error"_s, QJsonObject{{u"code"_s, int(code)}, {u"message"_s, message}}},
    };
}

QJsonObject resultReply(const QJsonValue &id, const QJsonObject &result)
{
    return {{u"jsonrpc"_s, u"2.0"_s}, {u"id"_s, id}, {u"result"_s, result}};
}

QByteArray serialized(const QJsonValue &message)
{
    const QJsonDocument document = message.isArray() ? QJsonDocument(message.toArray())
                                                     : QJsonDocument(message.toObject());
    return document.toJson(QJsonDocument::Compact);
}

bool isBlank(const QByteArray &line)
{
    return line.trimmed().isEmpty();
}

// QJsonDocument holds only arrays and objects. Wrapped in an array any JSON value parses, and a
// line with more than one value shows in the count.
std::optional<QJsonValue> parsed(const QByteArray &line, QString &problem)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson('[' + line + ']', &error);
    if (error.error != QJsonParseError::NoError) {
        problem = u"不是合法的 JSON（%1）"_s.arg(error.errorString());
        return std::nullopt;
    }
    if (document.array().size() != 1) {
        problem = u"一行只能有一条 JSON 消息"_s;
        return std::nullopt;
    }
    return document.array().first();
}

QString toolNames(const QJsonArray &definitions)
{
    QStringList names;
    for (const QJsonValue &definition : definitions)
        names << definition.toObject().value(u"name"_s).toString();
    return names.join(u"、"_s);
}

} // namespace

const QStringList &McpServer::supportedVersions()
{
    static const QStringList versions{u"2025-11-25"_s, u"2025-06-18"_s, u"2025-03-26"_s, u"2024-11-05"_s};
    return versions;
}

McpServer::McpServer(const MemoryMcpTools &tools, Identity identity, QObject *parent)
    : QObject(parent)
    , m_tools(tools)
    , m_identity(std::move(identity))
    , m_protocolVersion(supportedVersions().first())
{
}

McpServer::~McpServer() = default;

void McpServer::receive(const QByteArray &line)
{
    // Blank lines carry no message; some clients end theirs with CR LF or add a spare one.
    if (isBlank(line))
        return;
    m_incoming.enqueue({line, 0});
    answerWhenIdle();
}

void McpServer::receiveOversizedLine(qsizetype limit)
{
    m_incoming.enqueue({std::nullopt, limit});
    answerWhenIdle();
}

void McpServer::endInput()
{
    m_inputEnded = true;
    answerWhenIdle();
}

void McpServer::answerWhenIdle()
{
    if (m_answering)
        return;
    m_answering = true;
    m_answers.emplace(answerInOrder());
}

QCoro::Task<> McpServer::answerInOrder()
{
    const QPointer<McpServer> self(this);
    while (!m_incoming.isEmpty()) {
        const Incoming incoming = m_incoming.dequeue();
        std::optional<QJsonValue> reply;
        if (incoming.line) {
            reply = co_await answerLine(*incoming.line);
            // A tool call ran in between; the server may be gone.
            if (!self)
                co_return;
        } else {
            reply = errorReply(noId, InvalidRequest, u"消息超过 %1 字节，已丢弃到下一个换行"_s.arg(incoming.limit));
        }
        if (reply)
            Q_EMIT send(serialized(*reply));
    }
    m_answering = false;
    if (m_inputEnded)
        Q_EMIT finished();
}

QCoro::Task<std::optional<QJsonValue>> McpServer::answerLine(QByteArray line)
{
    QString problem;
    const std::optional<QJsonValue> message = parsed(line, problem);
    if (!message)
        co_return errorReply(noId, ParseError, problem);
    if (!message->isArray()) {
        const std::optional<QJsonObject> reply = co_await answerMessage(*message);
        co_return reply ? std::optional<QJsonValue>(*reply) : std::nullopt;
    }

    // A batch: its replies go back together, in its order; one of only notifications gets none.
    const QJsonArray batch = message->toArray();
    if (batch.isEmpty())
        co_return errorReply(noId, InvalidRequest, u"批量请求是空的"_s);
    QJsonArray replies;
    for (const QJsonValue &member : batch) {
        if (const std::optional<QJsonObject> reply = co_await answerMessage(member))
            replies.append(*reply);
    }
    co_return replies.isEmpty() ? std::nullopt : std::optional<QJsonValue>(replies);
}

QCoro::Task<std::optional<QJsonObject>> McpServer::answerMessage(QJsonValue message)
{
    if (!message.isObject())
        co_return errorReply(noId, InvalidRequest, u"消息要是 JSON-RPC 2.0 的请求对象"_s);
    const QJsonObject object = message.toObject();

    const bool hasId = object.contains(u"id"_s);
    const QJsonValue id = object.value(u"id"_s);
    // The protocol allows no null id, so a request always has one to be answered by.
    const bool idValid = id.isString() || id.isDouble();
    if (hasId && !idValid)
        co_return errorReply(noId, InvalidRequest, u"id 要是字符串或数字"_s);
    const QJsonValue replyId = hasId ? id : noId;

    if (!object.contains(u"method"_s)) {
        // A reply to a request of ours. This server sends none, so there is nothing to match it with.
        if (hasId && (object.contains(u"result"_s) || object.contains(u"error"_s)))
            co_return std::nullopt;
        co_return errorReply(replyId, InvalidRequest, u"缺少 method"_s);
    }
    if (object.value(u"jsonrpc"_s) != u"2.0"_s)
        co_return errorReply(replyId, InvalidRequest, u"jsonrpc 要是 \"2.0\""_s);
    const QJsonValue method = object.value(u"method"_s);
    if (!method.isString())
        co_return errorReply(replyId, InvalidRequest, u"method 要是字符串"_s);
    const QJsonValue params = object.value(u"params"_s);
    if (!params.isUndefined() && !params.isObject() && !params.isArray())
        co_return errorReply(replyId, InvalidRequest, u"params 要是对象"_s);

    // A notification (initialized, cancelled, or one unknown here) is never answered. Every
    // request is answered at once, so a cancellation always comes too late to matter.
    if (!hasId)
        co_return std::nullopt;
    if (params.isArray())
        co_return errorReply(id, InvalidParams, u"params 要是对象，不是数组"_s);
    co_return co_await answerRequest(id, method.toString(), params.toObject());
}

QCoro::Task<QJsonObject> McpServer::answerRequest(QJsonValue id, QString method, QJsonObject params)
{
    if (method == u"initialize"_s)
        co_return initialize(id, params);
    if (method == u"ping"_s)
        co_return resultReply(id, {});
    if (method == u"tools/list"_s) {
        // The whole list fits one page, so no cursor was ever handed out.
        const QJsonValue cursor = params.value(u"cursor"_s);
        if (!cursor.isUndefined() && !cursor.isNull())
            co_return errorReply(id, InvalidParams, u"没有这个 cursor：工具列表只有一页"_s);
        co_return resultReply(id, {{u"tools"_s, m_tools.definitions(m_protocolVersion)}});
    }
    if (method == u"tools/call"_s)
        co_return co_await callTool(id, params);
    co_return errorReply(id, MethodNotFound, u"没有这个方法：%1"_s.arg(method));
}

QJsonObject McpServer::initialize(const QJsonValue &id, const QJsonObject &params)
{
    const QJsonValue requested = params.value(u"protocolVersion"_s);
    if (!requested.isString())
        return errorReply(id, InvalidParams, u"initialize 需要字符串 protocolVersion"_s);
    // The client's version when it is spoken here, else the newest: the client then decides
    // whether it can go on with that.
    const QString version = requested.toString();
    m_protocolVersion = supportedVersions().contains(version) ? version : supportedVersions().first();

    QJsonObject serverInfo{{u"name"_s, m_identity.name}, {u"version"_s, m_identity.version}};
    if (m_protocolVersion >= u"2025-06-18"_s)
        serverInfo.insert(u"title"_s, m_identity.title);
    return resultReply(id, {
                               {u"protocolVersion"_s, m_protocolVersion},
                               {u"capabilities"_s, QJsonObject{{u"tools"_s, QJsonObject{{u"listChanged"_s, false}}}}},
                               {u"serverInfo"_s, serverInfo},
                               {u"instructions"_s, MemoryMcpTools::instructions()},
                           });
}

QCoro::Task<QJsonObject> McpServer::callTool(QJsonValue id, QJsonObject params)
{
    const QJsonValue name = params.value(u"name"_s);
    if (!name.isString())
        co_return errorReply(id, InvalidParams, u"tools/call 需要字符串 name"_s);
    if (!m_tools.contains(name.toString())) {
        co_return errorReply(id, InvalidParams,
                             u"没有这个工具：%1（有 %2）"_s.arg(name.toString(),
                                                                toolNames(m_tools.definitions(m_protocolVersion))));
    }
    const QJsonValue arguments = params.value(u"arguments"_s);
    if (!arguments.isUndefined() && !arguments.isNull() && !arguments.isObject())
        co_return errorReply(id, InvalidParams, u"arguments 要是对象"_s);

    const MemoryMcpTools::Result result = co_await m_tools.call(name.toString(), arguments.toObject());
    co_return resultReply(id,
                          {
                              {u"content"_s, QJsonArray{QJsonObject{{u"type"_s, u"text"_s}, {u"text"_s, result.text}}}},
                              {u"isError"_s, result.isError},
                          });
}
