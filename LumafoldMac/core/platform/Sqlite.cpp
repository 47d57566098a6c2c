#include "platform/Sqlite.h"

#include <QHash>

#include <sqlite3.h>

#include <mutex>
#include <utility>

static_assert(SqliteError::Generic == SQLITE_ERROR);
static_assert(SqliteError::Permission == SQLITE_PERM);
static_assert(SqliteError::Busy == SQLITE_BUSY);
static_assert(SqliteError::Locked == SQLITE_LOCKED);
static_assert(SqliteError::ReadOnly == SQLITE_READONLY);
static_assert(SqliteError::IoError == SQLITE_IOERR);
static_assert(SqliteError::Full == SQLITE_FULL);
static_assert(SqliteError::CantOpen == SQLITE_CANTOPEN);
static_assert(SqliteError::Constraint == SQLITE_CONSTRAINT);
static_assert(SqliteError::Misuse == SQLITE_MISUSE);
static_assert(SqliteError::Auth == SQLITE_AUTH);
static_assert(SqliteError::Range == SQLITE_RANGE);
static_assert(SqliteError::NotADatabase == SQLITE_NOTADB);
static_assert(int(SqliteStatement::ColumnType::Integer) == SQLITE_INTEGER);
static_assert(int(SqliteStatement::ColumnType::Real) == SQLITE_FLOAT);
static_assert(int(SqliteStatement::ColumnType::Text) == SQLITE_TEXT);
static_assert(int(SqliteStatement::ColumnType::Blob) == SQLITE_BLOB);
static_assert(int(SqliteStatement::ColumnType::Null) == SQLITE_NULL);

namespace {

// The failure as the connection describes it right now. The extended code is taken only when it
// belongs to the failure at hand, which a call that did not record its error would not.
SqliteError errorFrom(sqlite3 *db, int resultCode)
{
    if (!db)
        return SqliteError(resultCode, {});
    const int extendedCode = sqlite3_extended_errcode(db);
    return SqliteError((extendedCode & 0xff) == (resultCode & 0xff) ? extendedCode : resultCode,
                       QString::fromUtf8(sqlite3_errmsg(db)));
}

int sqliteOpenFlags(SqliteConnection::OpenFlags flags)
{
    int result = 0;
    if (flags & SqliteConnection::ReadOnly)
        result |= SQLITE_OPEN_READONLY;
    if (flags & SqliteConnection::ReadWrite)
        result |= SQLITE_OPEN_READWRITE;
    if (flags & SqliteConnection::Create)
        result |= SQLITE_OPEN_CREATE;
    if (flags & SqliteConnection::FullMutex)
        result |= SQLITE_OPEN_FULLMUTEX;
    return result;
}

// SQLite counts every allocation of the process under one global lock unless told not to. The
// embedded cloud's worker and the segment store on the main thread then take turns on that lock
// for each of their many small allocations, and in an ingest the waiting (futex calls in the
// kernel) cost more than the work. Nothing here reads SQLite's memory statistics or sets a heap
// limit. The setting only takes before SQLite is first initialised in the process; should anything
// have done that already, it stays as it was.
void configureSqliteOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        sqlite3_initialize();
    });
}

} // namespace

// The compiled statements of one connection, keyed on their text. A statement is either lent out
// (held by one SqliteStatement) or idle (reset, without bindings). The lock makes the cache as safe
// to share between threads as a full-mutex connection is.
class SqliteStatementCache
{
public:
    struct Entry
    {
        sqlite3_stmt *statement = nullptr;
        bool isLent = false;
        quint64 lastUse = 0;
    };

    std::mutex mutex;
    QHash<QByteArray, Entry> entries;
    quint64 uses = 0;
};

SqliteError::SqliteError(int extendedCode, QString message)
    : m_extendedCode(extendedCode)
    , m_message(std::move(message))
    , m_what(m_message.isEmpty() ? "SQLite error " + QByteArray::number(code()) : m_message.toUtf8())
{
}

const char *SqliteError::what() const noexcept
{
    return m_what.constData();
}

SqliteConnection::~SqliteConnection()
{
    close();
}

SqliteConnection::SqliteConnection(SqliteConnection &&other) noexcept
    : m_db(std::exchange(other.m_db, nullptr))
    , m_cache(std::move(other.m_cache))
{
}

