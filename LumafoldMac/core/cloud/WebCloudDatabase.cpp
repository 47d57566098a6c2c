#include "cloud/WebCloudDatabase.h"

#include "cloud/NetworkReplyPointer.h"
#include "cloud/WebAssetTransfer.h"
#include "cloud/WebCloudCodec.h"

#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <qcoro/qcoronetworkreply.h>

#include <algorithm>

using namespace Qt::StringLiterals;
using WebCloudErrors::Request;

namespace {

const QByteArray rotatedTokenHeader = QByteArrayLiteral("X-Apple-CloudKit-Web-Auth-Token");

QByteArray encoded(const QString &text)
{
    // Everything but the unreserved characters: a token's '+', '/' and '=' must arrive as sent.
    return QUrl::toPercentEncoding(text);
}

// The platform's words for a failed transfer, without the address: it carries the tokens.
QString withoutAddress(const QNetworkReply &reply, const std::optional<QString> &token, const QString &apiToken)
{
    QString text = reply.errorString();
    for (const QUrl::ComponentFormattingOptions format : {QUrl::FullyEncoded, QUrl::PrettyDecoded})
        text.replace(reply.url().toString(format), reply.url().toString(QUrl::RemoveQuery | format));
    for (const QString &secret : {token.value_or(QString()), apiToken}) {
        if (!secret.isEmpty()) {
            text.replace(secret, u"…"_s);
            text.replace(QString::fromLatin1(encoded(secret)), u"…"_s);
        }
    }
    return text;
}

} // namespace

// One record operation of a request, and the files its asset fields still have to send.
struct WebCloudDatabase::Operation
{
    QString type;
    QString recordName;
    QString recordType;
    QString changeTag;
    // Field name and value, in the order they are sent; assets are encoded once uploaded.
    QList<std::pair<QString, CloudValue>> fields;
    QHash<QString, QJsonObject> uploadedAssets;
    bool isDeletion() const { return type == u"forceDelete"_s; }

    QJsonObject toJson() const
    {
        QJsonObject record{{u"recordName"_s, recordName}};
        if (!isDeletion()) {
            record.insert(u"recordType"_s, recordType);
            if (!changeTag.isEmpty())
                record.insert(u"recordChangeTag"_s, changeTag);
            QJsonObject encodedFields;
            for (const auto &[key, value] : fields)
                encodedFields.insert(key, WebCloudCodec::field(key, value, uploadedAssets.value(key)));
            record.insert(u"fields"_s, encodedFields);
        }
        return {{u"operationType"_s, type}, {u"record"_s, record}};
    }
};

WebCloudDatabase::WebCloudDatabase(Configuration configuration, std::shared_ptr<CloudAccount> account)
    : WebCloudDatabase(std::move(configuration), std::move(account), Options{})
{
}

WebCloudDatabase::WebCloudDatabase(Configuration configuration, std::shared_ptr<CloudAccount> account, Options options)
    : m_configuration(std::move(configuration))
    , m_account(std::move(account))
    , m_options(std::move(options))
    , m_network(std::make_unique<QNetworkAccessManager>())
{
    if (!m_options.clock)
        m_options.clock = Clock::system();
    if (!m_options.log)
        m_options.log = SystemLog::write;
    m_assets = std::make_unique<WebAssetTransfer>(m_configuration.serviceURL, m_options.timeout);
}

WebCloudDatabase::~WebCloudDatabase() = default;

QUrl WebCloudDatabase::defaultServiceURL()
{
    return QUrl(u"https://api.apple-cloudkit.com"_s);
}

void WebCloudDatabase::setResultsLimit(int records)
{
    m_resultsLimit = std::clamp(records, 1, 200);
}

QUrl WebCloudDatabase::operationURL(const QString &database, const QString &operation,
                                    const std::optional<QString> &token) const
{
    QUrl url = m_configuration.serviceURL;
    QString path = url.path(QUrl::FullyEncoded);
    while (path.endsWith(u'/'))
        path.chop(1);
    path += u"/database/1/"_s + QString::fromLatin1(encoded(m_configuration.containerIdentifier)) + u'/'
          + QString::fromLatin1(encoded(m_configuration.environment)) + u'/' + database + u'/' + operation;
    url.setPath(path, QUrl::StrictMode);
    QString query = u"ckAPIToken="_s + QString::fromLatin1(encoded(m_configuration.apiToken));
    if (token)
        query += u"&ckWebAuthToken="_s + QString::fromLatin1(encoded(*token));
    url.setQuery(query, QUrl::StrictMode);
    return url;
}

