// Moving transcript segments from the cloud into the segment database, each figure beside a
// reference measured in the same repetition, on the same disk and with the same schema.
//
// IngestVsRawUpsert is the whole road as the program takes it: MemorySegment records waiting in
// the embedded cloud are mirrored by one poll pass of TalkAgent, page by page, into the store,
// and the used records are deleted from the cloud until the zone is empty. The reference writes
// the same rows straight into a fresh database laid down by the store: one prepared upsert, reused
// for every row, in transactions of 200 rows (the cloud's page size), about the least this
// machine's SQLite needs for the store's part of the work.
//
// StoreApplyVsRawUpsert is the store alone as the ingest drives it: one apply() per page of 200
// rows, each followed by count() for the panel, against the same reference.
//
// CloudShareVsRawUpsert is the embedded cloud alone as the ingest drives it: every page read and
// every used record deleted, in the ingest's order, without the store.
//
// Counters: the figure in seconds (ingest_s, apply_s, cloud_s with reads_s and deletions_s), reference_s and ratio; the summary at the
// end prints the medians. Five repetitions unless --benchmark_repetitions says otherwise.

#include "CoroTest.h"
#include "FigureSummary.h"

#include "agent/TalkAgent.h"
#include "cloud/LocalCloudDatabase.h"
#include "memory/MemoryStore.h"
#include "platform/Sqlite.h"
#include "settings/Settings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>

#include <chrono>
#include <optional>
#include <stdexcept>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

constexpr int pageSize = 200;
constexpr int segmentCount = 100'000;

// About a minute of speech each, as the phone uploads them.
QList<MemoryStore::Segment> makeSegments(int count)
{
    const QDateTime base = QDateTime::fromSecsSinceEpoch(1'790'000'000, Qt::UTC);
    QList<MemoryStore::Segment> segments;
    segments.reserve(count);
    for (int index = 0; index < count; ++index) {
        const QDateTime start = base.addSecs(qint64(index) * 61);
        segments.append({u"segment-%1"_s.arg(index), start, start.addSecs(60),
                         u"[我] 今天下午三点和设计组开会，讨论第 %1 版的交互稿，记得带上打印好的流程图。"_s.arg(index),
                         start.addSecs(90)});
    }
    return segments;
}

double secondsSince(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e9;
}

// The reference: a fresh database laid down by the store (so the schema is the store's, indexes
// included), then every row through one prepared upsert in transactions of pageSize rows.
double rawUpsertSeconds(const QString &folder, const QList<MemoryStore::Segment> &segments)
{
    const QString path = folder + u"/reference.sqlite"_s;
    {
        MemoryStore schema(path);
    }
    SqliteConnection connection;
    connection.open(path, SqliteConnection::ReadWrite | SqliteConnection::FullMutex);
    const auto seconds = [](const QDateTime &time) { return double(time.toMSecsSinceEpoch()) / 1000.0; };

    QElapsedTimer timer;
    timer.start();
    SqliteStatement statement = connection.prepare(
        "INSERT INTO segments (id, start, end, text, updated_at) VALUES (?, ?, ?, ?, ?)\n"
        "ON CONFLICT(id) DO UPDATE SET start = excluded.start, end = excluded.end,\n"
        "    text = excluded.text, updated_at = excluded.updated_at\n"
        "WHERE excluded.updated_at >= segments.updated_at");
    for (qsizetype first = 0; first < segments.size(); first += pageSize) {
        SqliteTransaction transaction(connection);
        for (const MemoryStore::Segment &segment : segments.mid(first, pageSize)) {
            statement.bindText(1, segment.id);
            statement.bindDouble(2, seconds(segment.start));
            statement.bindDouble(3, seconds(segment.end));
            statement.bindText(4, segment.text);
            statement.bindDouble(5, seconds(segment.updatedAt));
            statement.step();
            statement.reset();
        }
        transaction.commit();
    }
    return secondsSince(timer);
}

// The figure's parts, if any, are counters of their own ("<name>_s") and printed beside it.
void report(benchmark::State &state, const std::string &counter, const std::string &figure, double seconds,
            double referenceSeconds, const FigureSummary::Asides &parts = {})
{
    state.SetIterationTime(seconds);
    state.counters[counter] = seconds;
    for (const auto &[name, partSeconds] : parts)
        state.counters[name + "_s"] = partSeconds;
    state.counters["reference_s"] = referenceSeconds;
    state.counters["ratio"] = seconds / referenceSeconds;
    FigureSummary::add(figure, seconds, "raw cached upsert", referenceSeconds, parts);
}

void StoreApplyVsRawUpsert(benchmark::State &state)
{
    const QList<MemoryStore::Segment> segments = makeSegments(int(state.range(0)));
    for (auto _ : state) {
        QTemporaryDir folder;
        if (!folder.isValid()) {
            state.SkipWithError("no temporary folder");
            break;
        }
        double applySeconds = 0;
        {
            MemoryStore store(folder.filePath(u"memory.sqlite"_s));
            QElapsedTimer timer;
            timer.start();
            qint64 count = 0;
            for (qsizetype first = 0; first < segments.size(); first += pageSize) {
                store.apply(segments.mid(first, pageSize), {});
                count = store.count();
            }
            applySeconds = secondsSince(timer);
            if (count != segments.size())
                state.SkipWithError("the store lost rows");
        }
        report(state, "apply_s", "store alone, " + std::to_string(segments.size()) + " segments", applySeconds,
               rawUpsertSeconds(folder.path(), segments));
    }
}
BENCHMARK(StoreApplyVsRawUpsert)->Arg(segmentCount)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// A home folder of its own: the agent's settings, store and embedded cloud all live under it.
class ScratchHome
{
public:
    ScratchHome()
        : m_previousHome(qgetenv("HOME"))
    {
        if (!m_folder.isValid())
            throw std::runtime_error("no temporary folder");
        qputenv("HOME", m_folder.path().toLocal8Bit());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_folder.path() + u"/.config"_s);
    }
    ~ScratchHome() { qputenv("HOME", m_previousHome); }

    QString path() const { return m_folder.path(); }

private:
    QTemporaryDir m_folder;
    QByteArray m_previousHome;
};

