#include "ProcessProbe.h"
#include "SpeechFixtures.h"
#include "TestMain.h"

#include "platform/Error.h"
#include "speech/AudioDecoder.h"
#include "speech/SpeechRecognizer.h"
#include "speech/SpeechRecognizerPool.h"

#include <QFile>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <chrono>
#include <csignal>
#include <thread>

#include <sys/types.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// An idle wait the test ends by hand.
class ManualIdleTimer final : public SpeechRecognizerPool::IdleTimer
{
public:
    struct State
    {
        bool isActive = false;
        std::chrono::milliseconds interval{};
        std::function<void()> expired;
    };

    explicit ManualIdleTimer(std::shared_ptr<State> state)
        : m_state(std::move(state))
    {
    }

    void start(std::chrono::milliseconds interval, std::function<void()> expired) override
    {
        *m_state = State{true, interval, std::move(expired)};
    }

    void stop() override { m_state->isActive = false; }

private:
    std::shared_ptr<State> m_state;
};

} // namespace

class SpeechRecognizerPoolTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void laterQuestionsUseTheWarmRecognizer();
    void idleRecognizerGoesAndTheNextQuestionStartsAnother();
    void lendingAgainCancelsTheIdleWait();
    void helperThatDiesFailsOneQuestionAndIsReplaced();
    void changedModelFilesGetAFreshRecognizer();
    void helperEndsWithTheThreadThatStartedIt();

private:
    std::unique_ptr<SpeechRecognizerPool> makePool();

    QTemporaryDir m_folder;
    SpeechModel m_model;
    std::vector<qint16> m_samples;
    std::shared_ptr<ManualIdleTimer::State> m_timer;
};

void SpeechRecognizerPoolTest::initTestCase()
{
    if (!QFileInfo::exists(SpeechFixtures::systemAcousticModel()))
        QSKIP("pocketsphinx-en-us is not installed");
    const QString folder = m_folder.filePath(u"zh-CN"_s);
    SpeechFixtures::writeTinyChineseModel(folder);
    m_model = SpeechModel{*SpeechLocale::fromIdentifier(u"zh-CN"_s), folder, folder + u"/acoustic"_s,
                          folder + u"/model.dict"_s, folder + u"/model.lm"_s};
    if (SpeechFixtures::haveTools()) {
        const QString speech = SpeechFixtures::speak(m_folder.path(), u"weather"_s, u"what is the weather tomorrow"_s);
        m_samples = AudioDecoder::decodeMono(speech, 16000);
    } else {
        // Without flite: two seconds of noise still make PocketSphinx load and work.
        m_samples.resize(32000);
        QRandomGenerator generator(7);
        for (qint16 &sample : m_samples)
            sample = static_cast<qint16>(generator.bounded(-3000, 3000));
    }
}

void SpeechRecognizerPoolTest::init()
{
    m_timer = std::make_shared<ManualIdleTimer::State>();
}

std::unique_ptr<SpeechRecognizerPool> SpeechRecognizerPoolTest::makePool()
{
    SpeechRecognizerPool::Options options;
    options.idleLimit = 5min;
    options.makeTimer = [timer = m_timer] { return std::make_unique<ManualIdleTimer>(timer); };
    return std::make_unique<SpeechRecognizerPool>(options);
}

void SpeechRecognizerPoolTest::laterQuestionsUseTheWarmRecognizer()
{
    const auto pool = makePool();
    const QString cold = SpeechRecognizer::recognize(m_model, m_samples);

    pid_t helper = 0;
    for (int question = 1; question <= 3; ++question) {
        const SpeechRecognizerPool::Lease lease = pool->lend(m_model);
        if (question == 1)
            helper = lease.recognizer()->processID();
        QCOMPARE(lease.recognizer()->processID(), helper);
        QVERIFY(!m_timer->isActive);
        // Each utterance is recognised as a helper of its own would: nothing carries over.
        QCOMPARE(lease.recognizer()->recognize(m_samples, 16000), cold);
    }
    QVERIFY(ProcessProbe::isAlive(helper));
    QVERIFY(m_timer->isActive);
    QCOMPARE(m_timer->interval, 5min);
}

void SpeechRecognizerPoolTest::idleRecognizerGoesAndTheNextQuestionStartsAnother()
{
    const auto pool = makePool();
    QSignalSpy released(pool.get(), &SpeechRecognizerPool::released);
    ProcessProbe::Status first;
    {
        const SpeechRecognizerPool::Lease lease = pool->lend(m_model);
        const auto seen = ProcessProbe::status(lease.recognizer()->processID());
        QVERIFY(seen);
        first = *seen;
        (void)lease.recognizer()->recognize(m_samples, 16000);
    }
    QVERIFY(m_timer->isActive);
    QVERIFY(released.isEmpty());

    m_timer->expired();
    QCOMPARE(released.size(), 1);
    QCOMPARE(released.first().first().toString(), m_model.folder);
    // Its memory goes back: the helper process ends (in milliseconds; the bound is for a loaded
    // machine).
    QTRY_VERIFY_WITH_TIMEOUT(!ProcessProbe::isAlive(first), 20000);

    const SpeechRecognizerPool::Lease next = pool->lend(m_model);
    QVERIFY(next.recognizer()->processID() != first.id);
    QVERIFY(!next.recognizer()->recognize(m_samples, 16000).isNull());
}

