#include "TestMain.h"

#include "platform/RelativeTime.h"

#include <QTimeZone>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

// Noon in UTC, far from any daylight-saving change.
QDateTime reference()
{
    return QDateTime(QDate(2025, 6, 18), QTime(12, 0), Qt::UTC);
}

} // namespace

class TestRelativeTime : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void describe_data();
    void describe();
};

void TestRelativeTime::describe_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<qint64>("secondsBefore");
    QTest::addColumn<QString>("expected");

    const QDateTime now = reference();
    constexpr qint64 minute = 60;
    constexpr qint64 hour = 60 * minute;
    constexpr qint64 day = 24 * hour;

    QTest::newRow("zh: three minutes") << u"zh_CN"_s << 3 * minute + 20 << u"3分钟前"_s;
    QTest::newRow("en: three minutes") << u"en_US"_s << 3 * minute + 20 << u"3 minutes ago"_s;
    QTest::newRow("zh: same moment is now") << u"zh_CN"_s << qint64(0) << u"现在"_s;
    QTest::newRow("en: same moment is now") << u"en_US"_s << qint64(0) << u"now"_s;
    QTest::newRow("en: seconds") << u"en_US"_s << qint64(45) << u"45 seconds ago"_s;
    QTest::newRow("en: one hour in singular") << u"en_US"_s << hour + 59 * minute << u"1 hour ago"_s;
    QTest::newRow("en: 23 hours is not yet yesterday") << u"en_US"_s << 23 * hour << u"23 hours ago"_s;
    QTest::newRow("zh: a day and an hour is yesterday") << u"zh_CN"_s << day + hour << u"昨天"_s;
    QTest::newRow("en: a day and an hour is yesterday") << u"en_US"_s << day + hour << u"yesterday"_s;
    QTest::newRow("zh: two days has a name too") << u"zh_CN"_s << 2 * day << u"前天"_s;
    QTest::newRow("en: two days has no name") << u"en_US"_s << 2 * day << u"2 days ago"_s;
    QTest::newRow("en: eight days is last week") << u"en_US"_s << 8 * day << u"last week"_s;
    QTest::newRow("en: fifteen days") << u"en_US"_s << 15 * day << u"2 weeks ago"_s;
    QTest::newRow("en: forty days") << u"en_US"_s << 40 * day << u"last month"_s;
    QTest::newRow("en: month boundary short of a month")
        << u"en_US"_s << QDateTime(QDate(2025, 5, 31), QTime(12, 0), Qt::UTC).secsTo(now) << u"2 weeks ago"_s;
    QTest::newRow("en: year boundary short of a year")
        << u"en_US"_s << QDateTime(QDate(2024, 12, 20), QTime(12, 0), Qt::UTC).secsTo(now) << u"5 months ago"_s;
    QTest::newRow("zh: three years") << u"zh_CN"_s << (3 * 365 + 2) * day << u"3年前"_s;
    QTest::newRow("en: a date in the future") << u"en_US"_s << -(2 * hour + 5) << u"in 2 hours"_s;
    QTest::newRow("C locale reads as English") << u"C"_s << 3 * minute << u"3 minutes ago"_s;
}

void TestRelativeTime::describe()
{
    QFETCH(QString, locale);
    QFETCH(qint64, secondsBefore);
    QFETCH(QString, expected);

    const QDateTime now = reference();
    QCOMPARE(RelativeTime::describe(now.addSecs(-secondsBefore), now, QLocale(locale)), expected);
}

LUMAFOLD_TEST_MAIN(TestRelativeTime)
#include "testRelativeTime.moc"
