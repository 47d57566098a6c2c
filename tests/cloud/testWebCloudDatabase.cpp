#include "CoroTest.h"
#include "HttpServer.h"
#include "ManualClock.h"
#include "MemorySecretStore.h"
#include "TestMain.h"

#include "cloud/CloudAccount.h"
#include "cloud/WebCloudDatabase.h"
#include "platform/FileSecretStore.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>

using namespace Qt::StringLiterals;

Q_DECLARE_METATYPE(HttpResponse)

namespace {

const CloudZoneID talk{u"Talk"_s};

// A server that answers with what the test scripted, in order, and keeps every request.
class ScriptedServer
{
public:
    ScriptedServer()
        : m_http([this](HttpRequest request) { return answer(std::move(request)); })
    {
        m_http.listen();
    }
    QString url() const { return u"http://127.0.0.1:%1"_s.arg(m_http.port()); }

    QList<HttpResponse> script;
    QList<HttpRequest> requests;

private:
    QCoro::Task<HttpResponse> answer(HttpRequest request)
    {
        requests.append(request);
        if (script.isEmpty())
            co_return HttpResponse::json(500, {{u"serverErrorCode"_s, u"INTERNAL_ERROR"_s}});
        co_return script.takeFirst();
    }
    HttpServer m_http;
};

HttpResponse json(int status, const QJsonObject &body, QByteArray rotated = {})
{
    HttpResponse response = HttpResponse::json(status, body);
    if (!rotated.isEmpty())
        response.headers.append({"X-Apple-CloudKit-Web-Auth-Token", rotated});
    return response;
}

HttpResponse raw(int status, const QByteArray &body, HttpResponse::Delivery delivery = HttpResponse::Delivery::Answer)
{
    HttpResponse response = HttpResponse::text(status, "application/json", body);
    response.delivery = delivery;
    return response;
}

QJsonObject changesPage(const QJsonArray &records, const QString &token, bool moreComing = false)
{
    return {{u"records"_s, records}, {u"syncToken"_s, token}, {u"moreComing"_s, moreComing}};
}

// The web backend pointed at a scripted server, signed in with "tok+en/1=".
struct Fixture
{
    explicit Fixture(std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        secrets = std::make_shared<MemorySecretStore>();
        account = std::make_shared<CloudAccount>(CloudAccount::Identity{u"iCloud.test"_s, u"development"_s,
                                                                        QUrl(server.url())},
                                                 secrets, [this](const QString &line) { log << line; });
        secrets->secrets.insert(account->secretKey(), u"tok+en/1="_s);
        WebCloudDatabase::Options options;
        options.timeout = timeout;
        options.clock = clock;
        options.log = [this](const QString &line) { log << line; };
        database = std::make_unique<WebCloudDatabase>(
            WebCloudDatabase::Configuration{QUrl(server.url()), u"iCloud.test"_s, u"development"_s, u"api+key"_s},
            account, options);
    }

    ScriptedServer server;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<MemorySecretStore> secrets;
    std::shared_ptr<CloudAccount> account;
    std::unique_ptr<WebCloudDatabase> database;
    QStringList log;
};

} // namespace

class TestWebCloudDatabase : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void badAnswersFailTheReadAndStoreNothing_data();
    void badAnswersFailTheReadAndStoreNothing();
    void aTimeoutEndsTheRequest();
    void aRefusedConnectionIsANetworkFailure();
    void tokensGoEncodedAndRotatedTokensAreKept();
    void signInRequiredKeepsOnlyTrustedAddresses_data();
    void signInRequiredKeepsOnlyTrustedAddresses();
    void throttlingHoldsCallsUntilRetryAfter();
    void perRecordFailuresOfABatchAreReported_data();
    void perRecordFailuresOfABatchAreReported();
    void fourHundredDeletionsGoAsTwoRequests();
    void changedKeysSendOnlyTheChangedFieldsAndNullForCleared();
    void aPageThatMovesNowhereEndsTheRead();
    void anAssetOfTheWrongSizeIsRefused();
    void callbackTextsGiveTheirToken_data();
    void callbackTextsGiveTheirToken();
    void theSecretFileIsPrivate();
};

