#include "AgentFixture.h"
#include "CoroTest.h"
#include "TestHome.h"
#include "TestMain.h"

#include "memory/MemoryStore.h"
#include "platform/Paths.h"
#include "platform/Sqlite.h"

#include <QDir>
#include <QFile>

#include <limits>

using namespace Qt::StringLiterals;

namespace {

const QDateTime t0 = QDateTime(QDate(2026, 10, 25), QTime(13, 12), Qt::UTC);

CloudRecord segment(const QString &id, std::optional<QDateTime> start, std::optional<QString> text,
                    std::optional<QDateTime> end = std::nullopt, std::optional<QDateTime> updatedAt = std::nullopt)
{
    CloudRecord record(u"MemorySegment"_s, {u"rec-"_s + id, TalkSchema::memoryZoneID()});
    record.setValue(u"segmentID"_s, id);
    if (start)
        record.setValue(u"start"_s, *start);
    if (text)
        record.setValue(u"text"_s, *text);
    if (end)
        record.setValue(u"end"_s, *end);
    if (updatedAt)
        record.setValue(u"updatedAt"_s, *updatedAt);
    return record;
}

CloudRecord deletion(const QString &id)
{
    CloudRecord record(u"MemoryDeletion"_s, {u"del-"_s + id, TalkSchema::memoryZoneID()});
    record.setValue(u"segmentID"_s, id);
    record.setValue(u"updatedAt"_s, t0);
    return record;
}

struct Row
{
    double start;
    double end;
    QString text;
    double updatedAt;
};

// The store's rows, read straight from the file.
QMap<QString, Row> storedRows()
{
    SqliteConnection db;
    db.open(Paths::memoryDatabase(), SqliteConnection::ReadOnly);
    SqliteStatement select = db.prepare("SELECT id, start, end, text, updated_at FROM segments");
    QMap<QString, Row> rows;
    while (select.step())
        rows.insert(select.columnText(0),
                    {select.columnDouble(1), select.columnDouble(2), select.columnText(3), select.columnDouble(4)});
    return rows;
}

double seconds(const QDateTime &time)
{
    return time.toMSecsSinceEpoch() / 1000.0;
}

} // namespace

class TestTalkAgentIngest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void emptyZoneStoresTheTokenOnly();
    void recordsBecomeRowsOrAreSkipped_data();
    void recordsBecomeRowsOrAreSkipped();
    void usedRecordsAreDeletedInChunksOf400();
    void moreComingPagesAreReadInOneCall();
    void theTokenIsStoredOnlyOnceThePageIsDeleted();
    void expiredTokenReadsTheWholeHistoryAgain();
    void storeFailureKeepsTokenAndPageComesAgain();
    void probeRunsOncePerRun();
    void probeSaveFailureIsLoggedAndIngestGoesOn();
    void zoneFailuresShowAsMemoryProblem();
    void noStoreMeansNoIngest();
    void convergesWhateverCloudCallFails();

private:
    std::optional<TestHome> m_home;
    std::unique_ptr<AgentFixture> m_fixture;
    std::unique_ptr<TalkAgent> m_agent;

    FakeCloudDatabase &cloud() { return *m_fixture->cloud; }
    QList<FakeCloudDatabase::Call> memoryCalls(FakeCloudDatabase::Operation operation) const
    {
        return m_fixture->calls(operation, TalkSchema::memoryZoneID());
    }
    QList<FakeCloudDatabase::Call> deletionCalls() const
    {
        QList<FakeCloudDatabase::Call> calls;
        for (const auto &call : m_fixture->cloud->calls(FakeCloudDatabase::Operation::ModifyRecords)) {
            if (call.zone == TalkSchema::memoryZoneID() && call.saving.isEmpty()
                && call.deleting.first().recordName != u"schema-probe-deletion"_s)
                calls.append(call);
        }
        return calls;
    }
};

void TestTalkAgentIngest::init()
{
    m_home.emplace();
    m_fixture = std::make_unique<AgentFixture>();
    m_agent = m_fixture->make();
    QCOMPARE(m_agent->state().memoryProblem(), std::nullopt);
}