SqliteConnection &SqliteConnection::operator=(SqliteConnection &&other) noexcept
{
    if (this != &other) {
        close();
        m_db = std::exchange(other.m_db, nullptr);
        m_cache = std::move(other.m_cache);
    }
    return *this;
}

void SqliteConnection::open(const QString &path, OpenFlags flags)
{
    close();
    configureSqliteOnce();
    // SQLite hands back a handle even when opening fails, so that its message can be read.
    const int result = sqlite3_open_v2(path.toUtf8().constData(), &m_db, sqliteOpenFlags(flags), nullptr);
    if (result != SQLITE_OK) {
        const SqliteError error = errorFrom(m_db, result);
        close();
        throw error;
    }
    m_cache = std::make_shared<SqliteStatementCache>();
}

void SqliteConnection::close()
{
    if (m_cache) {
        // A statement on loan is no longer found in the cache when it comes back, so its holder
        // finalizes it.
        std::lock_guard lock(m_cache->mutex);
        for (const SqliteStatementCache::Entry &entry : std::as_const(m_cache->entries)) {
            if (!entry.isLent)
                sqlite3_finalize(entry.statement);
        }
        m_cache->entries.clear();
    }
    m_cache.reset();
    // Unlike sqlite3_close, this one does not leave the connection open for good while a statement
    // is still held: it closes once the last one is finalized. A null handle is a harmless no-op.
    sqlite3_close_v2(std::exchange(m_db, nullptr));
}

void SqliteConnection::exec(const QByteArray &sql)
{
    if (!m_db)
        throw SqliteError(SQLITE_MISUSE, {});
    if (const int result = sqlite3_exec(m_db, sql.constData(), nullptr, nullptr, nullptr); result != SQLITE_OK)
        fail(result);
}

SqliteStatement SqliteConnection::prepare(const QByteArray &sql) const
{
    if (!m_db)
        throw SqliteError(SQLITE_MISUSE, {});
    SqliteStatementCache &cache = *m_cache;
    {
        std::lock_guard lock(cache.mutex);
        if (const auto found = cache.entries.find(sql); found != cache.entries.end() && !found->isLent) {
            found->isLent = true;
            found->lastUse = ++cache.uses;
            return SqliteStatement(found->statement, m_cache);
        }
    }

    sqlite3_stmt *statement = nullptr;
    if (const int result = sqlite3_prepare_v2(m_db, sql.constData(), -1, &statement, nullptr); result != SQLITE_OK)
        fail(result);

    std::lock_guard lock(cache.mutex);
    // The kept one is on loan: this statement is the caller's own and is finalized when dropped.
    if (cache.entries.contains(sql))
        return SqliteStatement(statement, nullptr);
    if (cache.entries.size() >= statementCacheSize) {
        auto oldest = cache.entries.end();
        for (auto entry = cache.entries.begin(); entry != cache.entries.end(); ++entry) {
            if (!entry->isLent && (oldest == cache.entries.end() || entry->lastUse < oldest->lastUse))
                oldest = entry;
        }
        if (oldest == cache.entries.end())
            return SqliteStatement(statement, nullptr);
        sqlite3_finalize(oldest->statement);
        cache.entries.erase(oldest);
    }
    cache.entries.insert(sql, {statement, true, ++cache.uses});
    return SqliteStatement(statement, m_cache);
}

qint64 SqliteConnection::changes() const
{
    return m_db ? sqlite3_changes64(m_db) : 0;
}

qint64 SqliteConnection::lastInsertRowId() const
{
    return m_db ? sqlite3_last_insert_rowid(m_db) : 0;
}

void SqliteConnection::execIgnoringFailure(const char *sql) noexcept
{
    if (m_db)
        sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
}

void SqliteConnection::fail(int resultCode) const
{
    throw errorFrom(m_db, resultCode);
}

SqliteStatement::SqliteStatement(sqlite3_stmt *statement, std::shared_ptr<SqliteStatementCache> cache)
    : m_statement(statement)
    , m_cache(std::move(cache))
{
}

SqliteStatement::~SqliteStatement()
{
    release();
}

SqliteStatement::SqliteStatement(SqliteStatement &&other) noexcept
    : m_statement(std::exchange(other.m_statement, nullptr))
    , m_cache(std::move(other.m_cache))
{
}

