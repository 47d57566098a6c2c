#pragma once

#include "platform/Error.h"
#include "platform/Sqlite.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <initializer_list>
#include <variant>

// The local database of transcript segments, ~/Library/Application Support/Lumafold/memory.sqlite.
// The program is its only writer; the lumafold reader opens it read-only beside it.
class MemoryStore
{
public:
    struct Segment
    {
        QString id;
        QDateTime start;
        QDateTime end;
        QString text;
        QDateTime updatedAt;

        friend bool operator==(const Segment &, const Segment &) = default;
    };

    // "记忆数据库出错：" followed by SQLite's message ("无法打开" when there was no connection).
    class StoreError : public Error
    {
    public:
        explicit StoreError(const QString &message);
        const QString &message() const { return m_message; }

    private:
        QString m_message;
    };

    // Opens or creates the database and runs the schema script. Throws StoreError, or a
    // PlatformError when the folder cannot be created.
    MemoryStore();
    // The same at an explicit file, for tools and benchmarks that keep their own database.
    explicit MemoryStore(const QString &path);
    ~MemoryStore();
    MemoryStore(const MemoryStore &) = delete;
    MemoryStore &operator=(const MemoryStore &) = delete;

    // Upserts (newer-or-equal updatedAt wins), then deletions, in one transaction: all or nothing.
    void apply(const QList<Segment> &upserts, const QStringList &deletions);

    // Rows in segments; 0 on any failure.
    qint64 count() const;

private:
    using Value = std::variant<QString, double>;

    void run(const char *sql, std::initializer_list<Value> values);

    SqliteConnection m_db;
};