void TestTalkAgentIngest::cleanup()
{
    m_agent.reset();
    m_fixture.reset();
    m_home.reset();
}

void TestTalkAgentIngest::emptyZoneStoresTheTokenOnly()
{
    // A problem left by an earlier pass, which a clean ingest clears.
    cloud().setFailureRule([](const FakeCloudDatabase::Call &call, int) -> std::optional<CloudError> {
        if (call.operation == FakeCloudDatabase::Operation::RecordZoneChanges
            && call.zone == TalkSchema::memoryZoneID())
            return CloudError(CloudError::NetworkFailure, u"old problem"_s);
        return std::nullopt;
    });
    CoroTest::await(m_agent->poll());
    QVERIFY(m_agent->state().memoryProblem());
    cloud().setFailureRule({});
    cloud().clearCalls();
    CoroTest::await(m_agent->poll());

    QCOMPARE(memoryCalls(FakeCloudDatabase::Operation::RecordZoneChanges).size(), 1);
    m_fixture->settings->waitForBackgroundWrites();
    QVERIFY(Settings().memoryChangeToken());
    QCOMPARE(m_agent->state().memoryProblem(), std::nullopt);
    QCOMPARE(m_agent->state().memoryCount(), 0);
    QCOMPARE(m_agent->state().lastMemoryAt(), std::nullopt);
    QVERIFY(deletionCalls().isEmpty());
}

void TestTalkAgentIngest::recordsBecomeRowsOrAreSkipped_data()
{
    QTest::addColumn<QList<CloudRecord>>("records");
    QTest::addColumn<QStringList>("expectedIDs");
    QTest::addColumn<QStringList>("leftInZone"); // record names

    const QDateTime later = t0.addSecs(60);
    QTest::newRow("segment without end ends at its start")
        << QList<CloudRecord>{segment(u"a"_s, t0, u"hello"_s)} << QStringList{u"a"_s} << QStringList{};
    QTest::newRow("missing text is skipped and left")
        << QList<CloudRecord>{segment(u"a"_s, t0, std::nullopt)} << QStringList{} << QStringList{u"rec-a"_s};
    QTest::newRow("missing start is skipped and left")
        << QList<CloudRecord>{segment(u"a"_s, std::nullopt, u"x"_s)} << QStringList{} << QStringList{u"rec-a"_s};
    CloudRecord wrongType = segment(u"a"_s, t0, u"x"_s);
    wrongType.setValue(u"start"_s, u"yesterday"_s);
    QTest::newRow("start of the wrong type is skipped")
        << QList<CloudRecord>{wrongType} << QStringList{} << QStringList{u"rec-a"_s};
    CloudRecord noID = segment(u"a"_s, t0, u"x"_s);
    noID.setValue(u"segmentID"_s, CloudValue());
    QTest::newRow("no segmentID is skipped") << QList<CloudRecord>{noID} << QStringList{} << QStringList{u"rec-a"_s};
    CloudRecord other(u"TalkRequest"_s, {u"stray"_s, TalkSchema::memoryZoneID()});
    other.setValue(u"segmentID"_s, u"z"_s);
    QTest::newRow("other record types are left alone")
        << QList<CloudRecord>{other, segment(u"b"_s, t0, u"kept"_s, later)} << QStringList{u"b"_s}
        << QStringList{u"stray"_s};
    CloudRecord nanStart = segment(u"a"_s, QDateTime(), u"x"_s);
    QTest::newRow("a start that is no point in time is malformed")
        << QList<CloudRecord>{nanStart} << QStringList{} << QStringList{u"rec-a"_s};
    CloudRecord farEnd = segment(u"a"_s, t0, u"x"_s,
                                 QDateTime::fromMSecsSinceEpoch(std::numeric_limits<qint64>::max(), Qt::UTC));
    QTest::newRow("an end 2^63 ms away is malformed")
        << QList<CloudRecord>{farEnd} << QStringList{} << QStringList{u"rec-a"_s};
    CloudRecord earlyVersion = segment(u"a"_s, t0, u"x"_s, std::nullopt,
                                       QDateTime::fromMSecsSinceEpoch(std::numeric_limits<qint64>::min(), Qt::UTC));
    QTest::newRow("a version time before the year 1 is malformed")
        << QList<CloudRecord>{earlyVersion} << QStringList{} << QStringList{u"rec-a"_s};
    QTest::newRow("the year 9999 is still a date")
        << QList<CloudRecord>{segment(u"y"_s, t0, u"x"_s, QDateTime(QDate(9999, 12, 31), QTime(23, 59), Qt::UTC))}
        << QStringList{u"y"_s} << QStringList{};
    QTest::newRow("deletion of an unknown segment is used")
        << QList<CloudRecord>{deletion(u"ghost"_s)} << QStringList{} << QStringList{};
    QTest::newRow("upsert then deletion of the same segment")
        << QList<CloudRecord>{segment(u"c"_s, t0, u"gone"_s), deletion(u"c"_s)} << QStringList{} << QStringList{};
}

