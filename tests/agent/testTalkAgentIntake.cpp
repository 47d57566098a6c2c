#include "AgentFixture.h"
#include "CoroTest.h"
#include "TestHome.h"
#include "TestMain.h"

#include "speech/MacTranscriber.h"

#include <QDir>
#include <QFile>

#include <qcoro/qcorotimer.h>

using namespace Qt::StringLiterals;

namespace {

CloudRecord pendingRequest(const QString &name)
{
    CloudRecord request(u"TalkRequest"_s, {name, TalkSchema::talkZoneID()});
    request.setValue(u"status"_s, u"pending"_s);
    return request;
}

} // namespace

class TestTalkAgentIntake : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void onlyPendingRequestsAreTaken();
    void pendingRequestsComeOldestFirstAcrossPages();
    void tokenIsStoredBeforeHandlingAndNotReadAgainAfterRestart();
    void expiredTalkTokenRestartsFromTheBeginning();
    void expiryCountsFromCreatedAtElseServerDate_data();
    void expiryCountsFromCreatedAtElseServerDate();
    void routingChoosesTheProject_data();
    void routingChoosesTheProject();
    void noProjectsAtAllFails();
    void spokenQuestionOutcomes_data();
    void spokenQuestionOutcomes();
    void textWinsOverAudio();
    void fieldsOfTheWrongTypeCountAsAbsent();
    void claimMarksProcessingWhileTheRunWaits();
    void requestsAreHandledOneAtATime();
    void everyQuestionReachesClaudeOnceWhicheverCloudCallFails();

private:
    std::optional<TestHome> m_home;
    std::optional<QTemporaryDir> m_folders;
    std::unique_ptr<AgentFixture> m_fixture;
    std::unique_ptr<TalkAgent> m_agent;

    void addProjects(const QStringList &names)
    {
        for (const QString &name : names) {
            QDir().mkpath(m_folders->path() + u'/' + name);
            m_agent->addProject(m_folders->path() + u'/' + name);
        }
    }
    CloudRecord stored(const QString &name) const
    {
        return m_fixture->cloud->record({name, TalkSchema::talkZoneID()}).value_or(CloudRecord());
    }
    std::optional<CloudRecord> replyTo(const QString &name) const
    {
        return m_fixture->cloud->record({u"reply-"_s + name, TalkSchema::talkZoneID()});
    }
};

void TestTalkAgentIntake::init()
{
    m_home.emplace();
    m_folders.emplace();
    m_fixture = std::make_unique<AgentFixture>();
    m_agent = m_fixture->make();
    CoroTest::await(TalkSchema::ensureTalkZone(*m_fixture->cloud));
}

void TestTalkAgentIntake::cleanup()
{
    m_agent.reset();
    m_fixture.reset();
    m_folders.reset();
    m_home.reset();
}

void TestTalkAgentIntake::onlyPendingRequestsAreTaken()
{
    auto &cloud = *m_fixture->cloud;
    cloud.put(pendingRequest(u"pending"_s));
    CloudRecord done = pendingRequest(u"done"_s);
    done.setValue(u"status"_s, u"done"_s);
    cloud.put(done);
    CloudRecord noStatus(u"TalkRequest"_s, {u"no-status"_s, TalkSchema::talkZoneID()});
    cloud.put(noStatus);
    CloudRecord numericStatus = pendingRequest(u"numeric"_s);
    numericStatus.setValue(u"status"_s, qint64(1));
    cloud.put(numericStatus);
    CloudRecord reply(u"TalkReply"_s, {u"reply-x"_s, TalkSchema::talkZoneID()});
    reply.setValue(u"status"_s, u"pending"_s);
    cloud.put(reply);
    cloud.put(pendingRequest(u"failed-record"_s));
    cloud.setRecordError({u"failed-record"_s, TalkSchema::talkZoneID()},
                         CloudError(CloudError::PermissionFailure, u"no"_s));

    const auto pending = CoroTest::await(m_agent->fetchPendingRequests());
    QCOMPARE(pending.size(), 1);
    QCOMPARE(pending.first().recordID().recordName, u"pending"_s);
}

