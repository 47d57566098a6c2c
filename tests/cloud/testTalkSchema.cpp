#include "TestMain.h"

#include "cloud/ChangeTokenArchive.h"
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

    void changeTokenArchiveRoundTrips_data()
    {
        QTest::addColumn<QByteArray>("token");
        QTest::newRow("an embedded cloud token") << QByteArray("LCZ1:0123456789abcdef0123456789abcdef:42");
        QTest::newRow("binary bytes with zeros") << QByteArray("\x00\x01\xff\x00:", 5);
        QTest::newRow("one byte") << QByteArray("x");
    }

    void changeTokenArchiveRoundTrips()
    {
        QFETCH(QByteArray, token);
        const QByteArray archived = ChangeTokenArchive::archive(token);
        QCOMPARE(ChangeTokenArchive::unarchive(QVariant(archived)), std::optional(token));
    }

    void changeTokenArchiveRejectsForeignData_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::newRow("nothing stored") << QVariant();
        QTest::newRow("a string, not data") << QVariant(QString::fromLatin1(ChangeTokenArchive::archive("abc")));
        QTest::newRow("data without our header") << QVariant(QByteArray("YWJj"));
        QTest::newRow("header with broken base64") << QVariant(QByteArray("LFCT1:***"));
        QTest::newRow("header with an empty token") << QVariant(QByteArray("LFCT1:"));
        QTest::newRow("another program's archive") << QVariant(QByteArray("bplist00\xd4\x01\x02"));
    }

    void changeTokenArchiveRejectsForeignData()
    {
        QFETCH(QVariant, stored);
        QCOMPARE(ChangeTokenArchive::unarchive(stored), std::nullopt);
    }
};

LUMAFOLD_TEST_MAIN(TalkSchemaTest)
#include "testTalkSchema.moc"