QList<CloudRecord> memoryRecords(const QList<MemoryStore::Segment> &segments)
{
    QList<CloudRecord> records;
    records.reserve(segments.size());
    for (const MemoryStore::Segment &segment : segments) {
        CloudRecord record(TalkSchema::RecordType::memorySegment,
                           CloudRecordID(u"record-"_s + segment.id, TalkSchema::memoryZoneID()));
        record.setValue(TalkSchema::Field::segmentID, segment.id);
        record.setValue(TalkSchema::Field::start, segment.start);
        record.setValue(TalkSchema::Field::end, segment.end);
        record.setValue(TalkSchema::Field::text, segment.text);
        record.setValue(TalkSchema::Field::updatedAt, segment.updatedAt);
        records.append(record);
    }
    return records;
}

// Generous: the set-up saves every record in one call.
constexpr auto timeout = std::chrono::milliseconds(10min);

// The embedded cloud of `home` with `records` waiting in its Memory zone.
std::shared_ptr<LocalCloudDatabase> cloudHolding(const ScratchHome &home, const QList<CloudRecord> &records)
{
    auto cloud = std::make_shared<LocalCloudDatabase>(home.path() + u"/cloud"_s);
    CoroTest::await(TalkSchema::ensureMemoryZone(*cloud), timeout);
    CoroTest::await(cloud->modifyRecords(records, {}, SavePolicy::AllKeys, true), timeout);
    return cloud;
}

