#include "memory/MemoryReader.h"
#include "memory/MemoryStore.h"

#include "platform/Paths.h"

#include "ManualClock.h"
#include "SegmentFixtures.h"
#include "TestHome.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <ctime>
#include <functional>
#include <memory>

using namespace Qt::StringLiterals;
using namespace SegmentFixtures;

// The reader's windows are counted from the clock it is given, in whole seconds as the lumafold
// script counts them; what it finds and prints is held against the script itself in the MCP
// server's tests.
class MemoryReaderTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void recentWindow_data();
    void recentWindow();
    void searchWindow_data();
    void searchWindow();
    void readsBesideTheWriter();
    void missingDatabase_data();
    void missingDatabase();
    void notADatabase();
    void forms_data();
    void forms();

private:
    std::unique_ptr<TestHome> m_home;
    std::shared_ptr<ManualClock> m_clock;
};

void MemoryReaderTest::initTestCase()
{
    // SQLite's 'localtime' goes through the C library, which reads TZ when told to.
    qputenv("TZ", localZone);
    tzset();
}

void MemoryReaderTest::init()
{
    m_home = std::make_unique<TestHome>();
    m_clock = std::make_shared<ManualClock>(at(u"2026-10-25T04:00:00Z"_s));
}

void MemoryReaderTest::cleanup()
{
    m_home.reset();
}

void MemoryReaderTest::recentWindow_data()
{
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<qint64>("minutes");
    QTest::addColumn<QList<Segment>>("segments");
    QTest::addColumn<QList<Segment>>("expected");

    const QDateTime now = at(u"2026-10-25T04:00:00Z"_s);
    const Segment atTheEdge = segment(now.addSecs(-3700), now.addSecs(-3600), u"ends an hour ago"_s);
    const Segment justOutside = segment(now.addSecs(-3700), now.addMSecs(-3600500), u"ends half a second before"_s);
    const Segment longRunning = segment(now.addSecs(-7200), now.addSecs(-60), u"started two hours ago"_s);
    const Segment future = segment(now.addSecs(60), now.addSecs(120), u"still to come"_s);
    QTest::newRow("an end exactly 60 minutes ago counts")
        << now << qint64(60) << QList<Segment>{longRunning, justOutside, atTheEdge}
        << QList<Segment>{longRunning, atTheEdge};
    // strftime('%s', 'now') drops the fraction, so the window starts at a whole second too.
    QTest::newRow("now in whole seconds")
        << now.addMSecs(900) << qint64(60)
        << QList<Segment>{segment(now.addSecs(-3700), now.addMSecs(-3599500), u"ends 59:59.5 ago"_s)}
        << QList<Segment>{segment(now.addSecs(-3700), now.addMSecs(-3599500), u"ends 59:59.5 ago"_s)};
    QTest::newRow("zero minutes keeps what ends now or later")
        << now << qint64(0) << QList<Segment>{longRunning, segment(now.addSecs(-60), now, u"ends now"_s), future}
        << QList<Segment>{segment(now.addSecs(-60), now, u"ends now"_s), future};
}

void MemoryReaderTest::recentWindow()
{
    QFETCH(QDateTime, now);
    QFETCH(qint64, minutes);
    QFETCH(QList<Segment>, segments);
    QFETCH(QList<Segment>, expected);

    MemoryStore store;
    store.apply(segments, {});
    m_clock->set(now);
    const MemoryReader reader(Paths::memoryDatabase(), m_clock);
    QCOMPARE(reader.recent(minutes), lines(expected));
}

void MemoryReaderTest::searchWindow_data()
{
    QTest::addColumn<qint64>("days");
    QTest::addColumn<QList<Segment>>("expected");

    // Newest first among equal scores.
    const QDateTime now = at(u"2026-10-25T04:00:00Z"_s);
    const Segment edge = segment(now.addDays(-7), now.addDays(-7).addSecs(60), u"hit on the edge"_s);
    const Segment outside = segment(now.addDays(-7).addSecs(-1), now.addDays(-7).addSecs(60), u"hit a second out"_s);
    const Segment today = segment(now.addSecs(-600), now.addSecs(-540), u"hit today"_s);
    QTest::newRow("seven days, from the second") << qint64(7) << QList<Segment>{today, edge};
    QTest::newRow("everything") << MemoryReader::allDays << QList<Segment>{today, edge, outside};
    QTest::newRow("zero days") << qint64(0) << QList<Segment>{};
}

void MemoryReaderTest::searchWindow()
{
    QFETCH(qint64, days);
    QFETCH(QList<Segment>, expected);

    // The same texts in every row: find them by their text so the ids do not matter.
    const QDateTime now = at(u"2026-10-25T04:00:00Z"_s);
    MemoryStore store;
    store.apply({segment(now.addDays(-7).addSecs(-1), now.addDays(-7).addSecs(60), u"hit a second out"_s),
                 segment(now.addSecs(-600), now.addSecs(-540), u"hit today"_s),
                 segment(now.addDays(-7), now.addDays(-7).addSecs(60), u"hit on the edge"_s),
                 segment(now.addSecs(-300), now.addSecs(-240), u"miss"_s)},
                {});
    const MemoryReader reader(Paths::memoryDatabase(), m_clock);
    QCOMPARE(reader.search({u"HIT"_s}, days), lines(expected));
}