void TestWebCloudDatabase::badAnswersFailTheReadAndStoreNothing_data()
{
    QTest::addColumn<HttpResponse>("answer");
    QTest::addColumn<bool>("withToken");
    QTest::addColumn<int>("code");
    QTest::newRow("not JSON") << raw(200, "<html>proxy</html>") << false << int(CloudError::InternalError);
    QTest::newRow("a missing member") << json(200, {{u"records"_s, QJsonArray{}}}) << false
                                      << int(CloudError::InternalError);
    QTest::newRow("a wrong type") << json(200, {{u"records"_s, u"nope"_s}, {u"syncToken"_s, u"t"_s}}) << false
                                  << int(CloudError::InternalError);
    QTest::newRow("a field of the wrong type") << json(
        200,
        changesPage({QJsonObject{{u"recordName"_s, u"r"_s},
                                 {u"recordType"_s, u"Note"_s},
                                 {u"recordChangeTag"_s, u"1"_s},
                                 {u"fields"_s, QJsonObject{{u"when"_s, QJsonObject{{u"value"_s, u"soon"_s},
                                                                                   {u"type"_s, u"TIMESTAMP"_s}}}}}}},
                    u"t"_s)) << false << int(CloudError::InternalError);
    QTest::newRow("a truncated body") << raw(200, R"({"records":[],"syncToken":"abcdefgh","moreComing":false})",
                                             HttpResponse::Delivery::Truncate)
                                      << false << int(CloudError::NetworkFailure);
    QTest::newRow("a reset connection") << raw(200, {}, HttpResponse::Delivery::Close) << false
                                        << int(CloudError::NetworkFailure);
    QTest::newRow("a 5xx without a body") << raw(502, "") << false << int(CloudError::ServiceUnavailable);
    QTest::newRow("server busy") << json(503, {{u"serverErrorCode"_s, u"TRY_AGAIN_LATER"_s}}) << false
                                 << int(CloudError::ServiceUnavailable);
    QTest::newRow("zone not found") << json(404, {{u"serverErrorCode"_s, u"ZONE_NOT_FOUND"_s}}) << true
                                    << int(CloudError::ZoneNotFound);
    QTest::newRow("quota") << json(413, {{u"serverErrorCode"_s, u"QUOTA_EXCEEDED"_s}}) << false
                           << int(CloudError::QuotaExceeded);
    QTest::newRow("a bad request without a token")
        << json(400, {{u"serverErrorCode"_s, u"BAD_REQUEST"_s}}) << false << int(CloudError::InvalidArguments);
    QTest::newRow("a refused sync token")
        << json(400, {{u"serverErrorCode"_s, u"BAD_REQUEST"_s}, {u"reason"_s, u"client knowledge differs"_s}}) << true
        << int(CloudError::ChangeTokenExpired);
    QTest::newRow("a wrong API token") << json(401, {{u"serverErrorCode"_s, u"AUTHENTICATION_FAILED"_s}}) << false
                                       << int(CloudError::NotAuthenticated);
}

void TestWebCloudDatabase::badAnswersFailTheReadAndStoreNothing()
{
    QFETCH(HttpResponse, answer);
    QFETCH(bool, withToken);
    QFETCH(int, code);
    Fixture fixture;
    // The network layer sends a request again once when a kept-alive connection closes on it.
    fixture.server.script << answer << answer;
    const std::optional<QByteArray> since = withToken ? std::optional(QByteArray("old")) : std::nullopt;
    const auto error = CoroTest::awaitFailure<CloudError>(fixture.database->recordZoneChanges(talk, since));
    QVERIFY(error);
    QCOMPARE(int(error->cloudCode()), code);
    QVERIFY(!error->localizedDescription().isEmpty());
    // Nothing of the token in what a status line or a log would show.
    QVERIFY(!error->fullDescription().contains(u"tok"_s));
    // The stored token survives any bad answer.
    QCOMPARE(fixture.secrets->secrets.value(fixture.account->secretKey()), u"tok+en/1="_s);
}

