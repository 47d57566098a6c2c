#include "memory/MemoryStore.h"

#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/Sqlite.h"

#include "TestHome.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <memory>
#include <optional>

using namespace Qt::StringLiterals;
using Segment = MemoryStore::Segment;

namespace {

QDateTime at(const QString &iso)
{
    QDateTime time = QDateTime::fromString(iso, Qt::ISODateWithMs);
    Q_ASSERT(time.isValid());
    return time;
}

Segment segment(const QString &id, const QString &text, const QString &updatedAt,
                const QString &start = u"2026-10-24T14:00:00Z"_s)
{
    const QDateTime begin = at(start);
    return {id, begin, begin.addSecs(60), text, at(updatedAt)};
}

// One readable line per stored row, read through a connection of its own, ordered by id.
QStringList storedRows(const QString &path = Paths::memoryDatabase())
{
    SqliteConnection connection;
    try {
        connection.open(path, SqliteConnection::ReadOnly);
    } catch (const SqliteError &error) {
        return {u"cannot open: "_s + error.message()};
    }
    SqliteStatement statement;
    try {
        statement = connection.prepare("SELECT id, start, end, text, updated_at FROM segments ORDER BY id");
    } catch (const SqliteError &error) {
        return {u"cannot read: "_s + error.message()};
    }
    QStringList rows;
    while (statement.step()) {
        rows << u"%1 %2 %3 %4 %5"_s.arg(statement.columnText(0))
                    .arg(statement.columnDouble(1), 0, 'f', 3)
                    .arg(statement.columnDouble(2), 0, 'f', 3)
                    .arg(statement.columnText(3))
                    .arg(statement.columnDouble(4), 0, 'f', 3);
    }
    return rows;
}

QStringList describe(const QList<Segment> &segments)
{
    QStringList rows;
    for (const Segment &segment : segments) {
        rows << u"%1 %2 %3 %4 %5"_s.arg(segment.id)
                    .arg(double(segment.start.toMSecsSinceEpoch()) / 1000.0, 0, 'f', 3)
                    .arg(double(segment.end.toMSecsSinceEpoch()) / 1000.0, 0, 'f', 3)
                    .arg(segment.text)
                    .arg(double(segment.updatedAt.toMSecsSinceEpoch()) / 1000.0, 0, 'f', 3);
    }
    rows.sort();
    return rows;
}

void execute(const QString &path, const QByteArray &sql)
{
    try {
        SqliteConnection connection;
        connection.open(path, SqliteConnection::ReadWrite);
        connection.exec(sql);
    } catch (const SqliteError &error) {
        QFAIL(error.what());
    }
}

} // namespace

class MemoryStoreTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { m_home = std::make_unique<TestHome>(); }
    void cleanup() { m_home.reset(); }

    void createsFolderAndStoresUnixSeconds();
    void apply_data();
    void apply();
    void failedBatchLeavesFileUnchanged_data();
    void failedBatchLeavesFileUnchanged();
    void openingFailures_data();
    void openingFailures();
    void reopeningKeepsRows();
    void countFallsBackToZero();

private:
    std::unique_ptr<TestHome> m_home;
};

void MemoryStoreTest::createsFolderAndStoresUnixSeconds()
{
    QVERIFY(!QFileInfo::exists(m_home->path() + u"/Library"_s));
    MemoryStore store;
    QVERIFY(QFileInfo(Paths::memoryDatabase()).isFile());
    QCOMPARE(store.count(), 0);

    const QDateTime distantPast = Clock::distantPast();
    store.apply({{u"a"_s, at(u"2026-10-24T14:00:00.250Z"_s), at(u"2026-10-24T22:01:00+08:00"_s), u"你好"_s,
                  at(u"2026-10-24T14:05:00Z"_s)},
                 {u"b"_s, distantPast, distantPast, u"old"_s, distantPast}},
                {});
    QCOMPARE(store.count(), 2);

    SqliteConnection connection;
    connection.open(Paths::memoryDatabase(), SqliteConnection::ReadOnly);
    SqliteStatement statement = connection.prepare("SELECT start, end, updated_at, typeof(start), typeof(end), "
                                                   "typeof(updated_at), text FROM segments ORDER BY id");
    QVERIFY(statement.step());
    QCOMPARE(statement.columnDouble(0), 1792850400.25);
    QCOMPARE(statement.columnDouble(1), 1792850460.0);
    QCOMPARE(statement.columnDouble(2), 1792850700.0);
    for (int column = 3; column <= 5; ++column)
        QCOMPARE(statement.columnText(column), u"real"_s);
    QCOMPARE(statement.columnText(6), u"你好"_s);
    QVERIFY(statement.step());
    QCOMPARE(statement.columnDouble(0), -62135769600.0);
    QCOMPARE(statement.columnDouble(1), -62135769600.0);
    QCOMPARE(statement.columnDouble(2), -62135769600.0);
    QVERIFY(!statement.step());

    statement = connection.prepare("PRAGMA journal_mode");
    QVERIFY(statement.step());
    QCOMPARE(statement.columnText(0), u"wal"_s);
}

