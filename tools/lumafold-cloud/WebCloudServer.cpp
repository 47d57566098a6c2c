#include "WebCloudServer.h"

#include "cloud/CloudError.h"
#include "cloud/LocalCloudDatabase.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QUrl>
#include <QUuid>

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

const QByteArray rotatedTokenHeader = QByteArrayLiteral("X-Apple-CloudKit-Web-Auth-Token");

QJsonObject failure(const QString &code, const QString &reason)
{
    return {{u"serverErrorCode"_s, code},
            {u"reason"_s, reason},
            {u"uuid"_s, QUuid::createUuid().toString(QUuid::WithoutBraces)}};
}

HttpResponse failed(int status, const QString &code, const QString &reason)
{
    return HttpResponse::json(status, failure(code, reason));
}

// What the service answers for the embedded cloud's own failure.
HttpResponse fromCloudError(const CloudError &error)
{
    switch (error.cloudCode()) {
    case CloudError::ZoneNotFound:
        return failed(404, u"ZONE_NOT_FOUND"_s, error.localizedDescription());
    case CloudError::ChangeTokenExpired:
        // The service's own words for a sync token it no longer knows.
        return failed(400, u"BAD_REQUEST"_s, u"client knowledge differs from server knowledge"_s);
    case CloudError::InvalidArguments:
        return failed(400, u"BAD_REQUEST"_s, error.localizedDescription());
    case CloudError::ZoneBusy:
        return failed(503, u"TRY_AGAIN_LATER"_s, error.localizedDescription());
    default:
        return failed(500, u"INTERNAL_ERROR"_s, error.localizedDescription());
    }
}

QString randomToken()
{
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    // The characters a query string must encode, always: a client that forgets shows at once.
    return u"LF+/"_s + QString::fromLatin1(bytes.toBase64());
}

struct ParsedOperation
{
    QString type;
    QString recordName;
    QString recordType;
    QString changeTag;
    // A null value clears the field.
    QMap<QString, CloudValue> fields;
    bool needsCurrent() const { return type != u"forceUpdate"_s && type != u"forceDelete"_s; }
    bool isDeletion() const { return type == u"delete"_s || type == u"forceDelete"_s; }
};

struct BadRequest
{
    QString reason;
};

CloudValue decodeField(const QString &key, const QJsonValue &fieldValue, const QHash<QString, QString> &uploads)
{
    if (!fieldValue.isObject())
        throw BadRequest{u"field %1 is not an object"_s.arg(key)};
    const QJsonObject field = fieldValue.toObject();
    const QJsonValue value = field.value(u"value"_s);
    const QString type = field.value(u"type"_s).toString();
    if (value.isNull() || value.isUndefined())
        return std::monostate{};
    if (type == u"STRING"_s || (type.isEmpty() && value.isString())) {
        if (!value.isString())
            throw BadRequest{u"expected type STRING for %1"_s.arg(key)};
        return value.toString();
    }
    if (type == u"TIMESTAMP"_s) {
        const double number = value.toDouble(std::nan(""));
        if (!value.isDouble() || std::floor(number) != number)
            throw BadRequest{u"expected type TIMESTAMP for %1"_s.arg(key)};
        return QDateTime::fromMSecsSinceEpoch(value.toInteger(), Qt::UTC);
    }
    if (type == u"INT64"_s) {
        if (!value.isDouble() || std::floor(value.toDouble()) != value.toDouble())
            throw BadRequest{u"expected type INT64 for %1"_s.arg(key)};
        return qint64(value.toInteger());
    }
    if (type == u"DOUBLE"_s || (type.isEmpty() && value.isDouble())) {
        if (!value.isDouble())
            throw BadRequest{u"expected type DOUBLE for %1"_s.arg(key)};
        return value.toDouble();
    }
    if (type == u"ASSET"_s || type == u"ASSETID"_s || (type.isEmpty() && value.isObject())) {
        const QJsonObject asset = value.toObject();
        for (const QString &member :
             {u"fileChecksum"_s, u"size"_s, u"receipt"_s, u"wrappingKey"_s, u"referenceChecksum"_s}) {
            if (!asset.contains(member))
                throw BadRequest{u"asset %1 lacks %2"_s.arg(key, member)};
        }
        const QString path = uploads.value(asset.value(u"receipt"_s).toString());
        if (path.isEmpty())
            throw BadRequest{u"asset %1 has an unknown receipt"_s.arg(key)};
        return CloudAsset(path);
    }
    throw BadRequest{u"unsupported type %1 for %2"_s.arg(type, key)};
}