void TestWebCloudDatabase::aTimeoutEndsTheRequest()
{
    Fixture fixture(std::chrono::milliseconds(300));
    fixture.server.script << raw(200, {}, HttpResponse::Delivery::Hang);
    const auto error = CoroTest::awaitFailure<CloudError>(fixture.database->saveZone(talk), std::chrono::seconds(10));
    QVERIFY(error);
    QCOMPARE(int(error->cloudCode()), int(CloudError::NetworkFailure));
}

void TestWebCloudDatabase::aRefusedConnectionIsANetworkFailure()
{
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    auto secrets = std::make_shared<MemorySecretStore>();
    const QUrl url(u"http://127.0.0.1:%1"_s.arg(port));
    auto account = std::make_shared<CloudAccount>(CloudAccount::Identity{u"iCloud.test"_s, u"development"_s, url},
                                                  secrets);
    WebCloudDatabase database({url, u"iCloud.test"_s, u"development"_s, u"key"_s}, account);
    const auto error = CoroTest::awaitFailure<CloudError>(database.saveZone(talk));
    QVERIFY(error);
    QCOMPARE(int(error->cloudCode()), int(CloudError::NetworkFailure));
}

void TestWebCloudDatabase::tokensGoEncodedAndRotatedTokensAreKept()
{
    Fixture fixture;
    const QJsonObject zone{
        {u"zones"_s, QJsonArray{QJsonObject{{u"zoneID"_s, QJsonObject{{u"zoneName"_s, u"Talk"_s}}}}}}};
    fixture.server.script << json(200, zone, "next+/=") << json(200, zone);
    CoroTest::await(fixture.database->saveZone(talk));
    CoroTest::await(fixture.database->saveZone(talk));

    QCOMPARE(fixture.server.requests.size(), 2);
    const HttpRequest &first = fixture.server.requests.first();
    QVERIFY(first.path.endsWith(u"/database/1/iCloud.test/development/private/zones/modify"_s));
    QCOMPARE(first.query.queryItemValue(u"ckWebAuthToken"_s, QUrl::FullyEncoded), u"tok%2Ben%2F1%3D"_s);
    QCOMPARE(first.query.queryItemValue(u"ckAPIToken"_s, QUrl::FullyEncoded), u"api%2Bkey"_s);
    // The rotated token is used next and stored at once; an answer without one changes nothing.
    QCOMPARE(fixture.server.requests.last().query.queryItemValue(u"ckWebAuthToken"_s, QUrl::FullyDecoded),
             u"next+/="_s);
    QCOMPARE(fixture.secrets->secrets.value(fixture.account->secretKey()), u"next+/="_s);
    QCOMPARE(fixture.secrets->writes, 1);
    for (const QString &line : std::as_const(fixture.log))
        QVERIFY(!line.contains(u"next"_s) && !line.contains(u"tok+en"_s));
}

void TestWebCloudDatabase::signInRequiredKeepsOnlyTrustedAddresses_data()
{
    QTest::addColumn<QString>("redirect");
    QTest::addColumn<bool>("kept");
    QTest::newRow("the service's sign-in host over https") << u"https://idmsa.apple.com/IDMSWebAuth/auth?x=1"_s << true;
    QTest::newRow("the same host over http") << u"http://idmsa.apple.com/IDMSWebAuth/auth"_s << false;
    QTest::newRow("a look-alike host") << u"https://idmsa.apple.com.example.net/auth"_s << false;
    QTest::newRow("the local stand-in's own origin") << u"%SERVER%/signin?oauth_token=1"_s << true;
    QTest::newRow("another local port") << u"http://127.0.0.1:1/signin"_s << false;
}

