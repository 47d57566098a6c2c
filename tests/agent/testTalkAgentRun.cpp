/*
 * Tests how the agent runs a pending talk request through the runner and writes the result back to
 * the cloud. init replaces the fixture's runClaude with a coroutine that records each call in
 * m_runs. That coroutine answers from m_answers or with a numbered default, and init then adds two
 * project folders and awaits a first poll. ask puts a pending request for the "notes" project into
 * the fake cloud and awaits one more poll. The tests then check the recorded runs, the stored
 * request and reply records, the session kept for each project and the agent's list of activities.
 */
#include "AgentFixture.h"
#include "CoroTest.h"
#include "TestHome.h"
#include "TestMain.h"

#include <QDir>

using namespace Qt::StringLiterals;

class TestTalkAgentRun : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void conversationContinuesPerProject();
    void newModeStartsFreshAndReplacesTheStoredConversation();
    void runWithoutIdentifierKeepsTheStoredOne();
    void failedRunWritesTheErrorReply();
    void failedReplyWriteKeepsAnswerAndError();
    void allowsEditsReachesTheNextRun();
    void elevenAnswersLeaveTenActivities();
    void aHugeAnswerIsShortenedForTheWatchAndThePanel();

private:
    void ask(const QString &name, const QString &text, const QString &mode = {});
    // Returns an empty CloudRecord when the request is missing, so field checks yield no value
    // instead of failing on an empty optional.
    CloudRecord stored(const QString &name) const
    {
        return m_fixture->cloud->record({name, TalkSchema::talkZoneID()}).value_or(CloudRecord());
    }
    QString replyText(const QString &name) const
    {
        // The reply's record ID is derived from the request's; for request "q2" the tests find it
        // as "reply-q2". An empty string stands for "no reply record or no reply field".
        const auto reply = m_fixture->cloud->record(TalkSchema::replyRecordID({name, TalkSchema::talkZoneID()}));
        return reply ? reply->string(u"reply"_s).value_or(QString()) : QString();
    }

    // The arguments of one runner call, as the agent passed them.
    struct Run
    {
        QString prompt;
        QString folder;
        std::optional<QString> session;
        bool allowsEdits;
    };

    std::optional<TestHome> m_home;
    std::optional<QTemporaryDir> m_folders;
    std::unique_ptr<AgentFixture> m_fixture;
    std::unique_ptr<TalkAgent> m_agent;
    QList<Run> m_runs;
    // What the next runs answer, in order; an empty list answers "answer N" with session "s-N".
    QList<std::function<ClaudeRunner::Reply()>> m_answers;
};

void TestTalkAgentRun::init()
{
    m_home.emplace();
    m_folders.emplace();
    m_fixture = std::make_unique<AgentFixture>();
    m_runs.clear();
    m_answers.clear();
    m_fixture->runClaude = [this](QString prompt, QString folder, std::optional<QString> session,
                                  bool allowsEdits) -> QCoro::Task<ClaudeRunner::Reply> {
        // The run is recorded before answering, so the default numbering uses the new count: the
        // first run answers "answer 1" with session "s-1".
        m_runs.append({prompt, folder, session, allowsEdits});
        if (!m_answers.isEmpty())
            co_return m_answers.takeFirst()();
        co_return ClaudeRunner::Reply{u"answer %1"_s.arg(m_runs.size()), u"s-%1"_s.arg(m_runs.size())};
    };
    for (const QString &name : {u"notes"_s, u"web"_s}) {
        QDir().mkpath(m_folders->path() + u'/' + name);
        m_fixture->addProject(m_folders->path() + u'/' + name);
    }
    m_agent = m_fixture->make();
    // The first pass connects and sends the heartbeat; each question then comes with a pass.
    CoroTest::await(m_agent->poll());
}

void TestTalkAgentRun::cleanup()
{
    // Torn down in reverse order of creation: the agent before the fixture it was made from, and
    // the folders and home last.
    m_agent.reset();
    m_fixture.reset();
    m_folders.reset();
    m_home.reset();
}