QList<ParsedOperation> parseOperations(const QJsonObject &body, const QHash<QString, QString> &uploads)
{
    const QJsonValue operations = body.value(u"operations"_s);
    if (!operations.isArray())
        throw BadRequest{u"operations is required"_s};
    if (operations.toArray().size() > WebCloudServer::operationLimit)
        throw BadRequest{u"too many operations: at most %1 per request"_s.arg(WebCloudServer::operationLimit)};
    static const QStringList types{u"create"_s,       u"update"_s, u"forceUpdate"_s, u"replace"_s,
                                   u"forceReplace"_s, u"delete"_s, u"forceDelete"_s};
    QList<ParsedOperation> parsed;
    QSet<QString> names;
    for (const QJsonValue &value : operations.toArray()) {
        const QJsonObject operation = value.toObject();
        const QJsonObject record = operation.value(u"record"_s).toObject();
        ParsedOperation entry;
        entry.type = operation.value(u"operationType"_s).toString();
        entry.recordName = record.value(u"recordName"_s).toString();
        entry.recordType = record.value(u"recordType"_s).toString();
        entry.changeTag = record.value(u"recordChangeTag"_s).toString();
        if (!types.contains(entry.type))
            throw BadRequest{u"unknown operationType %1"_s.arg(entry.type)};
        if (entry.recordName.isEmpty())
            throw BadRequest{u"recordName is required"_s};
        if (names.contains(entry.recordName))
            throw BadRequest{u"more than one operation for record %1"_s.arg(entry.recordName)};
        names.insert(entry.recordName);
        if (!entry.isDeletion() && entry.recordType.isEmpty())
            throw BadRequest{u"recordType is required"_s};
        if ((entry.type == u"update"_s || entry.type == u"replace"_s || entry.type == u"delete"_s)
            && entry.changeTag.isEmpty())
            throw BadRequest{u"recordChangeTag is required for %1"_s.arg(entry.type)};
        const QJsonObject fields = record.value(u"fields"_s).toObject();
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
            entry.fields.insert(it.key(), decodeField(it.key(), it.value(), uploads));
        parsed.append(std::move(entry));
    }
    return parsed;
}

std::optional<CloudZoneID> zoneOf(const QJsonObject &body)
{
    const QString name = body.value(u"zoneID"_s).toObject().value(u"zoneName"_s).toString();
    if (name.isEmpty())
        return std::nullopt;
    return CloudZoneID(name);
}

} // namespace

WebCloudServer::WebCloudServer(std::shared_ptr<LocalCloudDatabase> database, QString containerIdentifier,
                               QString apiToken, QObject *parent)
    : QObject(parent)
    , m_database(std::move(database))
    , m_containerIdentifier(std::move(containerIdentifier))
    , m_apiToken(std::move(apiToken))
    , m_http([this](HttpRequest request) { return handle(std::move(request)); })
{
}

WebCloudServer::~WebCloudServer() = default;

bool WebCloudServer::listen(quint16 port)
{
    return m_http.listen(port);
}

quint16 WebCloudServer::port() const
{
    return m_http.port();
}

QString WebCloudServer::errorString() const
{
    return m_http.errorString();
}

QString WebCloudServer::baseURL() const
{
    return u"http://127.0.0.1:%1"_s.arg(port());
}

QString WebCloudServer::callbackScheme() const
{
    return u"cloudkit-"_s + m_containerIdentifier.toLower();
}

QString WebCloudServer::issueWebAuthToken()
{
    const QString token = randomToken();
    m_tokens.insert(token, Token{});
    return token;
}

bool WebCloudServer::accept(const QString &token, QString &rotated)
{
    auto found = m_tokens.find(token);
    if (token.isEmpty() || found == m_tokens.end())
        return false;
    if (found->isReplaced) {
        if (found->usesAfterReplaced >= replacedTokenUses) {
            m_tokens.erase(found);
            return false;
        }
        ++found->usesAfterReplaced;
    } else {
        found->isReplaced = true;
    }
    rotated = randomToken();
    m_tokens.insert(rotated, Token{});
    return true;
}

HttpResponse WebCloudServer::authenticationRequired()
{
    const QString request = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_signInRequests.insert(request);
    QJsonObject body = failure(u"AUTHENTICATION_REQUIRED"_s, u"request needs authorization"_s);
    body.insert(u"redirectURL"_s, baseURL() + u"/signin?oauth_token="_s + request);
    return HttpResponse::json(421, body);
}

