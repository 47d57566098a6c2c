// Writing transcript segments into the segment database.
//
// CloudIngest is the whole road on this machine: 10,000 MemorySegment records waiting in the
// embedded cloud, mirrored by a poll pass of TalkAgent page by page into the store, with the used
// records deleted from the cloud in chunks of 400.
//
// MemoryStoreApply is the store as the ingest uses it: one transaction per batch, one prepared
// statement per row. CachedStatementInsert writes the same rows through a single prepared statement
// in one transaction, the most this machine's SQLite can do for the same work, so the gap between
// the two is the price of not caching statements.

#include "CoroTest.h"

#include "agent/TalkAgent.h"
#include "cloud/LocalCloudDatabase.h"
#include "memory/MemoryStore.h"
#include "settings/Settings.h"

#include "platform/Sqlite.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>

using namespace Qt::StringLiterals;

namespace {

constexpr int batchSize = 10'000;

// About a minute of speech each, as the phone uploads them.
QList<MemoryStore::Segment> makeSegments(int count)
{
    const QDateTime first = QDateTime::fromSecsSinceEpoch(1792850400, Qt::UTC);
    QList<MemoryStore::Segment> segments;
    segments.reserve(count);
    for (int index = 0; index < count; ++index) {
        const QDateTime start = first.addSecs(qint64(index) * 60);
        segments.append(
            {u"segment-%1"_s.arg(index), start, start.addSecs(58),
             u"[我] 那就按 28 块一个月定价吧，第 %1 段。[说话人 2] 可以，我们下周再确认一次报价和交付时间。"_s.arg(
                 index),
             start.addSecs(90)});
    }
    return segments;
}

// An empty database in a folder of its own, so every row of a batch is an insert.
class FreshDatabase
{
public:
    FreshDatabase()
    {
        if (!m_folder.isValid())
            throw std::runtime_error("no temporary folder");
        // Opening through the store lays down exactly the store's schema.
        MemoryStore store(path());
    }

    QString path() const { return m_folder.filePath(u"memory.sqlite"_s); }

private:
    QTemporaryDir m_folder;
};

void reportRate(benchmark::State &state)
{
    state.counters["segments_per_second"] = benchmark::Counter(double(batchSize),
                                                               benchmark::Counter::kIsIterationInvariantRate);
}

void MemoryStoreApply(benchmark::State &state)
{
    const QList<MemoryStore::Segment> segments = makeSegments(batchSize);
    for (auto _ : state) {
        state.PauseTiming();
        auto database = std::make_unique<FreshDatabase>();
        auto store = std::make_unique<MemoryStore>(database->path());
        state.ResumeTiming();

        store->apply(segments, {});

        state.PauseTiming();
        store.reset();
        database.reset();
        state.ResumeTiming();
    }
    reportRate(state);
}
BENCHMARK(MemoryStoreApply)->Unit(benchmark::kMillisecond);

void CachedStatementInsert(benchmark::State &state)
{
    const QList<MemoryStore::Segment> segments = makeSegments(batchSize);
    const auto seconds = [](const QDateTime &time) { return double(time.toMSecsSinceEpoch()) / 1000.0; };
    for (auto _ : state) {
        state.PauseTiming();
        auto database = std::make_unique<FreshDatabase>();
        SqliteConnection connection;
        connection.open(database->path(), SqliteConnection::ReadWrite | SqliteConnection::FullMutex);
        state.ResumeTiming();

        SqliteTransaction transaction(connection);
        {
            SqliteStatement statement = connection.prepare(
                "INSERT INTO segments (id, start, end, text, updated_at) VALUES (?, ?, ?, ?, ?)\n"
                "ON CONFLICT(id) DO UPDATE SET start = excluded.start, end = excluded.end,\n"
                "    text = excluded.text, updated_at = excluded.updated_at\n"
                "WHERE excluded.updated_at >= segments.updated_at");
            for (const MemoryStore::Segment &segment : segments) {
                statement.bindText(1, segment.id);
                statement.bindDouble(2, seconds(segment.start));
                statement.bindDouble(3, seconds(segment.end));
                statement.bindText(4, segment.text);
                statement.bindDouble(5, seconds(segment.updatedAt));
                statement.step();
                statement.reset();
            }
        }
        transaction.commit();

        state.PauseTiming();
        connection.close();
        database.reset();
        state.ResumeTiming();
    }
    reportRate(state);
}
BENCHMARK(CachedStatementInsert)->Unit(benchmark::kMillisecond);

// A home folder of its own: the agent's settings, store and embedded cloud all live under it.
class ScratchHome
{
public:
    ScratchHome()
        : m_previousHome(qgetenv("HOME"))
    {
        qputenv("HOME", m_folder.path().toLocal8Bit());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_folder.path() + u"/.config"_s);
    }
    ~ScratchHome() { qputenv("HOME", m_previousHome); }

    QString path() const { return m_folder.path(); }

private:
    QTemporaryDir m_folder;
    QByteArray m_previousHome;
};

void CloudIngest(benchmark::State &state)
{
    const QList<MemoryStore::Segment> segments = makeSegments(batchSize);
    for (auto _ : state) {
        state.PauseTiming();
        ScratchHome home;
        auto cloud = std::make_shared<LocalCloudDatabase>(home.path() + u"/cloud"_s);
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
        CoroTest::await(TalkSchema::ensureMemoryZone(*cloud));
        CoroTest::await(cloud->modifyRecords(records, {}, SavePolicy::AllKeys, true));
        Settings settings(home.path() + u"/settings.conf"_s);
        TalkAgent::Dependencies dependencies;
        dependencies.cloud = cloud;
        dependencies.log = [](const QString &) {};
        auto agent = std::make_unique<TalkAgent>(settings, std::move(dependencies));
        state.ResumeTiming();

        // A pass with nothing to answer: the Talk zone's three small calls, then the ingest.
        CoroTest::await(agent->poll());

        state.PauseTiming();
        if (agent->memoryCount() != batchSize)
            state.SkipWithError("not every segment reached the store");
        agent.reset();
        cloud.reset();
        state.ResumeTiming();
    }
    reportRate(state);
}
// Wall time: most of the work happens on the embedded cloud's worker thread.
BENCHMARK(CloudIngest)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char *argv[])
{
    // The embedded cloud and the agent need an event loop.
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
