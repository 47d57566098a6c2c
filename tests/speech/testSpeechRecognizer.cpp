#include "SpeechFixtures.h"
#include "TestMain.h"

#include "platform/Error.h"
#include "speech/AudioDecoder.h"
#include "speech/SpeechModelCatalog.h"
#include "speech/SpeechRecognizer.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>

#include <csignal>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

const QString englishFolder = u"/usr/share/pocketsphinx/model/en-us"_s;

// Two seconds of noise: enough for PocketSphinx to load and run, no tools needed.
std::vector<qint16> noise()
{
    std::vector<qint16> samples(32000);
    QRandomGenerator generator(7);
    for (qint16 &sample : samples)
        sample = static_cast<qint16>(generator.bounded(-3000, 3000));
    return samples;
}

// The processes whose parent is this one, from /proc/<pid>/stat ("pid (name) state ppid ...").
QList<pid_t> childProcesses()
{
    QList<pid_t> found;
    for (const QString &entry : QDir(u"/proc"_s).entryList(QDir::Dirs)) {
        bool isProcess = false;
        const pid_t process = entry.toInt(&isProcess);
        if (!isProcess)
            continue;
        QFile stat(u"/proc/%1/stat"_s.arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toInt() == ::getpid())
            found.append(process);
    }
    return found;
}

void overwrite(const QString &path, const QByteArray &contents)
{
    QFile::remove(path);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(contents);
}

} // namespace

class SpeechRecognizerTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void damagedModelFailsWithoutEndingTheProgram_data();
    void damagedModelFailsWithoutEndingTheProgram();
    void recognizerThatDiesGivesError();
    void wrongSampleRateIsALoadError();
    void joinsWordsOfScriptsWithoutSpaces();
    void nothingToRecogniseGivesEmptyText();
    void takesSampleRateFromModel_data();
    void takesSampleRateFromModel();

private:
    QTemporaryDir m_folder;
};

void SpeechRecognizerTest::initTestCase()
{
    if (!QFileInfo::exists(SpeechFixtures::systemAcousticModel()))
        QSKIP("pocketsphinx-en-us is not installed");
}

void SpeechRecognizerTest::damagedModelFailsWithoutEndingTheProgram_data()
{
    QTest::addColumn<QString>("damagedFile"); // inside the model folder
    QTest::addColumn<int>("keptBytes");       // a copy that stopped after so many bytes; -1: `contents`
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("complaint");

    // PocketSphinx calls exit() on these. (It crashes on others, such as a sendump cut short, but
    // not reliably: see recognizerThatDiesGivesError.)
    QTest::newRow("garbage means") << u"acoustic/means"_s << -1 << QByteArray(5000, 'x') << 1 << u"无法载入"_s;
    QTest::newRow("garbage transition matrices")
        << u"acoustic/transition_matrices"_s << -1 << QByteArray(100, 'x') << 1 << u"无法载入"_s;
    QTest::newRow("unknown feature type")
        << u"acoustic/feat.params"_s << -1 << QByteArray("-feat banana\n") << 1 << u"feature type"_s;
    // And reports these as errors.
    QTest::newRow("empty variances") << u"acoustic/variances"_s << 0 << QByteArray() << 1 << u"acoustic model"_s;
    QTest::newRow("empty mdef") << u"acoustic/mdef"_s << 0 << QByteArray() << 1 << u"mdef"_s;
    QTest::newRow("language model that is not one")
        << u"model.lm.bin"_s << -1 << QByteArray("not a model") << 1 << u"model.lm.bin"_s;
}

