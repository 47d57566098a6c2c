#include "FakeCloudDatabase.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QUuid>

#include <qcoro/qcorotimer.h>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

QByteArray makeToken(qint64 epoch, qint64 sequence)
{
    return QByteArray::number(epoch) + ':' + QByteArray::number(sequence);
}

// The position a token stands for, or nothing when the zone did not issue it in this epoch.
std::optional<qint64> tokenPosition(const QByteArray &token, qint64 epoch, qint64 zoneSequence)
{
    const QList<QByteArray> parts = token.split(':');
    if (parts.size() != 2 || parts[0] != QByteArray::number(epoch) || parts[1].isEmpty())
        return std::nullopt;
    if (!std::all_of(parts[1].cbegin(), parts[1].cend(), [](char digit) { return digit >= '0' && digit <= '9'; }))
        return std::nullopt;
    bool ok = false;
    const qint64 position = parts[1].toLongLong(&ok);
    if (!ok || position > zoneSequence)
        return std::nullopt;
    return position;
}

// The keys a save writes: a changed-keys save of an existing record leaves the others alone.
QStringList writtenKeys(const CloudRecord &record, bool exists, SavePolicy savePolicy)
{
    if (savePolicy == SavePolicy::ChangedKeys && exists)
        return record.changedKeys().values();
    return record.fields().keys();
}

// Dates are kept as instants to the millisecond, as the service stores them.
CloudValue storedValue(const CloudValue &value)
{
    if (const auto *date = std::get_if<QDateTime>(&value); date && date->isValid())
        return QDateTime::fromMSecsSinceEpoch(date->toMSecsSinceEpoch(), Qt::UTC);
    return value;
}

// Suspend once, as a real database call would, so interleavings in tests are realistic.
QCoro::Task<> yieldToEventLoop()
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
}

} // namespace

std::optional<CloudError> FakeCloudDatabase::scriptedFailure(const Call &call)
{
    m_calls.append(call);
    if (m_rule) {
        if (auto error = m_rule(call, int(m_calls.size()) - 1))
            return error;
    }
    auto &queue = m_queuedFailures[call.operation];
    if (!queue.isEmpty())
        return queue.takeFirst();
    return std::nullopt;
}

void FakeCloudDatabase::failNext(Operation operation, const CloudError &error, int times)
{
    for (int i = 0; i < times; ++i)
        m_queuedFailures[operation].append(error);
}

void FakeCloudDatabase::setRecordError(const CloudRecordID &id, const CloudError &error)
{
    m_recordErrors.insert(id, error);
}

void FakeCloudDatabase::expireTokens(const CloudZoneID &zone)
{
    if (m_zones.contains(zone))
        m_zones[zone].epoch = ++m_lastEpoch;
}

void FakeCloudDatabase::removeZone(const CloudZoneID &zone)
{
    m_zones.remove(zone);
}

FakeCloudDatabase::Zone &FakeCloudDatabase::ensureZone(const CloudZoneID &zoneID)
{
    auto it = m_zones.find(zoneID);
    if (it == m_zones.end()) {
        it = m_zones.insert(zoneID, Zone{});
        it->epoch = ++m_lastEpoch;
    }
    return *it;
}

void FakeCloudDatabase::store(Zone &zone, CloudRecord record)
{
    StoredRecord &stored = zone.records[record.recordID().recordName];
    for (const QString &key : record.fields().keys())
        record.setValue(key, storedValue(record.value(key)));
    record.clearChangedKeys();
    stored.record = std::move(record);
    stored.deleted = false;
    stored.sequence = ++zone.sequence;
}

CloudRecord FakeCloudDatabase::put(CloudRecord record, std::optional<QDateTime> creationDate)
{
    Zone &zone = ensureZone(record.recordID().zoneID);
    const auto existing = zone.records.constFind(record.recordID().recordName);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    std::optional<QDateTime> created = creationDate;
    if (!created)
        created = (existing != zone.records.cend() && !existing->deleted) ? existing->record.creationDate() : now;
    record.setServerMetadata(created, now, QString::number(++m_changeTagCounter));
    store(zone, record);
    return zone.records.value(record.recordID().recordName).record;
}

QCoro::Task<> FakeCloudDatabase::saveZone(CloudZoneID zone)
{
    const Call call{Operation::SaveZone, zone, {}, {}, SavePolicy::AllKeys, std::nullopt};
    const auto failure = scriptedFailure(call);
    co_await yieldToEventLoop();
    if (failure)
        throw *failure;
    ensureZone(zone);
}

