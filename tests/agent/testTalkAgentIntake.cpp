/*
 * Tests how the talk agent takes in watch requests: which records a poll pass takes, in what
 * order, how it resumes from a stored change token, when it expires a request, how it picks a
 * project, how it hears spoken questions, and how it recovers when any single cloud call fails.
 * Each test slot gets a fresh home, temporary folders, fixture and agent from init, and the talk
 * zone exists before the test body runs. Tests put records into the fake cloud and swap the
 * fixture's runClaude or transcribe callbacks to observe the agent. They then await one or more
 * passes and read back the stored request, its reply record and the agent's state.
 */
#include "AgentFixture.h"
#include "CoroTest.h"
#include "TestHome.h"
#include "TestMain.h"

#include "cloud/LocalCloudDatabase.h"
#include "platform/Sqlite.h"
#include "speech/MacTranscriber.h"

#include <QDir>
#include <QFile>

#include <qcoro/qcorotimer.h>

using namespace Qt::StringLiterals;

namespace {

// Builds the smallest request the agent will take: a TalkRequest in the talk zone whose only field
// is status "pending". Tests add text, audio, target or createdAt as each case needs.
CloudRecord pendingRequest(const QString &name)
{
    CloudRecord request(u"TalkRequest"_s, {name, TalkSchema::talkZoneID()});
    request.setValue(u"status"_s, u"pending"_s);
    return request;
}

} // namespace

// Registers CloudValue with Qt's metatype system so a QTest data column can carry it, as the
// expiry data table does.
Q_DECLARE_METATYPE(CloudValue)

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
    void aSecondExpiryInOneReadFailsThePass();
    void expiryCountsFromCreatedAtElseServerDate_data();
    void expiryCountsFromCreatedAtElseServerDate();
    void routingChoosesTheProject_data();
    void routingChoosesTheProject();
    void noProjectsAtAllFails();
    void spokenQuestionOutcomes_data();
    void spokenQuestionOutcomes();
    void aRecordingWhoseFileIsGoneCannotBeHeard();
    void anAudioNameLeadingOutOfTheEmbeddedCloudIsABadRecord_data();
    void anAudioNameLeadingOutOfTheEmbeddedCloudIsABadRecord();
    void textWinsOverAudio();
    void fieldsOfTheWrongTypeCountAsAbsent();
    void claimMarksProcessingWhileTheRunWaits();
    void requestsAreHandledOneAtATime();
    void everyQuestionReachesClaudeOnceWhicheverCloudCallFails();

private:
    // Per-test state, built in init and reset in cleanup. The optionals and unique_ptrs let every
    // slot start from nothing rather than from the previous test's home, folders or cloud.
    std::optional<TestHome> m_home;
    std::optional<QTemporaryDir> m_folders;
    std::unique_ptr<AgentFixture> m_fixture;
    std::unique_ptr<TalkAgent> m_agent;

    // Creates each folder under the temporary directory before registering it, so every project
    // path exists on disk. The routing test shows the key the agent matches a target against is
    // the folder's name.
    void addProjects(const QStringList &names)
    {
        for (const QString &name : names) {
            QDir().mkpath(m_folders->path() + u'/' + name);
            m_fixture->addProject(m_folders->path() + u'/' + name);
        }
    }
    // The request as the watch saves it, then one pass of the agent.
    void askAndPoll(const CloudRecord &request, std::optional<QDateTime> creationDate = std::nullopt)
    {
        m_fixture->cloud->put(request, creationDate);
        CoroTest::await(m_agent->poll());
    }
    // Counts only reads of the talk zone, so reads of any other zone made in the same pass do not
    // affect the counts the tests compare.
    QList<FakeCloudDatabase::Call> talkReads() const
    {
        return m_fixture->calls(FakeCloudDatabase::Operation::RecordZoneChanges, TalkSchema::talkZoneID());
    }
    // Falls back to an empty CloudRecord when the record is missing, so a field lookup on it
    // yields nothing instead of failing on an empty optional.
    CloudRecord stored(const QString &name) const
    {
        return m_fixture->cloud->record({name, TalkSchema::talkZoneID()}).value_or(CloudRecord());
    }
    // The reply's ID is derived by TalkSchema from the request's name. nullopt means the agent
    // wrote no reply for that request.
    std::optional<CloudRecord> replyTo(const QString &name) const
    {
        return m_fixture->cloud->record(TalkSchema::replyRecordID({name, TalkSchema::talkZoneID()}));
    }
};