void TestTalkAgentRun::ask(const QString &name, const QString &text, const QString &mode)
{
    // The request is named by the caller in the talk zone, and every ask targets the "notes"
    // project.
    CloudRecord request(u"TalkRequest"_s, {name, TalkSchema::talkZoneID()});
    request.setValue(u"status"_s, u"pending"_s);
    request.setValue(u"text"_s, text);
    request.setValue(u"target"_s, u"notes"_s);
    // The mode field is set only when given, so an ordinary request has no mode at all.
    if (!mode.isEmpty())
        request.setValue(u"mode"_s, mode);
    m_fixture->cloud->put(request);
    CoroTest::await(m_agent->poll());
}

void TestTalkAgentRun::conversationContinuesPerProject()
{
    ask(u"q1"_s, u"first"_s);
    ask(u"q2"_s, u"second"_s);

    QCOMPARE(m_runs.size(), 2);
    // The first run has no session and the second resumes "s-1"; afterwards the project keeps the
    // latest session, "s-2".
    QCOMPARE(m_runs[0].session, std::nullopt);
    QCOMPARE(m_runs[0].folder, m_folders->path() + u"/notes"_s);
    QCOMPARE(m_runs[1].session, u"s-1"_s);
    QCOMPARE(m_fixture->settings->session(u"notes"_s), u"s-2"_s);

    const CloudRecord done = stored(u"q2"_s);
    QCOMPARE(done.string(u"status"_s), u"done"_s);
    QVERIFY(!done.fields().contains(u"error"_s));
    QCOMPARE(done.date(u"finishedAt"_s), m_fixture->clock->now());
    const auto reply = m_fixture->cloud->record({u"reply-q2"_s, TalkSchema::talkZoneID()});
    QVERIFY(reply);
    QCOMPARE(reply->recordType(), u"TalkReply"_s);
    QCOMPARE(reply->string(u"requestName"_s), u"q2"_s);
    QCOMPARE(reply->string(u"reply"_s), u"answer 2"_s);
    QCOMPARE(reply->string(u"targetName"_s), u"notes"_s);
    QCOMPARE(reply->date(u"createdAt"_s), m_fixture->clock->now());

    const TalkAgent::Activity newest = m_agent->state().activities().constFirst();
    QCOMPARE(newest.target, u"notes"_s);
    QCOMPARE(newest.text, u"second"_s);
    QCOMPARE(newest.reply, u"answer 2"_s);
    QCOMPARE(newest.error, std::nullopt);
    QCOMPARE(newest.date, m_fixture->clock->now());
}

void TestTalkAgentRun::newModeStartsFreshAndReplacesTheStoredConversation()
{
    ask(u"q1"_s, u"first"_s);
    ask(u"q2"_s, u"fresh start"_s, u"new"_s);
    ask(u"q3"_s, u"follow-up"_s);
    // A "new" request runs without a session, and the "s-2" it returns replaces "s-1" for the
    // follow-up.
    QCOMPARE(m_runs[1].session, std::nullopt);
    QCOMPARE(m_runs[2].session, u"s-2"_s);
}

void TestTalkAgentRun::runWithoutIdentifierKeepsTheStoredOne()
{
    ask(u"q1"_s, u"first"_s);
    // This run returns no session ID, so the stored "s-1" is kept and the third run resumes it.
    m_answers.append([] { return ClaudeRunner::Reply{u"no id"_s, std::nullopt}; });
    ask(u"q2"_s, u"second"_s);
    ask(u"q3"_s, u"third"_s);
    QCOMPARE(m_runs[2].session, u"s-1"_s);
}

void TestTalkAgentRun::failedRunWritesTheErrorReply()
{
    ask(u"q1"_s, u"first"_s);
    // A timeout gives an error reply, an error status and an activity with an error but no reply.
    // The stored session and the working flag are left as they were.
    m_answers.append([]() -> ClaudeRunner::Reply { throw ClaudeRunner::RunError::timedOut(); });
    ask(u"q2"_s, u"second"_s);

    QCOMPARE(replyText(u"q2"_s), u"出错了：Claude Code 超过 10 分钟没有回复"_s);
    const CloudRecord failed = stored(u"q2"_s);
    QCOMPARE(failed.string(u"status"_s), u"error"_s);
    QCOMPARE(failed.string(u"error"_s), u"Claude Code 超过 10 分钟没有回复"_s);
    QCOMPARE(m_agent->state().activities().constFirst().error, u"Claude Code 超过 10 分钟没有回复"_s);
    QCOMPARE(m_agent->state().activities().constFirst().reply, std::nullopt);
    QCOMPARE(m_fixture->settings->session(u"notes"_s), u"s-1"_s);
    QCOMPARE(m_agent->state().isWorking(), false);
}

