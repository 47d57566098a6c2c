#include "AgentFixture.h"
#include "CoroTest.h"
#include "TestHome.h"
#include "TestMain.h"

#include "cloud/ChangeTokenArchive.h"
#include "platform/UserDefaults.h"

#include <QSignalSpy>

using namespace Qt::StringLiterals;

class TestTalkAgentState : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void firstLaunchStartsEmpty();
    void projectsAreReadWholeOrNotAtAll_data();
    void projectsAreReadWholeOrNotAtAll();
    void allowsEditsPersistsAcrossAgents();
    void tokensSurviveARestartAndGarbageIsNoToken();
    void settersAnnounceEveryAssignment();
    void startTwiceRunsOneLoop();
};

void TestTalkAgentState::firstLaunchStartsEmpty()
{
    TestHome home;
    AgentFixture fixture;
    auto agent = fixture.make();
    QVERIFY(agent->projects().isEmpty());
    QCOMPARE(agent->allowsEdits(), false);
    QCOMPARE(agent->status(), u"正在连接 iCloud…"_s);
    QCOMPARE(agent->isConnected(), false);
    QCOMPARE(agent->isWorking(), false);
    QVERIFY(agent->activities().isEmpty());
    QVERIFY(!agent->lastMemoryAt());
    QVERIFY(!agent->isStarted());
    // Creation does no cloud work.
    QVERIFY(fixture.cloud->calls().isEmpty());
}

void TestTalkAgentState::projectsAreReadWholeOrNotAtAll_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("expectedCount");

    QTest::newRow("two complete projects")
        << QVariant(QByteArray(R"([{"key":"a","name":"A","path":"/a"},{"key":"b","name":"B","path":"/b"}])")) << 2;
    QTest::newRow("one object lacks path")
        << QVariant(QByteArray(R"([{"key":"a","name":"A","path":"/a"},{"key":"b","name":"B"}])")) << 0;
    QTest::newRow("a member of the wrong type")
        << QVariant(QByteArray(R"([{"key":1,"name":"A","path":"/a"}])")) << 0;
    QTest::newRow("not an array") << QVariant(QByteArray(R"({"key":"a"})")) << 0;
    QTest::newRow("not JSON") << QVariant(QByteArray("garbage")) << 0;
    QTest::newRow("a string instead of data") << QVariant(u"[]"_s) << 0;
}

void TestTalkAgentState::projectsAreReadWholeOrNotAtAll()
{
    QFETCH(QVariant, stored);
    QFETCH(int, expectedCount);

    TestHome home;
    UserDefaults::open()->setValue(u"projects"_s, stored);
    AgentFixture fixture;
    auto agent = fixture.make();
    QCOMPARE(agent->projects().size(), expectedCount);
    // The unreadable value is left as it was until the next save.
    QCOMPARE(UserDefaults::open()->value(u"projects"_s), stored);
}

void TestTalkAgentState::allowsEditsPersistsAcrossAgents()
{
    TestHome home;
    AgentFixture fixture;
    {
        auto agent = fixture.make();
        agent->setAllowsEdits(true);
    }
    QCOMPARE(fixture.make()->allowsEdits(), true);
    fixture.make()->setAllowsEdits(false);
    QCOMPARE(fixture.make()->allowsEdits(), false);
}

void TestTalkAgentState::tokensSurviveARestartAndGarbageIsNoToken()
{
    TestHome home;
    AgentFixture fixture;
    fixture.cloud->put(CloudRecord(u"TalkRequest"_s, {u"old"_s, TalkSchema::talkZoneID()}));
    {
        auto agent = fixture.make();
        CoroTest::await(agent->fetchPendingRequests());
    }
    const auto stored = fixture.cloud->calls(FakeCloudDatabase::Operation::RecordZoneChanges).last();
    QVERIFY(!stored.token); // the first read starts from the beginning

    auto restarted = fixture.make();
    CoroTest::await(restarted->fetchPendingRequests());
    QVERIFY(fixture.cloud->calls(FakeCloudDatabase::Operation::RecordZoneChanges).last().token.has_value());

    UserDefaults::open()->setValue(u"changeToken"_s, QByteArray("not an archive"));
    auto withGarbage = fixture.make();
    CoroTest::await(withGarbage->fetchPendingRequests());
    QVERIFY(!fixture.cloud->calls(FakeCloudDatabase::Operation::RecordZoneChanges).last().token);
}

void TestTalkAgentState::settersAnnounceEveryAssignment()
{
    TestHome home;
    AgentFixture fixture;
    auto agent = fixture.make();
    QSignalSpy statusSpy(agent.get(), &TalkAgent::statusChanged);
    QSignalSpy workingSpy(agent.get(), &TalkAgent::isWorkingChanged);
    agent->setStatus(agent->status());
    agent->setIsWorking(false);
    agent->setIsWorking(false);
    QCOMPARE(statusSpy.count(), 1);
    QCOMPARE(workingSpy.count(), 2);
}

void TestTalkAgentState::startTwiceRunsOneLoop()
{
    TestHome home;
    AgentFixture fixture;
    auto agent = fixture.make();
    agent->start();
    agent->start();
    QVERIFY(agent->isStarted());
    // With one loop, passes never overlap: each pass saves the zone only while disconnected,
    // so after several passes exactly one zone save happened.
    QTRY_VERIFY(fixture.cloud->calls(FakeCloudDatabase::Operation::RecordZoneChanges).size() >= 3);
    const auto zoneSaves = fixture.cloud->calls(FakeCloudDatabase::Operation::SaveZone);
    QCOMPARE(std::count_if(zoneSaves.cbegin(), zoneSaves.cend(),
                           [](const auto &call) { return call.zone == TalkSchema::talkZoneID(); }),
             1);
}

LUMAFOLD_TEST_MAIN(TestTalkAgentState)
#include "testTalkAgentState.moc"
