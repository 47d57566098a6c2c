#include "CoroTest.h"
#include "SpeechFixtures.h"
#include "TestMain.h"
#include "UnprivilegedRun.h"

#include "speech/MacTranscriber.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <stop_token>

using namespace Qt::StringLiterals;
using MacTranscriber::TranscribeError;

namespace {

const QString bostonQuestion = u"What is the weather like in Boston tomorrow morning?"_s;
const QString fridayQuestion = u"Please remind me which tasks I promised to finish before Friday."_s;
const QString weatherWords = u"what is the weather tomorrow"_s;
const QString weatherInChinese = u"什么是这个天气明天"_s; // the tiny model's words for weatherWords

} // namespace

class MacTranscriberTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void recognisesSpeech_data();
    void recognisesSpeech();
    void choosesModelForLocale_data();
    void choosesModelForLocale();
    void silenceGivesEmptyText_data();
    void silenceGivesEmptyText();
    void unreadableFileFails_data();
    void unreadableFileFails();
    void damagedModelErrorPassesThrough();
    void unreadableModelFolderIsNamed();
    void mainThreadRunsWhileRecognising();
    void commandsServeTheirLocales_data();
    void commandsServeTheirLocales();
    void commandErrorPassesThrough();
    void aStopEndsTheCommandInHand();
    void laterQuestionsReuseTheLoadedModel();

private:
    // A catalog over a fresh user folder, with the tiny "zh-CN" model when asked, and Debian's
    // English model when asked.
    SpeechModelCatalog catalog(bool withChinese, bool withEnglish);

    QTemporaryDir m_folder;
    QString m_bostonM4a;
    QString m_bostonWave;
    QString m_fridayM4a;
    QString m_fridayWave;
    QString m_weather;
    int m_catalogs = 0;
};

void MacTranscriberTest::initTestCase()
{
    if (!QFileInfo::exists(SpeechFixtures::systemAcousticModel()))
        QSKIP("pocketsphinx-en-us is not installed");
    if (!SpeechFixtures::haveTools())
        QSKIP("flite or ffmpeg is missing: no speech to recognise");
    const QString folder = m_folder.path();
    m_bostonWave = SpeechFixtures::speak(folder, u"boston"_s, bostonQuestion, u"rms"_s);
    m_bostonM4a = SpeechFixtures::encode(m_bostonWave, folder + u"/boston.m4a"_s,
                                         {u"-ar"_s, u"44100"_s, u"-ac"_s, u"2"_s, u"-c:a"_s, u"aac"_s});
    m_fridayWave = SpeechFixtures::speak(folder, u"friday"_s, fridayQuestion, u"awb"_s);
    m_fridayM4a = SpeechFixtures::encode(m_fridayWave, folder + u"/friday.m4a"_s, {u"-c:a"_s, u"aac"_s});
    m_weather = SpeechFixtures::speak(folder, u"weather"_s, weatherWords, u"rms"_s);
}

SpeechModelCatalog MacTranscriberTest::catalog(bool withChinese, bool withEnglish)
{
    const QString userFolder = m_folder.filePath(u"models-%1"_s.arg(++m_catalogs));
    QDir().mkpath(userFolder);
    if (withChinese)
        SpeechFixtures::writeTinyChineseModel(userFolder + u"/zh-CN"_s);
    return SpeechModelCatalog(userFolder,
                              withEnglish ? SpeechModelCatalog::standardSystemModels() : QList<SpeechModel>{});
}

void MacTranscriberTest::recognisesSpeech_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("spoken");

    QTest::newRow("rms, AAC in m4a, en-US") << m_bostonM4a << u"en-US"_s << bostonQuestion;
    QTest::newRow("rms, WAV, en-GB") << m_bostonWave << u"en-GB"_s << bostonQuestion;
    QTest::newRow("awb, AAC in m4a, en_us") << m_fridayM4a << u"en_us"_s << fridayQuestion;
    QTest::newRow("awb, WAV, en") << m_fridayWave << u"en"_s << fridayQuestion;
}

void MacTranscriberTest::recognisesSpeech()
{
    QFETCH(QString, file);
    QFETCH(QString, locale);
    QFETCH(QString, spoken);

    // The standard catalog: no user models in the test's home, Debian's English model.
    const QString text = CoroTest::await(MacTranscriber::transcribe(file, locale));
    QCOMPARE(text, text.trimmed());
    const double found = SpeechFixtures::wordsFound(spoken, text);
    QVERIFY2(found >= 0.7, qPrintable(u"%1 of the words in \"%2\""_s.arg(found).arg(text)));
}

