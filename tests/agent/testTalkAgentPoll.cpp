/*
 * Tests single poll passes of the agent against a fake cloud database and a settable clock. In a
 * pass the talk zone is saved, then the heartbeat, then the zone changes are read, and the memory
 * zone is ingested after that. Each test builds its own AgentFixture and awaits agent->poll() one
 * or more times. It then checks the fake's recorded calls and stored records, the agent's status
 * text and connection flag, and the fixture's log. Failures are injected with failNext or a
 * failure rule to show that a failed step ends the pass, leaves the error in the status, and that
 * the next pass tries again.
 */
#include "AgentFixture.h"
#include "CoroTest.h"
#include "TestHome.h"
#include "TestMain.h"

#include <QDir>

using namespace Qt::StringLiterals;

namespace {

// Shared network failure; its message reappears unchanged in the status text and inside the logged
// error line.
const CloudError offline(CloudError::NetworkUnavailable, u"The Internet connection appears to be offline."_s);

// Looks up the heartbeat by its fixed record ID, so there is at most one; empty when no heartbeat
// save has succeeded yet.
std::optional<CloudRecord> heartbeat(const FakeCloudDatabase &cloud)
{
    return cloud.record(TalkSchema::heartbeatRecordID());
}

// How many heartbeats were saved since the calls were last cleared.
qsizetype heartbeatSaves(const FakeCloudDatabase &cloud)
{
    // Only record saves are counted, and only those whose first saved record is the heartbeat, so
    // request or reply saves in the same pass are ignored.
    const auto calls = cloud.calls(FakeCloudDatabase::Operation::ModifyRecords);
    return std::count_if(calls.cbegin(), calls.cend(), [](const FakeCloudDatabase::Call &call) {
        // The emptiness check keeps first() from being read on a call that saves nothing.
        return !call.saving.isEmpty() && call.saving.first().recordID() == TalkSchema::heartbeatRecordID();
    });
}

// Maps a data-row name to a zone: the talk zone's own name gives the talk zone and every other
// name falls back to the memory zone, which is how the "Memory" rows resolve.
CloudZoneID zoneNamed(const QString &name)
{
    return name == TalkSchema::talkZoneID().zoneName ? TalkSchema::talkZoneID() : TalkSchema::memoryZoneID();
}

} // namespace

class TestTalkAgentPoll : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each test gets a fresh TestHome, and cleanup destroys it so nothing carries over to the next
    // test.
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
    void aZoneDeletedOnTheServerIsSavedAgainAndReadFromTheStart_data();
    void aZoneDeletedOnTheServerIsSavedAgainAndReadFromTheStart();
    void aZoneThatStaysGoneIsSavedOncePerPass_data();
    void aZoneThatStaysGoneIsSavedOncePerPass();

private:
    std::optional<TestHome> m_home;
};

void TestTalkAgentPoll::firstPassConnectsAndSendsHeartbeatWithoutTargets()
{
    AgentFixture fixture;
    auto agent = fixture.make(u"Studio Box"_s);
    CoroTest::await(agent->poll());

    QVERIFY(agent->state().isConnected());
    // The same status appears in every test that has no project, so it marks "connected, nothing
    // to offer".
    QCOMPARE(agent->state().status(), u"还没有添加项目"_s);
    QVERIFY(fixture.cloud->hasZone(TalkSchema::talkZoneID()));
    const auto record = heartbeat(*fixture.cloud);
    QVERIFY(record);
    QCOMPARE(record->recordType(), u"TalkHeartbeat"_s);
    QCOMPARE(record->string(u"deviceName"_s), u"Studio Box"_s);
    // lastSeen is stamped from the fixture's clock, not the real time, so it can be compared
    // exactly.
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

    // Each project becomes "key, tab, folder name" and the lines are joined with newlines in the
    // order added; here "Web Site" gives the key "website".
    QCOMPARE(heartbeat(*fixture.cloud)->string(u"targets"_s), u"notes\tNotes\nwebsite\tWeb Site"_s);
    QCOMPARE(agent->state().status(), u"在线，等待手表消息"_s);
}