void TestTalkAgentIntake::pendingRequestsComeOldestFirstAcrossPages()
{
    auto &cloud = *m_fixture->cloud;
    cloud.setPageSize(2);
    const QDateTime base = m_fixture->clock->now();
    cloud.put(pendingRequest(u"third"_s), base.addSecs(-10));
    cloud.put(pendingRequest(u"first"_s), base.addSecs(-30));
    cloud.put(pendingRequest(u"second"_s), base.addSecs(-20));
    cloud.put(pendingRequest(u"zeroth"_s), Clock::distantPast());

    const auto pending = CoroTest::await(m_agent->fetchPendingRequests());
    QStringList names;
    for (const auto &record : pending)
        names << record.recordID().recordName;
    QCOMPARE(names, (QStringList{u"zeroth"_s, u"first"_s, u"second"_s, u"third"_s}));
    QCOMPARE(cloud.calls(FakeCloudDatabase::Operation::RecordZoneChanges).size(), 2);
}

void TestTalkAgentIntake::tokenIsStoredBeforeHandlingAndNotReadAgainAfterRestart()
{
    addProjects({u"notes"_s});
    m_fixture->cloud->put(pendingRequest(u"q1"_s));

    std::optional<QVariant> tokenDuringRun;
    m_fixture->runClaude = [&](QString, QString, std::optional<QString>, bool) -> QCoro::Task<ClaudeRunner::Reply> {
        tokenDuringRun = m_agent->defaults().value(u"changeToken"_s);
        co_return ClaudeRunner::Reply{u"answer"_s, std::nullopt};
    };
    CoroTest::await(m_agent->poll());
    QVERIFY(tokenDuringRun && tokenDuringRun->isValid());

    // Put the request back to pending behind the agent's back: a restarted agent reads from the
    // stored token and sees the change...
    CloudRecord again = stored(u"q1"_s);
    again.setValue(u"status"_s, u"pending"_s);
    auto restarted = m_fixture->make();
    QVERIFY(CoroTest::await(restarted->fetchPendingRequests()).isEmpty());
    m_fixture->cloud->put(again);
    QCOMPARE(CoroTest::await(restarted->fetchPendingRequests()).size(), 1);
}

void TestTalkAgentIntake::expiredTalkTokenRestartsFromTheBeginning()
{
    m_fixture->cloud->put(pendingRequest(u"before"_s));
    QCOMPARE(CoroTest::await(m_agent->fetchPendingRequests()).size(), 1);
    m_fixture->cloud->expireTokens(TalkSchema::talkZoneID());

    const auto pending = CoroTest::await(m_agent->fetchPendingRequests());
    QCOMPARE(pending.size(), 1); // still pending, so read again from the zone's beginning
    const auto reads = m_fixture->cloud->calls(FakeCloudDatabase::Operation::RecordZoneChanges);
    QVERIFY(reads.last().token == std::nullopt);
    // And the next read continues normally.
    QVERIFY(CoroTest::await(m_agent->fetchPendingRequests()).isEmpty());
}

void TestTalkAgentIntake::expiryCountsFromCreatedAtElseServerDate_data()
{
    QTest::addColumn<bool>("useCreatedAt");
    QTest::addColumn<int>("ageSeconds");
    QTest::addColumn<QString>("status");

    QTest::newRow("createdAt 599 s ago is answered") << true << 599 << u"done"_s;
    QTest::newRow("createdAt 600 s ago is expired") << true << 600 << u"expired"_s;
    QTest::newRow("createdAt in the future counts as fresh") << true << -3600 << u"done"_s;
    QTest::newRow("server date 599 s ago is answered") << false << 599 << u"done"_s;
    QTest::newRow("server date 600 s ago is expired") << false << 600 << u"expired"_s;
}

void TestTalkAgentIntake::expiryCountsFromCreatedAtElseServerDate()
{
    QFETCH(bool, useCreatedAt);
    QFETCH(int, ageSeconds);
    QFETCH(QString, status);

    addProjects({u"notes"_s});
    const QDateTime askedAt = m_fixture->clock->now().addSecs(-ageSeconds);
    CloudRecord request = pendingRequest(u"q"_s);
    if (useCreatedAt)
        request.setValue(u"createdAt"_s, askedAt);
    else
        request.setValue(u"createdAt"_s, u"not a date"_s);
    request = m_fixture->cloud->put(request, useCreatedAt ? m_fixture->clock->now() : askedAt);

    CoroTest::await(m_agent->handleRequest(request));
    const CloudRecord after = stored(u"q"_s);
    QCOMPARE(after.string(u"status"_s), status);
    QCOMPARE(after.date(u"finishedAt"_s), m_fixture->clock->now());
    if (status == u"expired"_s) {
        QCOMPARE(after.string(u"error"_s), u"超过 10 分钟，已作废"_s);
        QVERIFY(!replyTo(u"q"_s));
        QVERIFY(m_agent->activities().isEmpty());
    } else {
        QVERIFY(!after.fields().contains(u"error"_s));
    }
}