void TestTalkAgentIngest::recordsBecomeRowsOrAreSkipped()
{
    QFETCH(QList<CloudRecord>, records);
    QFETCH(QStringList, expectedIDs);
    QFETCH(QStringList, leftInZone);

    CoroTest::await(TalkSchema::ensureMemoryZone(cloud()));
    for (const CloudRecord &record : records)
        cloud().put(record);
    CoroTest::await(m_agent->poll());

    const auto rows = storedRows();
    QCOMPARE(rows.keys(), expectedIDs);
    if (rows.contains(u"a"_s)) {
        QCOMPARE(rows[u"a"_s].end, seconds(t0));
        QCOMPARE(rows[u"a"_s].updatedAt, -62135769600.0); // missing updatedAt: the distant past
    }
    QStringList left;
    for (const CloudRecord &record : cloud().records(TalkSchema::memoryZoneID()))
        left << record.recordID().recordName;
    left.sort();
    QCOMPARE(left, leftInZone);
    QCOMPARE(m_agent->state().memoryCount(), qint64(expectedIDs.size()));
    QCOMPARE(m_agent->state().memoryProblem(), std::nullopt);
}

void TestTalkAgentIngest::usedRecordsAreDeletedInChunksOf400()
{
    CoroTest::await(TalkSchema::ensureMemoryZone(cloud()));
    cloud().setPageSize(2000);
    for (int i = 0; i < 950; ++i)
        cloud().put(segment(u"s%1"_s.arg(i, 4, 10, QChar(u'0')), t0.addSecs(i), u"text %1"_s.arg(i)));
    CoroTest::await(m_agent->poll());

    const auto calls = deletionCalls();
    QCOMPARE(calls.size(), 3);
    QCOMPARE(calls[0].deleting.size(), 400);
    QCOMPARE(calls[1].deleting.size(), 400);
    QCOMPARE(calls[2].deleting.size(), 150);
    QCOMPARE(calls[0].savePolicy, SavePolicy::IfServerRecordUnchanged);
    QCOMPARE(calls[0].deleting.first().recordName, u"rec-s0000"_s);
    QCOMPARE(calls[2].deleting.last().recordName, u"rec-s0949"_s);
    QCOMPARE(m_agent->state().memoryCount(), 950);
    QCOMPARE(m_agent->state().lastMemoryAt(), m_fixture->clock->now());
    QVERIFY(cloud().records(TalkSchema::memoryZoneID()).isEmpty());
}