void TestTalkAgentIntake::init()
{
    m_home.emplace();
    m_folders.emplace();
    m_fixture = std::make_unique<AgentFixture>();
    m_agent = m_fixture->make();
    // Requests can only be put into the talk zone once it exists, so every test starts with the
    // zone created.
    CoroTest::await(TalkSchema::ensureTalkZone(*m_fixture->cloud));
}

void TestTalkAgentIntake::cleanup()
{
    // Teardown runs in reverse order of construction. The agent goes first because it was made
    // from the fixture's settings and dependencies, and the home goes last.
    m_agent.reset();
    m_fixture.reset();
    m_folders.reset();
    m_home.reset();
}

// Six records, of which only the one named "pending" may be taken. The others have status "done",
// no status, a numeric status, the reply record type, or a record the fake cloud answers with a
// permission error.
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

    // Without projects every request taken fails at once, which shows which ones were taken.
    CoroTest::await(m_agent->poll());
    // With no projects, every request taken is marked "error" at once. The one status that changes
    // therefore identifies the one request taken.
    QCOMPARE(stored(u"pending"_s).string(u"status"_s), u"error"_s);
    QCOMPARE(stored(u"done"_s).string(u"status"_s), u"done"_s);
    QVERIFY(!stored(u"no-status"_s).fields().contains(u"status"_s));
    QCOMPARE(stored(u"numeric"_s).integer(u"status"_s), qint64(1));
    QCOMPARE(stored(u"reply-x"_s).string(u"status"_s), u"pending"_s);
    // The record that came back with a permission error keeps "pending": it is left alone, while
    // the rest of the pass still runs.
    QCOMPARE(stored(u"failed-record"_s).string(u"status"_s), u"pending"_s);
}

void TestTalkAgentIntake::pendingRequestsComeOldestFirstAcrossPages()
{
    auto &cloud = *m_fixture->cloud;
    // A page size of two splits the pass's records over several reads, so the order must hold
    // across pages.
    cloud.setPageSize(2);
    addProjects({u"notes"_s});
    const QDateTime base = m_fixture->clock->now();
    // createdAt is set to the current clock so that no request expires. The separate server
    // creation date passed to put is then the only thing that orders them.
    const auto ask = [&](const QString &name, const QDateTime &createdOnServer) {
        CloudRecord request = pendingRequest(name);
        request.setValue(u"text"_s, name);
        // Asked just now on the watch, so none expires whatever the server's date.
        request.setValue(u"createdAt"_s, base);
        cloud.put(request, createdOnServer);
    };
    ask(u"third"_s, base.addSecs(-10));
    ask(u"first"_s, base.addSecs(-30));
    ask(u"second"_s, base.addSecs(-20));
    // distantPast makes "zeroth" the oldest even though it is put last, so a pass that kept
    // insertion or page order would fail here.
    ask(u"zeroth"_s, Clock::distantPast());
    QStringList names;
    m_fixture->runClaude = [&](QString text, QString, std::optional<QString>,
                               bool) -> QCoro::Task<ClaudeRunner::Reply> {
        names << text;
        co_return ClaudeRunner::Reply{u"answer"_s, std::nullopt};
    };
    // Calls made while setting up are cleared, so talkReads counts only the reads of the pass
    // under test.
    cloud.clearCalls();

    CoroTest::await(m_agent->poll());
    // The server creation dates decide, not the order of the pages.
    QCOMPARE(names, (QStringList{u"zeroth"_s, u"first"_s, u"second"_s, u"third"_s}));
    // Four questions and the heartbeat the pass saved first, two to a page.
    QCOMPARE(talkReads().size(), 3);
}

