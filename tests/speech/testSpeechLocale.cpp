#include "TestMain.h"

#include "speech/SpeechLocale.h"

using namespace Qt::StringLiterals;

class SpeechLocaleTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void normalisesIdentifiers_data();
    void normalisesIdentifiers();
    void ranksCloseness_data();
    void ranksCloseness();
};

void SpeechLocaleTest::normalisesIdentifiers_data()
{
    QTest::addColumn<QString>("identifier");
    QTest::addColumn<QString>("expected"); // empty: not a locale

    QTest::newRow("watch spelling") << u"zh-CN"_s << u"zh-CN"_s;
    QTest::newRow("underscore") << u"zh_CN"_s << u"zh-CN"_s;
    QTest::newRow("lower-case region") << u"en-us"_s << u"en-US"_s;
    QTest::newRow("upper-case language") << u"EN_us"_s << u"en-US"_s;
    QTest::newRow("language only") << u"fr"_s << u"fr"_s;
    QTest::newRow("three-letter language") << u"yue-HK"_s << u"yue-HK"_s;
    QTest::newRow("script and region") << u"zh-hans-cn"_s << u"zh-Hans-CN"_s;
    QTest::newRow("script only") << u"zh_Hant"_s << u"zh-Hant"_s;
    QTest::newRow("numeric region") << u"es-419"_s << u"es-419"_s;
    QTest::newRow("POSIX character set") << u"en_US.UTF-8"_s << u"en-US"_s;
    QTest::newRow("ICU keywords") << u"en_US@calendar=gregorian"_s << u"en-US"_s;
    QTest::newRow("variant") << u"en-US-POSIX"_s << u"en-US"_s;
    QTest::newRow("white space around") << u" en-GB "_s << u"en-GB"_s;
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("one letter") << u"e"_s << QString();
    QTest::newRow("a word") << u"english"_s << QString();
    QTest::newRow("digits") << u"123"_s << QString();
    QTest::newRow("punctuation") << u"!!-??"_s << QString();
    QTest::newRow("empty subtag") << u"zh--CN"_s << QString();
    QTest::newRow("trailing separator") << u"en-"_s << QString();
    QTest::newRow("Chinese text") << u"中文"_s << QString();
}

void SpeechLocaleTest::normalisesIdentifiers()
{
    QFETCH(QString, identifier);
    QFETCH(QString, expected);

    const auto locale = SpeechLocale::fromIdentifier(identifier);
    QCOMPARE(locale.has_value(), !expected.isEmpty());
    if (locale)
        QCOMPARE(locale->identifier(), expected);
}

void SpeechLocaleTest::ranksCloseness_data()
{
    QTest::addColumn<QString>("requested");
    QTest::addColumn<QString>("closer");
    QTest::addColumn<QString>("fartherAway"); // empty: a locale of another language

    QTest::newRow("same locale before other region") << u"en-GB"_s << u"en-GB"_s << u"en-US"_s;
    QTest::newRow("whole language before other region") << u"en-GB"_s << u"en"_s << u"en-US"_s;
    QTest::newRow("same locale before whole language") << u"en-GB"_s << u"en-GB"_s << u"en"_s;
    QTest::newRow("same script before other script") << u"zh-Hant-TW"_s << u"zh-Hant-TW"_s << u"zh-Hans-TW"_s;
    QTest::newRow("region without script counts as same") << u"zh-Hant-TW"_s << u"zh-TW"_s << u"zh-CN"_s;
    QTest::newRow("other region before other language") << u"en-GB"_s << u"en-US"_s << QString();
}

void SpeechLocaleTest::ranksCloseness()
{
    QFETCH(QString, requested);
    QFETCH(QString, closer);
    QFETCH(QString, fartherAway);

    const SpeechLocale request = *SpeechLocale::fromIdentifier(requested);
    const int closerScore = SpeechLocale::fromIdentifier(closer)->closeness(request);
    const int fartherScore = fartherAway.isEmpty() ? SpeechLocale::fromIdentifier(u"fr-FR"_s)->closeness(request)
                                                   : SpeechLocale::fromIdentifier(fartherAway)->closeness(request);
    QVERIFY(closerScore >= 0);
    QVERIFY2(closerScore > fartherScore, qPrintable(u"%1 vs %2"_s.arg(closerScore).arg(fartherScore)));
    if (fartherAway.isEmpty())
        QVERIFY(fartherScore < 0);
}

LUMAFOLD_TEST_MAIN(SpeechLocaleTest)
#include "testSpeechLocale.moc"