void MacTranscriberTest::choosesModelForLocale_data()
{
    QTest::addColumn<bool>("withChinese");
    QTest::addColumn<bool>("withEnglish");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("expected"); // "English", "Chinese" or "unavailable"

    QTest::newRow("empty means zh-CN") << true << true << QString() << u"Chinese"_s;
    QTest::newRow("empty, no zh-CN model") << false << true << QString() << u"unavailable"_s;
    QTest::newRow("fr-FR with only English") << false << true << u"fr-FR"_s << u"unavailable"_s;
    QTest::newRow("fr-FR falls back to zh-CN") << true << true << u"fr-FR"_s << u"Chinese"_s;
    QTest::newRow("en-GB takes the English model") << true << true << u"en-GB"_s << u"English"_s;
    QTest::newRow("en-US without English falls back") << true << false << u"en-US"_s << u"Chinese"_s;
    QTest::newRow("zh_CN spelled the POSIX way") << true << true << u"zh_CN"_s << u"Chinese"_s;
    QTest::newRow("zh-TW takes the zh-CN model") << true << true << u"zh-TW"_s << u"Chinese"_s;
    QTest::newRow("nonsense falls back to zh-CN") << true << true << u"!!not a locale!!"_s << u"Chinese"_s;
    QTest::newRow("nonsense, no zh-CN model") << false << true << u"!!not a locale!!"_s << u"unavailable"_s;
    QTest::newRow("nothing installed") << false << false << u"en-US"_s << u"unavailable"_s;
}

void MacTranscriberTest::choosesModelForLocale()
{
    QFETCH(bool, withChinese);
    QFETCH(bool, withEnglish);
    QFETCH(QString, locale);
    QFETCH(QString, expected);

    auto transcription = MacTranscriber::transcribe(m_weather, locale, catalog(withChinese, withEnglish));
    if (expected == u"unavailable"_s) {
        const auto error = CoroTest::awaitFailure<TranscribeError>(std::move(transcription));
        QVERIFY(error);
        QCOMPARE(error->kind(), TranscribeError::Kind::Unavailable);
        QCOMPARE(error->localizedDescription(), u"这台 Mac 不能识别这种语言"_s);
        return;
    }
    const QString text = CoroTest::await(std::move(transcription));
    if (expected == u"Chinese"_s) {
        QCOMPARE(text, weatherInChinese);
    } else {
        const double found = SpeechFixtures::wordsFound(weatherWords, text);
        QVERIFY2(found >= 0.6, qPrintable(u"%1 of the words in \"%2\""_s.arg(found).arg(text)));
    }
}

void MacTranscriberTest::silenceGivesEmptyText_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<double>("seconds");

    QTest::newRow("3 s of silence, AAC in m4a") << u"quiet.m4a"_s << 3.0;
    QTest::newRow("3 s of silence, WAV") << u"quiet.wav"_s << 3.0;
    QTest::newRow("WAV without samples") << u"nothing.wav"_s << 0.0;
}

void MacTranscriberTest::silenceGivesEmptyText()
{
    QFETCH(QString, fileName);
    QFETCH(double, seconds);

    const QString file = SpeechFixtures::silence(m_folder.filePath(fileName), seconds);
    QCOMPARE(CoroTest::await(MacTranscriber::transcribe(file, u"en-US"_s)), QString());
}

void MacTranscriberTest::unreadableFileFails_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QByteArray>("contents"); // written unless the row is about a missing file

    QTest::newRow("0-byte asset") << u"empty.m4a"_s << QByteArray("");
    QTest::newRow("text") << u"note.m4a"_s << QByteArray("what is the weather like tomorrow?\n");
    QTest::newRow("random bytes") << u"noise.caf"_s << QByteArray();
    QTest::newRow("missing file") << u"gone.m4a"_s << QByteArray();
}

void MacTranscriberTest::unreadableFileFails()
{
    QFETCH(QString, fileName);
    QFETCH(QByteArray, contents);

    const QString file = m_folder.filePath(fileName);
    if (fileName == u"noise.caf"_s) {
        SpeechFixtures::randomBytes(file, 50000);
    } else if (fileName != u"gone.m4a"_s) {
        QFile output(file);
        QVERIFY(output.open(QIODevice::WriteOnly | QIODevice::Truncate));
        output.write(contents);
    }

    const auto error = CoroTest::awaitFailure<PlatformError>(MacTranscriber::transcribe(file, u"en-US"_s));
    QVERIFY(error);
    QCOMPARE(error->domain(), u"FFmpeg"_s);
    QVERIFY2(error->localizedDescription().contains(fileName), qPrintable(error->localizedDescription()));
}