CloudError WebCloudDatabase::serviceFailure(const WebCloudErrors::ServiceError &error, int httpStatus, Request request)
{
    if (error.serverErrorCode == u"AUTHENTICATION_REQUIRED"_s)
        m_account->requireSignIn(error.redirectURL);
    if (error.retryAfter
        && (error.serverErrorCode == u"THROTTLED"_s || error.serverErrorCode == u"TRY_AGAIN_LATER"_s
            || httpStatus == 429 || httpStatus == 503)) {
        const QDateTime until = m_options.clock->now().addSecs(error.retryAfter->count());
        if (!m_notBefore || until > *m_notBefore)
            m_notBefore = until;
    }
    return WebCloudErrors::fromService(error, httpStatus, request);
}

QCoro::Task<QJsonObject> WebCloudDatabase::call(QString operation, QJsonObject body, Request request, bool isUserQuery)
{
    if (m_notBefore) {
        const qint64 wait = m_options.clock->now().secsTo(*m_notBefore);
        if (wait > 0)
            throw CloudError(CloudError::RequestRateLimited, u"iCloud 请求太频繁，%1 秒后再试"_s.arg(wait));
        m_notBefore.reset();
    }

    std::optional<QString> token;
    try {
        token = co_await m_account->token();
    } catch (const SecretStoreError &error) {
        throw CloudError(CloudError::NotAuthenticated, error.localizedDescription());
    }

    // The users/ operations live under the public database and are read with GET.
    QNetworkRequest networkRequest(operationURL(isUserQuery ? u"public"_s : u"private"_s, operation, token));
    networkRequest.setHeader(QNetworkRequest::ContentTypeHeader, u"application/json"_s);
    networkRequest.setTransferTimeout(int(m_options.timeout.count()));
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    NetworkReplyPointer reply(
        isUserQuery ? m_network->get(networkRequest)
                    : m_network->post(networkRequest, QJsonDocument(body).toJson(QJsonDocument::Compact)));
    co_await qCoro(reply.get()).waitForFinished();

    const QByteArray rotated = reply->rawHeader(rotatedTokenHeader);
    if (!rotated.isEmpty())
        co_await m_account->adoptRotatedToken(QString::fromUtf8(rotated));

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // An HTTP error status is a reply error too, but its body still says what went wrong.
    if (status == 0)
        throw WebCloudErrors::fromTransport(reply->error(), withoutAddress(*reply, token, m_configuration.apiToken));
    const bool isTruncated = reply->error() != QNetworkReply::NoError && status >= 200 && status < 300;
    if (isTruncated)
        throw WebCloudErrors::fromTransport(reply->error(), withoutAddress(*reply, token, m_configuration.apiToken));

    const QByteArray retryHeader = reply->rawHeader("Retry-After");
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(reply->readAll(), &parseError);
    const bool isObject = parseError.error == QJsonParseError::NoError && document.isObject();
    if (status < 200 || status >= 300) {
        std::optional<WebCloudErrors::ServiceError> error;
        if (isObject)
            error = WebCloudErrors::serviceError(document.object());
        if (!error) {
            if (status == 421)
                m_account->requireSignIn(std::nullopt);
            error = WebCloudErrors::ServiceError{};
            if (status == 429)
                error->serverErrorCode = u"THROTTLED"_s;
            else if (status == 503)
                error->serverErrorCode = u"TRY_AGAIN_LATER"_s;
            else
                throw WebCloudErrors::fromHttpStatus(status);
        }
        bool ok = false;
        const qint64 headerSeconds = retryHeader.trimmed().toLongLong(&ok);
        if (!error->retryAfter && ok && headerSeconds > 0)
            error->retryAfter = std::chrono::seconds(std::min<qint64>(headerSeconds, 86400));
        throw serviceFailure(*error, status, request);
    }
    if (!isObject)
        throw WebCloudErrors::unreadableAnswer(parseError.error != QJsonParseError::NoError
                                                   ? u"不是 JSON（%1）"_s.arg(parseError.errorString())
                                                   : u"不是 JSON 对象"_s);
    co_return document.object();
}