// The change token must already be stored while a question is still being answered. A restarted
// agent then reads on from after that request.
void TestTalkAgentIntake::tokenIsStoredBeforeHandlingAndNotReadAgainAfterRestart()
{
    addProjects({u"notes"_s});
    m_fixture->cloud->put(pendingRequest(u"q1"_s));

    std::optional<QByteArray> tokenDuringRun;
    int runs = 0;
    m_fixture->runClaude = [&](QString, QString, std::optional<QString>, bool) -> QCoro::Task<ClaudeRunner::Reply> {
        ++runs;
        // Background settings writes are flushed, so a fresh Settings() reads what is on disk at
        // this moment rather than what is only in memory.
        m_fixture->settings->waitForBackgroundWrites();
        tokenDuringRun = Settings().changeToken();
        co_return ClaudeRunner::Reply{u"answer"_s, std::nullopt};
    };
    CoroTest::await(m_agent->poll());
    QVERIFY(tokenDuringRun);

    // A restarted agent reads from the stored token: the answered request is not read again...
    CloudRecord again = stored(u"q1"_s);
    again.setValue(u"status"_s, u"pending"_s);
    m_agent.reset();
    // A new Settings object re-reads the stored token from disk, as a restarted program would.
    m_fixture->settings = std::make_unique<Settings>();
    m_agent = m_fixture->make();
    CoroTest::await(m_agent->poll());
    // runs stays 1: the restarted agent's read starts after the already answered request.
    QCOMPARE(runs, 1);
    // ...unless it changes.
    m_fixture->cloud->put(again);
    CoroTest::await(m_agent->poll());
    QCOMPARE(runs, 2);
}

void TestTalkAgentIntake::expiredTalkTokenRestartsFromTheBeginning()
{
    addProjects({u"notes"_s});
    QStringList asked;
    m_fixture->runClaude = [&](QString text, QString, std::optional<QString>,
                               bool) -> QCoro::Task<ClaudeRunner::Reply> {
        asked << text;
        co_return ClaudeRunner::Reply{u"answer"_s, std::nullopt};
    };
    CoroTest::await(m_agent->poll());
    CloudRecord request = pendingRequest(u"waiting"_s);
    request.setValue(u"text"_s, u"still there"_s);
    m_fixture->cloud->put(request);
    // The fake cloud now rejects existing tokens for the talk zone, so the stored token fails on
    // the next read.
    m_fixture->cloud->expireTokens(TalkSchema::talkZoneID());
    m_fixture->cloud->clearCalls();

    // The expired position gives way to a read from the zone's beginning, within the same pass.
    CoroTest::await(m_agent->poll());
    QVERIFY(m_agent->state().isConnected());
    QCOMPARE(asked, QStringList{u"still there"_s});
    // Two reads: the first with the stored token fails as expired, and the second, without a
    // token, reads the zone from the beginning in the same pass.
    QCOMPARE(talkReads().size(), 2);
    QVERIFY(talkReads().first().token.has_value());
    QVERIFY(!talkReads().last().token);

    // And the next read continues from the new position.
    m_fixture->cloud->clearCalls();
    CoroTest::await(m_agent->poll());
    QCOMPARE(talkReads().size(), 1);
    QVERIFY(talkReads().first().token.has_value());
    // Still one question asked: the request handled in the recovery read is not asked again once
    // the new token is in use.
    QCOMPARE(asked.size(), 1);
}

void TestTalkAgentIntake::aSecondExpiryInOneReadFailsThePass()
{
    // The first pass stores a token, so the failing pass starts its read with one.
    CoroTest::await(m_agent->poll());
    m_fixture->cloud->clearCalls();
    // Every talk-zone read now fails as expired, including the read from the beginning. The agent
    // retries only once, as the count of two shows.
    m_fixture->cloud->setFailureRule([](const FakeCloudDatabase::Call &call, int) -> std::optional<CloudError> {
        if (call.operation == FakeCloudDatabase::Operation::RecordZoneChanges && call.zone == TalkSchema::talkZoneID())
            return CloudError(CloudError::ChangeTokenExpired, u"expired"_s);
        return std::nullopt;
    });
    CoroTest::await(m_agent->poll());
    // Once from the beginning, then the failure goes to the pass like any other.
    QCOMPARE(talkReads().size(), 2);
    // The doubled expiry fails the whole pass: the agent reports disconnected, and its status
    // carries the cloud error's message.
    QCOMPARE(m_agent->state().isConnected(), false);
    QCOMPARE(m_agent->state().status(), u"iCloud 出错：expired"_s);
}