QCoro::Task<HttpResponse> WebCloudServer::handle(HttpRequest request)
{
    const QStringList parts = request.path.split(u'/', Qt::SkipEmptyParts);
    if (request.method == "GET" && request.path == u"/signin"_s)
        co_return signInPage(request);
    if (request.method == "GET" && request.path == u"/signin/approve"_s)
        co_return approveSignIn(request);
    if (request.method == "POST" && parts.size() == 2 && parts[0] == u"upload"_s)
        co_return receiveUpload(parts[1], request.body);
    if (request.method == "GET" && parts.size() >= 2 && parts[0] == u"assets"_s)
        co_return sendAsset(parts[1]);

    // /database/1/<container>/<environment>/<database>/<operation...>
    if (parts.size() < 6 || parts[0] != u"database"_s || parts[1] != u"1"_s)
        co_return failed(404, u"NOT_FOUND"_s, u"no such endpoint"_s);
    if (request.query.queryItemValue(u"ckAPIToken"_s, QUrl::FullyDecoded) != m_apiToken || m_apiToken.isEmpty())
        co_return failed(401, u"AUTHENTICATION_FAILED"_s, u"unknown API token"_s);
    if (parts[2] != m_containerIdentifier)
        co_return failed(401, u"AUTHENTICATION_FAILED"_s, u"the API token belongs to another container"_s);
    if (parts[3] != u"development"_s && parts[3] != u"production"_s)
        co_return failed(400, u"BAD_REQUEST"_s, u"unknown environment"_s);

    QString rotated;
    if (!accept(request.query.queryItemValue(u"ckWebAuthToken"_s, QUrl::FullyDecoded), rotated))
        co_return authenticationRequired();

    HttpResponse response;
    const QString operation = parts.mid(5).join(u'/');
    if (parts[4] == u"public"_s && operation == u"users/caller"_s && request.method == "GET")
        response = HttpResponse::json(200, {{u"users"_s, QJsonArray{QJsonObject{{u"userRecordName"_s, u"_local"_s}}}}});
    else if (parts[4] != u"private"_s || request.method != "POST")
        response = failed(400, u"BAD_REQUEST"_s, u"only the private database is served"_s);
    else
        response = co_await database(operation, std::move(request));
    response.headers.append({rotatedTokenHeader, rotated.toUtf8()});
    co_return response;
}

QCoro::Task<HttpResponse> WebCloudServer::database(QString operation, HttpRequest request)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        co_return failed(400, u"BAD_REQUEST"_s, u"the body is not a JSON object"_s);
    const QJsonObject body = document.object();
    try {
        if (operation == u"zones/modify"_s)
            co_return co_await modifyZones(body);
        if (operation == u"records/modify"_s)
            co_return co_await modifyRecords(body);
        if (operation == u"records/changes"_s)
            co_return co_await recordChanges(body);
        if (operation == u"assets/upload"_s)
            co_return uploadTokens(body);
        if (operation == u"zones/lookup"_s)
            co_return co_await lookUpZones(body);
    } catch (const BadRequest &bad) {
        co_return failed(400, u"BAD_REQUEST"_s, bad.reason);
    } catch (const CloudError &error) {
        co_return fromCloudError(error);
    }
    co_return failed(404, u"NOT_FOUND"_s, u"unknown operation %1"_s.arg(operation));
}

QCoro::Task<HttpResponse> WebCloudServer::modifyZones(QJsonObject body)
{
    QJsonArray zones;
    for (const QJsonValue &value : body.value(u"operations"_s).toArray()) {
        const QJsonObject operation = value.toObject();
        const QJsonObject zoneID = operation.value(u"zone"_s).toObject().value(u"zoneID"_s).toObject();
        const QString name = zoneID.value(u"zoneName"_s).toString();
        const QString type = operation.value(u"operationType"_s).toString();
        if (name.isEmpty() || (type != u"create"_s && type != u"delete"_s))
            throw BadRequest{u"a zone operation needs operationType create or delete and a zoneName"_s};
        if (type == u"create"_s)
            co_await m_database->saveZone(CloudZoneID(name));
        else
            co_await m_database->deleteZone(CloudZoneID(name));
        QJsonObject entry{{u"zoneID"_s, QJsonObject{{u"zoneName"_s, name}, {u"ownerRecordName"_s, u"_local"_s}}}};
        if (type == u"create"_s)
            entry.insert(u"atomic"_s, true);
        else
            entry.insert(u"deleted"_s, true);
        zones.append(entry);
    }
    co_return HttpResponse::json(200, {{u"zones"_s, zones}});
}

