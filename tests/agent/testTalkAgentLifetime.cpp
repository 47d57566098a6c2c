/*
 * Tests how the talk agent ends: a stop while idle, during a run, during transcription or during
 * memory ingest. It also covers destroying the agent at each await of a pass, and the
 * request-in-hand entry in settings that lets a new start finish a question a previous program
 * left unanswered. Gate is a signal a coroutine can await. GatedOperations wraps the fake cloud
 * and numbers every operation passing through it, holding the one numbered holdAt until the gate
 * opens. Fake transcribe and runClaude callbacks either route through the same counter or wait on
 * a Gate tied to the fixture's stop sources.
 */
#include "AgentFixture.h"
#include "CoroTest.h"
#include "TestHome.h"
#include "TestMain.h"

#include "memory/MemoryStore.h"
#include "speech/SpeechCommand.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <qcoro/qcorosignal.h>

using namespace Qt::StringLiterals;

namespace {

// A barrier an operation of the pass waits at until the test opens it.
class Gate : public QObject
{
    Q_OBJECT

public:
    // Emitting opened resumes only a coroutine already awaiting it. An emission made before anyone
    // waits has no connection to reach and is lost.
    void open() { Q_EMIT opened(); }

Q_SIGNALS:
    void opened();
};

// The fake cloud behind a gate: the call numbered `holdAt` (counting every cloud call, transcription
// and Claude Code run of the agent) waits for the gate before it goes through.
class GatedOperations : public CloudDatabase
{
public:
    explicit GatedOperations(std::shared_ptr<FakeCloudDatabase> inner)
        : m_inner(std::move(inner))
    {
    }

    // Starts at -1, which count (starting at 0) never equals, so by default nothing is held.
    int holdAt = -1;
    // Number of operations that have passed so far, held or not.
    int count = 0;
    // Set once the held operation is waiting at the gate.
    bool isHolding = false;
    // Set once the held operation, including its inner call, has completed.
    bool heldCallReturned = false;
    Gate gate;

    // Every operation of the pass comes through here first.
    QCoro::Task<> pass()
    {
        // count grows on every call, so the numbering follows call order. Only the call whose
        // number equals holdAt waits.
        if (count++ != holdAt)
            co_return;
        isHolding = true;
        co_await qCoro(&gate, &Gate::opened);
    }

    QCoro::Task<> saveZone(CloudZoneID zone) override
    {
        // held is computed before pass() increments count. Comparing afterwards would be off by
        // one.
        const bool held = count == holdAt;
        co_await pass();
        co_await m_inner->saveZone(zone);
        heldCallReturned = heldCallReturned || held;
    }
    QCoro::Task<> modifyRecords(QList<CloudRecord> saving, QList<CloudRecordID> deleting, SavePolicy savePolicy,
                                bool atomically) override
    {
        const bool held = count == holdAt;
        co_await pass();
        co_await m_inner->modifyRecords(saving, deleting, savePolicy, atomically);
        heldCallReturned = heldCallReturned || held;
    }
    QCoro::Task<ZoneChanges> recordZoneChanges(CloudZoneID zone, std::optional<QByteArray> since) override
    {
        const bool held = count == holdAt;
        co_await pass();
        ZoneChanges changes = co_await m_inner->recordZoneChanges(zone, since);
        heldCallReturned = heldCallReturned || held;
        co_return changes;
    }

private:
    std::shared_ptr<FakeCloudDatabase> m_inner;
};

CloudRecord question(const QString &name, const QString &text)
{
    // A pending request carrying typed text, built with TalkSchema's record type and field names.
    CloudRecord request(TalkSchema::RecordType::request, {name, TalkSchema::talkZoneID()});
    request.setValue(TalkSchema::Field::status, u"pending"_s);
    request.setValue(TalkSchema::Field::text, text);
    return request;
}

CloudRecord memorySegment(const QString &id)
{
    // A memory-zone record named "rec-" plus the id, with a fixed start time and text.
    CloudRecord record(TalkSchema::RecordType::memorySegment, {u"rec-"_s + id, TalkSchema::memoryZoneID()});
    record.setValue(TalkSchema::Field::segmentID, id);
    record.setValue(TalkSchema::Field::start, QDateTime(QDate(2026, 10, 25), QTime(13, 0), Qt::UTC));
    record.setValue(TalkSchema::Field::text, u"segment "_s + id);
    return record;
}

} // namespace