void TestTalkAgentIntake::expiryCountsFromCreatedAtElseServerDate_data()
{
    QTest::addColumn<CloudValue>("createdAt"); // none: the moment asked
    QTest::addColumn<int>("ageSeconds");
    QTest::addColumn<QString>("status");

    // An empty CloudValue (std::monostate) means "set createdAt to the moment asked". A text value
    // stands for a createdAt that is not a date, so the server date decides.
    const CloudValue asked;
    const CloudValue text(u"not a date"_s);
    // The limit is 600 seconds: at 599 s the request is answered, at exactly 600 s it expires.
    QTest::newRow("createdAt 599 s ago is answered") << asked << 599 << u"done"_s;
    QTest::newRow("createdAt 600 s ago is expired") << asked << 600 << u"expired"_s;
    // A createdAt an hour in the future is not treated as expired.
    QTest::newRow("createdAt in the future counts as fresh") << asked << -3600 << u"done"_s;
    QTest::newRow("server date 599 s ago is answered") << text << 599 << u"done"_s;
    QTest::newRow("server date 600 s ago is expired") << text << 600 << u"expired"_s;
    // Another writer's bad time is no date either: not fresh for ever, not a crash.
    QTest::newRow("createdAt that is no point in time") << CloudValue(QDateTime()) << 600 << u"expired"_s;
    // A year 10000 date and an invalid QDateTime both fall back to the server date. Here that date
    // is 600 s old, so these rows end "expired".
    QTest::newRow("createdAt past the year 9999")
        << CloudValue(QDateTime(QDate(10000, 1, 1), QTime(0, 0), Qt::UTC)) << 600 << u"expired"_s;
}

void TestTalkAgentIntake::expiryCountsFromCreatedAtElseServerDate()
{
    QFETCH(CloudValue, createdAt);
    QFETCH(int, ageSeconds);
    QFETCH(QString, status);

    addProjects({u"notes"_s});
    const QDateTime askedAt = m_fixture->clock->now().addSecs(-ageSeconds);
    // When the row uses createdAt, the server date is now. Otherwise the row's value goes into
    // createdAt and askedAt becomes the server date. For the row "server date 600 s ago",
    // createdAt is "not a date" and the server date is now minus 600 s, so the request expires.
    const bool useCreatedAt = std::holds_alternative<std::monostate>(createdAt);
    CloudRecord request = pendingRequest(u"q"_s);
    request.setValue(u"createdAt"_s, useCreatedAt ? CloudValue(askedAt) : createdAt);
    askAndPoll(request, useCreatedAt ? m_fixture->clock->now() : askedAt);
    const CloudRecord after = stored(u"q"_s);
    QCOMPARE(after.string(u"status"_s), status);
    // finishedAt is written for both outcomes, at the clock's current time.
    QCOMPARE(after.date(u"finishedAt"_s), m_fixture->clock->now());
    if (status == u"expired"_s) {
        QCOMPARE(after.string(u"error"_s), u"超过 10 分钟，已作废"_s);
        // An expired request gets the expiry error text but no reply record and no activity entry.
        QVERIFY(!replyTo(u"q"_s));
        QVERIFY(m_agent->state().activities().isEmpty());
    } else {
        QVERIFY(!after.fields().contains(u"error"_s));
    }
}

void TestTalkAgentIntake::routingChoosesTheProject_data()
{
    QTest::addColumn<QVariant>("target");
    QTest::addColumn<QString>("expectedFolder"); // empty: no project
    QTest::addColumn<QString>("expectedError");

    // No target, an empty target and a non-string target all go to the first project added,
    // notes-2.
    QTest::newRow("no target goes to the first project") << QVariant() << u"notes-2"_s << QString();
    QTest::newRow("empty target goes to the first project") << QVariant(u""_s) << u"notes-2"_s << QString();
    QTest::newRow("a named project") << QVariant(u"web"_s) << u"web"_s << QString();
    // "notes" is a prefix of the key notes-2 but does not match it. The error text ends with the
    // requested key.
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
    m_fixture->runClaude = [&](QString, QString folder, std::optional<QString>,
                               bool) -> QCoro::Task<ClaudeRunner::Reply> {
        ranIn = folder;
        co_return ClaudeRunner::Reply{u"answer"_s, std::nullopt};
    };

    CloudRecord request = pendingRequest(u"q"_s);
    request.setValue(u"text"_s, u"hello"_s);
    // A QString target is saved as a string field and any other valid QVariant as an integer. An
    // invalid QVariant leaves the target field unset.
    if (target.typeId() == QMetaType::QString)
        request.setValue(u"target"_s, target.toString());
    else if (target.isValid())
        request.setValue(u"target"_s, target.toLongLong());
    askAndPoll(request, m_fixture->clock->now());

    const CloudRecord after = stored(u"q"_s);
    if (expectedFolder.isEmpty()) {
        QVERIFY(ranIn.isEmpty());
        QCOMPARE(after.string(u"status"_s), u"error"_s);
        QCOMPARE(after.string(u"error"_s), expectedError);
        QVERIFY(!replyTo(u"q"_s));
        QVERIFY(m_agent->state().activities().isEmpty());
    } else {
        // runClaude receives the project's full folder path, while the reply's targetName carries
        // just the key.
        QCOMPARE(ranIn, m_folders->path() + u'/' + expectedFolder);
        QCOMPARE(after.string(u"status"_s), u"done"_s);
        QCOMPARE(replyTo(u"q"_s)->string(u"targetName"_s), expectedFolder);
    }
}