void TestTalkAgentIngest::moreComingPagesAreReadInOneCall()
{
    CoroTest::await(TalkSchema::ensureMemoryZone(cloud()));
    cloud().setPageSize(2);
    for (int i = 0; i < 5; ++i)
        cloud().put(segment(u"p%1"_s.arg(i), t0.addSecs(i), u"x"_s));

    QList<std::optional<QByteArray>> tokensStoredBeforeEachRead;
    cloud().setFailureRule([&](const FakeCloudDatabase::Call &call, int) -> std::optional<CloudError> {
        if (call.operation == FakeCloudDatabase::Operation::RecordZoneChanges
            && call.zone == TalkSchema::memoryZoneID())
            tokensStoredBeforeEachRead.append(m_fixture->settings->memoryChangeToken());
        return std::nullopt;
    });
    CoroTest::await(m_agent->poll());

    // Five segments in pages of two, plus the tombstones of what each page used.
    QVERIFY(tokensStoredBeforeEachRead.size() >= 3);
    QCOMPARE(tokensStoredBeforeEachRead[0], std::nullopt);
    // Each read continues from the token of the page before, which was already stored.
    const auto reads = memoryCalls(FakeCloudDatabase::Operation::RecordZoneChanges);
    for (qsizetype i = 1; i < reads.size(); ++i)
        QCOMPARE(reads[i].token, tokensStoredBeforeEachRead[i]);
    QCOMPARE(storedRows().size(), 5);
}

void TestTalkAgentIngest::theTokenIsStoredOnlyOnceThePageIsDeleted()
{
    CoroTest::await(m_agent->poll());
    const std::optional<QByteArray> before = m_fixture->settings->memoryChangeToken();
    QVERIFY(before);
    for (int i = 0; i < 3; ++i)
        cloud().put(segment(u"d%1"_s.arg(i), t0.addSecs(i), u"x"_s));

    // A program killed while the deletions are in flight must find the page again at its start.
    QList<std::optional<QByteArray>> storedDuringDeletions;
    cloud().setFailureRule([&](const FakeCloudDatabase::Call &call, int) -> std::optional<CloudError> {
        if (call.operation == FakeCloudDatabase::Operation::ModifyRecords && call.zone == TalkSchema::memoryZoneID()
            && call.saving.isEmpty()) {
            m_fixture->settings->waitForBackgroundWrites();
            storedDuringDeletions.append(Settings().memoryChangeToken());
        }
        return std::nullopt;
    });
    CoroTest::await(m_agent->poll());
    QCOMPARE(storedDuringDeletions, QList<std::optional<QByteArray>>{before});
    QVERIFY(m_fixture->settings->memoryChangeToken() != before);
}

void TestTalkAgentIngest::expiredTokenReadsTheWholeHistoryAgain()
{
    CoroTest::await(TalkSchema::ensureMemoryZone(cloud()));
    // A segment the store has with a newer version than the one still in the zone.
    cloud().put(segment(u"kept"_s, t0, u"stale in zone"_s, std::nullopt, t0));
    cloud().put(segment(u"fresh"_s, t0, u"fresh"_s, std::nullopt, t0));
    m_fixture->settings->setMemoryChangeToken(QByteArray("999:1"));
    auto agent = m_fixture->make();
    {
        MemoryStore store;
        store.apply({{u"kept"_s, t0, t0, u"newer locally"_s, t0.addSecs(10)}}, {});
    }
    CoroTest::await(agent->poll());

    const auto reads = memoryCalls(FakeCloudDatabase::Operation::RecordZoneChanges);
    QCOMPARE(reads.size(), 2);
    QVERIFY(reads[0].token.has_value());
    QCOMPARE(reads[1].token, std::nullopt);
    const auto rows = storedRows();
    QCOMPARE(rows[u"kept"_s].text, u"newer locally"_s);
    QCOMPARE(rows[u"fresh"_s].text, u"fresh"_s);
    QCOMPARE(agent->state().memoryProblem(), std::nullopt);
}