void IngestVsRawUpsert(benchmark::State &state)
{
    const QList<MemoryStore::Segment> segments = makeSegments(int(state.range(0)));
    const QList<CloudRecord> records = memoryRecords(segments);
    for (auto _ : state) {
        ScratchHome home;
        auto cloud = cloudHolding(home, records);
        Settings settings(home.path() + u"/settings.conf"_s);
        TalkAgent::Dependencies dependencies;
        dependencies.cloud = cloud;
        dependencies.log = [](const QString &) {};
        auto agent = std::make_unique<TalkAgent>(settings, std::move(dependencies));

        // A pass with nothing to answer: the Talk zone's few small calls, then the ingest.
        QElapsedTimer timer;
        timer.start();
        CoroTest::await(agent->poll(), timeout);
        const double ingestSeconds = secondsSince(timer);

        if (agent->state().memoryCount() != segments.size())
            state.SkipWithError("not every segment reached the store");
        if (!CoroTest::await(cloud->records(TalkSchema::memoryZoneID()), timeout).isEmpty())
            state.SkipWithError("the Memory zone was not emptied");
        agent.reset();
        cloud.reset();

        report(state, "ingest_s", "ingest, " + std::to_string(segments.size()) + " segments, cloud to store",
               ingestSeconds, rawUpsertSeconds(home.path(), segments));
    }
}
BENCHMARK(IngestVsRawUpsert)->Arg(segmentCount)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The embedded cloud's own share of the ingest: the same pages read and the same records deleted,
// in the ingest's order (a page, then its deletions in chunks of 400, then the next page), with no
// store in between. Since the ingest takes these steps one after another, the ingest costs at least
// this plus the store's part; the reads and the deletions are printed apart beside the total.
void CloudShareVsRawUpsert(benchmark::State &state)
{
    constexpr qsizetype deletionChunkSize = 400;
    const QList<MemoryStore::Segment> segments = makeSegments(int(state.range(0)));
    const QList<CloudRecord> records = memoryRecords(segments);
    for (auto _ : state) {
        ScratchHome home;
        auto cloud = cloudHolding(home, records);

        QElapsedTimer timer;
        qint64 readNanoseconds = 0;
        qint64 deleteNanoseconds = 0;
        qsizetype readCount = 0;
        std::optional<QByteArray> token;
        for (bool moreComing = true; moreComing;) {
            timer.start();
            const ZoneChanges changes = CoroTest::await(cloud->recordZoneChanges(TalkSchema::memoryZoneID(), token),
                                                        timeout);
            readNanoseconds += timer.nsecsElapsed();
            QList<CloudRecordID> used;
            used.reserve(changes.changed.size());
            for (const ChangedRecord &change : changes.changed)
                used.append(change.recordID);
            readCount += used.size();
            timer.start();
            for (qsizetype first = 0; first < used.size(); first += deletionChunkSize) {
                CoroTest::await(cloud->modifyRecords({}, used.mid(first, deletionChunkSize),
                                                     SavePolicy::IfServerRecordUnchanged, true),
                                timeout);
            }
            deleteNanoseconds += timer.nsecsElapsed();
            token = changes.changeToken;
            moreComing = changes.moreComing;
        }
        if (readCount != segments.size())
            state.SkipWithError("not every record was read");
        if (!CoroTest::await(cloud->records(TalkSchema::memoryZoneID()), timeout).isEmpty())
            state.SkipWithError("the Memory zone was not emptied");
        cloud.reset();

        const double readSeconds = double(readNanoseconds) / 1e9;
        const double deleteSeconds = double(deleteNanoseconds) / 1e9;
        report(state, "cloud_s", "embedded cloud alone, " + std::to_string(segments.size()) + " records",
               readSeconds + deleteSeconds, rawUpsertSeconds(home.path(), segments),
               {{"reads", readSeconds}, {"deletions", deleteSeconds}});
    }
}
BENCHMARK(CloudShareVsRawUpsert)->Arg(segmentCount)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

} // namespace

int main(int argc, char *argv[])
{
    // The embedded cloud and the agent need an event loop.
    QCoreApplication application(argc, argv);
    return FigureSummary::run(argc, argv);
}