void SpeechRecognizerPoolTest::lendingAgainCancelsTheIdleWait()
{
    const auto pool = makePool();
    QSignalSpy released(pool.get(), &SpeechRecognizerPool::released);
    std::optional<SpeechRecognizerPool::Lease> lease(pool->lend(m_model));
    const pid_t helper = lease->recognizer()->processID();
    lease.reset();
    const std::function<void()> staleExpiry = m_timer->expired;

    lease.emplace(pool->lend(m_model));
    QVERIFY(!m_timer->isActive);
    // A wait that ran out just as the recogniser was lent again lets nothing go.
    staleExpiry();
    QVERIFY(released.isEmpty());
    QVERIFY(!lease->recognizer()->hasEnded());
    QCOMPARE(lease->recognizer()->processID(), helper);

    // Two questions at once: the wait starts when the last hands it back.
    std::optional<SpeechRecognizerPool::Lease> second(pool->lend(m_model));
    lease.reset();
    QVERIFY(!m_timer->isActive);
    second.reset();
    QVERIFY(m_timer->isActive);
}

void SpeechRecognizerPoolTest::helperThatDiesFailsOneQuestionAndIsReplaced()
{
    const auto pool = makePool();
    pid_t first = 0;
    {
        const SpeechRecognizerPool::Lease lease = pool->lend(m_model);
        first = lease.recognizer()->processID();
        const QString text = lease.recognizer()->recognize(m_samples, 16000);
        QCOMPARE(::kill(first, SIGKILL), 0);
        try {
            (void)lease.recognizer()->recognize(m_samples, 16000);
            QFAIL("a dead helper recognised");
        } catch (const PlatformError &error) {
            QCOMPARE(error.domain(), u"PocketSphinx"_s);
            QCOMPARE(error.code(), 2);
            QVERIFY2(error.localizedDescription().contains(u"PocketSphinx 异常结束（信号 9"_s),
                     qPrintable(error.localizedDescription()));
        }
        QVERIFY(lease.recognizer()->hasEnded());
    }

    const SpeechRecognizerPool::Lease next = pool->lend(m_model);
    QVERIFY(next.recognizer()->processID() != first);
    QCOMPARE(next.recognizer()->recognize(m_samples, 16000), SpeechRecognizer::recognize(m_model, m_samples));

    // One killed while idle is noticed before the question, which then goes as usual.
    const pid_t second = next.recognizer()->processID();
    QCOMPARE(::kill(second, SIGKILL), 0);
    QTRY_VERIFY_WITH_TIMEOUT(next.recognizer()->hasEnded(), 5000);
    const SpeechRecognizerPool::Lease third = pool->lend(m_model);
    QVERIFY(third.recognizer()->processID() != second);
    QVERIFY(!third.recognizer()->hasEnded());
}

void SpeechRecognizerPoolTest::changedModelFilesGetAFreshRecognizer()
{
    const auto pool = makePool();
    const QByteArray before = SpeechRecognizerPool::modelStamp(m_model);
    QCOMPARE(SpeechRecognizerPool::modelStamp(m_model), before);
    ProcessProbe::Status first;
    {
        const SpeechRecognizerPool::Lease lease = pool->lend(m_model, before);
        const auto seen = ProcessProbe::status(lease.recognizer()->processID());
        QVERIFY(seen);
        first = *seen;
    }

    QFile dictionary(m_model.dictionary);
    QVERIFY(dictionary.open(QIODevice::Append));
    dictionary.write("今天 T AH D EY\n");
    dictionary.close();
    const QByteArray after = SpeechRecognizerPool::modelStamp(m_model);
    QVERIFY(after != before);

    const SpeechRecognizerPool::Lease lease = pool->lend(m_model, after);
    QVERIFY(lease.recognizer()->processID() != first.id);
    QTRY_VERIFY_WITH_TIMEOUT(!ProcessProbe::isAlive(first), 20000);
}

void SpeechRecognizerPoolTest::helperEndsWithTheThreadThatStartedIt()
{
    // Linux sends the parent-death signal when the starting thread ends; the program's main
    // thread ends only with the program, so a helper started there dies with the program.
    std::unique_ptr<SpeechRecognizer> recognizer;
    QString heard;
    std::thread([&] {
        recognizer = std::make_unique<SpeechRecognizer>(m_model);
        // Once it has answered, the helper is set up to die with this thread.
        heard = recognizer->recognize(m_samples, 16000);
    }).join();
    QCOMPARE(heard, SpeechRecognizer::recognize(m_model, m_samples));
    QTRY_VERIFY_WITH_TIMEOUT(recognizer->hasEnded(), 5000);
    try {
        (void)recognizer->recognize(m_samples, 16000);
        QFAIL("a helper outlived its thread");
    } catch (const PlatformError &error) {
        QVERIFY2(error.localizedDescription().contains(u"信号 9"_s), qPrintable(error.localizedDescription()));
    }
}

LUMAFOLD_TEST_MAIN(SpeechRecognizerPoolTest)
#include "testSpeechRecognizerPool.moc"
