#include "memory/MemoryStore.h"

#include "platform/Paths.h"

#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include <system_error>

using namespace Qt::StringLiterals;

namespace {

// The reader script queries this exact layout; it must not change.
constexpr const char *schemaScript = "PRAGMA journal_mode = WAL;\n"
                                     "CREATE TABLE IF NOT EXISTS segments (\n"
                                     "    id TEXT PRIMARY KEY,\n"
                                     "    start REAL NOT NULL,\n"
                                     "    end REAL NOT NULL,\n"
                                     "    text TEXT NOT NULL,\n"
                                     "    updated_at REAL NOT NULL\n"
                                     ");\n"
                                     "CREATE INDEX IF NOT EXISTS segments_start ON segments(start);";

// An older version arriving late leaves the stored row alone; an equal one still overwrites it.
constexpr const char *upsertStatement =
    "INSERT INTO segments (id, start, end, text, updated_at) VALUES (?, ?, ?, ?, ?)\n"
    "ON CONFLICT(id) DO UPDATE SET start = excluded.start, end = excluded.end,\n"
    "    text = excluded.text, updated_at = excluded.updated_at\n"
    "WHERE excluded.updated_at >= segments.updated_at";

constexpr const char *deleteStatement = "DELETE FROM segments WHERE id = ?";

double unixSeconds(const QDateTime &time)
{
    return double(time.toMSecsSinceEpoch()) / 1000.0;
}

void createFolder(const QString &path)
{
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(QFile::encodeName(path).toStdString()), error);
    if (error)
        throw PlatformError::fromErrno(error.value(), path);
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
    createFolder(QFileInfo(path).absolutePath());
    storeErrorsFrom([&] {
        m_db.open(path, SqliteConnection::ReadWrite | SqliteConnection::Create | SqliteConnection::FullMutex);
        m_db.exec(schemaScript);
    });
}

MemoryStore::~MemoryStore() = default;

void MemoryStore::apply(const QList<Segment> &upserts, const QStringList &deletions)
{
    storeErrorsFrom([&] {
        // A failed batch is rolled back whole; the error keeps the message of the statement that failed.
        SqliteTransaction transaction(m_db);
        for (const Segment &segment : upserts) {
            run(upsertStatement, {segment.id, unixSeconds(segment.start), unixSeconds(segment.end), segment.text,
                                  unixSeconds(segment.updatedAt)});
        }
        // After the upserts, so a segment upserted and deleted in the same batch ends up deleted.
        for (const QString &id : deletions)
            run(deleteStatement, {id});
        transaction.commit();
    });
}

qint64 MemoryStore::count() const
{
    try {
        SqliteStatement statement = m_db.prepare("SELECT COUNT(*) FROM segments");
        return statement.step() ? statement.columnInt64(0) : 0;
    } catch (const SqliteError &) {
        return 0;
    }
}

// Each row gets its own statement: prepared, bound, stepped once and finalized.
void MemoryStore::run(const char *sql, std::initializer_list<Value> values)
{
    SqliteStatement statement = m_db.prepare(sql);
    int index = 1;
    for (const Value &value : values) {
        if (const auto *text = std::get_if<QString>(&value))
            statement.bindText(index, *text);
        else
            statement.bindDouble(index, std::get<double>(value));
        ++index;
    }
    statement.step();
}