QCoro::Task<> WebCloudDatabase::checkSignIn()
{
    const QJsonObject answer = co_await call(u"users/caller"_s, QJsonObject(), Request::Other, true);
    WebCloudCodec::requireArray(answer, u"users"_s);
}

QCoro::Task<> WebCloudDatabase::saveZone(CloudZoneID zone)
{
    co_await modifyZone(std::move(zone), u"create"_s);
}

QCoro::Task<> WebCloudDatabase::deleteZone(CloudZoneID zone)
{
    co_await modifyZone(std::move(zone), u"delete"_s);
}

QCoro::Task<> WebCloudDatabase::modifyZone(CloudZoneID zone, QString operationType)
{
    const QJsonObject body{
        {u"operations"_s,
         QJsonArray{QJsonObject{{u"operationType"_s, operationType},
                                {u"zone"_s, QJsonObject{{u"zoneID"_s, WebCloudCodec::zoneID(zone)}}}}}}};
    const QJsonObject answer = co_await call(u"zones/modify"_s, body, Request::ZoneSave);
    const QJsonArray zones = WebCloudCodec::requireArray(answer, u"zones"_s);
    if (zones.size() != 1)
        throw WebCloudErrors::unreadableAnswer(u"zones 应有 1 项，却有 %1 项"_s.arg(zones.size()));
    const QJsonObject entry = WebCloudCodec::requireObject(zones.first(), u"zones 的一项"_s);
    if (const auto error = WebCloudErrors::serviceError(entry)) {
        // Saving an existing zone changes nothing; deleting a missing one neither.
        const bool harmless = operationType == u"create"_s ? WebCloudErrors::isExistingZone(*error)
                                                           : error->serverErrorCode == u"ZONE_NOT_FOUND"_s;
        if (!harmless)
            throw serviceFailure(*error, 0, Request::ZoneSave);
        co_return;
    }
    WebCloudCodec::requireObject(entry.value(u"zoneID"_s), u"zoneID"_s);
}