class TestTalkAgentLifetime : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void stopWhileIdleEndsTheLoop();
    void stopDuringARunFinishesTheQuestionAndLeavesTheRestPending();
    void stopWhileHearingAQuestionLeavesItPending();
    void stopDuringTheIngestEndsBetweenPages();
    void destroyingAStartedAgentAtEveryAwaitOfAPass();
    void theRequestInHandIsKnownUntilItIsFinished();
    void aRequestLeftInHandIsFinishedAtTheNextStart();

private:
    QString folder(const QString &name)
    {
        // Creates the folder as well as returning its path, so it can be registered as a project
        // at once.
        const QString path = m_folders->path() + u'/' + name;
        QDir().mkpath(path);
        return path;
    }
    CloudRecord stored(const QString &name) const
    {
        return m_fixture->cloud->record({name, TalkSchema::talkZoneID()}).value_or(CloudRecord());
    }

    std::optional<TestHome> m_home;
    std::optional<QTemporaryDir> m_folders;
    std::unique_ptr<AgentFixture> m_fixture;
};

void TestTalkAgentLifetime::init()
{
    m_home.emplace();
    m_folders.emplace();
    m_fixture = std::make_unique<AgentFixture>();
}

void TestTalkAgentLifetime::cleanup()
{
    m_fixture.reset();
    m_folders.reset();
    m_home.reset();
}

void TestTalkAgentLifetime::stopWhileIdleEndsTheLoop()
{
    auto agent = m_fixture->make();
    agent->start();
    // A few passes, so the loop is in its sleep between two of them.
    QTRY_VERIFY(m_fixture->calls(FakeCloudDatabase::Operation::RecordZoneChanges, TalkSchema::talkZoneID()).size()
                >= 2);

    // stop completes only once the loop has ended.
    CoroTest::await(agent->stop());
    QVERIFY(!agent->isStarted());
    // Nothing runs any more: the loop has ended, not just paused.
    m_fixture->cloud->clearCalls();
    // Fifty milliseconds of event processing, long enough for a loop still running to make a cloud
    // call.
    QTest::qWait(50);
    QVERIFY(m_fixture->cloud->calls().isEmpty());
}

void TestTalkAgentLifetime::stopDuringARunFinishesTheQuestionAndLeavesTheRestPending()
{
    m_fixture->addProject(folder(u"notes"_s));
    const QDateTime now = m_fixture->clock->now();
    m_fixture->cloud->put(question(u"first"_s, u"one"_s), now.addSecs(-2));
    m_fixture->cloud->put(question(u"second"_s, u"two"_s), now.addSecs(-1));

    // Claude Code runs until the program stops it, as the real runner does.
    Gate stopped;
    bool isRunning = false;
    m_fixture->runClaude = [&](QString, QString, std::optional<QString>, bool) -> QCoro::Task<ClaudeRunner::Reply> {
        isRunning = true;
        // If a stop was already requested, the stop_callback runs at once during construction. Its
        // emission comes before any wait, so the check that follows skips the wait.
        const std::stop_callback onStop(m_fixture->runStop, [&stopped] { stopped.open(); });
        if (!m_fixture->runStop.stop_requested())
            co_await qCoro(&stopped, &Gate::opened);
        // The stopped error thrown here is what the agent stores as the first question's error.
        throw ClaudeRunner::RunError::stopped();
    };
    auto agent = m_fixture->make();
    agent->start();
    QTRY_VERIFY(isRunning);
    QVERIFY(agent->state().isWorking());

    CoroTest::await(agent->stop());

    const CloudRecord first = stored(u"first"_s);
    // The question interrupted mid-run still ends as "error", with a reply that carries the stop
    // error.
    QCOMPARE(first.string(u"status"_s), u"error"_s);
    QCOMPARE(first.string(u"error"_s), ClaudeRunner::RunError::stopped().localizedDescription());
    const auto reply = m_fixture->cloud->record(TalkSchema::replyRecordID(first.recordID()));
    QCOMPARE(reply->string(u"reply"_s), u"出错了："_s + ClaudeRunner::RunError::stopped().localizedDescription());
    // The question not yet taken is left exactly as the watch wrote it.
    QCOMPARE(stored(u"second"_s).string(u"status"_s), u"pending"_s);
    QVERIFY(!m_fixture->cloud->record(TalkSchema::replyRecordID(stored(u"second"_s).recordID())));
    QVERIFY(!agent->state().isWorking());
    // One activity only, for the first question.
    QCOMPARE(agent->state().activities().size(), 1);
}