void MacTranscriberTest::damagedModelErrorPassesThrough()
{
    const SpeechModelCatalog models = catalog(true, false);
    QFile languageModel(models.userModelsFolder() + u"/zh-CN/model.lm"_s);
    QVERIFY(languageModel.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Seven unigrams promised, one given: PocketSphinx rejects it on every run. An unreadable count
    // instead would leave the size of its tables to whatever memory held.
    languageModel.write("\\data\\\nngram 1=7\n\n\\1-grams:\n-0.8451 </s>\n");
    languageModel.close();

    const auto error = CoroTest::awaitFailure<PlatformError>(MacTranscriber::transcribe(m_weather, QString(), models));
    QVERIFY(error);
    QCOMPARE(error->domain(), u"PocketSphinx"_s);
    QVERIFY2(error->localizedDescription().contains(u"zh-CN"_s), qPrintable(error->localizedDescription()));
}

void MacTranscriberTest::unreadableModelFolderIsNamed()
{
    LUMAFOLD_RUN_UNPRIVILEGED();

    // Not the missing speech permission of another system: a folder the user can open up again.
    const auto expectUnreadable = [](QCoro::Task<QString> transcription, const QString &folder) {
        const auto error = CoroTest::awaitFailure<PlatformError>(std::move(transcription));
        QVERIFY(error);
        QCOMPARE(error->domain(), u"LumafoldMac.SpeechModel"_s);
        QCOMPARE(error->localizedDescription(), u"语音模型文件夹“%1”无法读取"_s.arg(folder));
    };

    // The model of the language asked for cannot be read.
    const SpeechModelCatalog withChinese = catalog(true, true);
    const QString chinese = withChinese.userModelsFolder() + u"/zh-CN"_s;
    QVERIFY(QFile::setPermissions(chinese, {}));
    expectUnreadable(MacTranscriber::transcribe(m_weather, u"zh-CN"_s, withChinese), chinese);
    // The fallback's model cannot be read.
    expectUnreadable(MacTranscriber::transcribe(m_weather, u"fr-FR"_s, withChinese), chinese);
    QVERIFY(QFile::setPermissions(chinese, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    // The user's model folder cannot be looked into, and nothing else fits.
    const SpeechModelCatalog closed = catalog(true, true);
    QVERIFY(QFile::setPermissions(closed.userModelsFolder(), {}));
    expectUnreadable(MacTranscriber::transcribe(m_weather, u"fr-FR"_s, closed), closed.userModelsFolder());
    QVERIFY(QFile::setPermissions(closed.userModelsFolder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

void MacTranscriberTest::mainThreadRunsWhileRecognising()
{
    int ticks = 0;
    QTimer timer;
    connect(&timer, &QTimer::timeout, this, [&] { ++ticks; });
    timer.start(10);

    // Loading the English model alone takes about half a second.
    const QString text = CoroTest::await(MacTranscriber::transcribe(m_bostonM4a, u"en-US"_s));
    timer.stop();
    QVERIFY(!text.isEmpty());
    QVERIFY2(ticks >= 10, qPrintable(u"the main thread's timer fired %1 times"_s.arg(ticks)));
}

void MacTranscriberTest::commandsServeTheirLocales_data()
{
    QTest::addColumn<QStringList>("commandLocales");
    QTest::addColumn<bool>("withEnglish");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("expected"); // what the command printed, or "English" for the model

    QTest::newRow("empty locale: the zh-CN command")
        << QStringList{u"zh-CN"_s} << true << QString() << u"zh-CN 命令：zh-CN zh"_s;
    QTest::newRow("zh-TW: the zh-CN command, told zh-TW")
        << QStringList{u"zh-CN"_s} << true << u"zh-TW"_s << u"zh-CN 命令：zh-TW zh"_s;
    QTest::newRow("fr-FR falls back to the zh-CN command")
        << QStringList{u"zh-CN"_s} << true << u"fr-FR"_s << u"zh-CN 命令：zh-CN zh"_s;
    QTest::newRow("nonsense falls back to the zh-CN command")
        << QStringList{u"zh-CN"_s} << true << u"!!not a locale!!"_s << u"zh-CN 命令：zh-CN zh"_s;
    QTest::newRow("en-US still takes the English model")
        << QStringList{u"zh-CN"_s} << true << u"en-US"_s << u"English"_s;
    QTest::newRow("an en-US command before the system model")
        << QStringList{u"en-US"_s, u"zh-CN"_s} << true << u"en-GB"_s << u"en-US 命令：en-GB en"_s;
    QTest::newRow("the locale's own command before the fallback")
        << QStringList{u"zh-CN"_s, u"ja-JP"_s} << false << u"ja"_s << u"ja-JP 命令：ja ja"_s;
}

void MacTranscriberTest::commandsServeTheirLocales()
{
    QFETCH(QStringList, commandLocales);
    QFETCH(bool, withEnglish);
    QFETCH(QString, locale);
    QFETCH(QString, expected);

    const QString echo = SpeechFixtures::script(m_folder.filePath(u"echo-command.sh"_s),
                                                "#!/bin/sh\necho \"$1 命令：$2 $3\"\n");

    SpeechModelCatalog models = catalog(false, withEnglish);
    QList<SpeechCommand> commands;
    for (const QString &commandLocale : commandLocales)
        commands.append(SpeechCommand(*SpeechLocale::fromIdentifier(commandLocale),
                                      u"'%1' %2 {locale} {language} {wav}"_s.arg(echo, commandLocale)));
    models.setCommands(commands);

    const QString text = CoroTest::await(MacTranscriber::transcribe(m_weather, locale, models));
    if (expected == u"English"_s) {
        QVERIFY2(!text.contains(u"命令"_s), qPrintable(text));
        QVERIFY2(SpeechFixtures::wordsFound(weatherWords, text) >= 0.6, qPrintable(text));
    } else {
        QCOMPARE(text, expected);
    }
}

void MacTranscriberTest::commandErrorPassesThrough()
{
    SpeechModelCatalog models = catalog(true, true);
    models.setCommands({SpeechCommand(*SpeechLocale::fromIdentifier(u"zh-CN"_s),
                                      u"'%1' {wav}"_s.arg(m_folder.filePath(u"no-such-recogniser"_s)))});
    const auto error = CoroTest::awaitFailure<SpeechCommand::CommandError>(
        MacTranscriber::transcribe(m_weather, u"zh-CN"_s, models));
    QVERIFY(error);
    QCOMPARE(error->localizedDescription(), u"找不到识别程序“%1”"_s.arg(m_folder.filePath(u"no-such-recogniser"_s)));
    // The model of the same locale is still there for the other questions once the command goes.
    models.setCommands({});
    QCOMPARE(CoroTest::await(MacTranscriber::transcribe(m_weather, u"zh-CN"_s, models)), weatherInChinese);
}

void MacTranscriberTest::aStopEndsTheCommandInHand()
{
    const QString hangs = SpeechFixtures::script(m_folder.filePath(u"hangs.sh"_s),
                                                 "#!/bin/sh\necho started > \"$1\"\nexec sleep 600\n");
    const QString started = m_folder.filePath(u"hangs-started"_s);
    SpeechModelCatalog models = catalog(true, true);
    models.setCommands(
        {SpeechCommand(*SpeechLocale::fromIdentifier(u"zh-CN"_s), u"'%1' '%2' {wav}"_s.arg(hangs, started))});

    std::stop_source stop;
    auto transcription = MacTranscriber::transcribe(m_weather, u"zh-CN"_s, models, stop.get_token());
    QTRY_VERIFY(QFileInfo::exists(started));
    stop.request_stop();
    const auto error = CoroTest::awaitFailure<SpeechCommand::CommandError>(std::move(transcription));
    QVERIFY(error);
    QCOMPARE(error->kind(), SpeechCommand::CommandError::Kind::Stopped);
}

void MacTranscriberTest::laterQuestionsReuseTheLoadedModel()
{
    SpeechRecognizerPool pool;
    QSignalSpy released(&pool, &SpeechRecognizerPool::released);
    const MacTranscriber::Recognizers recognizers{catalog(true, true), &pool, {}};
    QList<QString> texts;
    for (const QString &file : {m_bostonM4a, m_weather, m_bostonWave})
        texts << CoroTest::await(MacTranscriber::transcribe(file, u"en-US"_s, recognizers));
    texts << CoroTest::await(MacTranscriber::transcribe(m_weather, u"zh-CN"_s, recognizers));

    // The same text as a model loaded for each question alone.
    const MacTranscriber::Recognizers cold{catalog(true, true), nullptr, {}};
    QCOMPARE(texts[0], CoroTest::await(MacTranscriber::transcribe(m_bostonM4a, u"en-US"_s, cold)));
    QCOMPARE(texts[1], CoroTest::await(MacTranscriber::transcribe(m_weather, u"en-US"_s, cold)));
    QCOMPARE(texts[2], texts[0]);
    QCOMPARE(texts[3], weatherInChinese);
    QVERIFY(released.isEmpty());
}

LUMAFOLD_TEST_MAIN(MacTranscriberTest)
#include "testMacTranscriber.moc"