void TestTalkAgentPoll::heartbeatNeedsMoreThanSixtySeconds_data()
{
    QTest::addColumn<int>("millisecondsLater");
    QTest::addColumn<bool>("sends");
    // The rows pin the boundary at millisecond precision: exactly 60000 ms sends nothing and 60900
    // ms sends, so the gap must be strictly greater than sixty seconds.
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

    // Move the clock first and then clear the calls, so heartbeatSaves counts only what the second
    // pass did.
    fixture.clock->set(fixture.clock->now().addMSecs(millisecondsLater));
    fixture.cloud->clearCalls();
    CoroTest::await(agent->poll());
    QCOMPARE(heartbeatSaves(*fixture.cloud), sends ? 1 : 0);
    // When nothing is sent, the stored record still has the first pass's lastSeen.
    QCOMPARE(heartbeat(*fixture.cloud)->date(u"lastSeen"_s), sends ? fixture.clock->now() : first);
}

void TestTalkAgentPoll::failingZoneSaveShowsStatusLogsAndRecovers()
{
    AgentFixture fixture;
    auto agent = fixture.make();
    // Count 2 fails the first two zone saves, so two passes fail and the third succeeds.
    fixture.cloud->failNext(FakeCloudDatabase::Operation::SaveZone, offline, 2);

    CoroTest::await(agent->poll());
    QCOMPARE(agent->state().isConnected(), false);
    QCOMPARE(agent->state().status(), u"iCloud 出错：The Internet connection appears to be offline."_s);
    QCOMPARE(
        fixture.log,
        QStringList{
            u"LumafoldMac CloudKit error: <CKErrorDomain error 3: The Internet connection appears to be offline.>"_s});
    // A failed zone save ends the pass before any zone is read.
    QVERIFY(fixture.cloud->calls(FakeCloudDatabase::Operation::RecordZoneChanges).isEmpty());

    // Every pass tries the zone again; the status keeps the error until a pass completes.
    CoroTest::await(agent->poll());
    // The second failed pass adds its own log line; the error is logged once per pass, not once
    // overall.
    QCOMPARE(fixture.log.size(), 2);
    CoroTest::await(agent->poll());
    QVERIFY(agent->state().isConnected());
    QCOMPARE(agent->state().status(), u"还没有添加项目"_s);
    const auto zoneSaves = fixture.cloud->calls(FakeCloudDatabase::Operation::SaveZone);
    // Three talk-zone saves means one attempt per pass, including the pass that succeeded.
    QCOMPARE(std::count_if(zoneSaves.cbegin(), zoneSaves.cend(),
                           [](const auto &call) { return call.zone == TalkSchema::talkZoneID(); }),
             3);
}

void TestTalkAgentPoll::failingHeartbeatEndsPassAndKeepsLastHeartbeat()
{
    AgentFixture fixture;
    auto agent = fixture.make();
    // The single injected failure hits the first record save of the pass, which is the heartbeat.
    fixture.cloud->failNext(FakeCloudDatabase::Operation::ModifyRecords,
                            CloudError(CloudError::NotAuthenticated, u"No account"_s));
    CoroTest::await(agent->poll());

    QVERIFY(!heartbeat(*fixture.cloud));
    QCOMPARE(agent->state().isConnected(), false);
    QCOMPARE(agent->state().status(), u"iCloud 出错：No account"_s);
    QVERIFY(fixture.cloud->calls(FakeCloudDatabase::Operation::RecordZoneChanges).isEmpty());

    // Retried in the next pass, a moment later, which also saves the zone again first.
    fixture.clock->advance(3);
    CoroTest::await(agent->poll());
    QCOMPARE(heartbeat(*fixture.cloud)->date(u"lastSeen"_s), fixture.clock->now());
    // Two talk-zone saves, one per pass, confirming the retried pass saved the zone again before
    // the heartbeat.
    QCOMPARE(fixture.calls(FakeCloudDatabase::Operation::SaveZone, TalkSchema::talkZoneID()).size(), 2);
}