void TestTalkAgentLifetime::stopWhileHearingAQuestionLeavesItPending()
{
    m_fixture->addProject(folder(u"notes"_s));
    QFile audio(m_folders->filePath(u"question.m4a"_s));
    QVERIFY(audio.open(QIODevice::WriteOnly));
    audio.write("audio");
    audio.close();
    CloudRecord spoken(TalkSchema::RecordType::request, {u"spoken"_s, TalkSchema::talkZoneID()});
    spoken.setValue(TalkSchema::Field::status, u"pending"_s);
    spoken.setValue(TalkSchema::Field::audio, CloudAsset(audio.fileName()));
    m_fixture->cloud->put(spoken, m_fixture->clock->now().addSecs(-1));

    // A recogniser command that never answers until the program stops it, as the real one does.
    Gate stopped;
    bool isHearing = false;
    m_fixture->transcribe = [&](QString, QString) -> QCoro::Task<QString> {
        isHearing = true;
        // Same pattern as the run: a stop already requested would open the gate before the wait,
        // so it is checked first.
        const std::stop_callback onStop(m_fixture->transcribeStop, [&stopped] { stopped.open(); });
        if (!m_fixture->transcribeStop.stop_requested())
            co_await qCoro(&stopped, &Gate::opened);
        throw SpeechCommand::CommandError::stopped(u"recognise"_s);
    };
    bool claudeRan = false;
    m_fixture->runClaude = [&](QString, QString, std::optional<QString>, bool) -> QCoro::Task<ClaudeRunner::Reply> {
        claudeRan = true;
        co_return ClaudeRunner::Reply{u"answer"_s, std::nullopt};
    };
    auto agent = m_fixture->make();
    agent->start();
    QTRY_VERIFY(isHearing);

    CoroTest::await(agent->stop());

    // Nothing was written for it: the next start hears it again.
    QCOMPARE(stored(u"spoken"_s).string(u"status"_s), u"pending"_s);
    QVERIFY(!m_fixture->cloud->record(TalkSchema::replyRecordID(stored(u"spoken"_s).recordID())));
    QVERIFY(!claudeRan);
    // Nothing is left in hand, so the next start treats the question as new rather than as
    // interrupted.
    QCOMPARE(m_fixture->settings->talkRequestInHand(), std::nullopt);
    QVERIFY(agent->state().activities().isEmpty());
}

void TestTalkAgentLifetime::stopDuringTheIngestEndsBetweenPages()
{
    CoroTest::await(TalkSchema::ensureMemoryZone(*m_fixture->cloud));
    // A page size of two splits the six segments into three pages.
    m_fixture->cloud->setPageSize(2);
    for (int i = 0; i < 6; ++i)
        m_fixture->cloud->put(memorySegment(u"s%1"_s.arg(i)));

    auto agent = m_fixture->make();
    // The failure rule calls stop through this raw pointer. The unique_ptr still owns the agent.
    TalkAgent *raw = agent.get();
    std::optional<QCoro::Task<>> stopping;
    // The first deletion of used records: the first page is in the store by then.
    m_fixture->cloud->setFailureRule([&](const FakeCloudDatabase::Call &call, int) -> std::optional<CloudError> {
        // The rule never fails a call. It uses the first deletion of "rec-" records in the memory
        // zone as the moment to start stopping, and starts it only once.
        if (!stopping && call.operation == FakeCloudDatabase::Operation::ModifyRecords && call.saving.isEmpty()
            && call.zone == TalkSchema::memoryZoneID() && call.deleting.first().recordName.startsWith(u"rec-"_s))
            stopping.emplace(raw->stop());
        return std::nullopt;
    });
    agent->start();
    QTRY_VERIFY(stopping.has_value());
    CoroTest::await(std::move(*stopping));

    // One page stored, its token kept, its records gone; the rest waits in the zone.
    QCOMPARE(agent->state().memoryCount(), 2);
    QCOMPARE(m_fixture->cloud->records(TalkSchema::memoryZoneID()).size(), 4);
    const auto reads = m_fixture->calls(FakeCloudDatabase::Operation::RecordZoneChanges, TalkSchema::memoryZoneID());
    QCOMPARE(reads.size(), 1);
    QVERIFY(m_fixture->settings->memoryChangeToken().has_value());

    // The next start goes on from there.
    m_fixture->cloud->setFailureRule({});
    auto restarted = m_fixture->make();
    // A new agent on the same settings reads from the kept token, bringing the store to six and
    // emptying the zone.
    CoroTest::await(restarted->poll());
    QCOMPARE(restarted->state().memoryCount(), 6);
    QVERIFY(m_fixture->cloud->records(TalkSchema::memoryZoneID()).isEmpty());
}