void MemoryReaderTest::readsBesideTheWriter()
{
    // Made before the database exists, as the MCP server is when the program has not run yet.
    const MemoryReader reader(Paths::memoryDatabase(), m_clock);
    QVERIFY_THROWS_EXCEPTION(MemoryReader::MissingDataError, reader.stats());

    MemoryStore store;
    QCOMPARE(reader.stats(), u"0 segments, - to -"_s);
    const QList<Segment> first = dayEdges();
    store.apply(first, {});
    QCOMPARE(reader.day(u"2026-10-24"_s), lines({first[1], first[2]}));

    // The writer keeps its connection and goes on; every query sees the last committed batch.
    store.apply({}, {first[1].id});
    QCOMPARE(reader.day(u"2026-10-24"_s), lines({first[2]}));
    QCOMPARE(reader.stats(), u"3 segments, 2026-10-23 to 2026-10-25 00:01"_s);
}

void MemoryReaderTest::missingDatabase_data()
{
    QTest::addColumn<bool>("folderExists");
    QTest::addColumn<bool>("folderInPlaceOfFile");

    QTest::newRow("no folder") << false << false;
    QTest::newRow("folder without the file") << true << false;
    QTest::newRow("a folder where the file belongs") << true << true;
}

void MemoryReaderTest::missingDatabase()
{
    QFETCH(bool, folderExists);
    QFETCH(bool, folderInPlaceOfFile);
    if (folderExists)
        QVERIFY(QDir().mkpath(Paths::applicationSupport()));
    if (folderInPlaceOfFile)
        QVERIFY(QDir().mkpath(Paths::memoryDatabase()));
    const QStringList before = QDir(Paths::home()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);

    const MemoryReader reader(Paths::memoryDatabase(), m_clock);
    const auto check = [](const std::function<void()> &query) {
        try {
            query();
        } catch (const MemoryReader::MissingDataError &error) {
            QCOMPARE(error.localizedDescription(), missingDataMessage);
            return;
        }
        QFAIL("no MissingDataError");
    };
    check([&] { reader.recent(60); });
    check([&] { reader.day(u"2026-10-24"_s); });
    check([&] { reader.range(u"2026-10-24 22:00"_s, u"2026-10-25 02:00"_s); });
    check([&] { reader.search({u"hit"_s}, 30); });
    check([&] { reader.stats(); });

    QCOMPARE(QFileInfo(Paths::memoryDatabase()).isDir(), folderInPlaceOfFile);
    QCOMPARE(QFileInfo::exists(Paths::applicationSupport()), folderExists);
    QCOMPARE(QDir(Paths::home()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), before);
}

void MemoryReaderTest::notADatabase()
{
    QVERIFY(QDir().mkpath(Paths::applicationSupport()));
    QFile file(Paths::memoryDatabase());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(4096, 'x'));
    file.close();

    const MemoryReader reader(Paths::memoryDatabase(), m_clock);
    try {
        reader.stats();
        QFAIL("a file that is not a database was read");
    } catch (const MemoryStore::StoreError &error) {
        QCOMPARE(error.localizedDescription(), u"记忆数据库出错：file is not a database"_s);
    }
    QCOMPARE(QFileInfo(Paths::memoryDatabase()).size(), 4096);
}

void MemoryReaderTest::forms_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("isDate");
    QTest::addColumn<bool>("isMinute");

    QTest::newRow("date") << u"2026-10-24"_s << true << false;
    QTest::newRow("leap day") << u"2024-02-29"_s << true << false;
    QTest::newRow("no such leap day") << u"2026-02-29"_s << false << false;
    QTest::newRow("month 13") << u"2026-13-01"_s << false << false;
    QTest::newRow("short month") << u"2026-1-05"_s << false << false;
    QTest::newRow("trailing line feed") << u"2026-10-24\n"_s << false << false;
    QTest::newRow("wide digits") << u"２０２６-10-24"_s << false << false;
    QTest::newRow("a word") << u"yesterday"_s << false << false;
    QTest::newRow("minute") << u"2026-10-24 22:00"_s << false << true;
    QTest::newRow("last minute of a day") << u"2026-10-24 23:59"_s << false << true;
    QTest::newRow("hour 24") << u"2026-10-24 24:00"_s << false << false;
    QTest::newRow("minute 60") << u"2026-10-24 23:60"_s << false << false;
    QTest::newRow("with seconds") << u"2026-10-24 22:00:00"_s << false << false;
    QTest::newRow("ISO T") << u"2026-10-24T22:00"_s << false << false;
    QTest::newRow("minute on no such day") << u"2026-02-30 10:00"_s << false << false;
    QTest::newRow("SQL in a minute") << u"2026-10-24 22:00') OR ('1"_s << false << false;
}

void MemoryReaderTest::forms()
{
    QFETCH(QString, text);
    QFETCH(bool, isDate);
    QFETCH(bool, isMinute);
    QCOMPARE(MemoryReader::isDate(text), isDate);
    QCOMPARE(MemoryReader::isMinute(text), isMinute);
}

LUMAFOLD_TEST_MAIN(MemoryReaderTest)
#include "testMemoryReader.moc"