void TestTalkAgentIntake::noProjectsAtAllFails()
{
    askAndPoll(pendingRequest(u"q"_s));
    // With no projects and no target, the error text ends with an empty project name.
    QCOMPARE(stored(u"q"_s).string(u"error"_s), u"Mac 上没有这个项目："_s);
    // The failure ends the pass with the agent no longer working.
    QCOMPARE(m_agent->state().isWorking(), false);
}

void TestTalkAgentIntake::spokenQuestionOutcomes_data()
{
    QTest::addColumn<QString>("transcript"); // used when no failure
    QTest::addColumn<bool>("fails");
    QTest::addColumn<QString>("replyText");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("errorText");

    // Only a non-empty transcript reaches the run. An empty one, or a transcriber that throws,
    // ends in "error" with a reply built from the error text.
    QTest::newRow("transcribed and answered")
        << u"what changed today"_s << false << u"answer"_s << u"done"_s << QString();
    QTest::newRow("empty transcript") << QString() << false << u"没听到内容，请再说一遍"_s << u"error"_s
                                      << u"没听到内容"_s;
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
    // The fake transcriber records the agent's status at the moment of hearing and the locale it
    // was given. It throws if asked about any file but this one, and throws the unavailable error
    // on the failing row.
    m_fixture->transcribe = [&](QString path, QString locale) -> QCoro::Task<QString> {
        statusesSeen << m_agent->state().status();
        localeSeen = locale;
        if (path != audio.fileName())
            throw std::runtime_error("wrong file");
        if (fails)
            throw MacTranscriber::TranscribeError::unavailable();
        // A copy: GCC 12 moves from a co_returned captured reference.
        co_return QString(transcript);
    };
    QString prompt;
    m_fixture->runClaude = [&](QString text, QString, std::optional<QString>,
                               bool) -> QCoro::Task<ClaudeRunner::Reply> {
        prompt = text;
        co_return ClaudeRunner::Reply{u"answer"_s, std::nullopt};
    };

    CloudRecord request = pendingRequest(u"q"_s);
    request.setValue(u"audio"_s, CloudAsset{audio.fileName()});
    request.setValue(u"locale"_s, qint64(5)); // not a string: passed on as ""
    request.setValue(u"target"_s, u"web"_s);
    askAndPoll(request);

    // Exactly one status is seen, the hearing status, which the agent has set before the
    // transcriber runs.
    QCOMPARE(statusesSeen, QStringList{u"正在识别手表上的问题…"_s});
    QCOMPARE(localeSeen, QString());
    const CloudRecord after = stored(u"q"_s);
    QCOMPARE(after.string(u"status"_s), status);
    QCOMPARE(after.string(u"error"_s), errorText.isNull() ? std::optional<QString>() : errorText);
    // A reply record is written in all three rows, including the two errors.
    QCOMPARE(replyTo(u"q"_s)->string(u"reply"_s), replyText);
    if (status == u"done"_s) {
        QCOMPARE(prompt, transcript);
        // The transcript and the chosen project are written back onto the request.
        QCOMPARE(after.string(u"text"_s), transcript);
        QCOMPARE(after.string(u"target"_s), u"web"_s);
        QCOMPARE(m_agent->state().activities().size(), 1);
    } else {
        // On failure the run is never called, so prompt stays a null QString.
        QVERIFY(prompt.isNull());
        QVERIFY(m_agent->state().activities().isEmpty());
        QCOMPARE(m_agent->state().isWorking(), false);
    }
}

