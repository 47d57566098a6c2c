#include "memory/MemoryReader.h"

#include "memory/MemoryStore.h"
#include "platform/Sqlite.h"

#include <QDate>
#include <QFileInfo>
#include <QRegularExpression>

#include <initializer_list>
#include <variant>

using namespace Qt::StringLiterals;

namespace {

// The reader's LINE and its SQL, word for word; only its spliced-in arguments became parameters.
// The two columns are joined here as the SQLite shell joins them with the reader's separator.
constexpr const char *lineColumns =
    "strftime('%Y-%m-%d %H:%M', start, 'unixepoch', 'localtime') || '–' || strftime('%H:%M', end, 'unixepoch', "
    "'localtime'), replace(replace(text, char(10), ' '), char(13), ' ')";

constexpr const char *recentRows = "FROM segments WHERE end >= ? - ? * 60 ORDER BY start;";
constexpr const char *dayRows = "FROM segments WHERE start >= strftime('%s', ?1, 'utc') "
                                "AND start < strftime('%s', ?1, '+1 day', 'utc') ORDER BY start;";
constexpr const char *rangeRows = "FROM segments WHERE end > strftime('%s', ?, 'utc') "
                                  "AND start < strftime('%s', ?, 'utc') ORDER BY start;";
constexpr const char *searchHead = "FROM (SELECT *, (0";
constexpr const char *searchTerm = " + (instr(lower(text), lower(?)) > 0)";
constexpr const char *searchTail = ") AS score FROM segments WHERE start >= ? - ? * 86400) WHERE score > 0 "
                                   "ORDER BY score DESC, start DESC LIMIT 50;";
constexpr const char *statsQuery =
    "SELECT COUNT(*) || ' segments, ' || IFNULL(strftime('%Y-%m-%d', MIN(start), 'unixepoch', 'localtime'), '-') "
    "|| ' to ' || IFNULL(strftime('%Y-%m-%d %H:%M', MAX(end), 'unixepoch', 'localtime'), '-') FROM segments;";

QByteArray selectLines(const QByteArray &rows)
{
    return QByteArray("SELECT ") + lineColumns + ' ' + rows;
}

const QString separator = u"  "_s;

using Value = std::variant<QString, qint64>;

// The reader's "now" is strftime('%s', 'now'): whole seconds.
qint64 nowSeconds(const Clock &clock)
{
    return clock.now().toSecsSinceEpoch();
}

SqliteConnection openReadOnly(const QString &path)
{
    // The reader's own test (`-f`): nothing, or a folder, at the path means no data yet. Opening
    // read-only without the create flag would fail there too, but with SQLite's words.
    if (!QFileInfo(path).isFile())
        throw MemoryReader::MissingDataError();
    SqliteConnection db;
    db.open(path, SqliteConnection::ReadOnly);
    // The writer's checkpoints may hold the file for a moment; wait for them rather than fail.
    db.exec("PRAGMA busy_timeout = 2000");
    return db;
}

void bind(SqliteStatement &statement, std::initializer_list<Value> values)
{
    int index = 1;
    for (const Value &value : values) {
        if (const auto *text = std::get_if<QString>(&value))
            statement.bindText(index, *text);
        else
            statement.bindInt64(index, std::get<qint64>(value));
        ++index;
    }
}

// Runs work on a fresh read-only connection and turns SQLite's failures into the store's error,
// which carries SQLite's message as the reader's sqlite3 would print it.
template<typename Work>
auto onDatabase(const QString &path, Work &&work)
{
    try {
        SqliteConnection db = openReadOnly(path);
        return work(db);
    } catch (const SqliteError &error) {
        throw MemoryStore::StoreError(error.message().isEmpty() ? u"无法打开"_s : error.message());
    }
}

QStringList lines(SqliteStatement &statement)
{
    QStringList result;
    while (statement.step())
        result << statement.columnText(0) + separator + statement.columnText(1);
    return result;
}

} // namespace

MemoryReader::MissingDataError::MissingDataError()
    : Error(
        u"LumafoldMac.MemoryReader.MissingDataError"_s, 0,
        u"还没有记忆数据：在 iPhone 岚屿的「实验室 › 手表对讲」里打开「让 Mac 上的 AI 读取我的记忆」，并保持岚屿 Mac "
        u"助手运行。"_s)
{
}

MemoryReader::MemoryReader(QString databasePath, std::shared_ptr<const Clock> clock)
    : m_databasePath(std::move(databasePath))
    , m_clock(std::move(clock))
{
}

QStringList MemoryReader::recent(qint64 minutes) const
{
    return onDatabase(m_databasePath, [&](SqliteConnection &db) {
        SqliteStatement statement = db.prepare(selectLines(recentRows));
        bind(statement, {nowSeconds(*m_clock), minutes});
        return lines(statement);
    });
}

QStringList MemoryReader::day(const QString &date) const
{
    return onDatabase(m_databasePath, [&](SqliteConnection &db) {
        SqliteStatement statement = db.prepare(selectLines(dayRows));
        bind(statement, {date});
        return lines(statement);
    });
}

QStringList MemoryReader::range(const QString &from, const QString &to) const
{
    return onDatabase(m_databasePath, [&](SqliteConnection &db) {
        SqliteStatement statement = db.prepare(selectLines(rangeRows));
        bind(statement, {from, to});
        return lines(statement);
    });
}

QStringList MemoryReader::search(const QStringList &keywords, qint64 days) const
{
    // One parameter per keyword, in order; the window's two come after them.
    QByteArray sql = searchHead;
    for (qsizetype index = 0; index < keywords.size(); ++index)
        sql += searchTerm;
    sql += searchTail;

    return onDatabase(m_databasePath, [&](SqliteConnection &db) {
        SqliteStatement statement = db.prepare(selectLines(sql));
        int index = 1;
        for (const QString &keyword : keywords)
            statement.bindText(index++, keyword);
        statement.bindInt64(index++, nowSeconds(*m_clock));
        statement.bindInt64(index, days);
        return lines(statement);
    });
}

QString MemoryReader::stats() const
{
    return onDatabase(m_databasePath, [&](SqliteConnection &db) {
        SqliteStatement statement = db.prepare(statsQuery);
        return statement.step() ? statement.columnText(0) : QString();
    });
}

bool MemoryReader::isDate(const QString &text)
{
    static const QRegularExpression form(QRegularExpression::anchoredPattern(u"[0-9]{4}-[0-9]{2}-[0-9]{2}"_s));
    return form.match(text).hasMatch() && QDate::fromString(text, u"yyyy-MM-dd"_s).isValid();
}

bool MemoryReader::isMinute(const QString &text)
{
    static const QRegularExpression form(
        QRegularExpression::anchoredPattern(u"([0-9]{4}-[0-9]{2}-[0-9]{2}) ([01][0-9]|2[0-3]):[0-5][0-9]"_s));
    const QRegularExpressionMatch match = form.match(text);
    return match.hasMatch() && isDate(match.captured(1));
}
