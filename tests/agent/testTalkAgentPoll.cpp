#include "AgentFixture.h"
#include "CoroTest.h"
#include "TestHome.h"
#include "TestMain.h"

#include <QDir>

using namespace Qt::StringLiterals;

namespace {

const CloudError offline(CloudError::NetworkUnavailable, u"The Internet connection appears to be offline."_s);

std::optional<CloudRecord> heartbeat(const FakeCloudDatabase &cloud)
{
    return cloud.record(TalkSchema::heartbeatRecordID());
}

// How many heartbeats were saved since the calls were last cleared.
qsizetype heartbeatSaves(const FakeCloudDatabase &cloud)
{
    const auto calls = cloud.calls(FakeCloudDatabase::Operation::ModifyRecords);
    return std::count_if(calls.cbegin(), calls.cend(), [](const FakeCloudDatabase::Call &call) {
        return !call.saving.isEmpty() && call.saving.first().recordID() == TalkSchema::heartbeatRecordID();
    });
}

} // namespace

class TestTalkAgentPoll : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { m_home.emplace(); }
    void cleanup() { m_home.reset(); }

    void firstPassConnectsAndSendsHeartbeatWithoutTargets();
    void heartbeatCarriesEncodedTargets();
    void heartbeatNeedsMoreThanSixtySeconds_data();
    void heartbeatNeedsMoreThanSixtySeconds();
    void failingZoneSaveShowsStatusLogsAndRecovers();
    void failingHeartbeatEndsPassAndKeepsLastHeartbeat();
    void failingFetchSkipsIngestAndReconnectsNextPass();
    void projectChangeForcesHeartbeatNextPass();
    void theStatusSaysOnlineWhileTheMemoryIsMirrored();

private:
    std::optional<TestHome> m_home;
};

void TestTalkAgentPoll::firstPassConnectsAndSendsHeartbeatWithoutTargets()
{
    AgentFixture fixture;
    auto agent = fixture.make(u"Studio Box"_s);
    CoroTest::await(agent->poll());

    QVERIFY(agent->isConnected());
    QCOMPARE(agent->status(), u"还没有添加项目"_s);
    QVERIFY(fixture.cloud->hasZone(TalkSchema::talkZoneID()));
    const auto record = heartbeat(*fixture.cloud);
    QVERIFY(record);
    QCOMPARE(record->recordType(), u"TalkHeartbeat"_s);
    QCOMPARE(record->string(u"deviceName"_s), u"Studio Box"_s);
    QCOMPARE(record->date(u"lastSeen"_s), fixture.clock->now());
    // No projects: the field has no value at all, not an empty string.
    QVERIFY(!record->fields().contains(u"targets"_s));
    // The only line of a healthy first pass is the memory schema probe's.
    QCOMPARE(fixture.log, QStringList{u"LumafoldMac schema probe: MemoryDeletion saved"_s});
}

void TestTalkAgentPoll::heartbeatCarriesEncodedTargets()
{
    QTemporaryDir folders;
    QDir(folders.path()).mkpath(u"Notes"_s);
    QDir(folders.path()).mkpath(u"Web Site"_s);
    AgentFixture fixture;
    auto agent = fixture.make();
    fixture.addProject(folders.path() + u"/Notes"_s);
    fixture.addProject(folders.path() + u"/Web Site"_s);
    CoroTest::await(agent->poll());

    QCOMPARE(heartbeat(*fixture.cloud)->string(u"targets"_s), u"notes\tNotes\nwebsite\tWeb Site"_s);
    QCOMPARE(agent->status(), u"在线，等待手表消息"_s);
}

void TestTalkAgentPoll::heartbeatNeedsMoreThanSixtySeconds_data()
{
    QTest::addColumn<int>("millisecondsLater");
    QTest::addColumn<bool>("sends");
    QTest::newRow("59 s") << 59000 << false;
    QTest::newRow("exactly 60 s") << 60000 << false;
    QTest::newRow("60.9 s is more than 60") << 60900 << true;
    QTest::newRow("61 s") << 61000 << true;
}

void TestTalkAgentPoll::heartbeatNeedsMoreThanSixtySeconds()
{
    QFETCH(int, millisecondsLater);
    QFETCH(bool, sends);

    AgentFixture fixture;
    auto agent = fixture.make();
    CoroTest::await(agent->poll());
    const QDateTime first = fixture.clock->now();

    fixture.clock->set(fixture.clock->now().addMSecs(millisecondsLater));
    fixture.cloud->clearCalls();
    CoroTest::await(agent->poll());
    QCOMPARE(heartbeatSaves(*fixture.cloud), sends ? 1 : 0);
    QCOMPARE(heartbeat(*fixture.cloud)->date(u"lastSeen"_s), sends ? fixture.clock->now() : first);
}