void TestTalkAgentPoll::failingFetchSkipsIngestAndReconnectsNextPass()
{
    AgentFixture fixture;
    auto agent = fixture.make();
    // Only the zone-changes read fails here; the zone save and the heartbeat before it go through.
    fixture.cloud->failNext(FakeCloudDatabase::Operation::RecordZoneChanges,
                            CloudError(CloudError::RequestRateLimited, u"Slow down"_s));
    CoroTest::await(agent->poll());
    QCOMPARE(agent->state().status(), u"iCloud 出错：Slow down"_s);
    // The memory ingest did not run in the failed pass.
    QVERIFY(!fixture.cloud->hasZone(TalkSchema::memoryZoneID()));

    // No failure is queued any more, so this pass alone brings the connection and the normal
    // status back.
    CoroTest::await(agent->poll());
    QVERIFY(agent->state().isConnected());
    QCOMPARE(agent->state().status(), u"还没有添加项目"_s);
}

void TestTalkAgentPoll::projectChangeForcesHeartbeatNextPass()
{
    QTemporaryDir folder;
    AgentFixture fixture;
    auto agent = fixture.make();
    CoroTest::await(agent->poll());
    fixture.clock->advance(5);

    // Only five seconds have passed, well under the heartbeat interval, so a new heartbeat here
    // can only come from the project change.
    fixture.addProject(folder.path());
    CoroTest::await(agent->poll());
    QCOMPARE(heartbeat(*fixture.cloud)->date(u"lastSeen"_s), fixture.clock->now());
    QVERIFY(heartbeat(*fixture.cloud)->string(u"targets"_s).has_value());

    fixture.clock->advance(5);
    // Clearing the projects also forces a heartbeat, and the targets field is then left out
    // entirely.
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
    // The rule never fails anything; it only serves as a hook to read the status at the moment the
    // memory zone is read.
    fixture.cloud->setFailureRule([&](const FakeCloudDatabase::Call &call, int) -> std::optional<CloudError> {
        if (call.operation == FakeCloudDatabase::Operation::RecordZoneChanges
            && call.zone == TalkSchema::memoryZoneID())
            statusDuringIngest = agent->state().status();
        return std::nullopt;
    });
    CoroTest::await(agent->poll());
    // The first ingest of a long history takes a while; the program is connected all along.
    QCOMPARE(statusDuringIngest, u"还没有添加项目"_s);
}

void TestTalkAgentPoll::aZoneDeletedOnTheServerIsSavedAgainAndReadFromTheStart_data()
{
    QTest::addColumn<QString>("zone");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<QString>("logLine");
    // Both zones report the same error code 26, but a lost talk zone is logged as a cloud error
    // and a lost memory zone as a memory ingest error, each with its own status notice.
    QTest::newRow("the Talk zone") << u"Talk"_s << u"iCloud 里的手表对讲区域被删除了，已重新建立，从头读取"_s
                                   << u"LumafoldMac CloudKit error: <CKErrorDomain error 26: Zone does not exist>"_s;
    QTest::newRow("the Memory zone")
        << u"Memory"_s << u"iCloud 里的记忆区域被删除了，已重新建立，从头读取"_s
        << u"LumafoldMac memory ingest error: <CKErrorDomain error 26: Zone does not exist>"_s;
}