void TestTalkAgentRun::failedReplyWriteKeepsAnswerAndError()
{
    // The first reply save fails; the error reply that follows goes through.
    const CloudError refused(CloudError::QuotaExceeded, u"Quota exceeded"_s);
    // Only the save whose first record carries "answer 1" is refused, so the error reply written
    // afterwards goes through.
    m_fixture->cloud->setFailureRule([&](const FakeCloudDatabase::Call &call, int) -> std::optional<CloudError> {
        if (call.operation == FakeCloudDatabase::Operation::ModifyRecords && !call.saving.isEmpty()
            && call.saving.first().string(u"reply"_s) == u"answer 1"_s)
            return refused;
        return std::nullopt;
    });
    ask(u"q1"_s, u"first"_s);

    // The activity keeps both the runner's answer and the error from saving it.
    const TalkAgent::Activity activity = m_agent->state().activities().constFirst();
    QCOMPARE(activity.reply, u"answer 1"_s);
    QCOMPARE(activity.error, u"Quota exceeded"_s);
    QCOMPARE(replyText(u"q1"_s), u"出错了：Quota exceeded"_s);
    QCOMPARE(stored(u"q1"_s).string(u"status"_s), u"error"_s);
    QCOMPARE(stored(u"q1"_s).string(u"error"_s), u"Quota exceeded"_s);
}

void TestTalkAgentRun::allowsEditsReachesTheNextRun()
{
    ask(u"q1"_s, u"first"_s);
    // The setting is read again for each run, so a change after the agent was made still reaches
    // the next run.
    m_fixture->settings->setAllowsEdits(true);
    ask(u"q2"_s, u"second"_s);
    QCOMPARE(m_runs[0].allowsEdits, false);
    QCOMPARE(m_runs[1].allowsEdits, true);
}

void TestTalkAgentRun::elevenAnswersLeaveTenActivities()
{
    for (int i = 1; i <= 11; ++i)
        ask(u"q%1"_s.arg(i), u"question %1"_s.arg(i));
    // The list is capped at activityLimit with the newest first; with eleven answers "question 1"
    // is the one dropped.
    QCOMPARE(m_agent->state().activities().size(), AgentState::activityLimit);
    QCOMPARE(m_agent->state().activities().constFirst().text, u"question 11"_s);
    QCOMPARE(m_agent->state().activities().constLast().text, u"question 2"_s);
}

void TestTalkAgentRun::aHugeAnswerIsShortenedForTheWatchAndThePanel()
{
    // A five-million-character answer and a 300,000-character question exceed both the record
    // limit and the panel's limit.
    const QString huge(5 * 1000 * 1000, u'x');
    m_answers.append([huge] { return ClaudeRunner::Reply{huge, std::nullopt}; });
    ask(u"q1"_s, QString(300 * 1000, u'?'));

    // The reply record stays inside what the service takes for one record, and says it was cut.
    const QString reply = replyText(u"q1"_s);
    // The limit is counted in UTF-8 bytes, not characters, and the appended notice must fit inside
    // it too.
    QVERIFY(reply.toUtf8().size() <= TalkSchema::replyTextByteLimit);
    QVERIFY(reply.endsWith(u"（回复太长，后面的部分没有发到手表上）"_s));
    QCOMPARE(stored(u"q1"_s).string(u"status"_s), u"done"_s);
    // The panel's list keeps a few lines' worth of each text, not the whole of it.
    const TalkAgent::Activity activity = m_agent->state().activities().constFirst();
    // Both texts are cut to exactly activityTextLimit characters, the ellipsis included.
    QCOMPARE(activity.reply->size(), AgentState::activityTextLimit);
    QVERIFY(activity.reply->endsWith(u'…'));
    QCOMPARE(activity.text.size(), AgentState::activityTextLimit);
}

LUMAFOLD_TEST_MAIN(TestTalkAgentRun)
#include "testTalkAgentRun.moc"
