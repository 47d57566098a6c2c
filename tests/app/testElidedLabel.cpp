#include "TestMain.h"

#include "ElidedLabel.h"

#include <QFontMetrics>
#include <QtTest>

using namespace Qt::StringLiterals;

class TestElidedLabel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void singleLine_data();
    void singleLine();
    void keepsToItsLineCount_data();
    void keepsToItsLineCount();
    void emptyTextTakesOneLine();
};

void TestElidedLabel::singleLine_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("elided");

    const QString longPath = u"/home/someone/Projects/clients/very-long-client-name/services/backend-api"_s;
    QTest::newRow("short text stays whole") << int(Qt::ElideMiddle) << u"/tmp/demo"_s << false;
    QTest::newRow("long path shortened in the middle") << int(Qt::ElideMiddle) << longPath << true;
    QTest::newRow("long status shortened at the end") << int(Qt::ElideRight) << longPath << true;
    // A label lays out no more than its lines can show, however much it is given.
    const QString huge = u"/home/"_s + QString(5 * 1000 * 1000, u'x') + u"backend-api"_s;
    QTest::newRow("five megabytes, shortened in the middle") << int(Qt::ElideMiddle) << huge << true;
    QTest::newRow("five megabytes, shortened at the end") << int(Qt::ElideRight) << huge << true;
}

void TestElidedLabel::singleLine()
{
    QFETCH(int, mode);
    QFETCH(QString, text);
    QFETCH(bool, elided);

    ElidedLabel label(text, 1, Qt::TextElideMode(mode));
    label.resize(200, label.heightForWidth(200));

    const QStringList lines = label.displayedLines();
    QCOMPARE(lines.size(), 1);
    QCOMPARE(label.isElided(), elided);
    QVERIFY(QFontMetrics(label.font()).horizontalAdvance(lines.first()) <= 200);
    if (!elided) {
        QCOMPARE(lines.first(), text);
        return;
    }
    const QString shown = lines.first();
    QVERIFY(shown.contains(u'…'));
    if (mode == Qt::ElideMiddle) {
        QVERIFY2(shown.startsWith(u"/home/"_s) && shown.endsWith(u"backend-api"_s), qPrintable(shown));
    } else {
        QVERIFY2(shown.startsWith(u"/home/"_s) && shown.endsWith(u'…'), qPrintable(shown));
    }
    QCOMPARE(label.heightForWidth(200), QFontMetrics(label.font()).height());
}

void TestElidedLabel::keepsToItsLineCount_data()
{
    QTest::addColumn<int>("maximumLines");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expectedLines");
    QTest::addColumn<bool>("elided");

    const QString chinese =
        u"这是一个很长的回答，它会在面板里换行好几次，直到超出允许的行数为止，然后在最后一行末尾用省略号结束，"
        u"后面还有更多的文字不会显示出来，因为面板只给它三行。"_s;
    QTest::newRow("short text, one of two lines") << 2 << u"home：hello"_s << 1 << false;
    QTest::newRow("long Chinese text, two lines") << 2 << chinese << 2 << true;
    QTest::newRow("long Chinese text, three lines") << 3 << chinese << 3 << true;
    QTest::newRow("line breaks count as lines") << 3 << u"one\ntwo\nthree\nfour"_s << 3 << true;
    QTest::newRow("five megabytes of answer") << 3 << QString(5 * 1000 * 1000, u'答') << 3 << true;
    QTest::newRow("five megabytes of lines") << 2 << u"line\n"_s.repeated(1000 * 1000) << 2 << true;
}

void TestElidedLabel::keepsToItsLineCount()
{
    QFETCH(int, maximumLines);
    QFETCH(QString, text);
    QFETCH(int, expectedLines);
    QFETCH(bool, elided);

    ElidedLabel label(text, maximumLines, Qt::ElideRight);
    label.resize(220, label.heightForWidth(220));

    const QStringList lines = label.displayedLines();
    QCOMPARE(lines.size(), expectedLines);
    QCOMPARE(label.isElided(), elided);
    const QFontMetrics metrics(label.font());
    for (const QString &line : lines)
        QVERIFY2(metrics.horizontalAdvance(line) <= 220, qPrintable(line));
    if (elided)
        QVERIFY(lines.last().endsWith(u'…'));
    else
        QCOMPARE(lines.join(QString()), text);
    QCOMPARE(label.heightForWidth(220), expectedLines * metrics.lineSpacing() - metrics.leading());
}

void TestElidedLabel::emptyTextTakesOneLine()
{
    ElidedLabel label(QString(), 3, Qt::ElideRight);
    QCOMPARE(label.displayedLines(), QStringList{QString()});
    QCOMPARE(label.heightForWidth(200), QFontMetrics(label.font()).height());
}

LUMAFOLD_GUI_TEST_MAIN(TestElidedLabel)
#include "testElidedLabel.moc"