void TestTalkAgentIntake::routingChoosesTheProject_data()
{
    QTest::addColumn<QVariant>("target");
    QTest::addColumn<QString>("expectedFolder"); // empty: no project
    QTest::addColumn<QString>("expectedError");

    QTest::newRow("no target goes to the first project") << QVariant() << u"notes-2"_s << QString();
    QTest::newRow("empty target goes to the first project") << QVariant(u""_s) << u"notes-2"_s << QString();
    QTest::newRow("a named project") << QVariant(u"web"_s) << u"web"_s << QString();
    QTest::newRow("keys match exactly") << QVariant(u"notes"_s) << QString() << u"Mac 上没有这个项目：notes"_s;
    QTest::newRow("a target of the wrong type counts as empty") << QVariant(qint64(7)) << u"notes-2"_s << QString();
}

void TestTalkAgentIntake::routingChoosesTheProject()
{
    QFETCH(QVariant, target);
    QFETCH(QString, expectedFolder);
    QFETCH(QString, expectedError);

    // The only "notes"-like project has the key notes-2 (its folder is named "notes-2").
    addProjects({u"notes-2"_s, u"web"_s});
    QString ranIn;
    m_fixture->runClaude = [&](QString, QString folder, std::optional<QString>, bool) -> QCoro::Task<ClaudeRunner::Reply> {
        ranIn = folder;
        co_return ClaudeRunner::Reply{u"answer"_s, std::nullopt};
    };

    CloudRecord request = pendingRequest(u"q"_s);
    request.setValue(u"text"_s, u"hello"_s);
    if (target.typeId() == QMetaType::QString)
        request.setValue(u"target"_s, target.toString());
    else if (target.isValid())
        request.setValue(u"target"_s, target.toLongLong());
    request = m_fixture->cloud->put(request, m_fixture->clock->now());
    CoroTest::await(m_agent->handleRequest(request));

    const CloudRecord after = stored(u"q"_s);
    if (expectedFolder.isEmpty()) {
        QVERIFY(ranIn.isEmpty());
        QCOMPARE(after.string(u"status"_s), u"error"_s);
        QCOMPARE(after.string(u"error"_s), expectedError);
        QVERIFY(!replyTo(u"q"_s));
        QVERIFY(m_agent->activities().isEmpty());
    } else {
        QCOMPARE(ranIn, m_folders->path() + u'/' + expectedFolder);
        QCOMPARE(after.string(u"status"_s), u"done"_s);
        QCOMPARE(replyTo(u"q"_s)->string(u"targetName"_s), expectedFolder);
    }
}

void TestTalkAgentIntake::noProjectsAtAllFails()
{
    CloudRecord request = m_fixture->cloud->put(pendingRequest(u"q"_s));
    CoroTest::await(m_agent->handleRequest(request));
    QCOMPARE(stored(u"q"_s).string(u"error"_s), u"Mac 上没有这个项目："_s);
    QCOMPARE(m_agent->isWorking(), false);
}

void TestTalkAgentIntake::spokenQuestionOutcomes_data()
{
    QTest::addColumn<QString>("transcript");    // used when no failure
    QTest::addColumn<bool>("fails");
    QTest::addColumn<QString>("replyText");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("errorText");

    QTest::newRow("transcribed and answered") << u"what changed today"_s << false << u"answer"_s << u"done"_s << QString();
    QTest::newRow("empty transcript") << QString() << false << u"没听到内容，请再说一遍"_s << u"error"_s << u"没听到内容"_s;
    QTest::newRow("transcription fails") << QString() << true << u"没听清：这台 Mac 不能识别这种语言"_s << u"error"_s
                                         << u"这台 Mac 不能识别这种语言"_s;
}