namespace {

using Operation = WebCloudDatabase::Operation;

// The call's records as operations: per zone, in the order the zones first appear, at most one
// operation per record. Every value is checked here, so that a bad one stores nothing.
struct Plan
{
    QList<CloudZoneID> zones;
    QHash<CloudZoneID, QList<Operation>> operations;
};

Plan plan(const QList<CloudRecord> &saving, const QList<CloudRecordID> &deleting, SavePolicy savePolicy)
{
    Plan plan;
    QHash<CloudRecordID, qsizetype> positions;
    const auto place = [&](const CloudRecordID &id, Operation operation) {
        if (!plan.operations.contains(id.zoneID))
            plan.zones.append(id.zoneID);
        QList<Operation> &list = plan.operations[id.zoneID];
        if (const auto found = positions.constFind(id); found != positions.cend()) {
            list[*found] = std::move(operation);
            return;
        }
        positions.insert(id, list.size());
        list.append(std::move(operation));
    };

    for (const CloudRecord &record : saving) {
        const CloudRecordID &id = record.recordID();
        Operation operation;
        operation.recordName = id.recordName;
        operation.recordType = record.recordType();
        const bool isRepeated = positions.contains(id);
        bool sendsChangedKeys = false;
        switch (savePolicy) {
        case SavePolicy::AllKeys:
            operation.type = u"forceReplace"_s;
            break;
        case SavePolicy::ChangedKeys:
            operation.type = u"forceUpdate"_s;
            sendsChangedKeys = true;
            break;
        case SavePolicy::IfServerRecordUnchanged:
            // The second save of a record in one checked call carries the tag the first replaced.
            if (isRepeated)
                throw CloudError(CloudError::ServerRecordChanged,
                                 u"记录 %1 在同一次保存里出现了两次"_s.arg(id.recordName));
            operation.changeTag = record.changeTag();
            operation.type = operation.changeTag.isEmpty() ? u"create"_s : u"update"_s;
            sendsChangedKeys = !operation.changeTag.isEmpty();
            break;
        }
        if (sendsChangedKeys) {
            // An earlier save of the same record in this call still counts.
            if (isRepeated)
                operation.fields = plan.operations[id.zoneID][positions.value(id)].fields;
            QStringList keys = record.changedKeys().values();
            keys.sort();
            for (const QString &key : std::as_const(keys)) {
                operation.fields.removeIf(
                    [&](const std::pair<QString, CloudValue> &field) { return field.first == key; });
                operation.fields.append({key, record.value(key)});
            }
        } else {
            for (auto it = record.fields().cbegin(); it != record.fields().cend(); ++it)
                operation.fields.append({it.key(), it.value()});
        }
        for (const auto &field : std::as_const(operation.fields)) {
            if (const auto *asset = std::get_if<CloudAsset>(&field.second)) {
                if (asset->filePath.isEmpty() || !QFileInfo(asset->filePath).isFile())
                    throw CloudError(CloudError::InvalidArguments, u"附件文件不存在：%1"_s.arg(asset->filePath));
            } else {
                WebCloudCodec::field(field.first, field.second);
            }
        }
        place(id, std::move(operation));
    }
    for (const CloudRecordID &id : deleting) {
        Operation operation;
        operation.type = u"forceDelete"_s;
        operation.recordName = id.recordName;
        place(id, std::move(operation));
    }
    return plan;
}

// The asset fields of the operations, as upload tokens, and where each one goes.
QJsonArray assetTokens(const QList<Operation> &operations, QList<std::pair<qsizetype, QString>> &fields)
{
    QJsonArray tokens;
    for (qsizetype index = 0; index < operations.size(); ++index) {
        for (const auto &field : operations[index].fields) {
            if (std::holds_alternative<CloudAsset>(field.second)) {
                tokens.append(QJsonObject{{u"recordName"_s, operations[index].recordName},
                                          {u"recordType"_s, operations[index].recordType},
                                          {u"fieldName"_s, field.first}});
                fields.append({index, field.first});
            }
        }
    }
    return tokens;
}

QString assetPath(const Operation &operation, const QString &key)
{
    for (const auto &field : operation.fields) {
        if (field.first == key)
            return std::get<CloudAsset>(field.second).filePath;
    }
    return {};
}

QJsonObject modifyBody(const CloudZoneID &zone, const QList<Operation> &operations, bool atomically)
{
    QJsonArray encoded;
    for (const Operation &operation : operations)
        encoded.append(operation.toJson());
    return {{u"zoneID"_s, WebCloudCodec::zoneID(zone)}, {u"atomic"_s, atomically}, {u"operations"_s, encoded}};
}

} // namespace

// What a records/modify answer says about each operation.
struct WebCloudDatabase::ModifyOutcome
{
    std::optional<CloudError> culprit;
    std::optional<CloudError> batchFailure;
    QList<qsizetype> missingDeletions;
};

WebCloudDatabase::ModifyOutcome WebCloudDatabase::readModifyAnswer(const QJsonObject &answer,
                                                                   const QList<Operation> &operations)
{
    const QJsonArray records = WebCloudCodec::requireArray(answer, u"records"_s);
    if (records.size() != operations.size())
        throw WebCloudErrors::unreadableAnswer(
            u"records 应有 %1 项，却有 %2 项"_s.arg(operations.size()).arg(records.size()));
    ModifyOutcome outcome;
    for (qsizetype index = 0; index < records.size(); ++index) {
        const QJsonObject entry = WebCloudCodec::requireObject(records.at(index), u"records 的一项"_s);
        const Operation &operation = operations[index];
        const auto error = WebCloudErrors::serviceError(entry);
        if (!error) {
            if (!operation.isDeletion())
                WebCloudCodec::requireString(entry, u"recordName"_s);
            continue;
        }
        // Deleting a record that is not there changes nothing.
        if (operation.isDeletion() && error->serverErrorCode == u"NOT_FOUND"_s) {
            outcome.missingDeletions.append(index);
            continue;
        }
        if (error->serverErrorCode == u"ATOMIC_ERROR"_s) {
            if (!outcome.batchFailure)
                outcome.batchFailure = serviceFailure(*error, 0, Request::Other);
            continue;
        }
        if (!outcome.culprit)
            outcome.culprit = serviceFailure(*error, 0,
                                             operation.type == u"create"_s ? Request::RecordCreate : Request::Other);
    }
    return outcome;
}

