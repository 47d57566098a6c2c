#pragma once

#include <QByteArray>
#include <QString>

#include <sqlite3.h>

// A small RAII layer over SQLite's C API: a connection that closes itself and a statement that
// finalizes itself. Result codes are returned as SQLite gives them; error texts come from the
// connection, so callers decide how to word a failure.
class SqliteConnection
{
public:
    SqliteConnection() = default;
    ~SqliteConnection();
    SqliteConnection(SqliteConnection &&other) noexcept;
    SqliteConnection &operator=(SqliteConnection &&other) noexcept;
    SqliteConnection(const SqliteConnection &) = delete;
    SqliteConnection &operator=(const SqliteConnection &) = delete;

    // sqlite3_open_v2. The handle is kept even when opening fails, so its message can be read.
    int open(const QString &path, int flags);
    sqlite3 *handle() const { return m_db; }
    bool hasHandle() const { return m_db != nullptr; }

    // sqlite3_exec without a callback.
    int exec(const QByteArray &sql);

    // The message of the connection's most recent failure; empty without a handle.
    QString errorMessage() const;

    void close();

private:
    sqlite3 *m_db = nullptr;
};

class SqliteStatement
{
public:
    SqliteStatement() = default;
    ~SqliteStatement();
    SqliteStatement(SqliteStatement &&other) noexcept;
    SqliteStatement &operator=(SqliteStatement &&other) noexcept;
    SqliteStatement(const SqliteStatement &) = delete;
    SqliteStatement &operator=(const SqliteStatement &) = delete;

    // sqlite3_prepare_v2 of the whole text.
    int prepare(const SqliteConnection &connection, const QByteArray &sql);
    bool isPrepared() const { return m_statement != nullptr; }

    // Parameters count from 1. Text is copied by SQLite at once.
    void bindText(int index, const QString &value);
    void bindDouble(int index, double value);
    void bindInt64(int index, qint64 value);
    void bindBlob(int index, const QByteArray &value);
    void bindNull(int index);

    int step();
    int reset();

    int columnType(int column) const;
    qint64 columnInt64(int column) const;
    double columnDouble(int column) const;
    QString columnText(int column) const;
    QByteArray columnBlob(int column) const;
    bool columnIsNull(int column) const { return columnType(column) == SQLITE_NULL; }

    void finalize();

private:
    sqlite3_stmt *m_statement = nullptr;
};