SqliteStatement &SqliteStatement::operator=(SqliteStatement &&other) noexcept
{
    if (this != &other) {
        release();
        m_statement = std::exchange(other.m_statement, nullptr);
        m_cache = std::move(other.m_cache);
    }
    return *this;
}

void SqliteStatement::bindText(int index, const QString &value)
{
    const QByteArray utf8 = value.toUtf8();
    check(sqlite3_bind_text(m_statement, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT));
}

void SqliteStatement::bindDouble(int index, double value)
{
    check(sqlite3_bind_double(m_statement, index, value));
}

void SqliteStatement::bindInt64(int index, qint64 value)
{
    check(sqlite3_bind_int64(m_statement, index, value));
}

void SqliteStatement::bindBlob(int index, const QByteArray &value)
{
    check(sqlite3_bind_blob(m_statement, index, value.constData(), int(value.size()), SQLITE_TRANSIENT));
}

void SqliteStatement::bindNull(int index)
{
    check(sqlite3_bind_null(m_statement, index));
}

bool SqliteStatement::step()
{
    const int result = sqlite3_step(m_statement);
    if (result == SQLITE_ROW)
        return true;
    if (result == SQLITE_DONE)
        return false;
    throw errorFrom(sqlite3_db_handle(m_statement), result);
}

void SqliteStatement::reset()
{
    sqlite3_reset(m_statement);
}

SqliteStatement::ColumnType SqliteStatement::columnType(int column) const
{
    return static_cast<ColumnType>(sqlite3_column_type(m_statement, column));
}

bool SqliteStatement::columnIsNull(int column) const
{
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

qint64 SqliteStatement::columnInt64(int column) const
{
    return sqlite3_column_int64(m_statement, column);
}

double SqliteStatement::columnDouble(int column) const
{
    return sqlite3_column_double(m_statement, column);
}

QString SqliteStatement::columnText(int column) const
{
    return QString::fromUtf8(columnUtf8(column));
}

QByteArrayView SqliteStatement::columnUtf8(int column) const
{
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(m_statement, column));
    return QByteArrayView(text, sqlite3_column_bytes(m_statement, column));
}

QByteArray SqliteStatement::columnBlob(int column) const
{
    const auto *data = static_cast<const char *>(sqlite3_column_blob(m_statement, column));
    return QByteArray(data, sqlite3_column_bytes(m_statement, column));
}

void SqliteStatement::check(int resultCode) const
{
    if (resultCode != SQLITE_OK)
        throw errorFrom(sqlite3_db_handle(m_statement), resultCode);
}

void SqliteStatement::release()
{
    sqlite3_stmt *statement = std::exchange(m_statement, nullptr);
    const std::shared_ptr<SqliteStatementCache> cache = std::move(m_cache);
    if (statement && cache) {
        std::lock_guard lock(cache->mutex);
        for (SqliteStatementCache::Entry &entry : cache->entries) {
            if (entry.statement == statement) {
                // Reset at once rather than at the next use: a statement left mid-way would hold
                // its read snapshot (and with it the WAL) until then. What a failed step left
                // behind was already thrown; reset only repeats it.
                sqlite3_reset(statement);
                sqlite3_clear_bindings(statement);
                entry.isLent = false;
                return;
            }
        }
    }
    // sqlite3_finalize on a null statement is a harmless no-op.
    sqlite3_finalize(statement);
}

// Begin and commit go through the connection's cached statements: an idle poll opens a few
// transactions every pass, an ingest thousands, and compiling the same words each time showed.
SqliteTransaction::SqliteTransaction(SqliteConnection &connection, Begin begin)
    : m_connection(connection)
{
    m_connection.prepare(begin == Begin::Immediate ? "BEGIN IMMEDIATE" : "BEGIN").step();
    m_isOpen = true;
}

SqliteTransaction::~SqliteTransaction()
{
    // A failure may already have ended the transaction inside SQLite; the rollback then fails
    // harmlessly.
    if (m_isOpen)
        m_connection.execIgnoringFailure("ROLLBACK");
}

void SqliteTransaction::commit()
{
    m_connection.prepare("COMMIT").step();
    m_isOpen = false;
}
