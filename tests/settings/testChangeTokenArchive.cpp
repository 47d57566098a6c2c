#include "TestMain.h"

#include "settings/ChangeTokenArchive.h"

class ChangeTokenArchiveTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void roundTrips_data()
    {
        QTest::addColumn<QByteArray>("token");
        QTest::newRow("an embedded cloud token") << QByteArray("LCZ1:0123456789abcdef0123456789abcdef:42");
        QTest::newRow("binary bytes with zeros") << QByteArray("\x00\x01\xff\x00:", 5);
        QTest::newRow("one byte") << QByteArray("x");
    }

    void roundTrips()
    {
        QFETCH(QByteArray, token);
        const QByteArray archived = ChangeTokenArchive::archive(token);
        QCOMPARE(ChangeTokenArchive::unarchive(QVariant(archived)), std::optional(token));
    }

    void rejectsForeignData_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::newRow("nothing stored") << QVariant();
        QTest::newRow("a string, not data") << QVariant(QString::fromLatin1(ChangeTokenArchive::archive("abc")));
        QTest::newRow("data without our header") << QVariant(QByteArray("YWJj"));
        QTest::newRow("header with broken base64") << QVariant(QByteArray("LFCT1:***"));
        QTest::newRow("header with an empty token") << QVariant(QByteArray("LFCT1:"));
        QTest::newRow("another program's archive") << QVariant(QByteArray("bplist00\xd4\x01\x02"));
    }

    void rejectsForeignData()
    {
        QFETCH(QVariant, stored);
        QCOMPARE(ChangeTokenArchive::unarchive(stored), std::nullopt);
    }
};

LUMAFOLD_TEST_MAIN(ChangeTokenArchiveTest)
#include "testChangeTokenArchive.moc"