void TestTalkAgentLifetime::destroyingAStartedAgentAtEveryAwaitOfAPass()
{
    // A pass with one typed question, one spoken question and memory to mirror: every kind of
    // await. For each N, the agent is destroyed while the N-th operation waits; when the operation
    // then completes, nothing more may happen.
    for (int holdAt = 0;; ++holdAt) {
        // Each hold position gets its own home, folders and fixture.
        TestHome home;
        QTemporaryDir folders;
        AgentFixture fixture;
        const QString notes = folders.path() + u"/notes"_s;
        QDir().mkpath(notes);
        fixture.addProject(notes);
        QFile audio(folders.path() + u"/q.m4a"_s);
        QVERIFY(audio.open(QIODevice::WriteOnly));
        audio.write("audio");
        audio.close();
        const QDateTime now = fixture.clock->now();
        fixture.cloud->put(question(u"typed"_s, u"typed question"_s), now.addSecs(-2));
        CloudRecord spoken(TalkSchema::RecordType::request, {u"spoken"_s, TalkSchema::talkZoneID()});
        spoken.setValue(TalkSchema::Field::status, u"pending"_s);
        spoken.setValue(TalkSchema::Field::audio, CloudAsset(audio.fileName()));
        fixture.cloud->put(spoken, now.addSecs(-1));
        CoroTest::await(TalkSchema::ensureMemoryZone(*fixture.cloud));
        fixture.cloud->put(memorySegment(u"m1"_s));

        // The wrapper shares the fixture's fake cloud. The transcribe and runClaude fakes below go
        // through the same counter, so they are numbered among the cloud calls.
        auto gated = std::make_shared<GatedOperations>(fixture.cloud);
        gated->holdAt = holdAt;
        fixture.transcribe = [&](QString, QString) -> QCoro::Task<QString> {
            const bool held = gated->count == gated->holdAt;
            co_await gated->pass();
            gated->heldCallReturned = gated->heldCallReturned || held;
            co_return u"spoken question"_s;
        };
        fixture.runClaude = [&](QString, QString, std::optional<QString>, bool) -> QCoro::Task<ClaudeRunner::Reply> {
            const bool held = gated->count == gated->holdAt;
            co_await gated->pass();
            gated->heldCallReturned = gated->heldCallReturned || held;
            co_return ClaudeRunner::Reply{u"answer"_s, std::nullopt};
        };
        TalkAgent::Dependencies dependencies = fixture.dependencies();
        dependencies.cloud = gated;
        // One pass only: the loop sleeps far longer than the test runs.
        dependencies.pollInterval = std::chrono::hours(1);
        auto agent = std::make_unique<TalkAgent>(*fixture.settings, std::move(dependencies));
        agent->start();
        // The pass's last await deletes the mirrored segment's record from the cloud.
        QTRY_VERIFY(gated->isHolding || fixture.cloud->records(TalkSchema::memoryZoneID()).isEmpty());
        // If nothing was held, the pass ended before reaching holdAt, so every position has been
        // tried. A pass like this one must have more than 15 operations.
        if (!gated->isHolding) {
            QVERIFY2(holdAt > 15, "a pass with questions and memory awaits more often than this");
            break;
        }

        const QString where = u"destroyed at await %1"_s.arg(holdAt);
        agent.reset();
        // Counts taken right after destruction, before the held operation resumes.
        const int countAtDestruction = gated->count;
        const qsizetype cloudCallsAtDestruction = fixture.cloud->calls().size();
        // Opening the gate lets the held operation finish after the agent is gone.
        gated->gate.open();
        // Whatever was held completes; then the unwinding pass must not start anything new.
        QTRY_VERIFY2(gated->heldCallReturned, qPrintable(where));
        QCoreApplication::processEvents();
        // No further operation passed through the counter after destruction.
        QVERIFY2(gated->count == countAtDestruction, qPrintable(where));
        // At most one more call reached the fake cloud: the held call itself, which goes through
        // to the inner cloud once the gate opens.
        QVERIFY2(fixture.cloud->calls().size() <= cloudCallsAtDestruction + 1, qPrintable(where));
    }
}

