#include "memory/MemoryStore.h"

#include "platform/Paths.h"

#include <QFileInfo>

#include <array>

using namespace Qt::StringLiterals;

namespace {

// The reader script queries this exact layout; it must not change. Lines are only ever added at
// the end, each harmless to run again, so that an existing file gets them at its next opening.
constexpr const char *schemaScript = "PRAGMA journal_mode = WAL;\n"
                                     "CREATE TABLE IF NOT EXISTS segments (\n"
                                     "    id TEXT PRIMARY KEY,\n"
                                     "    start REAL NOT NULL,\n"
                                     "    end REAL NOT NULL,\n"
                                     "    text TEXT NOT NULL,\n"
                                     "    updated_at REAL NOT NULL\n"
                                     ");\n"
                                     "CREATE INDEX IF NOT EXISTS segments_start ON segments(start);\n"
                                     "CREATE INDEX IF NOT EXISTS segments_end ON segments(end);";

// The reader's recent and range bound end only, and order by start. This SQLite is built without
// STAT4, so the planner takes any one-sided bound to keep a quarter of the rows and, to spare itself
// the sort, walks segments_start through every row before the bound. Planner statistics that give
// segments_end a hundredth of the rows make a bound on end as narrow as it really is there (minutes
// or hours of months of speech) and leave the plans that bound start as they were. Fixed figures
// rather than ANALYZE: the choice depends only on their ratio, which no number of rows changes.
// SQLite takes the table's own estimate from the last of these rows it reads, in rowid order, so
// segments_end comes first.
struct IndexStatistics
{
    const char *index;
    const char *statistics;
};
constexpr std::array<IndexStatistics, 3> plannerStatistics{{
    {"segments_end", "10000 1"},
    {"segments_start", "1000000 1"},
    {"sqlite_autoindex_segments_1", "1000000 1"},
}};

constexpr int openingBusyMilliseconds = 2000;

// An older version arriving late leaves the stored row alone; an equal one still overwrites it.
constexpr const char *upsertStatement =
    "INSERT INTO segments (id, start, end, text, updated_at) VALUES (?, ?, ?, ?, ?)\n"
    "ON CONFLICT(id) DO UPDATE SET start = excluded.start, end = excluded.end,\n"
    "    text = excluded.text, updated_at = excluded.updated_at\n"
    "WHERE excluded.updated_at >= segments.updated_at";

constexpr const char *deleteStatement = "DELETE FROM segments WHERE id = ?";

// Whether an upsert is about to add a row, for the count.
constexpr const char *existsStatement = "SELECT 1 FROM segments WHERE id = ?";

double unixSeconds(const QDateTime &time)
{
    return double(time.toMSecsSinceEpoch()) / 1000.0;
}

// Runs work and turns the database's failures into the store's one error. Without a connection
// to ask, SQLite has no message: opening itself failed.
template<typename Work>
auto storeErrorsFrom(Work &&work)
{
    try {
        return work();
    } catch (const SqliteError &error) {
        throw MemoryStore::StoreError(error.message().isEmpty() ? u"无法打开"_s : error.message());
    }
}

} // namespace

MemoryStore::StoreError::StoreError(const QString &message)
    : Error(u"LumafoldMac.MemoryStore.StoreError"_s, 0, u"记忆数据库出错："_s + message)
    , m_message(message)
{
}

MemoryStore::MemoryStore()
    : MemoryStore(Paths::memoryDatabase())
{
}

MemoryStore::MemoryStore(const QString &path)
{
    Paths::makePrivateFolder(QFileInfo(path).absolutePath());
    storeErrorsFrom([&] {
        m_db.open(path, SqliteConnection::ReadWrite | SqliteConnection::Create | SqliteConnection::FullMutex);
        // After a crash, the first connection to the file recovers its write-ahead log, and until
        // it is done every other one is told the file is busy; a reader beside the program may be
        // that first one. Opening waits that moment out. A batch never waits: it runs on the main
        // thread, and the program is the file's only writer.
        m_db.exec("PRAGMA busy_timeout = " + QByteArray::number(openingBusyMilliseconds));
        m_db.exec(schemaScript);
        m_db.exec("PRAGMA busy_timeout = 0");
        keepPlannerStatistics();
    });
}