QCoro::Task<> WebCloudDatabase::modifyRecords(QList<CloudRecord> saving, QList<CloudRecordID> deleting,
                                              SavePolicy savePolicy, bool atomically)
{
    Plan work = plan(saving, deleting, savePolicy);
    // One request holds one zone: a call across zones first makes sure they all exist, so that a
    // missing one fails the call before anything is written.
    if (work.zones.size() > 1)
        co_await lookUpZones(work.zones);
    for (const CloudZoneID &zone : std::as_const(work.zones)) {
        const QList<Operation> &all = work.operations[zone];
        for (qsizetype first = 0; first < all.size(); first += operationLimit)
            co_await sendOperations(zone, all.mid(first, operationLimit), atomically);
    }
}

QCoro::Task<> WebCloudDatabase::lookUpZones(QList<CloudZoneID> zones)
{
    QJsonArray identifiers;
    for (const CloudZoneID &zone : std::as_const(zones))
        identifiers.append(WebCloudCodec::zoneID(zone));
    QJsonObject body;
    body.insert(u"zones"_s, identifiers);
    const QJsonObject answer = co_await call(u"zones/lookup"_s, std::move(body), Request::Other);
    checkZonesFound(answer, zones.size());
}

void WebCloudDatabase::checkZonesFound(const QJsonObject &answer, qsizetype count)
{
    const QJsonArray found = WebCloudCodec::requireArray(answer, u"zones"_s);
    if (found.size() != count)
        throw WebCloudErrors::unreadableAnswer(u"zones 应有 %1 项，却有 %2 项"_s.arg(count).arg(found.size()));
    for (const QJsonValue &value : found) {
        if (const auto error = WebCloudErrors::serviceError(WebCloudCodec::requireObject(value, u"zones 的一项"_s)))
            throw serviceFailure(*error, 0, Request::Other);
    }
}

QCoro::Task<> WebCloudDatabase::uploadAssets(CloudZoneID zone, QList<Operation> &operations)
{
    QList<std::pair<qsizetype, QString>> fields;
    const QJsonArray tokens = assetTokens(operations, fields);
    if (fields.isEmpty())
        co_return;

    // The upload is asked for in the zone the record is saved in: another zone's upload is refused.
    QJsonObject body{{u"zoneID"_s, WebCloudCodec::zoneID(zone)}, {u"tokens"_s, tokens}};
    const QJsonObject answer = co_await call(u"assets/upload"_s, std::move(body), Request::Other);
    const QList<QUrl> urls = uploadURLs(answer, fields.size());
    for (qsizetype index = 0; index < fields.size(); ++index) {
        Operation &operation = operations[fields[index].first];
        const QString key = fields[index].second;
        QJsonObject uploaded = co_await m_assets->upload(urls[index], assetPath(operation, key));
        operation.uploadedAssets.insert(key, uploaded);
    }
}

QList<QUrl> WebCloudDatabase::uploadURLs(const QJsonObject &answer, qsizetype count)
{
    const QJsonArray granted = WebCloudCodec::requireArray(answer, u"tokens"_s);
    if (granted.size() != count)
        throw WebCloudErrors::unreadableAnswer(u"tokens 应有 %1 项，却有 %2 项"_s.arg(count).arg(granted.size()));
    QList<QUrl> urls;
    for (const QJsonValue &value : granted) {
        const QJsonObject token = WebCloudCodec::requireObject(value, u"tokens 的一项"_s);
        if (const auto error = WebCloudErrors::serviceError(token))
            throw serviceFailure(*error, 0, Request::Other);
        urls.append(QUrl(WebCloudCodec::requireString(token, u"url"_s)));
    }
    return urls;
}

