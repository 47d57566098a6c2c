#pragma once

#include <QByteArray>
#include <QFlags>
#include <QString>

#include <exception>
#include <memory>

struct sqlite3;
struct sqlite3_stmt;

class SqliteStatement;
class SqliteStatementCache;

// A small RAII layer over SQLite's C API: a connection that closes itself, statements that
// finalize themselves (or go back to their connection's cache) and a transaction that rolls back
// unless committed. Every operation that can fail is checked here and throws SqliteError; each user
// of the layer turns that into its own error in one place, so no result code travels further than
// this layer.

// A failure reported by SQLite. The message is the connection's, read at the moment of failure:
// anything run afterwards (a rollback, a finalize) would replace it.
class SqliteError : public std::exception
{
public:
    // SQLite's primary result codes, under the names the layer's users act on.
    enum Code : int {
        Generic = 1,
        Permission = 3,
        Busy = 5,
        Locked = 6,
        ReadOnly = 8,
        IoError = 10,
        Full = 13,
        CantOpen = 14,
        Constraint = 19,
        Misuse = 21,
        Auth = 23,
        Range = 25,
        NotADatabase = 26,
    };

    // message is empty when there was no connection to ask (opening ran out of memory, or the
    // connection was closed).
    SqliteError(int extendedCode, QString message);

    // The primary result code: compare with Code.
    int code() const { return m_extendedCode & 0xff; }
    // The extended result code, which tells apart for example the kinds of constraint.
    int extendedCode() const { return m_extendedCode; }
    const QString &message() const { return m_message; }

    // The message as UTF-8, or "SQLite error <code>" without one.
    const char *what() const noexcept override;

private:
    int m_extendedCode;
    QString m_message;
    QByteArray m_what;
};

class SqliteConnection
{
public:
    enum OpenFlag {
        ReadOnly = 0x1,
        ReadWrite = 0x2,
        Create = 0x4,
        // Serialized: the connection may be used from several threads.
        FullMutex = 0x8,
    };
    Q_DECLARE_FLAGS(OpenFlags, OpenFlag)

    SqliteConnection() = default;
    ~SqliteConnection();
    SqliteConnection(SqliteConnection &&other) noexcept;
    SqliteConnection &operator=(SqliteConnection &&other) noexcept;
    SqliteConnection(const SqliteConnection &) = delete;
    SqliteConnection &operator=(const SqliteConnection &) = delete;

    // Closes any connection held before. When opening fails the connection is closed again and
    // the error carries SQLite's message.
    void open(const QString &path, OpenFlags flags);
    bool isOpen() const { return m_db != nullptr; }
    // Finalizes every statement the connection keeps. A statement still held elsewhere is
    // finalized when it is dropped, and SQLite closes the connection then.
    void close();

    // Runs one or more statements whose rows, if any, are not needed.
    void exec(const QByteArray &sql);

    // A compiled statement for sql, ready to bind, with no bindings. Compiling is the most costly
    // step of a small statement, so the connection keeps what it compiled, keyed on the text, for
    // its whole life: a dropped statement goes back reset and without bindings, and the next
    // prepare of the same text takes it up again. While it is held, the same text gets a statement
    // of its own, so two holders never share one. Texts built from values should bind them
    // instead: only so many texts are kept, the least recently used making room.
    SqliteStatement prepare(const QByteArray &sql) const;

    // Rows changed by the latest INSERT, UPDATE or DELETE that completed on this connection.
    qint64 changes() const;
    // The rowid of the latest row this connection inserted.
    qint64 lastInsertRowId() const;

    // How many compiled statements the connection keeps (held or not).
    static constexpr int statementCacheSize = 32;

private:
    friend class SqliteTransaction;

    // For the rollback of a transaction being abandoned: nothing can be reported from there.
    void execIgnoringFailure(const char *sql) noexcept;
    [[noreturn]] void fail(int resultCode) const;

    sqlite3 *m_db = nullptr;
    // Shared with the statements handed out, so that one dropped after its connection still knows
    // where it belongs.
    std::shared_ptr<SqliteStatementCache> m_cache;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(SqliteConnection::OpenFlags)

class SqliteStatement
{
public:
    // An empty statement; stepping it fails with Misuse.
    SqliteStatement() = default;
    ~SqliteStatement();
    SqliteStatement(SqliteStatement &&other) noexcept;
    SqliteStatement &operator=(SqliteStatement &&other) noexcept;
    SqliteStatement(const SqliteStatement &) = delete;
    SqliteStatement &operator=(const SqliteStatement &) = delete;

    // Parameters count from 1. Values are copied by SQLite at once.
    void bindText(int index, const QString &value);
    void bindDouble(int index, double value);
    void bindInt64(int index, qint64 value);
    void bindBlob(int index, const QByteArray &value);
    void bindNull(int index);

    // True with a row to read, false once the statement is done.
    bool step();
    // Back to the start for another run; the bindings stay. A failure was already thrown by step().
    void reset();

    // How SQLite stores a value; a column's declared type does not bind what a row holds.
    enum class ColumnType { Integer = 1, Real = 2, Text = 3, Blob = 4, Null = 5 };

    // Columns count from 0 and are read from the current row.
    ColumnType columnType(int column) const;
    bool columnIsNull(int column) const;
    qint64 columnInt64(int column) const;
    double columnDouble(int column) const;
    QString columnText(int column) const;
    QByteArray columnBlob(int column) const;
    // The text as SQLite holds it, without a copy: valid until the next step, reset or read of the
    // same column as another type.
    QByteArrayView columnUtf8(int column) const;

private:
    friend class SqliteConnection;

    SqliteStatement(sqlite3_stmt *statement, std::shared_ptr<SqliteStatementCache> cache);
    void check(int resultCode) const;
    // Hands a cached statement back to its connection, or finalizes one of its own.
    void release();

    sqlite3_stmt *m_statement = nullptr;
    // Set while the statement is on loan from its connection's cache.
    std::shared_ptr<SqliteStatementCache> m_cache;
};

// One transaction on a connection: begun on construction, rolled back on destruction unless
// committed. After a failed commit (a busy lock, a deferred constraint) SQLite keeps the
// transaction open, so the destructor rolls it back too.
class SqliteTransaction
{
public:
    enum class Begin {
        // The locks are taken by the first read and the first write.
        Deferred,
        // The write lock is taken at once (waiting through the connection's busy timeout), so
        // nothing read inside can be changed by another writer before this one writes.
        Immediate,
    };

    explicit SqliteTransaction(SqliteConnection &connection, Begin begin = Begin::Deferred);
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction &) = delete;
    SqliteTransaction &operator=(const SqliteTransaction &) = delete;

    void commit();

private:
    SqliteConnection &m_connection;
    bool m_isOpen = false;
};