MemoryStore::~MemoryStore() = default;

void MemoryStore::apply(const QList<Segment> &upserts, const QStringList &deletions)
{
    storeErrorsFrom([&] {
        qint64 added = 0;
        {
            // A failed batch is rolled back whole; the error keeps the message of the statement that failed.
            SqliteTransaction transaction(m_db);
            SqliteStatement exists = m_db.prepare(existsStatement);
            SqliteStatement upsert = m_db.prepare(upsertStatement);
            for (const Segment &segment : upserts) {
                exists.bindText(1, segment.id);
                if (!exists.step())
                    ++added;
                exists.reset();
                upsert.bindText(1, segment.id);
                upsert.bindDouble(2, unixSeconds(segment.start));
                upsert.bindDouble(3, unixSeconds(segment.end));
                upsert.bindText(4, segment.text);
                upsert.bindDouble(5, unixSeconds(segment.updatedAt));
                upsert.step();
                upsert.reset();
            }
            // After the upserts, so a segment upserted and deleted in the same batch ends up deleted.
            SqliteStatement remove = m_db.prepare(deleteStatement);
            for (const QString &id : deletions) {
                remove.bindText(1, id);
                remove.step();
                added -= m_db.changes();
                remove.reset();
            }
            transaction.commit();
        }
        // The kept count moves with this batch only if nobody else wrote since it was taken.
        if (m_count) {
            try {
                if (dataVersion() == m_countVersion)
                    *m_count += added;
                else
                    m_count.reset();
            } catch (const SqliteError &) {
                m_count.reset();
            }
        }
    });
}

qint64 MemoryStore::count() const
{
    try {
        const qint64 version = dataVersion();
        if (m_count && version == m_countVersion)
            return *m_count;
        SqliteStatement statement = m_db.prepare("SELECT COUNT(*) FROM segments");
        const qint64 rows = statement.step() ? statement.columnInt64(0) : 0;
        m_count = rows;
        m_countVersion = version;
        return rows;
    } catch (const SqliteError &) {
        m_count.reset();
        return 0;
    }
}

void MemoryStore::keepPlannerStatistics()
{
    // Without them the reader is slower, never wrong: a file another writer holds at this moment
    // still opens, and gets them at its next opening.
    try {
        SqliteStatement table = m_db.prepare("SELECT 1 FROM sqlite_schema WHERE name = 'sqlite_stat1'");
        const bool hasTable = table.step();
        table = {};
        // The one way to create SQLite's statistics table; sqlite_schema itself is never analysed.
        if (!hasTable)
            m_db.exec("ANALYZE sqlite_schema");

        SqliteTransaction transaction(m_db);
        SqliteStatement stored = m_db.prepare(
            "SELECT idx, stat FROM sqlite_stat1 WHERE tbl = 'segments' ORDER BY rowid");
        bool isCurrent = true;
        for (const IndexStatistics &expected : plannerStatistics) {
            isCurrent = isCurrent && stored.step() && stored.columnText(0) == QLatin1String(expected.index)
                     && stored.columnText(1) == QLatin1String(expected.statistics);
        }
        isCurrent = isCurrent && !stored.step();
        stored = {};
        if (isCurrent)
            return;

        // Anything else there (an ANALYZE run by hand) is replaced.
        m_db.exec("DELETE FROM sqlite_stat1 WHERE tbl = 'segments'");
        SqliteStatement insert = m_db.prepare("INSERT INTO sqlite_stat1 (tbl, idx, stat) VALUES ('segments', ?, ?)");
        for (const IndexStatistics &statistics : plannerStatistics) {
            insert.bindText(1, QString::fromLatin1(statistics.index));
            insert.bindText(2, QString::fromLatin1(statistics.statistics));
            insert.step();
            insert.reset();
        }
        insert = {};
        transaction.commit();
    } catch (const SqliteError &) {
    }
}

qint64 MemoryStore::dataVersion() const
{
    SqliteStatement statement = m_db.prepare("PRAGMA data_version");
    return statement.step() ? statement.columnInt64(0) : 0;
}