void SpeechRecognizerTest::damagedModelFailsWithoutEndingTheProgram()
{
    QFETCH(QString, damagedFile);
    QFETCH(int, keptBytes);
    QFETCH(QByteArray, contents);
    QFETCH(int, code);
    QFETCH(QString, complaint);

    const QString folder = m_folder.filePath(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(QDir().mkpath(folder + u"/acoustic"_s));
    for (const QFileInfo &file : QDir(SpeechFixtures::systemAcousticModel()).entryInfoList(QDir::Files))
        QVERIFY(QFile::copy(file.absoluteFilePath(), folder + u"/acoustic/"_s + file.fileName()));
    QVERIFY(QFile::link(englishFolder + u"/cmudict-en-us.dict"_s, folder + u"/model.dict"_s));
    QVERIFY(QFile::link(englishFolder + u"/en-us.lm.bin"_s, folder + u"/model.lm.bin"_s));
    const QString damaged = folder + u'/' + damagedFile;
    if (keptBytes >= 0) {
        QFile original(damaged);
        QVERIFY(original.open(QIODevice::ReadOnly));
        contents = original.read(keptBytes);
    }
    overwrite(damaged, contents);

    const SpeechModel model{*SpeechLocale::fromIdentifier(u"en-GB"_s), folder, folder + u"/acoustic"_s,
                            folder + u"/model.dict"_s, folder + u"/model.lm.bin"_s};
    try {
        const QString text = SpeechRecognizer::recognize(model, noise());
        QFAIL(qPrintable(u"recognised \"%1\""_s.arg(text)));
    } catch (const PlatformError &error) {
        QCOMPARE(error.domain(), u"PocketSphinx"_s);
        QCOMPARE(error.code(), code);
        QVERIFY2(error.localizedDescription().contains(complaint), qPrintable(error.localizedDescription()));
        QVERIFY2(error.localizedDescription().contains(folder), qPrintable(error.localizedDescription()));
    }
}

void SpeechRecognizerTest::recognizerThatDiesGivesError()
{
    const SpeechModel english = SpeechModelCatalog::standardSystemModels().constFirst();
    const std::vector<qint16> samples = noise();
    struct Failure
    {
        qint64 code = 0;
        QString description;
    };
    QFuture<Failure> recognition = QtConcurrent::run([&] {
        try {
            (void)SpeechRecognizer::recognize(english, samples);
        } catch (const PlatformError &error) {
            return Failure{error.code(), error.localizedDescription()};
        }
        return Failure{};
    });

    // Loading the large English model takes long enough to catch the recogniser at work.
    QList<pid_t> recognizers;
    QTRY_VERIFY_WITH_TIMEOUT(!(recognizers = childProcesses()).isEmpty(), 10'000);
    QCOMPARE(::kill(recognizers.constFirst(), SIGKILL), 0);
    recognition.waitForFinished();

    const Failure failure = recognition.result();
    QCOMPARE(failure.code, 2);
    QVERIFY2(failure.description.contains(u"PocketSphinx 异常结束（信号 9"_s), qPrintable(failure.description));
}

void SpeechRecognizerTest::wrongSampleRateIsALoadError()
{
    const SpeechModel english = SpeechModelCatalog::standardSystemModels().constFirst();
    SpeechRecognizer recognizer(english);
    try {
        const QString text = recognizer.recognize(noise(), 8000);
        QFAIL(qPrintable(u"recognised \"%1\""_s.arg(text)));
    } catch (const PlatformError &error) {
        QCOMPARE(error.domain(), u"PocketSphinx"_s);
        QCOMPARE(error.code(), 1);
        QCOMPARE(error.localizedDescription(),
                 u"无法载入语音模型“%1”：the model expects 16000 Hz, not 8000 Hz"_s.arg(english.folder));
    }
    // It leaves after saying so; the next question gets a new one.
    QVERIFY(recognizer.hasEnded());
}

void SpeechRecognizerTest::joinsWordsOfScriptsWithoutSpaces()
{
    if (!SpeechFixtures::haveTools())
        QSKIP("flite or ffmpeg is missing");
    const QString folder = m_folder.filePath(u"zh-CN"_s);
    SpeechFixtures::writeTinyChineseModel(folder);
    const SpeechModel model{*SpeechLocale::fromIdentifier(u"zh-CN"_s), folder, folder + u"/acoustic"_s,
                            folder + u"/model.dict"_s, folder + u"/model.lm"_s};
    const QString speech = SpeechFixtures::speak(m_folder.path(), u"weather"_s, u"what is the weather tomorrow"_s);

    const QString text = SpeechRecognizer::recognize(model, AudioDecoder::decodeMono(speech, 16000));
    QCOMPARE(text, u"什么是这个天气明天"_s);
}

void SpeechRecognizerTest::nothingToRecogniseGivesEmptyText()
{
    const SpeechModel missing{*SpeechLocale::fromIdentifier(u"en-US"_s), m_folder.filePath(u"none"_s),
                              m_folder.filePath(u"none/acoustic"_s), m_folder.filePath(u"none/a.dict"_s),
                              m_folder.filePath(u"none/a.lm"_s)};
    QCOMPARE(SpeechRecognizer::recognize(missing, {}), QString());
}

void SpeechRecognizerTest::takesSampleRateFromModel_data()
{
    QTest::addColumn<QByteArray>("parameters"); // empty: no feat.params
    QTest::addColumn<int>("sampleRate");

    QTest::newRow("no feat.params") << QByteArray() << 16000;
    QTest::newRow("feat.params without a rate") << QByteArray("-lowerf 130\n-upperf 6800\n") << 16000;
    QTest::newRow("telephone model") << QByteArray("-lowerf 200\n-samprate 8000\n-nfilt 31\n") << 8000;
    QTest::newRow("rate written as a float") << QByteArray("-samprate 8000.0") << 8000;
    QTest::newRow("nonsense rate") << QByteArray("-samprate fast") << 16000;
}

void SpeechRecognizerTest::takesSampleRateFromModel()
{
    QFETCH(QByteArray, parameters);
    QFETCH(int, sampleRate);

    const QString acoustic = m_folder.filePath(u"rate-"_s + QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(QDir().mkpath(acoustic));
    if (!parameters.isEmpty())
        overwrite(acoustic + u"/feat.params"_s, parameters);
    const SpeechModel model{*SpeechLocale::fromIdentifier(u"en-US"_s), acoustic, acoustic, {}, {}};
    QCOMPARE(SpeechRecognizer::sampleRate(model), sampleRate);
}

LUMAFOLD_TEST_MAIN(SpeechRecognizerTest)
#include "testSpeechRecognizer.moc"