void TestTalkAgentIntake::aRecordingWhoseFileIsGoneCannotBeHeard()
{
    addProjects({u"notes"_s});
    bool ranClaude = false;
    m_fixture->runClaude = [&](QString, QString, std::optional<QString>, bool) -> QCoro::Task<ClaudeRunner::Reply> {
        ranClaude = true;
        co_return ClaudeRunner::Reply{u"answer"_s, std::nullopt};
    };
    CloudRecord request = pendingRequest(u"q"_s);
    // The asset names a file that was never created, so the agent must notice the missing file
    // before transcribing.
    request.setValue(u"audio"_s, CloudAsset(m_folders->path() + u"/gone.m4a"_s));
    // The fixture's transcriber fails the test if it is called.
    askAndPoll(request);

    QVERIFY(!ranClaude);
    const CloudRecord after = stored(u"q"_s);
    QCOMPARE(after.string(u"status"_s), u"error"_s);
    QCOMPARE(after.string(u"error"_s), u"手表上的录音没有传到这台电脑上"_s);
    // The reply wraps the stored error text in the same prefix as a failed transcription.
    QCOMPARE(replyTo(u"q"_s)->string(u"reply"_s), u"没听清：手表上的录音没有传到这台电脑上"_s);
    QVERIFY(m_agent->state().activities().isEmpty());
}

void TestTalkAgentIntake::anAudioNameLeadingOutOfTheEmbeddedCloudIsABadRecord_data()
{
    QTest::addColumn<QString>("name"); // as another program wrote it; %1: a folder outside the cloud's
    // Two relative names climb out of the assets folder: one to a file that exists and one to a
    // file that does not. Both must give the same answer.
    QTest::newRow("a path up to a file that exists") << u"../../../secret.m4a"_s;
    QTest::newRow("a path up to a file that does not") << u"../../../no-such.m4a"_s;
    QTest::newRow("an absolute path") << u"%1/secret.m4a"_s;
    // A name with a subfolder is refused even though the test creates that file inside the cloud's
    // assets folder.
    QTest::newRow("a name in a subfolder") << u"sub/question.m4a"_s;
}

// The same answer whether or not the file outside exists: the watch learns nothing of the disk,
// and nothing is transcribed or copied.
void TestTalkAgentIntake::anAudioNameLeadingOutOfTheEmbeddedCloudIsABadRecord()
{
    QFETCH(QString, name);
    const QString outside = m_folders->path();
    // %1 becomes the temporary folder, giving an absolute path outside the cloud's own folder.
    name.replace(u"%1"_s, outside);
    QFile secret(outside + u"/secret.m4a"_s);
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.write("not the watch's");
    secret.close();

    // A real LocalCloudDatabase under the temporary folder, so asset names resolve against an
    // actual assets folder on disk.
    const QString cloudFolder = outside + u"/cloud/container"_s;
    auto cloud = std::make_shared<LocalCloudDatabase>(cloudFolder);
    CoroTest::await(TalkSchema::ensureTalkZone(*cloud));
    // The file under assets/sub exists, so the subfolder row is refused because of the name
    // itself, not because the file is missing.
    QVERIFY(QDir().mkpath(cloudFolder + u"/assets/sub"_s));
    QFile inSubfolder(cloudFolder + u"/assets/sub/question.m4a"_s);
    QVERIFY(inSubfolder.open(QIODevice::WriteOnly));
    inSubfolder.close();
    CloudRecord request = pendingRequest(u"q"_s);
    request.setValue(u"createdAt"_s, m_fixture->clock->now());
    // The request is saved through the database first, so its record row exists for the raw insert
    // to attach to.
    CoroTest::await(cloud->modifyRecords({request}, {}, SavePolicy::AllKeys, true));
    {
        // The audio field is inserted by raw SQL as an asset row tied to the record named q, so
        // the agent reads the name exactly as given. The braces close the connection before the
        // agent reads.
        SqliteConnection connection;
        connection.open(cloudFolder + u"/private.sqlite"_s, SqliteConnection::ReadWrite);
        SqliteStatement insert = connection.prepare(
            "INSERT INTO fields (record_id, key, kind, value) "
            "SELECT id, 'audio', 'asset', ? FROM records WHERE record_name = 'q'");
        insert.bindText(1, name);
        insert.step();
    }

    addProjects({u"notes"_s});
    bool transcribed = false;
    m_fixture->transcribe = [&](QString, QString) -> QCoro::Task<QString> {
        transcribed = true;
        co_return u"heard"_s;
    };
    bool ranClaude = false;
    m_fixture->runClaude = [&](QString, QString, std::optional<QString>, bool) -> QCoro::Task<ClaudeRunner::Reply> {
        ranClaude = true;
        co_return ClaudeRunner::Reply{u"answer"_s, std::nullopt};
    };
    // A separate agent, built on the fixture's dependencies with this database swapped in for the
    // fake cloud.
    TalkAgent::Dependencies dependencies = m_fixture->dependencies();
    dependencies.cloud = cloud;
    TalkAgent agent(*m_fixture->settings, dependencies);
    CoroTest::await(agent.poll());

    QVERIFY(!transcribed);
    QVERIFY(!ranClaude);
    const auto after = CoroTest::await(cloud->fetchRecord({u"q"_s, TalkSchema::talkZoneID()}));
    QVERIFY(after);
    QCOMPARE(after->string(u"status"_s), u"error"_s);
    QCOMPARE(after->string(u"error"_s), u"手表上的录音记录有误，读不到录音"_s);
    const auto reply = CoroTest::await(cloud->fetchRecord(TalkSchema::replyRecordID(after->recordID())));
    QVERIFY(reply);
    QCOMPARE(reply->string(u"reply"_s), u"没听清：手表上的录音记录有误，读不到录音"_s);
    // No file was copied into the assets folder. entryList lists files only, so the sub folder
    // does not count.
    QCOMPARE(QDir(cloudFolder + u"/assets"_s).entryList(QDir::Files), QStringList{});
}

