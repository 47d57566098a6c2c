#include "FakeCloudDatabase.h"

#include <QFileInfo>

#include <qcoro/qcorotimer.h>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

QByteArray makeToken(int epoch, qint64 sequence)
{
    return QByteArray::number(epoch) + ':' + QByteArray::number(sequence);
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
        ++m_zones[zone].epoch;
}

void FakeCloudDatabase::removeZone(const CloudZoneID &zone)
{
    m_zones.remove(zone);
}

void FakeCloudDatabase::store(Zone &zone, CloudRecord record)
{
    StoredRecord &stored = zone.records[record.recordID().recordName];
    record.clearChangedKeys();
    stored.record = std::move(record);
    stored.deleted = false;
    stored.sequence = ++zone.sequence;
}

CloudRecord FakeCloudDatabase::put(CloudRecord record, std::optional<QDateTime> creationDate)
{
    Zone &zone = m_zones[record.recordID().zoneID];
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
    if (!m_zones.contains(zone))
        m_zones.insert(zone, Zone{});
}

QCoro::Task<> FakeCloudDatabase::modifyRecords(QList<CloudRecord> saving, QList<CloudRecordID> deleting,
                                               SavePolicy savePolicy, bool atomically)
{
    Q_UNUSED(atomically) // every call is atomic here: checked whole before anything is written
    const CloudZoneID zoneID = !saving.isEmpty() ? saving.first().recordID().zoneID
                               : !deleting.isEmpty() ? deleting.first().zoneID
                                                     : CloudZoneID{};
    const Call call{Operation::ModifyRecords, zoneID, saving, deleting, savePolicy, std::nullopt};
    const auto failure = scriptedFailure(call);
    co_await yieldToEventLoop();
    if (failure)
        throw *failure;

    for (const CloudRecord &record : saving) {
        if (!m_zones.contains(record.recordID().zoneID))
            throw CloudError(CloudError::ZoneNotFound, u"Zone does not exist"_s);
        if (savePolicy == SavePolicy::IfServerRecordUnchanged) {
            const auto &records = m_zones[record.recordID().zoneID].records;
            const auto it = records.constFind(record.recordID().recordName);
            if (it != records.cend() && !it->deleted && it->record.changeTag() != record.changeTag())
                throw CloudError(CloudError::ServerRecordChanged, u"Record was changed on the server"_s);
        }
    }
    for (const CloudRecordID &id : deleting) {
        if (!m_zones.contains(id.zoneID))
            throw CloudError(CloudError::ZoneNotFound, u"Zone does not exist"_s);
    }

    for (const CloudRecord &incoming : saving) {
        Zone &zone = m_zones[incoming.recordID().zoneID];
        const auto existing = zone.records.constFind(incoming.recordID().recordName);
        const bool exists = existing != zone.records.cend() && !existing->deleted;
        CloudRecord result = incoming;
        if (exists && savePolicy == SavePolicy::ChangedKeys) {
            result = existing->record;
            for (const QString &key : incoming.changedKeys())
                result.setValue(key, incoming.value(key));
        }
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
        const QList<QByteArray> parts = since->split(':');
        if (parts.size() != 2 || parts[0].toInt() != zone.epoch)
            throw CloudError(CloudError::ChangeTokenExpired, u"Change token expired"_s);
        position = parts[1].toLongLong();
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
        }
        else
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