void TestTalkAgentIngest::storeFailureKeepsTokenAndPageComesAgain()
{
    CoroTest::await(TalkSchema::ensureMemoryZone(cloud()));
    CoroTest::await(m_agent->poll()); // ready, probe done, token stored
    const std::optional<QByteArray> tokenBefore = m_fixture->settings->memoryChangeToken();
    cloud().put(segment(u"a"_s, t0, u"hello"_s));
    cloud().clearCalls();

    // Another connection holds the write lock: the batch cannot be written.
    SqliteConnection blocker;
    blocker.open(Paths::memoryDatabase(), SqliteConnection::ReadWrite);
    blocker.exec("BEGIN EXCLUSIVE");
    CoroTest::await(m_agent->poll());

    QVERIFY(m_agent->state().memoryProblem().has_value());
    QVERIFY(m_agent->state().memoryProblem()->startsWith(u"记忆数据库出错："_s));
    QCOMPARE(m_fixture->log.last().left(34), u"LumafoldMac memory ingest error: <"_s);
    QCOMPARE(m_fixture->settings->memoryChangeToken(), tokenBefore);
    QVERIFY(deletionCalls().isEmpty());
    QCOMPARE(cloud().records(TalkSchema::memoryZoneID()).size(), 1);

    blocker.exec("ROLLBACK");
    CoroTest::await(m_agent->poll());
    QCOMPARE(storedRows().keys(), QStringList{u"a"_s});
    QCOMPARE(m_agent->state().memoryProblem(), std::nullopt);
    QVERIFY(cloud().records(TalkSchema::memoryZoneID()).isEmpty());
}

void TestTalkAgentIngest::probeRunsOncePerRun()
{
    CoroTest::await(m_agent->poll());
    CoroTest::await(m_agent->poll());
    QCOMPARE(m_fixture->log, QStringList{u"LumafoldMac schema probe: MemoryDeletion saved"_s});
    const auto modifications = memoryCalls(FakeCloudDatabase::Operation::ModifyRecords);
    QCOMPARE(modifications.size(), 2);
    QCOMPARE(modifications[0].saving.first().recordID().recordName, u"schema-probe-deletion"_s);
    QCOMPARE(modifications[0].saving.first().recordType(), u"MemoryDeletion"_s);
    QCOMPARE(modifications[0].saving.first().string(u"segmentID"_s), u"schema-probe"_s);
    QCOMPARE(modifications[0].savePolicy, SavePolicy::AllKeys);
    QCOMPARE(modifications[1].deleting.first().recordName, u"schema-probe-deletion"_s);
    QCOMPARE(memoryCalls(FakeCloudDatabase::Operation::SaveZone).size(), 1);
}

void TestTalkAgentIngest::probeSaveFailureIsLoggedAndIngestGoesOn()
{
    cloud().setFailureRule([](const FakeCloudDatabase::Call &call, int) -> std::optional<CloudError> {
        if (call.operation == FakeCloudDatabase::Operation::ModifyRecords && call.zone == TalkSchema::memoryZoneID()
            && !call.saving.isEmpty())
            return CloudError(CloudError::ServerRejectedRequest, u"rejected"_s);
        return std::nullopt;
    });
    CoroTest::await(m_agent->poll());
    QCOMPARE(m_fixture->log, QStringList{u"LumafoldMac schema probe failed: <CKErrorDomain error 15: rejected>"_s});
    QCOMPARE(memoryCalls(FakeCloudDatabase::Operation::RecordZoneChanges).size(), 1);
    QCOMPARE(m_agent->state().memoryProblem(), std::nullopt);
}

void TestTalkAgentIngest::zoneFailuresShowAsMemoryProblem()
{
    bool failMemoryZone = true;
    cloud().setFailureRule([&](const FakeCloudDatabase::Call &call, int) -> std::optional<CloudError> {
        if (call.operation == FakeCloudDatabase::Operation::SaveZone && call.zone == TalkSchema::memoryZoneID()
            && std::exchange(failMemoryZone, false))
            return CloudError(CloudError::NetworkFailure, u"net down"_s);
        return std::nullopt;
    });
    CoroTest::await(m_agent->poll());
    QCOMPARE(m_agent->state().memoryProblem(), u"net down"_s);
    QCOMPARE(m_fixture->log, QStringList{u"LumafoldMac memory ingest error: <CKErrorDomain error 4: net down>"_s});
    QVERIFY(memoryCalls(FakeCloudDatabase::Operation::RecordZoneChanges).isEmpty());

    // The next call saves the zone again and clears the problem.
    CoroTest::await(m_agent->poll());
    QCOMPARE(m_agent->state().memoryProblem(), std::nullopt);
}

