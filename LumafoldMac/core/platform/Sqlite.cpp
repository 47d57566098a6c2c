#include "platform/Sqlite.h"

#include <sqlite3.h>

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

} // namespace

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
{
}

SqliteConnection &SqliteConnection::operator=(SqliteConnection &&other) noexcept
{
    if (this != &other) {
        close();
        m_db = std::exchange(other.m_db, nullptr);
    }
    return *this;
}

void SqliteConnection::open(const QString &path, OpenFlags flags)
{
    close();
    // SQLite hands back a handle even when opening fails, so that its message can be read.
    const int result = sqlite3_open_v2(path.toUtf8().constData(), &m_db, sqliteOpenFlags(flags), nullptr);
    if (result != SQLITE_OK) {
        const SqliteError error = errorFrom(m_db, result);
        close();
        throw error;
    }
}

void SqliteConnection::close()
{
    // sqlite3_close on a null handle is a harmless no-op.
    sqlite3_close(std::exchange(m_db, nullptr));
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
    sqlite3_stmt *statement = nullptr;
    if (const int result = sqlite3_prepare_v2(m_db, sql.constData(), -1, &statement, nullptr); result != SQLITE_OK)
        fail(result);
    return SqliteStatement(statement);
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

SqliteStatement::SqliteStatement(sqlite3_stmt *statement)
    : m_statement(statement)
{
}

SqliteStatement::~SqliteStatement()
{
    finalize();
}

SqliteStatement::SqliteStatement(SqliteStatement &&other) noexcept
    : m_statement(std::exchange(other.m_statement, nullptr))
{
}

SqliteStatement &SqliteStatement::operator=(SqliteStatement &&other) noexcept
{
    if (this != &other) {
        finalize();
        m_statement = std::exchange(other.m_statement, nullptr);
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
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(m_statement, column));
    return QString::fromUtf8(text, sqlite3_column_bytes(m_statement, column));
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

void SqliteStatement::finalize()
{
    sqlite3_finalize(std::exchange(m_statement, nullptr));
}

SqliteTransaction::SqliteTransaction(SqliteConnection &connection, Begin begin)
    : m_connection(connection)
{
    m_connection.exec(begin == Begin::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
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
    m_connection.exec("COMMIT");
    m_isOpen = false;
}
