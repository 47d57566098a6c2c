#pragma once

#include "HttpServer.h"

#include "cloud/CloudRecord.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class LocalCloudDatabase;

// The embedded cloud of this home served on a loopback address over the subset of the web protocol
// the program's web backend speaks, with the same checks as the real service: the API token, the
// web-auth token (none or unknown: AUTHENTICATION_REQUIRED, 421, with a redirectURL to a local
// sign-in page), a rotated token on every answer, 200 operations a request, per-record errors.
//
// Rotation: every answer to a signed-in request carries a new token in
// X-Apple-CloudKit-Web-Auth-Token. A token that has been replaced is still accepted a few times (an
// answer can be lost on the way), then no longer, so a client that never adopts the new token is
// asked to sign in again.
//
// Saves are checked (existence, change tags) before one write of the whole batch; another process
// writing the same record between the check and the write is not noticed (a stand-in, not the
// service).
class WebCloudServer : public QObject
{
    Q_OBJECT

public:
    WebCloudServer(std::shared_ptr<LocalCloudDatabase> database, QString containerIdentifier, QString apiToken,
                   QObject *parent = nullptr);
    ~WebCloudServer() override;

    bool listen(quint16 port = 0);
    quint16 port() const;
    QString errorString() const;
    // http://127.0.0.1:PORT
    QString baseURL() const;

    // A token as the sign-in page hands it out, for set-ups that skip the page.
    QString issueWebAuthToken();
    // The address the sign-in page sends the browser back to.
    QString callbackScheme() const;

    static constexpr int operationLimit = 200;
    // How often a replaced token is still accepted.
    static constexpr int replacedTokenUses = 3;

private:
    struct Token
    {
        // Set once a newer token replaced it.
        bool isReplaced = false;
        int usesAfterReplaced = 0;
    };

    QCoro::Task<HttpResponse> handle(HttpRequest request);
    QCoro::Task<HttpResponse> database(QString operation, HttpRequest request);
    QCoro::Task<HttpResponse> modifyZones(QJsonObject body);
    QCoro::Task<HttpResponse> modifyRecords(QJsonObject body);
    QCoro::Task<HttpResponse> lookUpZones(QJsonObject body);
    QCoro::Task<HttpResponse> recordChanges(QJsonObject body);
    HttpResponse uploadTokens(const QJsonObject &body);
    HttpResponse receiveUpload(const QString &id, const QByteArray &bytes);
    HttpResponse sendAsset(const QString &name) const;
    HttpResponse signInPage(const HttpRequest &request) const;
    HttpResponse approveSignIn(const HttpRequest &request);

    HttpResponse authenticationRequired();
    // The token is known and still accepted; rotates it.
    bool accept(const QString &token, QString &rotated);

    QJsonObject recordJson(const CloudRecord &record) const;

    std::shared_ptr<LocalCloudDatabase> m_database;
    QString m_containerIdentifier;
    QString m_apiToken;
    HttpServer m_http;
    QHash<QString, Token> m_tokens;
    QSet<QString> m_signInRequests;
    // Uploaded files by receipt, kept until the server ends.
    QTemporaryDir m_uploads;
    QSet<QString> m_pendingUploads;
};