QCoro::Task<> WebCloudDatabase::sendOperations(CloudZoneID zone, QList<Operation> operations, bool atomically)
{
    co_await uploadAssets(zone, operations);
    for (int attempt = 0;; ++attempt) {
        const QJsonObject answer = co_await call(u"records/modify"_s, modifyBody(zone, operations, atomically),
                                                 Request::Other);
        const ModifyOutcome outcome = readModifyAnswer(answer, operations);
        if (outcome.culprit) {
            if (atomically)
                throw *outcome.culprit;
            throw CloudError(CloudError::PartialFailure, outcome.culprit->localizedDescription());
        }
        // An atomic batch that failed only on deletions of missing records goes again without them.
        if (outcome.batchFailure && atomically && !outcome.missingDeletions.isEmpty() && attempt == 0) {
            for (auto index = outcome.missingDeletions.crbegin(); index != outcome.missingDeletions.crend(); ++index)
                operations.removeAt(*index);
            if (operations.isEmpty())
                co_return;
            continue;
        }
        if (outcome.batchFailure)
            throw *outcome.batchFailure;
        co_return;
    }
}

// A page as read: deletions, failed entries, and records whose assets are still to be fetched.
struct WebCloudDatabase::Page
{
    ZoneChanges changes;
    QList<std::pair<CloudRecordID, std::variant<WebCloudCodec::DecodedRecord, CloudError>>> entries;
};

WebCloudDatabase::Page WebCloudDatabase::readPage(const QJsonObject &answer, const CloudZoneID &zone,
                                                  const std::optional<QByteArray> &since)
{
    Page page;
    ZoneChanges &changes = page.changes;
    const QJsonArray records = WebCloudCodec::requireArray(answer, u"records"_s);
    changes.changeToken = WebCloudCodec::tokenBytes(WebCloudCodec::requireString(answer, u"syncToken"_s));
    const QJsonValue moreComing = answer.value(u"moreComing"_s);
    if (!moreComing.isUndefined() && !moreComing.isBool())
        throw WebCloudErrors::unreadableAnswer(u"moreComing 不是真假值"_s);
    changes.moreComing = moreComing.toBool(false);

    for (const QJsonValue &value : records) {
        const QJsonObject entry = WebCloudCodec::requireObject(value, u"records 的一项"_s);
        const CloudRecordID id(WebCloudCodec::requireString(entry, u"recordName"_s), zone);
        if (const auto error = WebCloudErrors::serviceError(entry))
            page.entries.append({id, serviceFailure(*error, 0, Request::Other)});
        else if (WebCloudCodec::isTombstone(entry))
            changes.deleted.append(id);
        else
            page.entries.append({id, WebCloudCodec::record(entry, zone)});
    }
    // A page that says more is coming but moves nowhere would be read forever.
    if (changes.moreComing && page.entries.isEmpty() && changes.deleted.isEmpty() && since
        && changes.changeToken == *since)
        changes.moreComing = false;
    return page;
}

QCoro::Task<ZoneChanges> WebCloudDatabase::recordZoneChanges(CloudZoneID zone, std::optional<QByteArray> since)
{
    QJsonObject body{{u"zoneID"_s, WebCloudCodec::zoneID(zone)}, {u"resultsLimit"_s, m_resultsLimit}};
    if (since)
        body.insert(u"syncToken"_s, WebCloudCodec::syncToken(*since));
    const QJsonObject answer = co_await call(u"records/changes"_s, std::move(body),
                                             since ? Request::ChangesSinceToken : Request::Other);

    // Every entry is read before any asset is fetched: a bad entry fails the page before any work.
    Page page = readPage(answer, zone, since);
    for (auto &entry : page.entries) {
        if (auto *error = std::get_if<CloudError>(&entry.second)) {
            page.changes.changed.append({entry.first, *error});
            continue;
        }
        auto &decoded = std::get<WebCloudCodec::DecodedRecord>(entry.second);
        // Readable at once, as the program expects: the files are fetched before the page returns.
        for (auto asset = decoded.assets.cbegin(); asset != decoded.assets.cend(); ++asset) {
            CloudAsset file = co_await m_assets->download(asset->downloadURL, asset->size);
            decoded.record.setServerValue(asset.key(), std::move(file));
        }
        page.changes.changed.append({entry.first, std::move(decoded.record)});
    }
    co_return std::move(page.changes);
}