void TestWebCloudDatabase::signInRequiredKeepsOnlyTrustedAddresses()
{
    QFETCH(QString, redirect);
    QFETCH(bool, kept);
    Fixture fixture;
    redirect.replace(u"%SERVER%"_s, fixture.server.url());
    fixture.server.script << json(421,
                                  {{u"serverErrorCode"_s, u"AUTHENTICATION_REQUIRED"_s}, {u"redirectURL"_s, redirect}});
    const auto error = CoroTest::awaitFailure<CloudError>(fixture.database->saveZone(talk));
    QVERIFY(error);
    QCOMPARE(int(error->cloudCode()), int(CloudError::NotAuthenticated));
    QVERIFY(fixture.account->isSignInRequired());
    QCOMPARE(fixture.account->signInURL().has_value(), kept);
    if (kept)
        QCOMPARE(fixture.account->signInURL()->toString(), redirect);

    // The pasted callback signs in again and clears the request.
    CoroTest::await(fixture.account->signIn(u"cloudkit-icloud.test://done?ckWebAuthToken=new%2Btoken%3D"_s));
    QVERIFY(!fixture.account->isSignInRequired());
    QCOMPARE(fixture.secrets->secrets.value(fixture.account->secretKey()), u"new+token="_s);
}

void TestWebCloudDatabase::throttlingHoldsCallsUntilRetryAfter()
{
    Fixture fixture;
    const QJsonObject zone{
        {u"zones"_s, QJsonArray{QJsonObject{{u"zoneID"_s, QJsonObject{{u"zoneName"_s, u"Talk"_s}}}}}}};
    fixture.server.script << json(429, {{u"serverErrorCode"_s, u"THROTTLED"_s}, {u"retryAfter"_s, 30}})
                          << json(200, zone);
    const auto throttled = CoroTest::awaitFailure<CloudError>(fixture.database->saveZone(talk));
    QVERIFY(throttled);
    QCOMPARE(int(throttled->cloudCode()), int(CloudError::RequestRateLimited));

    fixture.clock->advance(29);
    const auto held = CoroTest::awaitFailure<CloudError>(fixture.database->saveZone(talk));
    QVERIFY(held);
    QCOMPARE(int(held->cloudCode()), int(CloudError::RequestRateLimited));
    QCOMPARE(fixture.server.requests.size(), 1);

    fixture.clock->advance(2);
    CoroTest::await(fixture.database->saveZone(talk));
    QCOMPARE(fixture.server.requests.size(), 2);
}

void TestWebCloudDatabase::perRecordFailuresOfABatchAreReported_data()
{
    QTest::addColumn<QString>("serverErrorCode");
    QTest::addColumn<int>("code");
    QTest::newRow("a conflict") << u"CONFLICT"_s << int(CloudError::ServerRecordChanged);
    QTest::newRow("an existing record") << u"EXISTS"_s << int(CloudError::ServerRecordChanged);
    QTest::newRow("quota") << u"QUOTA_EXCEEDED"_s << int(CloudError::QuotaExceeded);
    QTest::newRow("a missing zone") << u"ZONE_NOT_FOUND"_s << int(CloudError::ZoneNotFound);
}

void TestWebCloudDatabase::perRecordFailuresOfABatchAreReported()
{
    QFETCH(QString, serverErrorCode);
    QFETCH(int, code);
    Fixture fixture;
    // HTTP 200, the culprit with its code and the rest with the batch's.
    fixture.server.script << json(
        200,
        {{u"records"_s, QJsonArray{QJsonObject{{u"recordName"_s, u"a"_s}, {u"serverErrorCode"_s, u"ATOMIC_ERROR"_s}},
                                   QJsonObject{{u"recordName"_s, u"b"_s}, {u"serverErrorCode"_s, serverErrorCode}}}}});
    CloudRecord a(u"Note"_s, {u"a"_s, talk});
    CloudRecord b(u"Note"_s, {u"b"_s, talk});
    const auto error = CoroTest::awaitFailure<CloudError>(
        fixture.database->modifyRecords({a, b}, {}, SavePolicy::AllKeys, true));
    QVERIFY(error);
    QCOMPARE(int(error->cloudCode()), code);
}

