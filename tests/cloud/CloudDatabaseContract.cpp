#include "CloudDatabaseContract.h"

#include "CoroTest.h"

#include "cloud/CloudError.h"

#include <QDir>
#include <QFile>

#include <limits>

using namespace Qt::StringLiterals;

Q_DECLARE_METATYPE(CloudValue)
Q_DECLARE_METATYPE(SavePolicy)
Q_DECLARE_METATYPE(CloudRecord)
Q_DECLARE_METATYPE(CloudRecordID)

namespace {

const CloudZoneID talk{u"Talk"_s};
const CloudZoneID memory{u"Memory"_s};
const CloudZoneID missing{u"Nowhere"_s};

// Bytes that a text-mode or truncating copy would damage.
const QByteArray audioBytes("recorded\0question\xff\r\n", 21);

CloudRecord note(const QString &name, const CloudZoneID &zone = talk, const QMap<QString, CloudValue> &fields = {},
                 const QString &type = u"Note"_s)
{
    CloudRecord record(type, {name, zone});
    for (auto it = fields.cbegin(); it != fields.cend(); ++it)
        record.setValue(it.key(), it.value());
    return record;
}

void save(CloudDatabase &database, const QList<CloudRecord> &saving, SavePolicy policy = SavePolicy::AllKeys)
{
    CoroTest::await(database.modifyRecords(saving, {}, policy, true));
}

void remove(CloudDatabase &database, const QList<CloudRecordID> &deleting)
{
    // The policy the program deletes with; deletions by identifier carry no change tag.
    CoroTest::await(database.modifyRecords({}, deleting, SavePolicy::IfServerRecordUnchanged, true));
}

// Every change after the token, page by page.
struct Changes
{
    QList<CloudRecord> records;
    QStringList changed;
    QStringList deleted;
    QList<int> pageSizes;
    QByteArray token;
};

// Faults are reported without ending the case, so that one case shows all it can.
void fail(const QString &message)
{
    QTest::qFail(qPrintable(message), __FILE__, __LINE__);
}

Changes readAll(CloudDatabase &database, const CloudZoneID &zone, std::optional<QByteArray> token = std::nullopt)
{
    Changes result;
    for (;;) {
        if (result.pageSizes.size() > 1000) {
            fail(u"the change read of zone %1 never reports that it is done"_s.arg(zone.zoneName));
            break;
        }
        const ZoneChanges page = CoroTest::await(database.recordZoneChanges(zone, token));
        for (const ChangedRecord &change : page.changed) {
            const auto *record = std::get_if<CloudRecord>(&change.result);
            if (!record) {
                fail(u"the change read reported an error for %1"_s.arg(change.recordID.recordName));
                continue;
            }
            if (record->recordID() != change.recordID)
                fail(u"the change of %1 carries the record %2"_s.arg(change.recordID.recordName,
                                                                     record->recordID().recordName));
            result.changed << change.recordID.recordName;
            result.records << *record;
        }
        for (const CloudRecordID &id : page.deleted)
            result.deleted << id.recordName;
        result.pageSizes << int(page.changed.size() + page.deleted.size());
        token = page.changeToken;
        if (!page.moreComing)
            break;
    }
    result.token = *token;
    return result;
}

std::optional<CloudRecord> find(CloudDatabase &database, const CloudRecordID &id)
{
    for (const CloudRecord &record : readAll(database, id.zoneID).records) {
        if (record.recordID() == id)
            return record;
    }
    return std::nullopt;
}

CloudRecord stored(CloudDatabase &database, const CloudRecordID &id)
{
    auto record = find(database, id);
    if (!record) {
        fail(u"record %1 is not stored"_s.arg(id.recordName));
        return {};
    }
    return *record;
}

// The service stamps dates from its own clock, which has no seam here: waiting until that clock
// has moved past a stamp is what lets a later stamp differ from it.
void waitForTheClockToPass(const QDateTime &stamp)
{
    QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentDateTimeUtc() > stamp, 5000);
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QString describe(const CloudValue &value)
{
    struct
    {
        QString operator()(std::monostate) const { return u"no value"_s; }
        QString operator()(const QString &text) const { return u"string \"%1\""_s.arg(text); }
        QString operator()(const QDateTime &date) const { return u"date "_s + date.toString(Qt::ISODateWithMs); }
        QString operator()(qint64 integer) const { return u"int64 %1"_s.arg(integer); }
        QString operator()(double real) const { return u"double %1"_s.arg(real, 0, 'g', 17); }
        QString operator()(const CloudAsset &asset) const { return u"asset "_s + asset.filePath; }
    } visitor;
    return std::visit(visitor, value);
}

} // namespace

CloudDatabaseContract::CloudDatabaseContract(std::unique_ptr<CloudDatabaseHarness> harness)
    : m_harness(std::move(harness))
{
}

CloudDatabaseContract::~CloudDatabaseContract() = default;

void CloudDatabaseContract::init()
{
    m_files = std::make_unique<QTemporaryDir>();
    QVERIFY(m_files->isValid());
    m_database = &m_harness->freshDatabase();
}