void TestTalkAgentPoll::failingZoneSaveShowsStatusLogsAndRecovers()
{
    AgentFixture fixture;
    auto agent = fixture.make();
    fixture.cloud->failNext(FakeCloudDatabase::Operation::SaveZone, offline, 2);

    CoroTest::await(agent->poll());
    QCOMPARE(agent->isConnected(), false);
    QCOMPARE(agent->status(), u"iCloud 出错：The Internet connection appears to be offline."_s);
    QCOMPARE(
        fixture.log,
        QStringList{
            u"LumafoldMac CloudKit error: <CKErrorDomain error 3: The Internet connection appears to be offline.>"_s});
    QVERIFY(fixture.cloud->calls(FakeCloudDatabase::Operation::RecordZoneChanges).isEmpty());

    // Every pass tries the zone again; the status keeps the error until a pass completes.
    CoroTest::await(agent->poll());
    QCOMPARE(fixture.log.size(), 2);
    CoroTest::await(agent->poll());
    QVERIFY(agent->isConnected());
    QCOMPARE(agent->status(), u"还没有添加项目"_s);
    const auto zoneSaves = fixture.cloud->calls(FakeCloudDatabase::Operation::SaveZone);
    QCOMPARE(std::count_if(zoneSaves.cbegin(), zoneSaves.cend(),
                           [](const auto &call) { return call.zone == TalkSchema::talkZoneID(); }),
             3);
}

void TestTalkAgentPoll::failingHeartbeatEndsPassAndKeepsLastHeartbeat()
{
    AgentFixture fixture;
    auto agent = fixture.make();
    fixture.cloud->failNext(FakeCloudDatabase::Operation::ModifyRecords,
                            CloudError(CloudError::NotAuthenticated, u"No account"_s));
    CoroTest::await(agent->poll());

    QVERIFY(!heartbeat(*fixture.cloud));
    QCOMPARE(agent->isConnected(), false);
    QCOMPARE(agent->status(), u"iCloud 出错：No account"_s);
    QVERIFY(fixture.cloud->calls(FakeCloudDatabase::Operation::RecordZoneChanges).isEmpty());

    // Retried in the next pass, a moment later, which also saves the zone again first.
    fixture.clock->advance(3);
    CoroTest::await(agent->poll());
    QCOMPARE(heartbeat(*fixture.cloud)->date(u"lastSeen"_s), fixture.clock->now());
    QCOMPARE(fixture.calls(FakeCloudDatabase::Operation::SaveZone, TalkSchema::talkZoneID()).size(), 2);
}

void TestTalkAgentPoll::failingFetchSkipsIngestAndReconnectsNextPass()
{
    AgentFixture fixture;
    auto agent = fixture.make();
    fixture.cloud->failNext(FakeCloudDatabase::Operation::RecordZoneChanges,
                            CloudError(CloudError::RequestRateLimited, u"Slow down"_s));
    CoroTest::await(agent->poll());
    QCOMPARE(agent->status(), u"iCloud 出错：Slow down"_s);
    // The memory ingest did not run in the failed pass.
    QVERIFY(!fixture.cloud->hasZone(TalkSchema::memoryZoneID()));

    CoroTest::await(agent->poll());
    QVERIFY(agent->isConnected());
    QCOMPARE(agent->status(), u"还没有添加项目"_s);
}

void TestTalkAgentPoll::projectChangeForcesHeartbeatNextPass()
{
    QTemporaryDir folder;
    AgentFixture fixture;
    auto agent = fixture.make();
    CoroTest::await(agent->poll());
    fixture.clock->advance(5);

    fixture.addProject(folder.path());
    CoroTest::await(agent->poll());
    QCOMPARE(heartbeat(*fixture.cloud)->date(u"lastSeen"_s), fixture.clock->now());
    QVERIFY(heartbeat(*fixture.cloud)->string(u"targets"_s).has_value());

    fixture.clock->advance(5);
    fixture.settings->setProjects({});
    CoroTest::await(agent->poll());
    QCOMPARE(heartbeat(*fixture.cloud)->date(u"lastSeen"_s), fixture.clock->now());
    QVERIFY(!heartbeat(*fixture.cloud)->fields().contains(u"targets"_s));
}

void TestTalkAgentPoll::theStatusSaysOnlineWhileTheMemoryIsMirrored()
{
    AgentFixture fixture;
    auto agent = fixture.make();
    std::optional<QString> statusDuringIngest;
    fixture.cloud->setFailureRule([&](const FakeCloudDatabase::Call &call, int) -> std::optional<CloudError> {
        if (call.operation == FakeCloudDatabase::Operation::RecordZoneChanges
            && call.zone == TalkSchema::memoryZoneID())
            statusDuringIngest = agent->status();
        return std::nullopt;
    });
    CoroTest::await(agent->poll());
    // The first ingest of a long history takes a while; the program is connected all along.
    QCOMPARE(statusDuringIngest, u"还没有添加项目"_s);
}

LUMAFOLD_TEST_MAIN(TestTalkAgentPoll)
#include "testTalkAgentPoll.moc"
