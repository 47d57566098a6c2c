#include "agent/TalkAgent.h"

#include "cloud/CloudError.h"
#include "cloud/ZoneChangeReader.h"
#include "memory/MemoryStore.h"

using namespace Qt::StringLiterals;

namespace {

constexpr qsizetype deletionChunkSize = 400;

// One page of the Memory zone turned into store work and the records it used.
struct MemoryPage
{
    QList<MemoryStore::Segment> upserts;
    QStringList deletions;
    QList<CloudRecordID> used;
};

MemoryPage readPage(const ZoneChanges &changes)
{
    namespace Field = TalkSchema::Field;
    MemoryPage page;
    for (const ChangedRecord &changed : changes.changed) {
        const auto *record = std::get_if<CloudRecord>(&changed.result);
        if (!record)
            continue;
        const auto segmentID = record->string(Field::segmentID);
        if (!segmentID)
            continue;
        const QDateTime updatedAt = record->date(Field::updatedAt).value_or(Clock::distantPast());
        // A time that is no point in the calendar (a stored NaN, ±2^63 ms) would be stored as 1970
        // or as a year the reader cannot print: the record is malformed, like one without a start.
        if (record->hasUnusableDate(Field::start) || record->hasUnusableDate(Field::end)
            || record->hasUnusableDate(Field::updatedAt))
            continue;
        if (record->recordType() == TalkSchema::RecordType::memorySegment) {
            const auto start = record->date(Field::start);
            const auto text = record->string(Field::text);
            if (!start || !text)
                continue;
            const QDateTime end = record->date(Field::end).value_or(*start);
            page.upserts.append({*segmentID, *start, end, *text, updatedAt});
        } else if (record->recordType() == TalkSchema::RecordType::memoryDeletion) {
            page.deletions.append(*segmentID);
        } else {
            continue;
        }
        page.used.append(record->recordID());
    }
    return page;
}

} // namespace

QCoro::Task<> TalkAgent::ingestMemory()
{
    if (!m_memoryStore)
        co_return;

    if (!m_isMemoryZoneReady) {
        std::optional<Error> zoneFailure;
        try {
            co_await whileAlive(this, TalkSchema::ensureMemoryZone(*m_dependencies->cloud));
        } catch (const Error &error) {
            zoneFailure = error;
        }
        if (zoneFailure) {
            setMemoryProblem(zoneFailure->localizedDescription());
            logError(u"LumafoldMac memory ingest error: %@"_s, *zoneFailure);
            co_return;
        }
        co_await probeMemorySchema();
        m_isMemoryZoneReady = true;
    }

    ZoneChangeReader reader(m_dependencies->cloud, TalkSchema::memoryZoneID(), m_memoryToken);
    for (;;) {
        std::optional<ZoneChanges> changes;
        std::optional<Error> fetchFailure;
        try {
            changes = co_await whileAlive(this, reader.next());
        } catch (const Error &error) {
            fetchFailure = error;
        }
        if (fetchFailure) {
            setMemoryProblem(fetchFailure->localizedDescription());
            logError(u"LumafoldMac memory ingest error: %@"_s, *fetchFailure);
            co_return;
        }
        if (!changes)
            break;

        const MemoryPage page = readPage(*changes);
        if (!page.upserts.isEmpty() || !page.deletions.isEmpty()) {
            try {
                m_memoryStore->apply(page.upserts, page.deletions);
            } catch (const Error &error) {
                // Nothing moves on: the same page comes again in the next pass.
                setMemoryProblem(error.localizedDescription());
                logError(u"LumafoldMac memory ingest error: %@"_s, error);
                co_return;
            }
            setMemoryCount(m_memoryStore->count());
            setLastMemoryAt(m_dependencies->clock->now());
        }

        m_memoryToken = reader.position();
        for (qsizetype first = 0; first < page.used.size(); first += deletionChunkSize) {
            const QList<CloudRecordID> chunk = page.used.mid(first, deletionChunkSize);
            try {
                co_await whileAlive(
                    this, m_dependencies->cloud->modifyRecords({}, chunk, SavePolicy::IfServerRecordUnchanged, true));
            } catch (const std::exception &) {
                // Left in the zone; the token moves past them all the same.
            }
        }
        // Stored only once the page's deletions are done: a program killed while they were in
        // flight reads the page again at its next start, stores it again (an upsert never
        // replaces a newer version) and deletes what is left, instead of leaving those records
        // in the zone for good.
        storeMemoryToken();

        // Stopping between pages leaves the store, the token and the zone agreeing.
        if (m_stopSource.stop_requested())
            co_return;
    }
    setMemoryProblem(std::nullopt);
}

QCoro::Task<> TalkAgent::probeMemorySchema()
{
    namespace Field = TalkSchema::Field;
    const CloudRecordID probeID(u"schema-probe-deletion"_s, TalkSchema::memoryZoneID());
    CloudRecord probe(TalkSchema::RecordType::memoryDeletion, probeID);
    probe.setValue(Field::segmentID, u"schema-probe"_s);
    probe.setValue(Field::updatedAt, m_dependencies->clock->now());

    QList<CloudRecord> saving;
    saving.append(probe);
    std::optional<Error> saveFailure;
    try {
        co_await whileAlive(this, m_dependencies->cloud->modifyRecords(saving, {}, SavePolicy::AllKeys, true));
    } catch (const Error &error) {
        saveFailure = error;
    }
    if (saveFailure) {
        logError(u"LumafoldMac schema probe failed: %@"_s, *saveFailure);
        co_return;
    }

    QList<CloudRecordID> deleting;
    deleting.append(probeID);
    try {
        co_await whileAlive(this, m_dependencies->cloud->modifyRecords({}, deleting,
                                                                       SavePolicy::IfServerRecordUnchanged, true));
    } catch (const std::exception &) {
        // A leftover probe is read by the next fetch and removed as a used record.
    }
    m_dependencies->log(u"LumafoldMac schema probe: MemoryDeletion saved"_s);
}