void TestTalkAgentIntake::textWinsOverAudio()
{
    addProjects({u"notes"_s});
    CloudRecord request = pendingRequest(u"q"_s);
    request.setValue(u"text"_s, u"typed"_s);
    // The audio asset points at the test program itself, a file that surely exists. Only the rule
    // that text comes first keeps it from being heard.
    request.setValue(u"audio"_s, CloudAsset{QCoreApplication::applicationFilePath()});
    // The fixture's transcriber throws if it is called.
    askAndPoll(request);
    QCOMPARE(stored(u"q"_s).string(u"status"_s), u"done"_s);
    // The activity records the typed text.
    QCOMPARE(m_agent->state().activities().first().text, u"typed"_s);
}

void TestTalkAgentIntake::fieldsOfTheWrongTypeCountAsAbsent()
{
    addProjects({u"notes"_s});
    QString prompt = u"unset"_s;
    m_fixture->runClaude = [&](QString text, QString, std::optional<QString>,
                               bool) -> QCoro::Task<ClaudeRunner::Reply> {
        prompt = text;
        co_return ClaudeRunner::Reply{u"answer"_s, std::nullopt};
    };
    CloudRecord request = pendingRequest(u"q"_s);
    // A double as text, a plain string as audio instead of an asset, and an integer mode. The
    // agent uses none of them.
    request.setValue(u"text"_s, 3.5);
    request.setValue(u"audio"_s, u"/not/an/asset"_s);
    request.setValue(u"mode"_s, qint64(1));
    askAndPoll(request);
    // No usable text or audio: the empty question still goes to the claim and the run.
    QCOMPARE(prompt, QString());
    // The empty question is still answered and marked "done".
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
        workingDuringRun = m_agent->state().isWorking();
        statusDuringRun = m_agent->state().status();
        co_return ClaudeRunner::Reply{u"answer"_s, std::nullopt};
    };
    CloudRecord request = pendingRequest(u"q"_s);
    request.setValue(u"text"_s, u"hi"_s);
    CoroTest::await(m_agent->poll()); // the heartbeat goes out before the question arrives
    m_fixture->cloud->put(request);
    // Clearing the calls here makes the first ModifyRecords call the claim rather than the earlier
    // heartbeat.
    m_fixture->cloud->clearCalls();
    CoroTest::await(m_agent->poll());

    // While the run waits, the server's copy already reads "processing" and the agent reports
    // working, with a status that names the project.
    QCOMPARE(serverStatusDuringRun, u"processing"_s);
    QVERIFY(workingDuringRun);
    QCOMPARE(statusDuringRun, u"正在处理：notes"_s);
    const auto claim = m_fixture->cloud->calls(FakeCloudDatabase::Operation::ModifyRecords).first();
    // The claim uses ChangedKeys and changes only the status key, so it writes no other field of
    // the watch's record.
    QCOMPARE(claim.savePolicy, SavePolicy::ChangedKeys);
    QCOMPARE(claim.saving.first().changedKeys(), QSet<QString>{u"status"_s});
    QCOMPARE(m_agent->state().isWorking(), false);
}