void TestWebCloudDatabase::fourHundredDeletionsGoAsTwoRequests()
{
    Fixture fixture;
    QList<CloudRecordID> deleting;
    for (int index = 0; index < 400; ++index)
        deleting << CloudRecordID(u"r%1"_s.arg(index), talk);
    for (int request = 0; request < 2; ++request) {
        QJsonArray records;
        for (int index = 0; index < 200; ++index)
            records << QJsonObject{{u"recordName"_s, u"r%1"_s.arg(request * 200 + index)}, {u"deleted"_s, true}};
        fixture.server.script << json(200, {{u"records"_s, records}});
    }
    CoroTest::await(fixture.database->modifyRecords({}, deleting, SavePolicy::IfServerRecordUnchanged, true));
    QCOMPARE(fixture.server.requests.size(), 2);
    for (const HttpRequest &request : std::as_const(fixture.server.requests)) {
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        const QJsonArray operations = body.value(u"operations"_s).toArray();
        QCOMPARE(operations.size(), 200);
        QCOMPARE(operations.first().toObject().value(u"operationType"_s).toString(), u"forceDelete"_s);
        QCOMPARE(body.value(u"atomic"_s).toBool(false), true);
    }
}

void TestWebCloudDatabase::changedKeysSendOnlyTheChangedFieldsAndNullForCleared()
{
    Fixture fixture;
    fixture.server.script << json(200, {{u"records"_s, QJsonArray{QJsonObject{{u"recordName"_s, u"q"_s},
                                                                              {u"recordType"_s, u"TalkRequest"_s},
                                                                              {u"recordChangeTag"_s, u"2"_s}}}}});
    CloudRecord request(u"TalkRequest"_s, {u"q"_s, talk});
    request.setValue(u"text"_s, u"kept on the server"_s);
    request.clearChangedKeys();
    request.setValue(u"status"_s, u"done"_s);
    request.setValue(u"finishedAt"_s, QDateTime::fromMSecsSinceEpoch(1761000000123, Qt::UTC));
    request.setValue(u"error"_s, std::monostate{});
    CoroTest::await(fixture.database->modifyRecords({request}, {}, SavePolicy::ChangedKeys, true));

    const QJsonObject operation = QJsonDocument::fromJson(fixture.server.requests.first().body)
                                      .object()
                                      .value(u"operations"_s)
                                      .toArray()
                                      .first()
                                      .toObject();
    QCOMPARE(operation.value(u"operationType"_s).toString(), u"forceUpdate"_s);
    const QJsonObject fields = operation.value(u"record"_s).toObject().value(u"fields"_s).toObject();
    QCOMPARE(fields.keys(), (QStringList{u"error"_s, u"finishedAt"_s, u"status"_s}));
    QVERIFY(fields.value(u"error"_s).toObject().value(u"value"_s).isNull());
    QCOMPARE(fields.value(u"finishedAt"_s).toObject().value(u"type"_s).toString(), u"TIMESTAMP"_s);
    QCOMPARE(fields.value(u"finishedAt"_s).toObject().value(u"value"_s).toInteger(), 1761000000123);
    QCOMPARE(fields.value(u"status"_s).toObject().value(u"type"_s).toString(), u"STRING"_s);
}

void TestWebCloudDatabase::aPageThatMovesNowhereEndsTheRead()
{
    Fixture fixture;
    fixture.server.script << json(200, changesPage({}, u"same"_s, true));
    const ZoneChanges changes = CoroTest::await(fixture.database->recordZoneChanges(talk, QByteArray("same")));
    QVERIFY(!changes.moreComing);
    QCOMPARE(changes.changeToken, QByteArray("same"));
}