QCoro::Task<HttpResponse> WebCloudServer::lookUpZones(QJsonObject body)
{
    QJsonArray zones;
    for (const QJsonValue &value : body.value(u"zones"_s).toArray()) {
        const QString name = value.toObject().value(u"zoneName"_s).toString();
        if (name.isEmpty())
            throw BadRequest{u"a zone to look up needs a zoneName"_s};
        QJsonObject entry{{u"zoneID"_s, QJsonObject{{u"zoneName"_s, name}}}};
        try {
            // The cheapest question the embedded cloud answers about a zone's existence.
            m_database->setPageSize(1);
            co_await m_database->recordZoneChanges(CloudZoneID(name), std::nullopt);
        } catch (const CloudError &error) {
            if (error.cloudCode() != CloudError::ZoneNotFound)
                throw;
            entry = failure(u"ZONE_NOT_FOUND"_s, u"zone not found"_s);
            entry.insert(u"zoneID"_s, QJsonObject{{u"zoneName"_s, name}});
        }
        zones.append(entry);
    }
    co_return HttpResponse::json(200, {{u"zones"_s, zones}});
}

QCoro::Task<HttpResponse> WebCloudServer::modifyRecords(QJsonObject body)
{
    const std::optional<CloudZoneID> zone = zoneOf(body);
    if (!zone)
        throw BadRequest{u"zoneID is required"_s};
    QHash<QString, QString> uploads;
    for (const QString &receipt : std::as_const(m_pendingUploads))
        uploads.insert(receipt, m_uploads.filePath(receipt));
    const QList<ParsedOperation> operations = parseOperations(body, uploads);
    // The web default is atomic.
    const bool atomic = body.value(u"atomic"_s).toBool(true);

    QList<std::optional<CloudRecord>> current;
    for (const ParsedOperation &operation : operations) {
        if (operation.needsCurrent())
            current.append(co_await m_database->fetchRecord(CloudRecordID(operation.recordName, *zone)));
        else
            current.append(std::nullopt);
    }

    // Each operation's error, if any; then one write of all the others.
    QList<std::optional<QJsonObject>> errors;
    bool anyError = false;
    QList<CloudRecord> saving;
    QList<CloudRecordID> deleting;
    for (qsizetype index = 0; index < operations.size(); ++index) {
        const ParsedOperation &operation = operations[index];
        const std::optional<CloudRecord> &existing = current[index];
        std::optional<QJsonObject> error;
        const bool checksTag = operation.type == u"update"_s || operation.type == u"replace"_s
                            || operation.type == u"delete"_s;
        if (operation.type == u"create"_s && existing)
            error = failure(u"EXISTS"_s, u"record to insert already exists"_s);
        else if (checksTag && !existing)
            error = failure(u"NOT_FOUND"_s, u"record not found"_s);
        else if (checksTag && existing->changeTag() != operation.changeTag)
            error = failure(u"CONFLICT"_s, u"oplock error"_s);
        if (error) {
            error->insert(u"recordName"_s, operation.recordName);
            anyError = true;
        }
        errors.append(error);
    }
    if (!anyError || !atomic) {
        for (qsizetype index = 0; index < operations.size(); ++index) {
            if (errors[index])
                continue;
            const ParsedOperation &operation = operations[index];
            const CloudRecordID id(operation.recordName, *zone);
            if (operation.isDeletion()) {
                deleting.append(id);
                continue;
            }
            // One write for every kind: the changed keys of a record are exactly what the operation
            // sets, a replace also clears what it leaves out.
            CloudRecord record(operation.recordType, id);
            const bool replaces = operation.type == u"replace"_s || operation.type == u"forceReplace"_s;
            if (replaces && current[index]) {
                for (const QString &key : current[index]->fields().keys())
                    record.setValue(key, std::monostate{});
            }
            for (auto it = operation.fields.cbegin(); it != operation.fields.cend(); ++it)
                record.setValue(it.key(), it.value());
            saving.append(record);
        }
        if (!saving.isEmpty() || !deleting.isEmpty())
            co_await m_database->modifyRecords(saving, deleting, SavePolicy::ChangedKeys, true);
    }

    QJsonArray records;
    for (qsizetype index = 0; index < operations.size(); ++index) {
        const ParsedOperation &operation = operations[index];
        if (errors[index]) {
            records.append(*errors[index]);
        } else if (anyError && atomic) {
            QJsonObject batch = failure(u"ATOMIC_ERROR"_s, u"atomic batch failed"_s);
            batch.insert(u"recordName"_s, operation.recordName);
            records.append(batch);
        } else if (operation.isDeletion()) {
            records.append(QJsonObject{{u"recordName"_s, operation.recordName}, {u"deleted"_s, true}});
        } else {
            const std::optional<CloudRecord> saved = co_await m_database->fetchRecord(
                CloudRecordID(operation.recordName, *zone));
            if (saved)
                records.append(recordJson(*saved));
            else
                records.append(failure(u"INTERNAL_ERROR"_s, u"the saved record vanished"_s));
        }
    }
    co_return HttpResponse::json(200, {{u"records"_s, records}});
}