void CloudDatabaseContract::cleanup()
{
    m_database = nullptr;
    m_harness->discardDatabase();
    m_files.reset();
}

QString CloudDatabaseContract::writeFile(const QString &name, const QByteArray &content)
{
    QFile file(m_files->filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        fail(u"could not write %1: %2"_s.arg(file.fileName(), file.errorString()));
    return file.fileName();
}

void CloudDatabaseContract::savingAnExistingZoneChangesNothing()
{
    CoroTest::await(database().saveZone(talk));
    save(database(), {note(u"kept"_s, talk, {{u"v"_s, u"1"_s}})});
    const Changes before = readAll(database(), talk);
    QCOMPARE(before.changed, QStringList{u"kept"_s});

    CoroTest::await(database().saveZone(talk));
    CoroTest::await(database().saveZone(talk));

    const Changes after = readAll(database(), talk);
    QCOMPARE(after.changed, QStringList{u"kept"_s});
    QCOMPARE(after.records.first().string(u"v"_s), std::optional(u"1"_s));
    QCOMPARE(after.records.first().changeTag(), before.records.first().changeTag());
    // The token issued before the saves carries on where it was.
    const Changes since = readAll(database(), talk, before.token);
    QVERIFY(since.changed.isEmpty() && since.deleted.isEmpty());
    save(database(), {note(u"next"_s)});
    QCOMPARE(readAll(database(), talk, before.token).changed, QStringList{u"next"_s});
}

void CloudDatabaseContract::recordOperationsOnAMissingZoneFail_data()
{
    QTest::addColumn<QString>("operation");
    QTest::newRow("save with all keys") << u"save all keys"_s;
    QTest::newRow("save with changed keys") << u"save changed keys"_s;
    QTest::newRow("save if the server record is unchanged") << u"save if unchanged"_s;
    QTest::newRow("delete") << u"delete"_s;
    QTest::newRow("read changes from the beginning") << u"read"_s;
    QTest::newRow("read changes with a token of another zone") << u"read with token"_s;
}

void CloudDatabaseContract::recordOperationsOnAMissingZoneFail()
{
    QFETCH(QString, operation);
    // Another zone existing changes nothing.
    CoroTest::await(database().saveZone(talk));
    save(database(), {note(u"elsewhere"_s)});
    const QByteArray talkToken = readAll(database(), talk).token;

    const auto saveWith = [&](SavePolicy policy) {
        return CoroTest::awaitFailure<CloudError>(
            database().modifyRecords({note(u"a"_s, missing, {{u"v"_s, 1ll}})}, {}, policy, true));
    };
    std::optional<CloudError> error;
    if (operation == u"save all keys"_s)
        error = saveWith(SavePolicy::AllKeys);
    else if (operation == u"save changed keys"_s)
        error = saveWith(SavePolicy::ChangedKeys);
    else if (operation == u"save if unchanged"_s)
        error = saveWith(SavePolicy::IfServerRecordUnchanged);
    else if (operation == u"delete"_s)
        error = CoroTest::awaitFailure<CloudError>(
            database().modifyRecords({}, {{u"a"_s, missing}}, SavePolicy::IfServerRecordUnchanged, true));
    else if (operation == u"read"_s)
        error = CoroTest::awaitFailure<CloudError>(database().recordZoneChanges(missing, std::nullopt));
    else if (operation == u"read with token"_s)
        error = CoroTest::awaitFailure<CloudError>(database().recordZoneChanges(missing, talkToken));
    QVERIFY(error);
    QCOMPARE(error->domain(), CloudError::domainName());
    QCOMPARE(int(error->cloudCode()), int(CloudError::ZoneNotFound));

    // A failed call does not create the zone on the way.
    const auto still = CoroTest::awaitFailure<CloudError>(database().recordZoneChanges(missing, std::nullopt));
    QVERIFY(still);
    QCOMPARE(int(still->cloudCode()), int(CloudError::ZoneNotFound));
    QCOMPARE(readAll(database(), talk).changed, QStringList{u"elsewhere"_s});
}

void CloudDatabaseContract::aZoneDeletedAndSavedAgainStartsEmpty()
{
    CoroTest::await(database().saveZone(talk));
    save(database(), {note(u"old"_s)});
    const QByteArray oldToken = readAll(database(), talk).token;

    CoroTest::await(m_harness->deleteZone(talk));
    CoroTest::await(m_harness->deleteZone(talk)); // a missing zone is no error
    const auto saving = CoroTest::awaitFailure<CloudError>(
        database().modifyRecords({note(u"new"_s)}, {}, SavePolicy::AllKeys, true));
    QVERIFY(saving);
    QCOMPARE(int(saving->cloudCode()), int(CloudError::ZoneNotFound));

    CoroTest::await(database().saveZone(talk));
    const Changes fresh = readAll(database(), talk);
    QCOMPARE(fresh.changed, QStringList{});
    QCOMPARE(fresh.deleted, QStringList{});
    const auto expired = CoroTest::awaitFailure<CloudError>(database().recordZoneChanges(talk, oldToken));
    QVERIFY(expired);
    QCOMPARE(int(expired->cloudCode()), int(CloudError::ChangeTokenExpired));
    save(database(), {note(u"new"_s)});
    QCOMPARE(readAll(database(), talk, fresh.token).changed, QStringList{u"new"_s});
}

void CloudDatabaseContract::allKeysSaveReplacesTheStoredFields()
{
    CoroTest::await(database().saveZone(talk));
    // The service stamps its own clock; allow for a coarse one.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-5);
    save(database(), {note(u"r"_s, talk, {{u"a"_s, u"1"_s}, {u"b"_s, u"2"_s}, {u"c"_s, 3ll}})});
    const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(5);
    const CloudRecord first = stored(database(), {u"r"_s, talk});
    QVERIFY(first.creationDate());
    QVERIFY(*first.creationDate() >= before && *first.creationDate() <= after);
    QVERIFY(first.modificationDate() && *first.modificationDate() >= *first.creationDate());
    QVERIFY(!first.changeTag().isEmpty());
    waitForTheClockToPass(*first.modificationDate());

    // A new record object, not the one read back: what the server held does not matter.
    save(database(), {note(u"r"_s, talk, {{u"a"_s, u"new"_s}, {u"d"_s, 4.5}})});
    const CloudRecord second = stored(database(), {u"r"_s, talk});
    QCOMPARE(second.fields().keys(), (QStringList{u"a"_s, u"d"_s}));
    QCOMPARE(second.string(u"a"_s), std::optional(u"new"_s));
    QCOMPARE(second.real(u"d"_s), std::optional(4.5));
    QCOMPARE(second.creationDate(), first.creationDate());
    QVERIFY(second.modificationDate() && *second.modificationDate() > *first.modificationDate());
    QVERIFY(second.changeTag() != first.changeTag());

    // The record read back with a field removed: the removal is stored as well.
    CloudRecord edited = second;
    edited.setValue(u"a"_s, std::monostate{});
    save(database(), {edited});
    const CloudRecord third = stored(database(), {u"r"_s, talk});
    QCOMPARE(third.fields().keys(), QStringList{u"d"_s});
    QVERIFY(third.changeTag() != second.changeTag());
}

void CloudDatabaseContract::changedKeysSaveTouchesOnlyTheKeysSet_data()
{
    QTest::addColumn<bool>("fromReadBack");
    QTest::newRow("a record object holding only the changes") << false;
    QTest::newRow("the record read back earlier, edited") << true;
}

void CloudDatabaseContract::changedKeysSaveTouchesOnlyTheKeysSet()
{
    QFETCH(bool, fromReadBack);
    CoroTest::await(database().saveZone(talk));
    const QString audio = writeFile(u"question.m4a"_s, audioBytes);
    save(database(),
         {note(u"r"_s, talk, {{u"a"_s, u"1"_s}, {u"b"_s, u"2"_s}, {u"c"_s, u"3"_s}, {u"audio"_s, CloudAsset(audio)}})});
    const CloudRecord first = stored(database(), {u"r"_s, talk});
    QVERIFY(first.modificationDate());
    waitForTheClockToPass(*first.modificationDate());

    // Another writer changes c after our read; our save must not put the old c back.
    CloudRecord phone(u"Note"_s, {u"r"_s, talk});
    phone.setValue(u"c"_s, u"from the phone"_s);
    save(database(), {phone}, SavePolicy::ChangedKeys);

    CloudRecord update = fromReadBack ? first : CloudRecord(u"Note"_s, {u"r"_s, talk});
    update.setValue(u"a"_s, u"changed"_s);
    update.setValue(u"b"_s, std::monostate{});
    update.setValue(u"d"_s, 4ll);
    save(database(), {update}, SavePolicy::ChangedKeys);

    const CloudRecord second = stored(database(), {u"r"_s, talk});
    QCOMPARE(second.fields().keys(), (QStringList{u"a"_s, u"audio"_s, u"c"_s, u"d"_s}));
    QCOMPARE(second.string(u"a"_s), std::optional(u"changed"_s));
    QCOMPARE(second.string(u"c"_s), std::optional(u"from the phone"_s));
    QCOMPARE(second.integer(u"d"_s), std::optional(4ll));
    const auto asset = second.asset(u"audio"_s);
    QVERIFY(asset);
    QCOMPARE(contentOf(asset->filePath), audioBytes);
    QCOMPARE(second.creationDate(), first.creationDate());
    QVERIFY(second.modificationDate() && *second.modificationDate() > *first.modificationDate());
    QVERIFY(second.changeTag() != first.changeTag());
}

void CloudDatabaseContract::aSaveCreatesAMissingRecord_data()
{
    QTest::addColumn<SavePolicy>("policy");
    QTest::addColumn<bool>("deletedBefore");
    QTest::newRow("all keys, never saved") << SavePolicy::AllKeys << false;
    QTest::newRow("all keys, deleted before") << SavePolicy::AllKeys << true;
    QTest::newRow("changed keys, never saved") << SavePolicy::ChangedKeys << false;
    QTest::newRow("changed keys, deleted before") << SavePolicy::ChangedKeys << true;
    QTest::newRow("if unchanged, never saved") << SavePolicy::IfServerRecordUnchanged << false;
    QTest::newRow("if unchanged, deleted before") << SavePolicy::IfServerRecordUnchanged << true;
}

void CloudDatabaseContract::aSaveCreatesAMissingRecord()
{
    QFETCH(SavePolicy, policy);
    QFETCH(bool, deletedBefore);
    CoroTest::await(database().saveZone(talk));
    std::optional<CloudRecord> old;
    if (deletedBefore) {
        save(database(), {note(u"r"_s, talk, {{u"old"_s, u"x"_s}, {u"a"_s, u"0"_s}})});
        old = stored(database(), {u"r"_s, talk});
        remove(database(), {{u"r"_s, talk}});
        QVERIFY(old->creationDate() && old->modificationDate());
        waitForTheClockToPass(*old->modificationDate());
    }

    CloudRecord fresh(u"Fresh"_s, {u"r"_s, talk});
    fresh.setValue(u"a"_s, u"1"_s);
    save(database(), {fresh}, policy);

    const CloudRecord created = stored(database(), {u"r"_s, talk});
    QCOMPARE(created.recordType(), u"Fresh"_s);
    // Nothing of a deleted record comes back.
    QCOMPARE(created.fields().keys(), QStringList{u"a"_s});
    QCOMPARE(created.string(u"a"_s), std::optional(u"1"_s));
    QVERIFY(created.creationDate());
    QVERIFY(!created.changeTag().isEmpty());
    if (old) {
        // A new record: a new creation date.
        QVERIFY(*created.creationDate() > *old->creationDate());
        QVERIFY(created.changeTag() != old->changeTag());
    }
}

void CloudDatabaseContract::ifServerRecordUnchangedChecksTheChangeTag()
{
    CoroTest::await(database().saveZone(talk));
    // A record the server does not have yet needs no tag.
    save(database(), {note(u"r"_s, talk, {{u"v"_s, u"first"_s}})}, SavePolicy::IfServerRecordUnchanged);

    CloudRecord current = stored(database(), {u"r"_s, talk});
    CloudRecord stale = current;
    current.setValue(u"v"_s, u"second"_s);
    save(database(), {current}, SavePolicy::IfServerRecordUnchanged);
    QCOMPARE(stored(database(), {u"r"_s, talk}).string(u"v"_s), std::optional(u"second"_s));

    stale.setValue(u"v"_s, u"lost update"_s);
    const auto error = CoroTest::awaitFailure<CloudError>(
        database().modifyRecords({stale}, {}, SavePolicy::IfServerRecordUnchanged, true));
    QVERIFY(error);
    QCOMPARE(error->domain(), CloudError::domainName());
    QCOMPARE(int(error->cloudCode()), int(CloudError::ServerRecordChanged));
    QCOMPARE(stored(database(), {u"r"_s, talk}).string(u"v"_s), std::optional(u"second"_s));

    // After the conflict, the record read again saves.
    CloudRecord reread = stored(database(), {u"r"_s, talk});
    reread.setValue(u"v"_s, u"third"_s);
    save(database(), {reread}, SavePolicy::IfServerRecordUnchanged);
    QCOMPARE(stored(database(), {u"r"_s, talk}).string(u"v"_s), std::optional(u"third"_s));

    // Deletions by identifier carry no tag and succeed.
    const QByteArray token = readAll(database(), talk).token;
    remove(database(), {{u"r"_s, talk}});
    QCOMPARE(find(database(), {u"r"_s, talk}), std::nullopt);
    QCOMPARE(readAll(database(), talk, token).deleted, QStringList{u"r"_s});
}

void CloudDatabaseContract::aStaleChangeTagCountsOnlyWhenChecked_data()
{
    QTest::addColumn<SavePolicy>("policy");
    QTest::addColumn<bool>("saves");
    QTest::newRow("all keys") << SavePolicy::AllKeys << true;
    QTest::newRow("changed keys") << SavePolicy::ChangedKeys << true;
    QTest::newRow("if the server record is unchanged") << SavePolicy::IfServerRecordUnchanged << false;
}

void CloudDatabaseContract::aStaleChangeTagCountsOnlyWhenChecked()
{
    QFETCH(SavePolicy, policy);
    QFETCH(bool, saves);
    CoroTest::await(database().saveZone(talk));
    save(database(), {note(u"r"_s, talk, {{u"v"_s, u"first"_s}})});
    CloudRecord stale = stored(database(), {u"r"_s, talk});
    save(database(), {note(u"r"_s, talk, {{u"v"_s, u"second"_s}})});

    stale.setValue(u"v"_s, u"mine"_s);
    if (saves) {
        save(database(), {stale}, policy);
        QCOMPARE(stored(database(), {u"r"_s, talk}).string(u"v"_s), std::optional(u"mine"_s));
    } else {
        const auto error = CoroTest::awaitFailure<CloudError>(database().modifyRecords({stale}, {}, policy, true));
        QVERIFY(error);
        QCOMPARE(int(error->cloudCode()), int(CloudError::ServerRecordChanged));
        QCOMPARE(stored(database(), {u"r"_s, talk}).string(u"v"_s), std::optional(u"second"_s));
    }
}

void CloudDatabaseContract::aRecordSavedTwiceInOneCheckedCallConflicts()
{
    CoroTest::await(database().saveZone(talk));
    save(database(), {note(u"r"_s, talk, {{u"v"_s, u"first"_s}})});
    CloudRecord once = stored(database(), {u"r"_s, talk});
    CloudRecord twice = once;
    once.setValue(u"v"_s, u"once"_s);
    twice.setValue(u"v"_s, u"twice"_s);

    // The second save carries the tag the first one replaced.
    const auto error = CoroTest::awaitFailure<CloudError>(
        database().modifyRecords({once, twice}, {}, SavePolicy::IfServerRecordUnchanged, true));
    QVERIFY(error);
    QCOMPARE(int(error->cloudCode()), int(CloudError::ServerRecordChanged));
    QCOMPARE(stored(database(), {u"r"_s, talk}).string(u"v"_s), std::optional(u"first"_s));
}

void CloudDatabaseContract::deletingARecordThatIsNotThereChangesNothing()
{
    CoroTest::await(database().saveZone(talk));
    save(database(), {note(u"kept"_s), note(u"gone"_s)});
    const QByteArray token = readAll(database(), talk).token;

    remove(database(), {{u"ghost"_s, talk}});
    remove(database(), {{u"gone"_s, talk}});
    remove(database(), {{u"gone"_s, talk}});

    const Changes since = readAll(database(), talk, token);
    QCOMPARE(since.changed, QStringList{});
    QCOMPARE(since.deleted, QStringList{u"gone"_s});
    QCOMPARE(readAll(database(), talk).changed, QStringList{u"kept"_s});
}

void CloudDatabaseContract::aFailedCallStoresNothing_data()
{
    QTest::addColumn<QList<CloudRecord>>("badSaving");
    QTest::addColumn<QList<CloudRecordID>>("badDeleting");
    QTest::addColumn<SavePolicy>("policy");
    QTest::addColumn<int>("code");

    CloudRecord stale = note(u"b"_s, talk, {{u"v"_s, u"mine"_s}});
    stale.setServerMetadata(std::nullopt, std::nullopt, u"a tag the server never issued"_s);
    // HOME is a fresh temporary folder: nothing lives there.
    const CloudAsset goneFile(QDir::homePath() + u"/gone.m4a"_s);

    QTest::newRow("a record in a missing zone")
        << QList<CloudRecord>{note(u"lost"_s, missing)} << QList<CloudRecordID>{} << SavePolicy::AllKeys
        << int(CloudError::ZoneNotFound);
    QTest::newRow("a record in a missing zone, changed keys")
        << QList<CloudRecord>{note(u"lost"_s, missing)} << QList<CloudRecordID>{} << SavePolicy::ChangedKeys
        << int(CloudError::ZoneNotFound);
    QTest::newRow("a deletion in a missing zone") << QList<CloudRecord>{} << QList<CloudRecordID>{{u"lost"_s, missing}}
                                                  << SavePolicy::AllKeys << int(CloudError::ZoneNotFound);
    QTest::newRow("a record changed on the server since")
        << QList<CloudRecord>{stale} << QList<CloudRecordID>{} << SavePolicy::IfServerRecordUnchanged
        << int(CloudError::ServerRecordChanged);
    QTest::newRow("an asset whose file does not exist")
        << QList<CloudRecord>{note(u"withAudio"_s, talk, {{u"audio"_s, goneFile}})} << QList<CloudRecordID>{}
        << SavePolicy::AllKeys << int(CloudError::InvalidArguments);
    QTest::newRow("an invalid date") << QList<CloudRecord>{note(u"dated"_s, talk, {{u"when"_s, QDateTime()}})}
                                     << QList<CloudRecordID>{} << SavePolicy::AllKeys
                                     << int(CloudError::InvalidArguments);
}

void CloudDatabaseContract::aFailedCallStoresNothing()
{
    QFETCH(QList<CloudRecord>, badSaving);
    QFETCH(QList<CloudRecordID>, badDeleting);
    QFETCH(SavePolicy, policy);
    QFETCH(int, code);
    CoroTest::await(database().saveZone(talk));
    save(database(),
         {note(u"existing"_s, talk, {{u"v"_s, u"old"_s}}), note(u"b"_s, talk, {{u"v"_s, u"b1"_s}}), note(u"doomed"_s)});
    const Changes before = readAll(database(), talk);

    // Good changes first, the bad one last: nothing of the call may stay behind.
    CloudRecord existing = stored(database(), {u"existing"_s, talk});
    existing.setValue(u"v"_s, u"new"_s);
    QList<CloudRecord> saving{existing,
                              note(u"added"_s, talk, {{u"audio"_s, CloudAsset(writeFile(u"a.m4a"_s, audioBytes))}})};
    saving += badSaving;
    QList<CloudRecordID> deleting{{u"doomed"_s, talk}};
    deleting += badDeleting;
    const auto error = CoroTest::awaitFailure<CloudError>(database().modifyRecords(saving, deleting, policy, true));
    QVERIFY(error);
    QCOMPARE(error->domain(), CloudError::domainName());
    QCOMPARE(int(error->cloudCode()), code);

    const Changes since = readAll(database(), talk, before.token);
    QCOMPARE(since.changed, QStringList{});
    QCOMPARE(since.deleted, QStringList{});
    QCOMPARE(readAll(database(), talk).changed, before.changed);
    QCOMPARE(stored(database(), {u"existing"_s, talk}).string(u"v"_s), std::optional(u"old"_s));

    // The next call follows on directly.
    save(database(), {note(u"next"_s)});
    QCOMPARE(readAll(database(), talk, before.token).changed, QStringList{u"next"_s});
}

void CloudDatabaseContract::changesComeInPagesInChangeOrder()
{
    CoroTest::await(database().saveZone(talk));
    const QByteArray start = readAll(database(), talk).token;
    m_harness->setPageSize(3);
    for (int index = 0; index < 7; ++index)
        save(database(), {note(u"r%1"_s.arg(index))});
    save(database(), {note(u"r2"_s, talk, {{u"edited"_s, 1ll}})});
    remove(database(), {{u"r4"_s, talk}});

    const auto names = [](const ZoneChanges &changes) {
        QStringList result;
        for (const ChangedRecord &change : changes.changed)
            result << change.recordID.recordName;
        return result;
    };
    const ZoneChanges first = CoroTest::await(database().recordZoneChanges(talk, start));
    QCOMPARE(names(first), (QStringList{u"r0"_s, u"r1"_s, u"r3"_s}));
    QVERIFY(first.deleted.isEmpty());
    QVERIFY(first.moreComing);
    // A record changed twice comes once, at its latest position, with its latest fields.
    const ZoneChanges second = CoroTest::await(database().recordZoneChanges(talk, first.changeToken));
    QCOMPARE(names(second), (QStringList{u"r5"_s, u"r6"_s, u"r2"_s}));
    QCOMPARE(std::get<CloudRecord>(second.changed.last().result).integer(u"edited"_s), std::optional(1ll));
    QVERIFY(second.moreComing);
    const ZoneChanges third = CoroTest::await(database().recordZoneChanges(talk, second.changeToken));
    QCOMPARE(names(third), QStringList{});
    QCOMPARE(third.deleted, QList<CloudRecordID>{CloudRecordID(u"r4"_s, talk)});
    QVERIFY(!third.moreComing);

    // Caught up: nothing new, and the token stays usable for later changes.
    const ZoneChanges idle = CoroTest::await(database().recordZoneChanges(talk, third.changeToken));
    QVERIFY(idle.changed.isEmpty() && idle.deleted.isEmpty() && !idle.moreComing);
    save(database(), {note(u"late"_s)});
    QCOMPARE(names(CoroTest::await(database().recordZoneChanges(talk, idle.changeToken))), QStringList{u"late"_s});
    // An earlier token reads from its own position again.
    QCOMPARE(names(CoroTest::await(database().recordZoneChanges(talk, first.changeToken))),
             (QStringList{u"r5"_s, u"r6"_s, u"r2"_s}));
}

void CloudDatabaseContract::pagesWalkTheSameOrderAsOneRead_data()
{
    QTest::addColumn<int>("pageSize");
    QTest::addColumn<int>("records");
    QTest::newRow("one record a page") << 1 << 5;
    QTest::newRow("pages that hold the changes exactly") << 4 << 8;
    QTest::newRow("one change more than the pages hold") << 4 << 9;
    QTest::newRow("a page larger than the zone") << 50 << 9;
}

void CloudDatabaseContract::pagesWalkTheSameOrderAsOneRead()
{
    QFETCH(int, pageSize);
    QFETCH(int, records);
    CoroTest::await(database().saveZone(talk));
    const QByteArray start = readAll(database(), talk).token;
    for (int index = 0; index < records; ++index)
        save(database(), {note(u"n%1"_s.arg(index))});
    // Moves n0 to the end without adding a change.
    save(database(), {note(u"n0"_s, talk, {{u"again"_s, 1ll}})});

    m_harness->setPageSize(pageSize);
    const Changes paged = readAll(database(), talk, start);
    QList<int> expectedPages(records / pageSize, pageSize);
    if (records % pageSize != 0)
        expectedPages << records % pageSize;
    QCOMPARE(paged.pageSizes, expectedPages);

    m_harness->setPageSize(200);
    const Changes whole = readAll(database(), talk, start);
    QCOMPARE(whole.pageSizes, QList<int>{records});
    QCOMPARE(paged.changed, whole.changed);
    QCOMPARE(paged.changed.last(), u"n0"_s);
    QCOMPARE(readAll(database(), talk, paged.token).changed, QStringList{});
}

void CloudDatabaseContract::aReadFromNoTokenStartsAtTheBeginning()
{
    CoroTest::await(database().saveZone(talk));
    const ZoneChanges empty = CoroTest::await(database().recordZoneChanges(talk, std::nullopt));
    QVERIFY(empty.changed.isEmpty() && empty.deleted.isEmpty() && !empty.moreComing);
    QVERIFY(!empty.changeToken.isEmpty());

    save(database(), {note(u"a"_s)});
    save(database(), {note(u"b"_s)});
    const Changes first = readAll(database(), talk, empty.changeToken);
    QCOMPARE(first.changed, (QStringList{u"a"_s, u"b"_s}));
    save(database(), {note(u"c"_s)});

    QCOMPARE(readAll(database(), talk).changed, (QStringList{u"a"_s, u"b"_s, u"c"_s}));
    QCOMPARE(readAll(database(), talk, first.token).changed, QStringList{u"c"_s});
}

void CloudDatabaseContract::zonesKeepTheirChangesApart()
{
    CoroTest::await(database().saveZone(talk));
    CoroTest::await(database().saveZone(memory));
    save(database(), {note(u"t1"_s, talk)});
    save(database(), {note(u"m1"_s, memory)});
    save(database(), {note(u"t2"_s, talk)});
    QCOMPARE(readAll(database(), talk).changed, (QStringList{u"t1"_s, u"t2"_s}));
    QCOMPARE(readAll(database(), memory).changed, QStringList{u"m1"_s});

    // A record name is unique within its zone only.
    save(database(), {note(u"same"_s, talk, {{u"v"_s, u"talk"_s}}), note(u"same"_s, memory, {{u"v"_s, u"memory"_s}})});
    remove(database(), {{u"same"_s, memory}});
    QCOMPARE(stored(database(), {u"same"_s, talk}).string(u"v"_s), std::optional(u"talk"_s));
    QCOMPARE(find(database(), {u"same"_s, memory}), std::nullopt);
}

void CloudDatabaseContract::unusableTokensExpire_data()
{
    QTest::addColumn<QString>("situation");
    QTest::newRow("expired by the service") << u"expired"_s;
    QTest::newRow("the zone was deleted and saved again") << u"recreated"_s;
    QTest::newRow("a token of another zone") << u"other zone"_s;
    QTest::newRow("bytes no database issued") << u"garbage"_s;
    QTest::newRow("empty bytes") << u"empty"_s;
}

void CloudDatabaseContract::unusableTokensExpire()
{
    QFETCH(QString, situation);
    CoroTest::await(database().saveZone(talk));
    CoroTest::await(database().saveZone(memory));
    save(database(), {note(u"r"_s, talk)});
    save(database(), {note(u"m"_s, memory)});
    QByteArray token = readAll(database(), talk).token;

    if (situation == u"expired"_s) {
        CoroTest::await(m_harness->expireTokens(talk));
    } else if (situation == u"recreated"_s) {
        CoroTest::await(m_harness->deleteZone(talk));
        CoroTest::await(database().saveZone(talk));
    } else if (situation == u"other zone"_s) {
        token = readAll(database(), memory).token;
    } else if (situation == u"garbage"_s) {
        token = QByteArray("\x01\x02 not a token", 15);
    } else if (situation == u"empty"_s) {
        token.clear();
    }

    const auto error = CoroTest::awaitFailure<CloudError>(database().recordZoneChanges(talk, token));
    QVERIFY(error);
    QCOMPARE(error->domain(), CloudError::domainName());
    QCOMPARE(int(error->cloudCode()), int(CloudError::ChangeTokenExpired));
    QVERIFY(error->isChangeTokenExpired());

    // Starting over from no token works, and its token carries on.
    const Changes restart = readAll(database(), talk);
    save(database(), {note(u"after"_s)});
    QCOMPARE(readAll(database(), talk, restart.token).changed, QStringList{u"after"_s});
}

void CloudDatabaseContract::fieldValuesRoundTrip_data()
{
    QTest::addColumn<CloudValue>("value");
    QTest::addColumn<CloudValue>("expected");

    const auto same = [](const char *name, CloudValue value) { QTest::newRow(name) << value << value; };
    same("text with Chinese, emoji and control characters", u"岚屿 ✓ 🙂 \t\n line"_s);
    same("empty text", u""_s);
    same("a date to the millisecond", QDateTime::fromMSecsSinceEpoch(1714550400123, Qt::UTC));
    same("a date before 1970", QDateTime(QDate(1969, 7, 20), QTime(20, 17, 40, 500), Qt::UTC));
    QTest::newRow("a date with an offset comes back as the same instant in UTC")
        << CloudValue(QDateTime(QDate(2024, 5, 1), QTime(10, 0, 0, 250), Qt::OffsetFromUTC, 7200))
        << CloudValue(QDateTime(QDate(2024, 5, 1), QTime(8, 0, 0, 250), Qt::UTC));
    same("the largest int64", std::numeric_limits<qint64>::max());
    same("the smallest int64", std::numeric_limits<qint64>::min());
    same("a double with a binary fraction", 0.1 + 0.2);
    same("the most negative double", -std::numeric_limits<double>::max());
    same("the smallest subnormal double", std::numeric_limits<double>::denorm_min());
    same("no value", std::monostate{});
}

void CloudDatabaseContract::fieldValuesRoundTrip()
{
    QFETCH(CloudValue, value);
    QFETCH(CloudValue, expected);
    CoroTest::await(database().saveZone(talk));
    CloudRecord record = note(u"typed"_s, talk, {{u"other"_s, u"kept"_s}});
    record.setValue(u"value"_s, value);
    save(database(), {record});

    const CloudRecord read = stored(database(), {u"typed"_s, talk});
    const CloudValue readValue = read.value(u"value"_s);
    QVERIFY2(readValue == expected,
             qPrintable(u"read back %1, expected %2"_s.arg(describe(readValue), describe(expected))));
    if (const auto *date = std::get_if<QDateTime>(&readValue))
        QCOMPARE(date->offsetFromUtc(), 0);
    const QStringList keys = std::holds_alternative<std::monostate>(expected) ? QStringList{u"other"_s}
                                                                              : QStringList{u"other"_s, u"value"_s};
    QCOMPARE(read.fields().keys(), keys);
    QCOMPARE(read.string(u"other"_s), std::optional(u"kept"_s));
    QCOMPARE(read.recordType(), u"Note"_s);
    QVERIFY(read.changedKeys().isEmpty());
}

void CloudDatabaseContract::assetsAreReadableAtOnce()
{
    CoroTest::await(database().saveZone(talk));
    const QString source = writeFile(u"question.caf"_s, audioBytes);
    save(database(), {note(u"q"_s, talk, {{u"audio"_s, CloudAsset(source)}})});
    // The watch's own file may go away as soon as the save is done.
    QVERIFY(QFile::remove(source));

    const CloudRecord read = stored(database(), {u"q"_s, talk});
    const auto asset = read.asset(u"audio"_s);
    QVERIFY(asset);
    QCOMPARE(contentOf(asset->filePath), audioBytes);
}

void CloudDatabaseContract::savingARecordReadBackKeepsItsAsset_data()
{
    QTest::addColumn<SavePolicy>("policy");
    QTest::newRow("all keys") << SavePolicy::AllKeys;
    QTest::newRow("changed keys") << SavePolicy::ChangedKeys;
    QTest::newRow("if the server record is unchanged") << SavePolicy::IfServerRecordUnchanged;
}

void CloudDatabaseContract::savingARecordReadBackKeepsItsAsset()
{
    QFETCH(SavePolicy, policy);
    CoroTest::await(database().saveZone(talk));
    const QString source = writeFile(u"question.m4a"_s, audioBytes);
    save(database(), {note(u"q"_s, talk, {{u"audio"_s, CloudAsset(source)}, {u"status"_s, u"pending"_s}})});
    QVERIFY(QFile::remove(source));

    CloudRecord read = stored(database(), {u"q"_s, talk});
    read.setValue(u"status"_s, u"done"_s);
    save(database(), {read}, policy);

    const CloudRecord after = stored(database(), {u"q"_s, talk});
    QCOMPARE(after.string(u"status"_s), std::optional(u"done"_s));
    const auto asset = after.asset(u"audio"_s);
    QVERIFY(asset);
    QCOMPARE(contentOf(asset->filePath), audioBytes);
}

void CloudDatabaseContract::aChangedKeysSaveLeavesAnAssetWhoseFileIsGone()
{
    CoroTest::await(database().saveZone(talk));
    const QString source = writeFile(u"question.m4a"_s, audioBytes);
    save(database(), {note(u"q"_s, talk, {{u"audio"_s, CloudAsset(source)}, {u"status"_s, u"pending"_s}})});
    CloudRecord read = stored(database(), {u"q"_s, talk});
    const auto asset = read.asset(u"audio"_s);
    QVERIFY(asset);

    // The local file of a record in hand can vanish (a cleaned cache); only the status changes.
    QVERIFY(QFile::remove(asset->filePath));
    read.setValue(u"status"_s, u"done"_s);
    std::optional<CloudError> failure;
    try {
        save(database(), {read}, SavePolicy::ChangedKeys);
    } catch (const CloudError &error) {
        failure = error;
    }
    QVERIFY2(!failure, failure ? qPrintable(failure->fullDescription()) : "");

    const CloudRecord after = stored(database(), {u"q"_s, talk});
    QCOMPARE(after.string(u"status"_s), std::optional(u"done"_s));
    QVERIFY(std::holds_alternative<CloudAsset>(after.value(u"audio"_s)));
    // A backend that hands out a new local copy hands out the same bytes.
    if (const auto again = after.asset(u"audio"_s))
        QCOMPARE(contentOf(again->filePath), audioBytes);
}