void TestTalkAgentIntake::spokenQuestionOutcomes()
{
    QFETCH(QString, transcript);
    QFETCH(bool, fails);
    QFETCH(QString, replyText);
    QFETCH(QString, status);
    QFETCH(QString, errorText);

    addProjects({u"notes"_s, u"web"_s});
    QFile audio(m_folders->path() + u"/q.m4a"_s);
    QVERIFY(audio.open(QIODevice::WriteOnly));
    audio.write("audio");
    audio.close();

    QStringList statusesSeen;
    QString localeSeen;
    m_fixture->transcribe = [&](QString path, QString locale) -> QCoro::Task<QString> {
        statusesSeen << m_agent->status();
        localeSeen = locale;
        if (path != audio.fileName())
            throw std::runtime_error("wrong file");
        if (fails)
            throw MacTranscriber::TranscribeError::unavailable();
        // A copy: GCC 12 moves from a co_returned captured reference.
        co_return QString(transcript);
    };
    QString prompt;
    m_fixture->runClaude = [&](QString text, QString, std::optional<QString>, bool) -> QCoro::Task<ClaudeRunner::Reply> {
        prompt = text;
        co_return ClaudeRunner::Reply{u"answer"_s, std::nullopt};
    };

    CloudRecord request = pendingRequest(u"q"_s);
    request.setValue(u"audio"_s, CloudAsset{audio.fileName()});
    request.setValue(u"locale"_s, qint64(5)); // not a string: passed on as ""
    request.setValue(u"target"_s, u"web"_s);
    request = m_fixture->cloud->put(request);
    CoroTest::await(m_agent->handleRequest(request));

    QCOMPARE(statusesSeen, QStringList{u"正在识别手表上的问题…"_s});
    QCOMPARE(localeSeen, QString());
    const CloudRecord after = stored(u"q"_s);
    QCOMPARE(after.string(u"status"_s), status);
    QCOMPARE(after.string(u"error"_s), errorText.isNull() ? std::optional<QString>() : errorText);
    QCOMPARE(replyTo(u"q"_s)->string(u"reply"_s), replyText);
    if (status == u"done"_s) {
        QCOMPARE(prompt, transcript);
        // The transcript and the chosen project are written back onto the request.
        QCOMPARE(after.string(u"text"_s), transcript);
        QCOMPARE(after.string(u"target"_s), u"web"_s);
        QCOMPARE(m_agent->activities().size(), 1);
    } else {
        QVERIFY(prompt.isNull());
        QVERIFY(m_agent->activities().isEmpty());
        QCOMPARE(m_agent->isWorking(), false);
    }
}

void TestTalkAgentIntake::textWinsOverAudio()
{
    addProjects({u"notes"_s});
    CloudRecord request = pendingRequest(u"q"_s);
    request.setValue(u"text"_s, u"typed"_s);
    request.setValue(u"audio"_s, CloudAsset{QCoreApplication::applicationFilePath()});
    request = m_fixture->cloud->put(request);
    // The fixture's transcriber throws if it is called.
    CoroTest::await(m_agent->handleRequest(request));
    QCOMPARE(stored(u"q"_s).string(u"status"_s), u"done"_s);
    QCOMPARE(m_agent->activities().first().text, u"typed"_s);
}

void TestTalkAgentIntake::fieldsOfTheWrongTypeCountAsAbsent()
{
    addProjects({u"notes"_s});
    QString prompt = u"unset"_s;
    m_fixture->runClaude = [&](QString text, QString, std::optional<QString>, bool) -> QCoro::Task<ClaudeRunner::Reply> {
        prompt = text;
        co_return ClaudeRunner::Reply{u"answer"_s, std::nullopt};
    };
    CloudRecord request = pendingRequest(u"q"_s);
    request.setValue(u"text"_s, 3.5);
    request.setValue(u"audio"_s, u"/not/an/asset"_s);
    request.setValue(u"mode"_s, qint64(1));
    request = m_fixture->cloud->put(request);
    CoroTest::await(m_agent->handleRequest(request));
    // No usable text or audio: the empty question still goes to the claim and the run.
    QCOMPARE(prompt, QString());
    QCOMPARE(stored(u"q"_s).string(u"status"_s), u"done"_s);
}