void TestTalkAgentIntake::requestsAreHandledOneAtATime()
{
    addProjects({u"notes"_s});
    const QDateTime base = m_fixture->clock->now();
    for (int i = 0; i < 3; ++i) {
        CloudRecord request = pendingRequest(u"q%1"_s.arg(i));
        request.setValue(u"text"_s, u"question %1"_s.arg(i));
        // Server dates of -30, -29 and -28 s make q0 the oldest and q2 the newest.
        m_fixture->cloud->put(request, base.addSecs(-30 + i));
    }
    QStringList order;
    int running = 0;
    int maxRunning = 0;
    m_fixture->runClaude = [&](QString text, QString, std::optional<QString>,
                               bool) -> QCoro::Task<ClaudeRunner::Reply> {
        // running counts runs in progress. The 5 ms sleep gives a second run the chance to start
        // while the first is still going.
        maxRunning = std::max(maxRunning, ++running);
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        order << text;
        --running;
        co_return ClaudeRunner::Reply{u"answer"_s, std::nullopt};
    };
    CoroTest::await(m_agent->poll());
    QCOMPARE(order, (QStringList{u"question 0"_s, u"question 1"_s, u"question 2"_s}));
    // No two runs ever overlapped.
    QCOMPARE(maxRunning, 1);
    // After the pass the agent is back to its idle status.
    QCOMPARE(m_agent->state().status(), u"在线，等待手表消息"_s);
}

void TestTalkAgentIntake::everyQuestionReachesClaudeOnceWhicheverCloudCallFails()
{
    // Three questions over two pages; the N-th cloud call fails, for every N until the passes
    // needed no longer reach an N-th call.
    for (int failingCall = 0;; ++failingCall) {
        // Every failure position gets its own home, fixture and agent, so nothing carries over
        // from one position to the next.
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
        fixture.runClaude = [&](QString text, QString, std::optional<QString>,
                                bool) -> QCoro::Task<ClaudeRunner::Reply> {
            ++runs[text];
            co_return ClaudeRunner::Reply{u"answer"_s, std::nullopt};
        };
        fixture.cloud->clearCalls();
        bool failed = false;
        // The fake passes each cloud call's index since clearCalls. Only the call at failingCall
        // fails, with a network error.
        fixture.cloud->setFailureRule([&](const FakeCloudDatabase::Call &, int index) -> std::optional<CloudError> {
            if (index != failingCall)
                return std::nullopt;
            failed = true;
            return CloudError(CloudError::NetworkFailure, u"flaky"_s);
        });
        QDir().mkpath(m_folders->path() + u"/notes"_s);
        fixture.addProject(m_folders->path() + u"/notes"_s);
        auto agent = fixture.make();
        // The failure lies within the first passes, or N is past the last call they make.
        for (int pass = 0; pass < 4; ++pass)
            CoroTest::await(agent->poll());
        // If no call reached that index, every position the passes make has been covered. The
        // check that more than 10 were covered guards against the loop ending almost at once.
        if (!failed) {
            QVERIFY2(failingCall > 10, "the passes should make more cloud calls than this");
            break;
        }

        // Then passes enough to recover.
        CoroTest::await(agent->poll());
        CoroTest::await(agent->poll());
        const QString where = u"with cloud call %1 failing"_s.arg(failingCall);
        // Each question ran exactly once, so a failure at any position neither loses a question
        // nor repeats one.
        QVERIFY2(runs.keys() == (QStringList{u"question 0"_s, u"question 1"_s, u"question 2"_s}), qPrintable(where));
        // A count above one means a question reached the run again after a failure.
        for (int count : std::as_const(runs))
            QVERIFY2(count == 1, qPrintable(where));
        QVERIFY2(!agent->state().isWorking(), qPrintable(where));
        QVERIFY2(agent->state().status() == u"在线，等待手表消息"_s, qPrintable(where));
    }
}

LUMAFOLD_TEST_MAIN(TestTalkAgentIntake)
#include "testTalkAgentIntake.moc"
