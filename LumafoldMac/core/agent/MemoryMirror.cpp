#include "agent/MemoryMirror.h"

#include "agent/AgentState.h"
#include "agent/WhileAlive.h"
#include "cloud/TalkSchema.h"
#include "cloud/ZoneChangeReader.h"
#include "memory/MemoryStore.h"
#include "settings/Settings.h"

using namespace Qt::StringLiterals;

namespace {

const QString ingestErrorFormat = u"LumafoldMac memory ingest error: %@"_s;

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

MemoryMirror::MemoryMirror(Settings &settings, AgentState &state, ZoneRecreated zoneRecreated, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_state(state)
    , m_zoneRecreated(std::move(zoneRecreated))
    , m_token(settings.memoryChangeToken())
{
    try {
        m_store = std::make_unique<MemoryStore>();
        m_state.setMemoryCount(m_store->count());
    } catch (const Error &error) {
        m_state.setMemoryProblem(error.localizedDescription());
    }
}

MemoryMirror::~MemoryMirror() = default;

void MemoryMirror::forgetCloud()
{
    m_isZoneReady = false;
    m_token.reset();
    storeToken();
}

void MemoryMirror::storeToken()
{
    try {
        m_settings.setMemoryChangeToken(m_token);
    } catch (const Settings::WriteError &) {
        // Not stored: the next start reads the zone's pages again; the store takes them again.
    }
}

QCoro::Task<> MemoryMirror::ingest(PassDependencies pass, std::stop_token stop)
{
    if (!m_store)
        co_return;

    if (!m_isZoneReady) {
        std::optional<Error> zoneFailure;
        try {
            co_await whileAlive(this, TalkSchema::ensureMemoryZone(*pass->cloud));
        } catch (const Error &error) {
            zoneFailure = error;
        }
        if (zoneFailure) {
            m_state.setMemoryProblem(zoneFailure->localizedDescription());
            pass->log(SystemLog::lineWithError(ingestErrorFormat, *zoneFailure));
            co_return;
        }
        co_await probeSchema(pass);
        m_isZoneReady = true;
    }

    ZoneChangeReader reader(pass->cloud, TalkSchema::memoryZoneID(), m_token);
    bool hasReportedZoneLoss = false;
    for (;;) {
        std::optional<ZoneChanges> changes;
        std::optional<Error> fetchFailure;
        try {
            changes = co_await whileAlive(this, reader.next());
        } catch (const Error &error) {
            fetchFailure = error;
        }
        if (fetchFailure) {
            m_state.setMemoryProblem(fetchFailure->localizedDescription());
            pass->log(SystemLog::lineWithError(ingestErrorFormat, *fetchFailure));
            co_return;
        }
        if (!changes)
            break;
        if (const auto &loss = reader.recreatedZoneAfter(); loss && !std::exchange(hasReportedZoneLoss, true))
            m_zoneRecreated(*loss);

        const MemoryPage page = readPage(*changes);
        if (!page.upserts.isEmpty() || !page.deletions.isEmpty()) {
            try {
                m_store->apply(page.upserts, page.deletions);
            } catch (const Error &error) {
                // Nothing moves on: the same page comes again in the next pass.
                m_state.setMemoryProblem(error.localizedDescription());
                pass->log(SystemLog::lineWithError(ingestErrorFormat, error));
                co_return;
            }
            m_state.setMemoryCount(m_store->count());
            m_state.setLastMemoryAt(pass->clock->now());
        }

        m_token = reader.position();
        for (qsizetype first = 0; first < page.used.size(); first += deletionChunkSize) {
            const QList<CloudRecordID> chunk = page.used.mid(first, deletionChunkSize);
            try {
                co_await whileAlive(this,
                                    pass->cloud->modifyRecords({}, chunk, SavePolicy::IfServerRecordUnchanged, true));
            } catch (const std::exception &) {
                // Left in the zone; the token moves past them all the same.
            }
        }
        // Stored only once the page's deletions are done: a program killed while they were in
        // flight reads the page again at its next start, stores it again (an upsert never
        // replaces a newer version) and deletes what is left, instead of leaving those records
        // in the zone for good.
        storeToken();

        // Stopping between pages leaves the store, the token and the zone agreeing.
        if (stop.stop_requested())
            co_return;
    }
    m_state.setMemoryProblem(std::nullopt);
}

QCoro::Task<> MemoryMirror::probeSchema(PassDependencies pass)
{
    namespace Field = TalkSchema::Field;
    const CloudRecordID probeID(u"schema-probe-deletion"_s, TalkSchema::memoryZoneID());
    CloudRecord probe(TalkSchema::RecordType::memoryDeletion, probeID);
    probe.setValue(Field::segmentID, u"schema-probe"_s);
    probe.setValue(Field::updatedAt, pass->clock->now());

    QList<CloudRecord> saving;
    saving.append(probe);
    std::optional<Error> saveFailure;
    try {
        co_await whileAlive(this, pass->cloud->modifyRecords(saving, {}, SavePolicy::AllKeys, true));
    } catch (const Error &error) {
        saveFailure = error;
    }
    if (saveFailure) {
        pass->log(SystemLog::lineWithError(u"LumafoldMac schema probe failed: %@"_s, *saveFailure));
        co_return;
    }

    QList<CloudRecordID> deleting;
    deleting.append(probeID);
    try {
        co_await whileAlive(this, pass->cloud->modifyRecords({}, deleting, SavePolicy::IfServerRecordUnchanged, true));
    } catch (const std::exception &) {
        // A leftover probe is read by the next fetch and removed as a used record.
    }
    pass->log(u"LumafoldMac schema probe: MemoryDeletion saved"_s);
}