QCoro::Task<HttpResponse> WebCloudServer::recordChanges(QJsonObject body)
{
    const std::optional<CloudZoneID> zone = zoneOf(body);
    if (!zone)
        throw BadRequest{u"zoneID is required"_s};
    const QJsonValue limit = body.value(u"resultsLimit"_s);
    const int resultsLimit = limit.isUndefined() ? 200 : limit.toInt(-1);
    if (resultsLimit < 1 || resultsLimit > 200)
        throw BadRequest{u"resultsLimit must be between 1 and 200"_s};
    std::optional<QByteArray> since;
    if (body.contains(u"syncToken"_s))
        since = QByteArray::fromBase64(body.value(u"syncToken"_s).toString().toLatin1(), QByteArray::Base64UrlEncoding);

    // The page size is read when the call is queued, so no other request can change it meanwhile.
    m_database->setPageSize(resultsLimit);
    const ZoneChanges changes = co_await m_database->recordZoneChanges(*zone, since);
    QJsonArray records;
    for (const ChangedRecord &changed : changes.changed) {
        if (const auto *record = std::get_if<CloudRecord>(&changed.result))
            records.append(recordJson(*record));
    }
    for (const CloudRecordID &id : changes.deleted)
        records.append(QJsonObject{{u"recordName"_s, id.recordName}, {u"deleted"_s, true}});
    co_return HttpResponse::json(
        200, {{u"records"_s, records},
              {u"syncToken"_s, QString::fromLatin1(changes.changeToken.toBase64(QByteArray::Base64UrlEncoding))},
              {u"moreComing"_s, changes.moreComing},
              {u"zoneID"_s, QJsonObject{{u"zoneName"_s, zone->zoneName}}}});
}

HttpResponse WebCloudServer::uploadTokens(const QJsonObject &body)
{
    if (!zoneOf(body))
        throw BadRequest{u"zoneID is required"_s};
    const QJsonArray requested = body.value(u"tokens"_s).toArray();
    if (requested.size() > operationLimit)
        throw BadRequest{u"too many tokens"_s};
    QJsonArray tokens;
    for (const QJsonValue &value : requested) {
        const QJsonObject token = value.toObject();
        if (token.value(u"fieldName"_s).toString().isEmpty())
            throw BadRequest{u"fieldName is required"_s};
        const QString id = QUuid::createUuid().toString(QUuid::Id128);
        tokens.append(QJsonObject{{u"recordName"_s, token.value(u"recordName"_s)},
                                  {u"fieldName"_s, token.value(u"fieldName"_s)},
                                  {u"url"_s, baseURL() + u"/upload/"_s + id}});
    }
    return HttpResponse::json(200, {{u"tokens"_s, tokens}});
}

HttpResponse WebCloudServer::receiveUpload(const QString &id, const QByteArray &bytes)
{
    static const QRegularExpression idPattern(u"^[0-9a-f]{32}$"_s);
    if (!idPattern.match(id).hasMatch() || !m_uploads.isValid())
        return HttpResponse::text(404, "text/plain", "unknown upload");
    QFile file(m_uploads.filePath(id));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return HttpResponse::text(500, "text/plain", "could not keep the upload");
    file.close();
    m_pendingUploads.insert(id);
    const QString checksum = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toBase64());
    return HttpResponse::json(200, {{u"singleFile"_s, QJsonObject{{u"fileChecksum"_s, checksum},
                                                                  {u"size"_s, qint64(bytes.size())},
                                                                  {u"receipt"_s, id},
                                                                  {u"wrappingKey"_s, u"local"_s},
                                                                  {u"referenceChecksum"_s, checksum}}}});
}