QList<bool> FakeCloudDatabase::validate(const QList<CloudRecord> &saving, const QList<CloudRecordID> &deleting,
                                        SavePolicy savePolicy) const
{
    QList<bool> existence;
    QSet<CloudRecordID> savedEarlier;
    for (const CloudRecord &record : saving) {
        const auto zone = m_zones.constFind(record.recordID().zoneID);
        if (zone == m_zones.cend())
            throw CloudError(CloudError::ZoneNotFound, u"Zone does not exist"_s);
        const auto existing = zone->records.constFind(record.recordID().recordName);
        // A record saved earlier in the call has a tag no caller has seen yet.
        const bool repeated = savedEarlier.contains(record.recordID());
        const bool exists = repeated || (existing != zone->records.cend() && !existing->deleted);
        if (savePolicy == SavePolicy::IfServerRecordUnchanged && exists
            && (repeated || existing->record.changeTag() != record.changeTag()))
            throw CloudError(CloudError::ServerRecordChanged, u"Record was changed on the server"_s);
        savedEarlier.insert(record.recordID());
        existence.append(exists);
        for (const QString &key : writtenKeys(record, exists, savePolicy)) {
            const CloudValue value = record.value(key);
            if (const auto *date = std::get_if<QDateTime>(&value); date && !date->isValid())
                throw CloudError(CloudError::InvalidArguments, u"Field \"%1\" holds an invalid date"_s.arg(key));
            if (const auto *asset = std::get_if<CloudAsset>(&value);
                asset && (asset->filePath.isEmpty() || !QFileInfo(asset->filePath).isFile()))
                throw CloudError(CloudError::InvalidArguments, u"Asset file does not exist: %1"_s.arg(asset->filePath));
        }
    }
    for (const CloudRecordID &id : deleting) {
        if (!m_zones.contains(id.zoneID))
            throw CloudError(CloudError::ZoneNotFound, u"Zone does not exist"_s);
    }
    return existence;
}

QString FakeCloudDatabase::adoptAsset(const QString &sourcePath, QStringList &created)
{
    if (!m_assetFolder)
        m_assetFolder = std::make_unique<QTemporaryDir>();
    const QFileInfo source(sourcePath);
    if (source.canonicalPath() == QFileInfo(m_assetFolder->path()).canonicalFilePath())
        return sourcePath;
    QString name = QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (!source.suffix().isEmpty())
        name += u'.' + source.suffix();
    const QString target = m_assetFolder->filePath(name);
    if (!QFile::copy(sourcePath, target))
        throw CloudError(CloudError::InternalError, u"Could not copy the asset %1"_s.arg(sourcePath));
    created.append(target);
    return target;
}

QCoro::Task<> FakeCloudDatabase::modifyRecords(QList<CloudRecord> saving, QList<CloudRecordID> deleting,
                                               SavePolicy savePolicy, bool atomically)
{
    Q_UNUSED(atomically) // every call is atomic here: checked whole before anything is written
    const CloudZoneID zoneID = !saving.isEmpty()   ? saving.first().recordID().zoneID
                             : !deleting.isEmpty() ? deleting.first().zoneID
                                                   : CloudZoneID{};
    const Call call{Operation::ModifyRecords, zoneID, saving, deleting, savePolicy, std::nullopt};
    const auto failure = scriptedFailure(call);
    co_await yieldToEventLoop();
    if (failure)
        throw *failure;

    // Everything is checked and every asset copied before anything is written: all or nothing.
    const QList<bool> existence = validate(saving, deleting, savePolicy);
    QHash<QString, QString> storedAssets; // source path -> stored path
    QStringList created;
    try {
        for (qsizetype index = 0; index < saving.size(); ++index) {
            const CloudRecord &record = saving.at(index);
            for (const QString &key : writtenKeys(record, existence.at(index), savePolicy)) {
                const CloudValue value = record.value(key);
                const auto *asset = std::get_if<CloudAsset>(&value);
                if (asset && !storedAssets.contains(asset->filePath))
                    storedAssets.insert(asset->filePath, adoptAsset(asset->filePath, created));
            }
        }
    } catch (...) {
        for (const QString &path : std::as_const(created))
            QFile::remove(path);
        throw;
    }
    const auto withStoredAsset = [&](const CloudValue &value) -> CloudValue {
        if (const auto *asset = std::get_if<CloudAsset>(&value))
            return CloudAsset(storedAssets.value(asset->filePath));
        return value;
    };

    for (const CloudRecord &incoming : std::as_const(saving)) {
        Zone &zone = m_zones[incoming.recordID().zoneID];
        const auto existing = zone.records.constFind(incoming.recordID().recordName);
        const bool exists = existing != zone.records.cend() && !existing->deleted;
        CloudRecord result = exists && savePolicy == SavePolicy::ChangedKeys
                               ? existing->record
                               : CloudRecord(incoming.recordType(), incoming.recordID());
        for (const QString &key : writtenKeys(incoming, exists, savePolicy))
            result.setValue(key, withStoredAsset(incoming.value(key)));
        const QDateTime now = QDateTime::currentDateTimeUtc();
        result.setServerMetadata(exists ? existing->record.creationDate() : std::optional<QDateTime>(now), now,
                                 QString::number(++m_changeTagCounter));
        store(zone, std::move(result));
    }
    for (const CloudRecordID &id : deleting) {
        Zone &zone = m_zones[id.zoneID];
        auto it = zone.records.find(id.recordName);
        if (it == zone.records.end() || it->deleted)
            continue;
        it->deleted = true;
        it->sequence = ++zone.sequence;
    }
}