void TestWebCloudDatabase::anAssetOfTheWrongSizeIsRefused()
{
    Fixture fixture;
    const QJsonObject record{
        {u"recordName"_s, u"q"_s},
        {u"recordType"_s, u"TalkRequest"_s},
        {u"recordChangeTag"_s, u"1"_s},
        {u"fields"_s,
         QJsonObject{{u"audio"_s, QJsonObject{{u"type"_s, u"ASSETID"_s},
                                              {u"value"_s, QJsonObject{{u"size"_s, 10},
                                                                       {u"downloadURL"_s,
                                                                        fixture.server.url() + u"/f/${f}"_s}}}}}}}};
    fixture.server.script << json(200, changesPage({record}, u"t1"_s)) << raw(200, "12345");
    const auto error = CoroTest::awaitFailure<CloudError>(fixture.database->recordZoneChanges(talk, std::nullopt));
    QVERIFY(error);
    QCOMPARE(int(error->cloudCode()), int(CloudError::NetworkFailure));
    QCOMPARE(fixture.server.requests.last().path, u"/f/asset"_s);

    // The right size gives a private file, gone with the last copy of the value.
    fixture.server.script << json(200, changesPage({record}, u"t1"_s)) << raw(200, "0123456789");
    QString path;
    {
        const ZoneChanges changes = CoroTest::await(fixture.database->recordZoneChanges(talk, std::nullopt));
        const auto asset = std::get<CloudRecord>(changes.changed.first().result).asset(u"audio"_s);
        QVERIFY(asset);
        path = asset->filePath;
        QCOMPARE(int(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther)), 0);
        QCOMPARE(int(QFileInfo(QFileInfo(path).path()).permissions() & (QFile::ExeOther | QFile::ReadOther)), 0);
    }
    QVERIFY(!QFileInfo::exists(path));
}

void TestWebCloudDatabase::callbackTextsGiveTheirToken_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("token");
    QTest::newRow("the scheme callback, encoded once")
        << u"cloudkit-icloud.app://x?ckWebAuthToken=a%2Bb%2Fc%3D1234"_s << u"a+b/c=1234"_s;
    QTest::newRow("a localhost callback") << u"http://localhost/?ckWebAuthToken=plain-token-9"_s << u"plain-token-9"_s;
    QTest::newRow("ckSession when ckWebAuthToken is absent")
        << u"https://x.test/cb?ckSession=session-token"_s << u"session-token"_s;
    QTest::newRow("the bare token with spaces around") << u"  bare+token/value=  "_s << u"bare+token/value="_s;
    QTest::newRow("no token in the address") << u"https://x.test/cb?other=1"_s << QString();
    QTest::newRow("words, not a token") << u"two words"_s << QString();
}

void TestWebCloudDatabase::callbackTextsGiveTheirToken()
{
    QFETCH(QString, text);
    QFETCH(QString, token);
    const std::optional<QString> found = CloudAccount::tokenFromCallback(text);
    QCOMPARE(found.value_or(QString()), token);
}

void TestWebCloudDatabase::theSecretFileIsPrivate()
{
    const QString folder = QDir::homePath() + u"/secrets-test"_s;
    FileSecretStore store(folder);
    CoroTest::await(store.write(u"k"_s, u"secret"_s));
    QCOMPARE(CoroTest::await(store.read(u"k"_s)), std::optional(u"secret"_s));
    QCOMPARE(QFileInfo(store.filePath()).permissions()
                 & ~(QFile::ReadUser | QFile::WriteUser | QFile::ReadOwner | QFile::WriteOwner),
             QFile::Permissions());
    QCOMPARE(QFileInfo(folder).permissions()
                 & (QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther),
             QFile::Permissions());
    CoroTest::await(store.remove(u"k"_s));
    QCOMPARE(CoroTest::await(store.read(u"k"_s)), std::nullopt);
    QVERIFY(!store.warning().isEmpty());
}

LUMAFOLD_TEST_MAIN(TestWebCloudDatabase)
#include "testWebCloudDatabase.moc"
