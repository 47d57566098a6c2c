#include "AgentFixture.h"
#include "CoroTest.h"
#include "TestHome.h"
#include "TestMain.h"

#include <QSettings>
#include <QSignalSpy>

using namespace Qt::StringLiterals;

class TestTalkAgentState : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { m_home.emplace(); }
    void cleanup() { m_home.reset(); }

    void firstLaunchStartsEmpty();
    void projectsAreReadWholeOrNotAtAll_data();
    void projectsAreReadWholeOrNotAtAll();
    void projectsAndAllowsEditsFollowTheSettings();
    void tokensSurviveARestartAndGarbageIsNoToken();
    void startTwiceRunsOneLoop();

private:
    std::optional<TestHome> m_home;
};

void TestTalkAgentState::firstLaunchStartsEmpty()
{
    AgentFixture fixture;
    auto agent = fixture.make();
    QVERIFY(agent->state().projects().isEmpty());
    QCOMPARE(agent->state().allowsEdits(), false);
    QCOMPARE(agent->state().status(), u"正在连接 iCloud…"_s);
    QCOMPARE(agent->state().isConnected(), false);
    QCOMPARE(agent->state().isWorking(), false);
    QVERIFY(agent->state().activities().isEmpty());
    QVERIFY(!agent->state().lastMemoryAt());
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
    QTest::newRow("a member of the wrong type") << QVariant(QByteArray(R"([{"key":1,"name":"A","path":"/a"}])")) << 0;
    QTest::newRow("not an array") << QVariant(QByteArray(R"({"key":"a"})")) << 0;
    QTest::newRow("not JSON") << QVariant(QByteArray("garbage")) << 0;
    QTest::newRow("a string instead of data") << QVariant(u"[]"_s) << 0;
}

void TestTalkAgentState::projectsAreReadWholeOrNotAtAll()
{
    QFETCH(QVariant, stored);
    QFETCH(int, expectedCount);

    const QString file = m_home->settingsFile();
    QSettings(file, QSettings::NativeFormat).setValue(u"projects"_s, stored);
    AgentFixture fixture;
    auto agent = fixture.make();
    QCOMPARE(agent->state().projects().size(), expectedCount);
    // The unreadable value is left as it was until the next save.
    QCOMPARE(QSettings(file, QSettings::NativeFormat).value(u"projects"_s), stored);
}

void TestTalkAgentState::projectsAndAllowsEditsFollowTheSettings()
{
    QTemporaryDir folder;
    AgentFixture fixture;
    auto agent = fixture.make();
    QSignalSpy projectsSpy(&agent->state(), &AgentState::projectsChanged);
    QSignalSpy allowsEditsSpy(&agent->state(), &AgentState::allowsEditsChanged);

    const Project added = fixture.addProject(folder.path());
    fixture.settings->setAllowsEdits(true);
    QCOMPARE(agent->state().projects(), QList<Project>{added});
    QCOMPARE(agent->state().allowsEdits(), true);
    QCOMPARE(projectsSpy.count(), 1);
    QCOMPARE(allowsEditsSpy.count(), 1);

    // A later start reads what was stored.
    fixture.settings = std::make_unique<Settings>();
    auto restarted = fixture.make();
    QCOMPARE(restarted->state().projects(), QList<Project>{added});
    QCOMPARE(restarted->state().allowsEdits(), true);
}

void TestTalkAgentState::tokensSurviveARestartAndGarbageIsNoToken()
{
    AgentFixture fixture;
    const auto lastTalkRead = [&] {
        return fixture.calls(FakeCloudDatabase::Operation::RecordZoneChanges, TalkSchema::talkZoneID()).last();
    };
    {
        auto agent = fixture.make();
        CoroTest::await(agent->poll());
    }
    QVERIFY(!lastTalkRead().token); // the first read starts from the beginning

    fixture.settings = std::make_unique<Settings>();
    auto restarted = fixture.make();
    CoroTest::await(restarted->poll());
    QVERIFY(lastTalkRead().token.has_value());

    fixture.settings->waitForBackgroundWrites();
    QSettings(m_home->settingsFile(), QSettings::NativeFormat).setValue(u"changeToken"_s, QByteArray("not an archive"));
    fixture.settings = std::make_unique<Settings>();
    auto withGarbage = fixture.make();
    CoroTest::await(withGarbage->poll());
    QVERIFY(!lastTalkRead().token);
}

void TestTalkAgentState::startTwiceRunsOneLoop()
{
    AgentFixture fixture;
    auto agent = fixture.make();
    agent->start();
    agent->start();
    QVERIFY(agent->isStarted());
    // With one loop, passes never overlap: each pass saves the zone only while disconnected,
    // so after several passes exactly one zone save happened.
    QTRY_VERIFY(fixture.calls(FakeCloudDatabase::Operation::RecordZoneChanges, TalkSchema::talkZoneID()).size() >= 3);
    QCOMPARE(fixture.calls(FakeCloudDatabase::Operation::SaveZone, TalkSchema::talkZoneID()).size(), 1);
    CoroTest::await(agent->stop());
}

LUMAFOLD_TEST_MAIN(TestTalkAgentState)
#include "testTalkAgentState.moc"
