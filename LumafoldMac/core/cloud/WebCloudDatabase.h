#pragma once

#include "cloud/CloudAccount.h"
#include "cloud/CloudDatabase.h"
#include "cloud/WebCloudErrors.h"
#include "platform/Clock.h"
#include "platform/SystemLog.h"

#include <QDateTime>
#include <QJsonObject>
#include <QUrl>

#include <chrono>
#include <memory>

class QNetworkAccessManager;
class WebAssetTransfer;

// The user's private database through the service's web interface (REST and JSON), signed in with
// a web-auth token from CloudAccount.
//
// How the program's calls become web operations:
//  - saveZone: a zone "create"; a zone that exists already is success.
//  - all keys: "forceReplace" with every field (the stored fields become exactly these).
//  - changed keys: "forceUpdate" with the changed fields; a field set to no value is sent as
//    {"value": null}. The service documents clearing only through a replace; a replace would have
//    to send every asset again, so the null value is used, and lumafold-cloud serve holds it to the
//    same meaning.
//  - if the server record is unchanged: "create" for a record never read from the service, else
//    "update" of the changed fields with the change tag read (stale: code 14).
//  - deletions: "forceDelete"; a record that is not there is no failure.
//  - at most 200 operations a request, one zone a request: a larger call is several requests, each
//    atomic on its own when the call is.
// Every response's rotated token replaces the stored one. A throttled answer's retryAfter holds
// every call until it has passed: they fail at once with code 7, so the next pass waits, never a
// request. No request waits longer than the timeout.
class WebCloudDatabase final : public CloudDatabase
{
public:
    struct Configuration
    {
        QUrl serviceURL = defaultServiceURL();
        QString containerIdentifier;
        // "development" or "production".
        QString environment = QStringLiteral("production");
        // Not the user's secret, but never written to a log line either.
        QString apiToken;
    };

    struct Options
    {
        std::chrono::milliseconds timeout = std::chrono::seconds(60);
        std::shared_ptr<const Clock> clock;
        LogSink log;
    };

    static constexpr int operationLimit = 200;

    WebCloudDatabase(Configuration configuration, std::shared_ptr<CloudAccount> account);
    WebCloudDatabase(Configuration configuration, std::shared_ptr<CloudAccount> account, Options options);
    ~WebCloudDatabase() override;

    static QUrl defaultServiceURL();

    const Configuration &configuration() const { return m_configuration; }
    CloudAccount &account() const { return *m_account; }

    // Records asked for per change read (at most 200).
    void setResultsLimit(int records);

    // The moment before which every call fails at once with code 7, after a throttled answer.
    const std::optional<QDateTime> &notBefore() const { return m_notBefore; }

    QCoro::Task<> saveZone(CloudZoneID zone) override;
    QCoro::Task<> modifyRecords(QList<CloudRecord> saving, QList<CloudRecordID> deleting, SavePolicy savePolicy,
                                bool atomically) override;
    QCoro::Task<ZoneChanges> recordZoneChanges(CloudZoneID zone, std::optional<QByteArray> since) override;

    // Asks the service who is signed in: nothing when the token is good; code 9 otherwise, with the
    // sign-in address handed to the account.
    QCoro::Task<> checkSignIn();

    // Deletes a zone and its records; a zone that is not there is no failure.
    QCoro::Task<> deleteZone(CloudZoneID zone);

    // One record operation of a request.
    struct Operation;

private:
    struct ModifyOutcome;
    struct Page;

    // One POST to the private database; the answer's JSON object. Throws CloudError.
    QCoro::Task<QJsonObject> call(QString operation, QJsonObject body, WebCloudErrors::Request request,
                                  bool isUserQuery = false);
    // The error for a failure the service reported, with its side effects: a sign-in asked for,
    // a retryAfter honoured.
    CloudError serviceFailure(const WebCloudErrors::ServiceError &error, int httpStatus,
                              WebCloudErrors::Request request);
    QUrl operationURL(const QString &database, const QString &operation, const std::optional<QString> &token) const;

    QCoro::Task<> modifyZone(CloudZoneID zone, QString operationType);
    QCoro::Task<> sendOperations(CloudZoneID zone, QList<Operation> operations, bool atomically);
    QCoro::Task<> uploadAssets(CloudZoneID zone, QList<Operation> &operations);
    QCoro::Task<> lookUpZones(QList<CloudZoneID> zones);
    void checkZonesFound(const QJsonObject &answer, qsizetype count);
    QList<QUrl> uploadURLs(const QJsonObject &answer, qsizetype count);
    ModifyOutcome readModifyAnswer(const QJsonObject &answer, const QList<Operation> &operations);
    Page readPage(const QJsonObject &answer, const CloudZoneID &zone, const std::optional<QByteArray> &since);

    Configuration m_configuration;
    std::shared_ptr<CloudAccount> m_account;
    Options m_options;
    int m_resultsLimit = 200;
    std::optional<QDateTime> m_notBefore;
    std::unique_ptr<QNetworkAccessManager> m_network;
    std::unique_ptr<WebAssetTransfer> m_assets;
};