void TestTalkAgentIngest::noStoreMeansNoIngest()
{
    TestHome home;
    // A folder where the database file should be: the store cannot open.
    QDir().mkpath(Paths::memoryDatabase());
    AgentFixture fixture;
    auto agent = fixture.make();
    QVERIFY(agent->state().memoryProblem().has_value());
    QVERIFY(agent->state().memoryProblem()->startsWith(u"记忆数据库出错："_s));
    QCOMPARE(agent->state().memoryCount(), 0);

    CoroTest::await(agent->poll());
    QVERIFY(fixture.calls(FakeCloudDatabase::Operation::SaveZone, TalkSchema::memoryZoneID()).isEmpty());
    QVERIFY(fixture.calls(FakeCloudDatabase::Operation::RecordZoneChanges, TalkSchema::memoryZoneID()).isEmpty());
    QVERIFY(agent->state().memoryProblem()->startsWith(u"记忆数据库出错："_s));
    // The talk relay is unaffected.
    QVERIFY(agent->state().isConnected());
}

void TestTalkAgentIngest::convergesWhateverCloudCallFails()
{
    // What the phone sent: three versions of "a" (the newest wins), "b", and "c" deleted.
    const auto phoneWrites = [](FakeCloudDatabase &cloud) {
        CoroTest::await(TalkSchema::ensureMemoryZone(cloud));
        CloudRecord v1 = segment(u"a"_s, t0, u"v1"_s, std::nullopt, t0);
        cloud.put(v1);
        cloud.put(segment(u"b"_s, t0, u"b"_s, t0.addSecs(30), t0));
        cloud.put(segment(u"c"_s, t0, u"c"_s, std::nullopt, t0));
        CloudRecord v3 = segment(u"a2"_s, t0, u"v3"_s, std::nullopt, t0.addSecs(20));
        v3.setValue(u"segmentID"_s, u"a"_s);
        cloud.put(v3);
        CloudRecord v2 = segment(u"a1"_s, t0, u"v2"_s, std::nullopt, t0.addSecs(10));
        v2.setValue(u"segmentID"_s, u"a"_s);
        cloud.put(v2);
        cloud.put(deletion(u"c"_s));
    };

    // The N-th cloud call fails, for every N until the passes no longer reach an N-th call.
    for (int failingCall = 0;; ++failingCall) {
        TestHome home;
        AgentFixture fixture;
        fixture.cloud->setPageSize(2);
        phoneWrites(*fixture.cloud);
        fixture.cloud->clearCalls();
        bool failed = false;
        fixture.cloud->setFailureRule([&](const FakeCloudDatabase::Call &, int index) -> std::optional<CloudError> {
            if (index != failingCall)
                return std::nullopt;
            failed = true;
            return CloudError(CloudError::NetworkFailure, u"flaky"_s);
        });
        auto agent = fixture.make();
        // The failure lies within the first passes, or N is past the last call they make.
        for (int pass = 0; pass < 4; ++pass)
            CoroTest::await(agent->poll());
        if (!failed) {
            QVERIFY2(failingCall > 10, "the passes should make more cloud calls than this");
            break;
        }
        // Then passes enough to recover.
        CoroTest::await(agent->poll());
        CoroTest::await(agent->poll());

        const QString where = u"with cloud call %1 failing"_s.arg(failingCall);
        const auto rows = storedRows();
        QVERIFY2(rows.keys() == (QStringList{u"a"_s, u"b"_s}), qPrintable(where));
        QVERIFY2(rows[u"a"_s].text == u"v3"_s, qPrintable(where));
        QVERIFY2(rows[u"b"_s].end == seconds(t0.addSecs(30)), qPrintable(where));
        QVERIFY2(!agent->state().memoryProblem(), qPrintable(where));
        QVERIFY2(agent->state().memoryCount() == 2, qPrintable(where));
    }
}

LUMAFOLD_TEST_MAIN(TestTalkAgentIngest)
#include "testTalkAgentIngest.moc"
