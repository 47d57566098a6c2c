#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QQueue>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

class MemoryMcpTools;

// The Model Context Protocol over JSON-RPC 2.0, one message per line: the initialize handshake
// with version negotiation, ping, tools/list and tools/call, for the memory tools. Messages are
// answered one at a time in the order they arrived (a batch as one), so the replies of a client
// that does not wait for them come back in its own order.
//
// A message that is not JSON, not a request, or asks for something unknown gets the JSON-RPC
// error for it; a tool's arguments that cannot be used get a tool error result, which the agent
// sees and can correct. Notifications and replies from the client get no answer.
//
// Initialize sets up nothing here but the version, so requests before it are answered as under
// the newest version; a newer client's first probe for a method this server lacks gets "method not
// found" and falls back to initialize.
class McpServer : public QObject
{
    Q_OBJECT

public:
    enum ErrorCode {
        ParseError = -32700,
        InvalidRequest = -32600,
        MethodNotFound = -32601,
        InvalidParams = -32602,
    };

    struct Identity
    {
        QString name;
        QString title;
        QString version;
    };

    // The protocol versions spoken here, newest first.
    static const QStringList &supportedVersions();

    McpServer(const MemoryMcpTools &tools, Identity identity, QObject *parent = nullptr);
    ~McpServer() override;

    // One line as read, without its line feed.
    void receive(const QByteArray &line);
    // In place of a line that was too long to take: answered as an invalid request.
    void receiveOversizedLine(qsizetype limit);
    // No more input: finished() follows once everything received has been answered.
    void endInput();

    // The version agreed in the last initialize; the newest before any.
    const QString &protocolVersion() const { return m_protocolVersion; }

Q_SIGNALS:
    // One message to the client, without a line feed.
    void send(const QByteArray &message);
    void finished();

private:
    // A line as received, or nothing for one that was too long.
    struct Incoming
    {
        std::optional<QByteArray> line;
        qsizetype limit = 0;
    };

    void answerWhenIdle();
    QCoro::Task<> answerInOrder();
    QCoro::Task<std::optional<QJsonValue>> answerLine(QByteArray line);
    QCoro::Task<std::optional<QJsonObject>> answerMessage(QJsonValue message);
    QCoro::Task<QJsonObject> answerRequest(QJsonValue id, QString method, QJsonObject params);
    QJsonObject initialize(const QJsonValue &id, const QJsonObject &params);
    QCoro::Task<QJsonObject> callTool(QJsonValue id, QJsonObject params);

    const MemoryMcpTools &m_tools;
    Identity m_identity;
    QString m_protocolVersion;
    QQueue<Incoming> m_incoming;
    bool m_inputEnded = false;
    bool m_answering = false;
    std::optional<QCoro::Task<>> m_answers;
};
