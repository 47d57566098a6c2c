#include "TestMain.h"

#include "cloud/TalkSchema.h"

using namespace Qt::StringLiterals;
using TalkSchema::Target;

Q_DECLARE_METATYPE(QList<TalkSchema::Target>)

class TalkSchemaTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void encodeTargets_data()
    {
        QTest::addColumn<QList<Target>>("targets");
        QTest::addColumn<QString>("expected");

        QTest::newRow("no projects give the empty string") << QList<Target>{} << QString();
        QTest::newRow("one project is one line without a line feed")
            << QList<Target>{{u"notes"_s, u"Notes"_s}} << u"notes\tNotes"_s;
        QTest::newRow("two projects in list order")
            << QList<Target>{{u"notes"_s, u"Notes"_s}, {u"web-site"_s, u"Web Site"_s}}
            << u"notes\tNotes\nweb-site\tWeb Site"_s;
        QTest::newRow("list order is kept, not sorted")
            << QList<Target>{{u"zeta"_s, u"Z"_s}, {u"alpha"_s, u"A"_s}} << u"zeta\tZ\nalpha\tA"_s;
        QTest::newRow("names are not escaped") << QList<Target>{{u"x"_s, u"岚屿 \\ notes"_s}} << u"x\t岚屿 \\ notes"_s;
        QTest::newRow("an empty name still has its tab") << QList<Target>{{u"k"_s, QString()}} << u"k\t"_s;
    }

    void encodeTargets()
    {
        QFETCH(QList<Target>, targets);
        QFETCH(QString, expected);
        QCOMPARE(TalkSchema::encodeTargets(targets), expected);
    }

    void replyTextStaysWithinTheRecordLimit_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("isShortened");

        const qsizetype limit = TalkSchema::replyTextByteLimit;
        QTest::newRow("a short answer is left alone") << u"好的，改好了。"_s << false;
        QTest::newRow("ASCII exactly at the limit") << QString(limit, u'a') << false;
        QTest::newRow("ASCII one byte over") << QString(limit + 1, u'a') << true;
        QTest::newRow("three-byte characters over the limit") << QString(limit / 3 + 10, u'岚') << true;
        QString pairs;
        for (qsizetype i = 0; i < limit / 4 + 10; ++i)
            pairs += u"😀"_s;
        QTest::newRow("surrogate pairs are never split") << pairs << true;
        QTest::newRow("fifty megabytes") << QString(50 * 1000 * 1000, u'x') << true;
    }

    void replyTextStaysWithinTheRecordLimit()
    {
        QFETCH(QString, text);
        QFETCH(bool, isShortened);

        const QString fitted = TalkSchema::replyTextWithinLimit(text);
        QVERIFY(fitted.toUtf8().size() <= TalkSchema::replyTextByteLimit);
        if (!isShortened) {
            QCOMPARE(fitted, text);
            return;
        }
        // The beginning of the answer, then a note the reader can see.
        QVERIFY(fitted.endsWith(u"（回复太长，后面的部分没有发到手表上）"_s));
        const QString kept = fitted.left(fitted.indexOf(u"\n…（"_s));
        QVERIFY(text.startsWith(kept));
        QVERIFY(kept.toUtf8().size() > TalkSchema::replyTextByteLimit - 100);
        QVERIFY(!kept.isEmpty() && !kept.back().isHighSurrogate());
    }

    void statusStringsRoundTrip()
    {
        using TalkSchema::RequestStatus;
        const QList<std::pair<RequestStatus, QString>> statuses = {
            {RequestStatus::Pending, u"pending"_s}, {RequestStatus::Processing, u"processing"_s},
            {RequestStatus::Done, u"done"_s},       {RequestStatus::Error, u"error"_s},
            {RequestStatus::Expired, u"expired"_s},
        };
        for (const auto &[status, text] : statuses) {
            QCOMPARE(TalkSchema::statusString(status), text);
            QCOMPARE(TalkSchema::statusFromString(text), std::optional(status));
        }
        QCOMPARE(TalkSchema::statusFromString(u"Pending"_s), std::nullopt);
        QCOMPARE(TalkSchema::statusFromString(QString()), std::nullopt);
    }
};

LUMAFOLD_TEST_MAIN(TalkSchemaTest)
#include "testTalkSchema.moc"