void MemoryStoreTest::apply_data()
{
    QTest::addColumn<QList<Segment>>("stored");
    QTest::addColumn<QList<Segment>>("upserts");
    QTest::addColumn<QStringList>("deletions");
    QTest::addColumn<QList<Segment>>("expected");

    const QString t1 = u"2026-10-24T10:00:00Z"_s;
    const QString t2 = u"2026-10-24T11:00:00Z"_s;
    const QString t3 = u"2026-10-24T12:00:00Z"_s;
    const Segment stored = segment(u"a"_s, u"stored"_s, t2);
    const Segment older = segment(u"a"_s, u"older"_s, t1, u"2026-10-24T15:00:00Z"_s);
    const Segment equal = segment(u"a"_s, u"equal"_s, t2, u"2026-10-24T15:00:00Z"_s);
    const Segment newer = segment(u"a"_s, u"newer"_s, t3, u"2026-10-24T15:00:00Z"_s);
    const Segment other = segment(u"b"_s, u"other"_s, t1);

    QTest::newRow("two new segments") << QList<Segment>{} << QList<Segment>{stored, other} << QStringList{}
                                      << QList<Segment>{stored, other};
    QTest::newRow("older version keeps the stored row")
        << QList<Segment>{stored} << QList<Segment>{older} << QStringList{} << QList<Segment>{stored};
    QTest::newRow("equal version takes the incoming row")
        << QList<Segment>{stored} << QList<Segment>{equal} << QStringList{} << QList<Segment>{equal};
    QTest::newRow("newer version takes the incoming row")
        << QList<Segment>{stored} << QList<Segment>{newer} << QStringList{} << QList<Segment>{newer};
    QTest::newRow("older version later in the same batch loses")
        << QList<Segment>{} << QList<Segment>{newer, older} << QStringList{} << QList<Segment>{newer};
    QTest::newRow("deleting an unknown id changes nothing")
        << QList<Segment>{stored} << QList<Segment>{} << QStringList{u"zz"_s} << QList<Segment>{stored};
    QTest::newRow("deletion ignores versions")
        << QList<Segment>{newer, other} << QList<Segment>{} << QStringList{u"a"_s} << QList<Segment>{other};
    QTest::newRow("upsert and delete in one batch ends deleted")
        << QList<Segment>{} << QList<Segment>{stored, other} << QStringList{u"a"_s} << QList<Segment>{other};
}

void MemoryStoreTest::apply()
{
    QFETCH(QList<Segment>, stored);
    QFETCH(QList<Segment>, upserts);
    QFETCH(QStringList, deletions);
    QFETCH(QList<Segment>, expected);

    MemoryStore store;
    if (!stored.isEmpty())
        store.apply(stored, {});
    store.apply(upserts, deletions);
    QCOMPARE(storedRows(), describe(expected));
    QCOMPARE(store.count(), expected.size());
}

void MemoryStoreTest::failedBatchLeavesFileUnchanged_data()
{
    QTest::addColumn<QByteArray>("obstacle");
    QTest::addColumn<QByteArray>("release");
    QTest::addColumn<QString>("message");

    QTest::newRow("third upsert refused")
        << QByteArray("CREATE TRIGGER refuse BEFORE INSERT ON segments WHEN NEW.id = 'c' "
                      "BEGIN SELECT RAISE(ABORT, 'refused c'); END;")
        << QByteArray("DROP TRIGGER refuse;") << u"refused c"_s;
    QTest::newRow("second deletion refused")
        << QByteArray("CREATE TRIGGER refuse BEFORE DELETE ON segments WHEN OLD.id = 'y' "
                      "BEGIN SELECT RAISE(ABORT, 'refused y'); END;")
        << QByteArray("DROP TRIGGER refuse;") << u"refused y"_s;
    QTest::newRow("another writer holds the lock")
        << QByteArray("BEGIN IMMEDIATE;") << QByteArray("ROLLBACK;") << u"database is locked"_s;
}