void TestTalkAgentLifetime::theRequestInHandIsKnownUntilItIsFinished()
{
    m_fixture->addProject(folder(u"notes"_s));
    m_fixture->cloud->put(question(u"q"_s, u"hello"_s));
    // What a program killed at that moment would find at its next start: the file on the disk.
    const auto onDisk = [&] {
        m_fixture->settings->waitForBackgroundWrites();
        QFile file(m_fixture->settings->filePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    QByteArray duringRun;
    m_fixture->runClaude = [&](QString, QString, std::optional<QString>, bool) -> QCoro::Task<ClaudeRunner::Reply> {
        duringRun = onDisk();
        co_return ClaudeRunner::Reply{u"answer"_s, std::nullopt};
    };
    auto agent = m_fixture->make();
    CoroTest::await(agent->poll());

    // While the run is in progress, the settings file names the request and its project key.
    QVERIFY2(duringRun.contains("talkRequestInHand=q, notes"), duringRun.constData());
    // Once the request is finished, the entry is gone from the file.
    QVERIFY(!onDisk().contains("talkRequestInHand"));
}

void TestTalkAgentLifetime::aRequestLeftInHandIsFinishedAtTheNextStart()
{
    CoroTest::await(TalkSchema::ensureTalkZone(*m_fixture->cloud));
    CloudRecord claimed = question(u"q"_s, u"hello"_s);
    // A request a previous program had claimed as "processing" and recorded as in hand, with
    // project notes, before it ended.
    claimed.setValue(TalkSchema::Field::status, u"processing"_s);
    m_fixture->cloud->put(claimed);
    m_fixture->settings->setTalkRequestInHand(Settings::RequestInHand{u"q"_s, u"notes"_s});
    // The in-hand entry is flushed to disk so the new Settings below reads it.
    m_fixture->settings->waitForBackgroundWrites();

    // The first try to finish it fails on the cloud; the pass fails and the next one tries again.
    bool failStatus = true;
    // std::exchange returns true only on the first call, so only the first save of q fails.
    m_fixture->cloud->setFailureRule([&](const FakeCloudDatabase::Call &call, int) -> std::optional<CloudError> {
        if (call.operation == FakeCloudDatabase::Operation::ModifyRecords && !call.saving.isEmpty()
            && call.saving.first().recordID().recordName == u"q"_s && std::exchange(failStatus, false))
            return CloudError(CloudError::NetworkFailure, u"flaky"_s);
        return std::nullopt;
    });
    m_fixture->settings = std::make_unique<Settings>();
    auto agent = m_fixture->make();
    CoroTest::await(agent->poll());
    // The failed save fails the whole pass with the cloud error, and q stays "processing".
    QCOMPARE(agent->state().status(), u"iCloud 出错：flaky"_s);
    QCOMPARE(stored(u"q"_s).string(u"status"_s), u"processing"_s);

    CoroTest::await(agent->poll());
    const CloudRecord finished = stored(u"q"_s);
    QCOMPARE(finished.string(u"status"_s), u"error"_s);
    // The second pass finishes q with the unexpected-exit error.
    QCOMPARE(finished.string(u"error"_s), u"岚屿 Mac 助手意外退出了，这个问题没有答完"_s);
    QCOMPARE(finished.string(u"text"_s), u"hello"_s); // only the final status was written
    const auto reply = m_fixture->cloud->record(TalkSchema::replyRecordID(finished.recordID()));
    QCOMPARE(reply->string(u"reply"_s), u"出错了：岚屿 Mac 助手意外退出了，这个问题没有答完"_s);
    // The reply's targetName comes from the project key saved in hand.
    QCOMPARE(reply->string(u"targetName"_s), u"notes"_s);
    m_fixture->settings->waitForBackgroundWrites();
    // A fresh Settings reads the file on disk, where the in-hand entry is now cleared.
    QCOMPARE(Settings().talkRequestInHand(), std::nullopt);

    // Once only.
    m_fixture->cloud->clearCalls();
    CoroTest::await(agent->poll());
    // A further pass writes nothing more to the talk zone: the interrupted request is finished
    // only once.
    QVERIFY(m_fixture->calls(FakeCloudDatabase::Operation::ModifyRecords, TalkSchema::talkZoneID()).isEmpty());
}

LUMAFOLD_TEST_MAIN(TestTalkAgentLifetime)
#include "testTalkAgentLifetime.moc"