HttpResponse WebCloudServer::sendAsset(const QString &name) const
{
    const QString folder = m_database->directory() + u"/assets"_s;
    // Only a plain name of a file in the assets folder: nothing else of the disk is served.
    if (name.isEmpty() || name.contains(u'/') || name.startsWith(u'.'))
        return HttpResponse::text(404, "text/plain", "not found");
    const QFileInfo info(folder + u'/' + name);
    if (!info.isFile() || info.canonicalPath() != QFileInfo(folder).canonicalFilePath())
        return HttpResponse::text(404, "text/plain", "not found");
    QFile file(info.filePath());
    if (!file.open(QIODevice::ReadOnly))
        return HttpResponse::text(404, "text/plain", "not found");
    return HttpResponse::text(200, "application/octet-stream", file.readAll());
}

QJsonObject WebCloudServer::recordJson(const CloudRecord &record) const
{
    QJsonObject fields;
    for (auto it = record.fields().cbegin(); it != record.fields().cend(); ++it) {
        const CloudValue &value = it.value();
        QJsonObject field;
        if (const auto *text = std::get_if<QString>(&value)) {
            field = {{u"value"_s, *text}, {u"type"_s, u"STRING"_s}};
        } else if (const auto *date = std::get_if<QDateTime>(&value)) {
            field = {{u"value"_s, date->toMSecsSinceEpoch()}, {u"type"_s, u"TIMESTAMP"_s}};
        } else if (const auto *integer = std::get_if<qint64>(&value)) {
            field = {{u"value"_s, *integer}, {u"type"_s, u"INT64"_s}};
        } else if (const auto *real = std::get_if<double>(&value)) {
            field = {{u"value"_s, *real}, {u"type"_s, u"DOUBLE"_s}};
        } else if (const auto *asset = std::get_if<CloudAsset>(&value)) {
            const QFileInfo info(asset->filePath);
            field = {{u"type"_s, u"ASSETID"_s},
                     {u"value"_s,
                      QJsonObject{{u"fileChecksum"_s, info.fileName()},
                                  {u"size"_s, info.size()},
                                  {u"downloadURL"_s, baseURL() + u"/assets/"_s
                                                         + QString::fromLatin1(QUrl::toPercentEncoding(info.fileName()))
                                                         + u"/${f}?e=0"_s}}}};
        } else {
            continue;
        }
        fields.insert(it.key(), field);
    }
    const auto stamp = [](const std::optional<QDateTime> &date) {
        return QJsonObject{{u"timestamp"_s, date ? date->toMSecsSinceEpoch() : qint64(0)},
                           {u"userRecordName"_s, u"_local"_s},
                           {u"deviceID"_s, u"1"_s}};
    };
    return {{u"recordName"_s, record.recordID().recordName},
            {u"recordType"_s, record.recordType()},
            {u"recordChangeTag"_s, record.changeTag()},
            {u"fields"_s, fields},
            {u"created"_s, stamp(record.creationDate())},
            {u"modified"_s, stamp(record.modificationDate())},
            {u"pluginFields"_s, QJsonObject{}}};
}

HttpResponse WebCloudServer::signInPage(const HttpRequest &request) const
{
    const QString ticket = request.query.queryItemValue(u"oauth_token"_s, QUrl::FullyDecoded);
    if (!m_signInRequests.contains(ticket))
        return HttpResponse::text(404, "text/html; charset=utf-8", "<p>This sign-in link has expired.</p>");
    const QString approve = u"/signin/approve?oauth_token="_s + ticket;
    const QString page = u"<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>lumafold-cloud sign-in</title>"
                         "</head><body><h1>lumafold-cloud</h1><p>Sign in to the local cloud of this machine.</p>"
                         "<p><a id=\"approve\" href=\"%1\">Sign in</a></p></body></html>"_s.arg(approve);
    return HttpResponse::text(200, "text/html; charset=utf-8", page.toUtf8());
}

HttpResponse WebCloudServer::approveSignIn(const HttpRequest &request)
{
    const QString ticket = request.query.queryItemValue(u"oauth_token"_s, QUrl::FullyDecoded);
    if (!m_signInRequests.remove(ticket))
        return HttpResponse::text(404, "text/html; charset=utf-8", "<p>This sign-in link has expired.</p>");
    const QString token = issueWebAuthToken();
    HttpResponse response = HttpResponse::text(302, "text/plain", {});
    response.headers.append(
        {"Location", (callbackScheme() + u"://signin?ckWebAuthToken="_s).toUtf8() + QUrl::toPercentEncoding(token)});
    return response;
}
