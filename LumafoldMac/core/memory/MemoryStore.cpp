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
    // The handle is kept even when opening fails so that its message can be read; the member's
    // destructor closes it when the constructor throws.
    if (m_db.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX) != SQLITE_OK)
        throw failure();
    exec(schemaScript);
}

MemoryStore::~MemoryStore() = default;

void MemoryStore::apply(const QList<Segment> &upserts, const QStringList &deletions)
{
    exec("BEGIN");
    try {
        for (const Segment &segment : upserts) {
            run(upsertStatement, {segment.id, unixSeconds(segment.start), unixSeconds(segment.end),
                                  segment.text, unixSeconds(segment.updatedAt)});
        }
        // After the upserts, so a segment upserted and deleted in the same batch ends up deleted.
        for (const QString &id : deletions)
            run(deleteStatement, {id});
        exec("COMMIT");
    } catch (const StoreError &) {
        // The batch's own error is what the caller needs; a failing rollback has nothing to add.
        m_db.exec("ROLLBACK");
        throw;
    }
}

qint64 MemoryStore::count() const
{
    SqliteStatement statement;
    if (statement.prepare(m_db, "SELECT COUNT(*) FROM segments") != SQLITE_OK)
        return 0;
    if (statement.step() != SQLITE_ROW)
        return 0;
    return statement.columnInt64(0);
}

void MemoryStore::exec(const char *sql)
{
    if (m_db.exec(sql) != SQLITE_OK)
        throw failure();
}

// Each row gets its own statement: prepared, bound, stepped once and finalized.
void MemoryStore::run(const char *sql, std::initializer_list<Value> values)
{
    SqliteStatement statement;
    if (statement.prepare(m_db, sql) != SQLITE_OK)
        throw failure();
    int index = 1;
    for (const Value &value : values) {
        if (const auto *text = std::get_if<QString>(&value))
            statement.bindText(index, *text);
        else
            statement.bindDouble(index, std::get<double>(value));
        ++index;
    }
    if (statement.step() != SQLITE_DONE)
        throw failure(); // read before the statement is finalized on the way out
}

MemoryStore::StoreError MemoryStore::failure() const
{
    return StoreError(m_db.hasHandle() ? m_db.errorMessage() : u"无法打开"_s);
}