void TestTalkAgentPoll::aZoneDeletedOnTheServerIsSavedAgainAndReadFromTheStart()
{
    QFETCH(QString, zone);
    QFETCH(QString, notice);
    QFETCH(QString, logLine);
    const CloudZoneID zoneID = zoneNamed(zone);
    QTemporaryDir folder;
    AgentFixture fixture;
    // The project is added before make(), so the first pass already has a target and the status is
    // the online one.
    fixture.addProject(folder.path());
    auto agent = fixture.make();
    CoroTest::await(agent->poll());
    QCOMPARE(agent->state().status(), u"在线，等待手表消息"_s);

    // The zone is deleted on the server, then calls and log are cleared so the checks below see
    // only the recovery pass.
    fixture.cloud->removeZone(zoneID);
    fixture.cloud->clearCalls();
    fixture.log.clear();
    CoroTest::await(agent->poll());
    QVERIFY(fixture.cloud->hasZone(zoneID));
    QCOMPARE(fixture.calls(FakeCloudDatabase::Operation::SaveZone, zoneID).size(), 1);
    const auto reads = fixture.calls(FakeCloudDatabase::Operation::RecordZoneChanges, zoneID);
    // The first read uses the saved change token and finds the zone missing; after one zone save,
    // the second read has no token and starts from the beginning.
    QCOMPARE(reads.size(), 2);
    QVERIFY(reads[0].token.has_value());
    QCOMPARE(reads[1].token, std::nullopt);
    QCOMPARE(agent->state().status(), notice);
    QCOMPARE(fixture.log, QStringList{logLine});
    QVERIFY(agent->state().isConnected());
    // A recovered zone is not left as a memory problem.
    QCOMPARE(agent->state().memoryProblem(), std::nullopt);

    // What the watch or the phone puts into the zone saved again is taken as before.
    if (zoneID == TalkSchema::talkZoneID()) {
        CloudRecord request(u"TalkRequest"_s, {u"q"_s, zoneID});
        request.setValue(u"status"_s, u"pending"_s);
        request.setValue(u"text"_s, u"still there?"_s);
        fixture.cloud->put(request);
    } else {
        CloudRecord segment(u"MemorySegment"_s, {u"s"_s, zoneID});
        segment.setValue(u"segmentID"_s, u"s"_s);
        segment.setValue(u"start"_s, fixture.clock->now());
        segment.setValue(u"text"_s, u"after"_s);
        fixture.cloud->put(segment);
    }
    CoroTest::await(agent->poll());
    // A talk request marked done, or one memory segment counted, shows the recreated zone is read
    // normally again.
    if (zoneID == TalkSchema::talkZoneID())
        QCOMPARE(fixture.cloud->record({u"q"_s, zoneID})->string(u"status"_s), u"done"_s);
    else
        QCOMPARE(agent->state().memoryCount(), 1);
    QCOMPARE(agent->state().status(), u"在线，等待手表消息"_s);
}

void TestTalkAgentPoll::aZoneThatStaysGoneIsSavedOncePerPass_data()
{
    QTest::addColumn<QString>("zone");
    QTest::newRow("the Talk zone") << u"Talk"_s;
    QTest::newRow("the Memory zone") << u"Memory"_s;
}

void TestTalkAgentPoll::aZoneThatStaysGoneIsSavedOncePerPass()
{
    QFETCH(QString, zone);
    const CloudZoneID zoneID = zoneNamed(zone);
    AgentFixture fixture;
    auto agent = fixture.make();
    CoroTest::await(agent->poll());

    // Every read of the chosen zone fails as missing, even right after the zone is saved again.
    fixture.cloud->setFailureRule([&](const FakeCloudDatabase::Call &call, int) -> std::optional<CloudError> {
        if (call.operation == FakeCloudDatabase::Operation::RecordZoneChanges && call.zone == zoneID)
            return CloudError(CloudError::ZoneNotFound, u"gone again"_s);
        return std::nullopt;
    });
    fixture.cloud->clearCalls();
    CoroTest::await(agent->poll());
    // One save and two reads per pass: the agent recreates the zone once and then gives up until
    // the next pass, rather than looping.
    QCOMPARE(fixture.calls(FakeCloudDatabase::Operation::SaveZone, zoneID).size(), 1);
    QCOMPARE(fixture.calls(FakeCloudDatabase::Operation::RecordZoneChanges, zoneID).size(), 2);
    // A talk zone that stays gone is a connection error; a memory zone that stays gone is reported
    // only through memoryProblem.
    if (zoneID == TalkSchema::talkZoneID()) {
        QCOMPARE(agent->state().status(), u"iCloud 出错：gone again"_s);
        QVERIFY(!agent->state().isConnected());
    } else {
        QCOMPARE(agent->state().memoryProblem(), u"gone again"_s);
    }
}

LUMAFOLD_TEST_MAIN(TestTalkAgentPoll)
#include "testTalkAgentPoll.moc"