void MemoryStoreTest::failedBatchLeavesFileUnchanged()
{
    QFETCH(QByteArray, obstacle);
    QFETCH(QByteArray, release);
    QFETCH(QString, message);

    const QString t1 = u"2026-10-24T10:00:00Z"_s;
    const QString t2 = u"2026-10-24T11:00:00Z"_s;
    MemoryStore store;
    store.apply({segment(u"a"_s, u"a stored"_s, t1), segment(u"x"_s, u"x"_s, t1), segment(u"y"_s, u"y"_s, t1)}, {});
    const QStringList before = storedRows();

    // A connection of the test's own, kept open so a held lock lasts through the batch.
    SqliteConnection other;
    other.open(Paths::memoryDatabase(), SqliteConnection::ReadWrite);
    other.exec(obstacle);

    const QList<Segment> batch{segment(u"a"_s, u"a newer"_s, t2), segment(u"b"_s, u"b"_s, t2),
                               segment(u"c"_s, u"c"_s, t2), segment(u"d"_s, u"d"_s, t2)};
    try {
        store.apply(batch, {u"x"_s, u"y"_s});
        QFAIL("the batch went through");
    } catch (const MemoryStore::StoreError &error) {
        QCOMPARE(error.message(), message);
        QCOMPARE(error.localizedDescription(), u"记忆数据库出错："_s + message);
    }
    other.exec(release);
    QCOMPARE(storedRows(), before);
    QCOMPARE(store.count(), 3);

    // The failed transaction was rolled back, so the next batch can start one of its own.
    store.apply(batch, {u"x"_s, u"y"_s});
    QCOMPARE(store.count(), 4);
}

void MemoryStoreTest::openingFailures_data()
{
    QTest::addColumn<QString>("obstacle");
    QTest::addColumn<bool>("isStoreError");
    QTest::addColumn<QString>("description");

    QTest::newRow("not a database") << u"garbage file"_s << true << u"记忆数据库出错：file is not a database"_s;
    QTest::newRow("database path is a folder")
        << u"folder"_s << true << u"记忆数据库出错：unable to open database file"_s;
    QTest::newRow("folder blocked by a file") << u"Library file"_s << false << u"Not a directory"_s;
}

void MemoryStoreTest::openingFailures()
{
    QFETCH(QString, obstacle);
    QFETCH(bool, isStoreError);
    QFETCH(QString, description);

    const QString path = Paths::memoryDatabase();
    if (obstacle == u"garbage file"_s) {
        QVERIFY(QDir().mkpath(Paths::applicationSupport()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, 'x'));
    } else if (obstacle == u"folder"_s) {
        QVERIFY(QDir().mkpath(path));
    } else {
        QFile file(m_home->path() + u"/Library"_s);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

    try {
        MemoryStore store;
        QFAIL("the store opened");
    } catch (const MemoryStore::StoreError &error) {
        QVERIFY(isStoreError);
        QCOMPARE(error.localizedDescription(), description);
    } catch (const PlatformError &error) {
        QVERIFY(!isStoreError);
        QVERIFY2(error.localizedDescription().contains(description), qPrintable(error.localizedDescription()));
    }
}

void MemoryStoreTest::reopeningKeepsRows()
{
    const QList<Segment> rows{segment(u"a"_s, u"one"_s, u"2026-10-24T10:00:00Z"_s),
                              segment(u"b"_s, u"two"_s, u"2026-10-24T10:00:00Z"_s),
                              segment(u"c"_s, u"three"_s, u"2026-10-24T10:00:00Z"_s)};
    {
        MemoryStore store;
        store.apply(rows, {});
    }
    MemoryStore reopened;
    QCOMPARE(reopened.count(), 3);
    QCOMPARE(storedRows(), describe(rows));
}

void MemoryStoreTest::countFallsBackToZero()
{
    MemoryStore store;
    store.apply({segment(u"a"_s, u"one"_s, u"2026-10-24T10:00:00Z"_s)}, {});
    QCOMPARE(store.count(), 1);
    execute(Paths::memoryDatabase(), "DROP TABLE segments;");
    QCOMPARE(store.count(), 0);
}

LUMAFOLD_TEST_MAIN(MemoryStoreTest)
#include "testMemoryStore.moc"
