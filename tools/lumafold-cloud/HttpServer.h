#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrlQuery>

#include <qcoro/qcorotask.h>

#include <functional>

class QTcpServer;
class QTcpSocket;

struct HttpRequest
{
    QByteArray method;
    // Percent-decoded path.
    QString path;
    QUrlQuery query;
    // Header names in lower case.
    QHash<QByteArray, QByteArray> headers;
    QByteArray body;
};

struct HttpResponse
{
    // How the answer goes out; anything but Answer is for tests of what a client does with a
    // broken answer.
    enum class Delivery {
        Answer,
        // Closes the connection without a byte.
        Close,
        // The headers and half the body, then the connection closes.
        Truncate,
        // Never answers; the connection stays open.
        Hang,
    };

    int status = 200;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    Delivery delivery = Delivery::Answer;

    static HttpResponse json(int status, const QJsonObject &object);
    static HttpResponse text(int status, const QByteArray &contentType, const QByteArray &body);
};

// A small HTTP/1.1 server on a loopback address, enough for the web protocol's requests: one
// request at a time per connection, bodies with Content-Length, keep-alive. Each request is handed
// to the handler, whose answer may come later.
class HttpServer : public QObject
{
    Q_OBJECT

public:
    using Handler = std::function<QCoro::Task<HttpResponse>(HttpRequest request)>;

    explicit HttpServer(Handler handler, QObject *parent = nullptr);
    ~HttpServer() override;

    // Port 0 picks a free one. False with errorString() when the port cannot be had.
    bool listen(quint16 port = 0, const QHostAddress &address = QHostAddress::LocalHost);
    quint16 port() const;
    QString errorString() const;

private:
    void accept();
    void readFrom(QTcpSocket *socket);
    QCoro::Task<> answer(QTcpSocket *socket, HttpRequest request);

    Handler m_handler;
    QTcpServer *m_server = nullptr;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QHash<QTcpSocket *, bool> m_busy;
};