QCoro::Task<ZoneChanges> FakeCloudDatabase::recordZoneChanges(CloudZoneID zoneID, std::optional<QByteArray> since)
{
    const Call call{Operation::RecordZoneChanges, zoneID, {}, {}, SavePolicy::AllKeys, since};
    const auto failure = scriptedFailure(call);
    co_await yieldToEventLoop();
    if (failure)
        throw *failure;
    if (!m_zones.contains(zoneID))
        throw CloudError(CloudError::ZoneNotFound, u"Zone does not exist"_s);
    Zone &zone = m_zones[zoneID];

    qint64 position = 0;
    if (since) {
        const auto decoded = tokenPosition(*since, zone.epoch, zone.sequence);
        if (!decoded)
            throw CloudError(CloudError::ChangeTokenExpired, u"Change token expired"_s);
        position = *decoded;
    }

    QList<const StoredRecord *> pending;
    for (const StoredRecord &stored : std::as_const(zone.records)) {
        if (stored.sequence > position)
            pending.append(&stored);
    }
    std::sort(pending.begin(), pending.end(),
              [](const StoredRecord *a, const StoredRecord *b) { return a->sequence < b->sequence; });

    ZoneChanges changes;
    const qsizetype count = std::min<qsizetype>(pending.size(), m_pageSize);
    for (qsizetype i = 0; i < count; ++i) {
        const StoredRecord *stored = pending[i];
        const CloudRecordID id = stored->record.recordID();
        if (stored->deleted)
            changes.deleted.append(id);
        else if (const auto error = m_recordErrors.constFind(id); error != m_recordErrors.cend()) {
            changes.changed.append({id, *error});
            m_recordErrors.erase(error);
        } else
            changes.changed.append({id, stored->record});
        position = stored->sequence;
    }
    changes.moreComing = pending.size() > count;
    changes.changeToken = makeToken(zone.epoch, count > 0 ? position : (since ? position : 0));
    co_return changes;
}

std::optional<CloudRecord> FakeCloudDatabase::record(const CloudRecordID &id) const
{
    const auto zone = m_zones.constFind(id.zoneID);
    if (zone == m_zones.cend())
        return std::nullopt;
    const auto it = zone->records.constFind(id.recordName);
    if (it == zone->records.cend() || it->deleted)
        return std::nullopt;
    return it->record;
}

QList<CloudRecord> FakeCloudDatabase::records(const CloudZoneID &zoneID) const
{
    QList<CloudRecord> result;
    const auto zone = m_zones.constFind(zoneID);
    if (zone == m_zones.cend())
        return result;
    for (const StoredRecord &stored : zone->records) {
        if (!stored.deleted)
            result.append(stored.record);
    }
    return result;
}

QList<FakeCloudDatabase::Call> FakeCloudDatabase::calls(Operation operation) const
{
    QList<Call> result;
    for (const Call &call : m_calls) {
        if (call.operation == operation)
            result.append(call);
    }
    return result;
}