void TestTalkAgentIntake::claimMarksProcessingWhileTheRunWaits()
{
    addProjects({u"notes"_s});
    std::optional<QString> serverStatusDuringRun;
    bool workingDuringRun = false;
    QString statusDuringRun;
    m_fixture->runClaude = [&](QString, QString, std::optional<QString>, bool) -> QCoro::Task<ClaudeRunner::Reply> {
        serverStatusDuringRun = stored(u"q"_s).string(u"status"_s);
        workingDuringRun = m_agent->isWorking();
        statusDuringRun = m_agent->status();
        co_return ClaudeRunner::Reply{u"answer"_s, std::nullopt};
    };
    CloudRecord request = pendingRequest(u"q"_s);
    request.setValue(u"text"_s, u"hi"_s);
    request = m_fixture->cloud->put(request);
    m_fixture->cloud->clearCalls();
    CoroTest::await(m_agent->handleRequest(request));

    QCOMPARE(serverStatusDuringRun, u"processing"_s);
    QVERIFY(workingDuringRun);
    QCOMPARE(statusDuringRun, u"正在处理：notes"_s);
    const auto claim = m_fixture->cloud->calls(FakeCloudDatabase::Operation::ModifyRecords).first();
    QCOMPARE(claim.savePolicy, SavePolicy::ChangedKeys);
    QCOMPARE(claim.saving.first().changedKeys(), QSet<QString>{u"status"_s});
    QCOMPARE(m_agent->isWorking(), false);
}

void TestTalkAgentIntake::requestsAreHandledOneAtATime()
{
    addProjects({u"notes"_s});
    const QDateTime base = m_fixture->clock->now();
    for (int i = 0; i < 3; ++i) {
        CloudRecord request = pendingRequest(u"q%1"_s.arg(i));
        request.setValue(u"text"_s, u"question %1"_s.arg(i));
        m_fixture->cloud->put(request, base.addSecs(-30 + i));
    }
    QStringList order;
    int running = 0;
    int maxRunning = 0;
    m_fixture->runClaude = [&](QString text, QString, std::optional<QString>, bool) -> QCoro::Task<ClaudeRunner::Reply> {
        maxRunning = std::max(maxRunning, ++running);
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        order << text;
        --running;
        co_return ClaudeRunner::Reply{u"answer"_s, std::nullopt};
    };
    CoroTest::await(m_agent->poll());
    QCOMPARE(order, (QStringList{u"question 0"_s, u"question 1"_s, u"question 2"_s}));
    QCOMPARE(maxRunning, 1);
    QCOMPARE(m_agent->status(), u"在线，等待手表消息"_s);
}

void TestTalkAgentIntake::everyQuestionReachesClaudeOnceWhicheverCloudCallFails()
{
    // Three questions over two pages; the N-th cloud call fails, for every N a few passes use.
    for (int failingCall = 0; failingCall < 24; ++failingCall) {
        TestHome home;
        AgentFixture fixture;
        fixture.cloud->setPageSize(2);
        CoroTest::await(TalkSchema::ensureTalkZone(*fixture.cloud));
        const QDateTime base = fixture.clock->now();
        for (int i = 0; i < 3; ++i) {
            CloudRecord request = pendingRequest(u"q%1"_s.arg(i));
            request.setValue(u"text"_s, u"question %1"_s.arg(i));
            fixture.cloud->put(request, base.addSecs(-30 + i));
        }
        QMap<QString, int> runs;
        fixture.runClaude = [&](QString text, QString, std::optional<QString>, bool) -> QCoro::Task<ClaudeRunner::Reply> {
            ++runs[text];
            co_return ClaudeRunner::Reply{u"answer"_s, std::nullopt};
        };
        fixture.cloud->clearCalls();
        bool failed = false;
        fixture.cloud->setFailureRule([&](const FakeCloudDatabase::Call &, int index) -> std::optional<CloudError> {
            if (index != failingCall)
                return std::nullopt;
            failed = true;
            return CloudError(CloudError::NetworkFailure, u"flaky"_s);
        });
        auto agent = fixture.make();
        QDir().mkpath(m_folders->path() + u"/notes"_s);
        agent->addProject(m_folders->path() + u"/notes"_s);
        // Passes until the failure has happened and two more have run.
        for (int pass = 0, quiet = 0; pass < 20 && quiet < 2; ++pass) {
            CoroTest::await(agent->poll());
            quiet += failed ? 1 : 0;
        }

        QCOMPARE(runs.keys(), (QStringList{u"question 0"_s, u"question 1"_s, u"question 2"_s}));
        for (int count : std::as_const(runs))
            QCOMPARE(count, 1);
        QCOMPARE(agent->isWorking(), false);
        QCOMPARE(agent->status(), u"在线，等待手表消息"_s);
    }
}

LUMAFOLD_TEST_MAIN(TestTalkAgentIntake)
#include "testTalkAgentIntake.moc"
