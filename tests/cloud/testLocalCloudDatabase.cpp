#include "CoroTest.h"
#include "TestMain.h"

#include "cloud/LocalCloudDatabase.h"
#include "cloud/TalkSchema.h"
#include "platform/Sqlite.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>

#include <limits>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

const CloudZoneID talk{u"Talk"_s};
const CloudZoneID memory{u"Memory"_s};
const CloudZoneID missing{u"Nowhere"_s};

CloudRecord makeRecord(const QString &name, const CloudZoneID &zone, const QMap<QString, CloudValue> &fields = {},
                       const QString &type = u"Note"_s)
{
    CloudRecord record(type, {name, zone});
    for (auto it = fields.cbegin(); it != fields.cend(); ++it)
        record.setValue(it.key(), it.value());
    return record;
}

QStringList changedNames(const ZoneChanges &changes)
{
    QStringList names;
    for (const ChangedRecord &change : changes.changed)
        names << change.recordID.recordName;
    return names;
}

QStringList deletedNames(const ZoneChanges &changes)
{
    QStringList names;
    for (const CloudRecordID &id : changes.deleted)
        names << id.recordName;
    return names;
}

void save(LocalCloudDatabase &database, const CloudRecord &record, SavePolicy policy = SavePolicy::AllKeys)
{
    CoroTest::await(database.modifyRecords({record}, {}, policy, true));
}

CloudRecord fetch(LocalCloudDatabase &database, const CloudRecordID &id)
{
    const auto record = CoroTest::await(database.fetchRecord(id));
    if (!record)
        throw std::runtime_error("record not found");
    return *record;
}

// Every change after the token, page by page, in the order the pages came.
struct AllChanges
{
    QStringList changed;
    QStringList deleted;
    QByteArray token;
    int pages = 0;
};

AllChanges readAll(LocalCloudDatabase &database, const CloudZoneID &zone, std::optional<QByteArray> token = {})
{
    AllChanges result;
    for (;;) {
        const ZoneChanges page = CoroTest::await(database.recordZoneChanges(zone, token));
        ++result.pages;
        result.changed << changedNames(page);
        result.deleted << deletedNames(page);
        token = page.changeToken;
        if (!page.moreComing)
            break;
    }
    result.token = *token;
    return result;
}

// Saves and then sets the flag, so a test can see whether the call is still waiting.
QCoro::Task<> saveAndMark(LocalCloudDatabase &database, CloudRecord record, bool &finished)
{
    const QList<CloudRecord> saving{record};
    co_await database.modifyRecords(saving, {}, SavePolicy::AllKeys, true);
    finished = true;
}

QString databasePath(const QString &directory)
{
    return directory + u"/private.sqlite"_s;
}

QStringList assetFiles(const QString &directory)
{
    return QDir(directory + u"/assets"_s).entryList(QDir::Files);
}

} // namespace

class LocalCloudDatabaseTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_folder;
    std::unique_ptr<LocalCloudDatabase> m_database;

    QString directory() const { return m_folder->path() + u"/cloud"_s; }
    LocalCloudDatabase &database() { return *m_database; }

private Q_SLOTS:
    void init()
    {
        m_folder = std::make_unique<QTemporaryDir>();
        m_database = std::make_unique<LocalCloudDatabase>(directory());
    }

    void cleanup()
    {
        m_database.reset();
        m_folder.reset();
    }

    void defaultDirectoryIsUnderHome()
    {
        QCOMPARE(LocalCloudDatabase::defaultDirectory(u"iCloud.test"_s),
                 QDir::homePath() + u"/Library/Application Support/Lumafold/LocalCloud/iCloud.test"_s);
    }

    void opensWithWriteAheadLogAndCurrentSchema()
    {
        CoroTest::await(database().saveZone(talk));
        QVERIFY(QDir(directory() + u"/assets"_s).exists());

        SqliteConnection connection;
        connection.open(databasePath(directory()), SqliteConnection::ReadOnly);
        SqliteStatement mode = connection.prepare("PRAGMA journal_mode");
        QVERIFY(mode.step());
        QCOMPARE(mode.columnText(0), u"wal"_s);
        SqliteStatement version = connection.prepare("PRAGMA user_version");
        QVERIFY(version.step());
        QCOMPARE(version.columnInt64(0), 1);
    }

    void recordOperationsNeedTheZone_data()
    {
        QTest::addColumn<int>("operation");
        QTest::newRow("save a record") << 0;
        QTest::newRow("delete a record") << 1;
        QTest::newRow("read changes") << 2;
        QTest::newRow("fetch a record") << 3;
    }

    void recordOperationsNeedTheZone()
    {
        QFETCH(int, operation);
        CoroTest::await(database().saveZone(talk)); // another zone existing changes nothing
        std::optional<CloudError> error;
        switch (operation) {
        case 0:
            error = CoroTest::awaitFailure<CloudError>(
                database().modifyRecords({makeRecord(u"a"_s, missing)}, {}, SavePolicy::AllKeys, true));
            break;
        case 1:
            error = CoroTest::awaitFailure<CloudError>(
                database().modifyRecords({}, {{u"a"_s, missing}}, SavePolicy::IfServerRecordUnchanged, true));
            break;
        case 2:
            error = CoroTest::awaitFailure<CloudError>(database().recordZoneChanges(missing, std::nullopt));
            break;
        case 3:
            error = CoroTest::awaitFailure<CloudError>(database().fetchRecord({u"a"_s, missing}));
            break;
        }
        QVERIFY(error);
        QCOMPARE(error->domain(), u"CKErrorDomain"_s);
        QCOMPARE(error->cloudCode(), CloudError::ZoneNotFound);
        QVERIFY(error->localizedDescription().contains(u"Nowhere"_s));
    }

    void savingAnExistingZoneChangesNothing()
    {
        CoroTest::await(database().saveZone(talk));
        save(database(), makeRecord(u"kept"_s, talk));
        const QByteArray token = CoroTest::await(database().recordZoneChanges(talk, std::nullopt)).changeToken;

        CoroTest::await(database().saveZone(talk));

        QCOMPARE(fetch(database(), {u"kept"_s, talk}).recordType(), u"Note"_s);
        const ZoneChanges after = CoroTest::await(database().recordZoneChanges(talk, token));
        QVERIFY(after.changed.isEmpty());
    }

    void fieldValuesKeepTheirTypes()
    {
        CoroTest::await(database().saveZone(talk));
        const QDateTime when = QDateTime::fromMSecsSinceEpoch(1714550400123, Qt::UTC);
        const QDateTime withOffset = QDateTime::fromString(u"2024-05-01T10:00:00.250+02:00"_s, Qt::ISODateWithMs);
        save(database(), makeRecord(u"typed"_s, talk,
                                    {{u"text"_s, u"岚屿 \t\n line"_s},
                                     {u"empty"_s, QString()},
                                     {u"when"_s, when},
                                     {u"offset"_s, withOffset},
                                     {u"big"_s, std::numeric_limits<qint64>::max()},
                                     {u"small"_s, std::numeric_limits<qint64>::min()},
                                     {u"real"_s, 0.1 + 0.2}}));

        const ZoneChanges changes = CoroTest::await(database().recordZoneChanges(talk, std::nullopt));
        QCOMPARE(changes.changed.size(), 1);
        const auto *read = std::get_if<CloudRecord>(&changes.changed.first().result);
        QVERIFY(read);
        QCOMPARE(read->recordType(), u"Note"_s);
        QCOMPARE(read->string(u"text"_s), std::optional(u"岚屿 \t\n line"_s));
        QCOMPARE(read->string(u"empty"_s), std::optional(QString()));
        QCOMPARE(read->date(u"when"_s), std::optional(when));
        QCOMPARE(read->date(u"offset"_s)->toMSecsSinceEpoch(), withOffset.toMSecsSinceEpoch());
        QCOMPARE(read->integer(u"big"_s), std::optional(std::numeric_limits<qint64>::max()));
        QCOMPARE(read->integer(u"small"_s), std::optional(std::numeric_limits<qint64>::min()));
        QCOMPARE(read->real(u"real"_s), std::optional(0.1 + 0.2));
        QCOMPARE(read->fields().size(), 7);
        QVERIFY(read->changedKeys().isEmpty());
        // A date is never read back as a string, nor a number as a date.
        QCOMPARE(read->string(u"when"_s), std::nullopt);
        QCOMPARE(read->date(u"big"_s), std::nullopt);
    }

    void datesAreKeptToTheMillisecond()
    {
        CoroTest::await(database().saveZone(talk));
        const QDateTime precise = QDateTime::fromString(u"2024-05-01T08:00:00.1239Z"_s, Qt::ISODateWithMs);
        save(database(), makeRecord(u"ms"_s, talk, {{u"when"_s, precise}}));
        QCOMPARE(fetch(database(), {u"ms"_s, talk}).date(u"when"_s)->toMSecsSinceEpoch(),
                 precise.toMSecsSinceEpoch());
    }

    void serverMetadataFollowsEachSave()
    {
        CoroTest::await(database().saveZone(talk));
        const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1);
        save(database(), makeRecord(u"r"_s, talk, {{u"v"_s, 1ll}}));
        const CloudRecord first = fetch(database(), {u"r"_s, talk});
        QVERIFY(first.creationDate() && *first.creationDate() >= before);
        QVERIFY(!first.changeTag().isEmpty());

        save(database(), makeRecord(u"r"_s, talk, {{u"v"_s, 2ll}}));
        const CloudRecord second = fetch(database(), {u"r"_s, talk});
        QCOMPARE(second.creationDate(), first.creationDate());
        QVERIFY(*second.modificationDate() >= *first.modificationDate());
        QVERIFY(second.changeTag() != first.changeTag());

        // A deleted record saved again is a new record with a new creation date.
        CoroTest::await(database().modifyRecords({}, {{u"r"_s, talk}}, SavePolicy::IfServerRecordUnchanged, true));
        QCOMPARE(CoroTest::await(database().fetchRecord({u"r"_s, talk})), std::nullopt);
        save(database(), makeRecord(u"r"_s, talk, {{u"v"_s, 3ll}}));
        const CloudRecord reborn = fetch(database(), {u"r"_s, talk});
        QVERIFY(*reborn.creationDate() >= *second.modificationDate());
        QCOMPARE(reborn.fields().keys(), QStringList{u"v"_s});
    }

    void allKeysReplacesTheStoredFields()
    {
        CoroTest::await(database().saveZone(talk));
        save(database(), makeRecord(u"r"_s, talk, {{u"a"_s, u"1"_s}, {u"b"_s, u"2"_s}}, u"Old"_s));
        save(database(), makeRecord(u"r"_s, talk, {{u"a"_s, u"new"_s}, {u"c"_s, 3ll}}, u"New"_s));

        const CloudRecord stored = fetch(database(), {u"r"_s, talk});
        QCOMPARE(stored.recordType(), u"New"_s);
        QCOMPARE(stored.fields().keys(), (QStringList{u"a"_s, u"c"_s}));
        QCOMPARE(stored.string(u"a"_s), std::optional(u"new"_s));
    }

    void changedKeysTouchesOnlyTheChangedFields()
    {
        CoroTest::await(database().saveZone(talk));
        save(database(), makeRecord(u"r"_s, talk, {{u"a"_s, u"1"_s}, {u"b"_s, u"2"_s}, {u"c"_s, u"3"_s}}));

        // As the agent updates a request: a record object holding only the changed fields.
        CloudRecord update(u"Note"_s, {u"r"_s, talk});
        update.setValue(u"a"_s, u"changed"_s);
        update.setValue(u"b"_s, std::monostate{});
        update.setValue(u"d"_s, 4ll);
        save(database(), update, SavePolicy::ChangedKeys);

        const CloudRecord stored = fetch(database(), {u"r"_s, talk});
        QCOMPARE(stored.fields().keys(), (QStringList{u"a"_s, u"c"_s, u"d"_s}));
        QCOMPARE(stored.string(u"a"_s), std::optional(u"changed"_s));
        QCOMPARE(stored.string(u"c"_s), std::optional(u"3"_s));
        QCOMPARE(stored.integer(u"d"_s), std::optional(4ll));
    }

    void changedKeysCreatesAMissingRecord()
    {
        CoroTest::await(database().saveZone(talk));
        save(database(), makeRecord(u"fresh"_s, talk, {{u"a"_s, u"1"_s}}, u"Fresh"_s), SavePolicy::ChangedKeys);
        const CloudRecord stored = fetch(database(), {u"fresh"_s, talk});
        QCOMPARE(stored.recordType(), u"Fresh"_s);
        QCOMPARE(stored.string(u"a"_s), std::optional(u"1"_s));
    }

    void ifServerRecordUnchangedChecksTheChangeTag()
    {
        CoroTest::await(database().saveZone(talk));
        save(database(), makeRecord(u"r"_s, talk, {{u"v"_s, u"first"_s}}));
        CloudRecord current = fetch(database(), {u"r"_s, talk});
        CloudRecord stale = current;

        current.setValue(u"v"_s, u"second"_s);
        save(database(), current, SavePolicy::IfServerRecordUnchanged);
        QCOMPARE(fetch(database(), {u"r"_s, talk}).string(u"v"_s), std::optional(u"second"_s));

        stale.setValue(u"v"_s, u"lost update"_s);
        const auto error = CoroTest::awaitFailure<CloudError>(
            database().modifyRecords({stale}, {}, SavePolicy::IfServerRecordUnchanged, true));
        QVERIFY(error);
        QCOMPARE(error->cloudCode(), CloudError::ServerRecordChanged);
        QCOMPARE(fetch(database(), {u"r"_s, talk}).string(u"v"_s), std::optional(u"second"_s));

        // Deletions by identifier carry no tag and succeed.
        CoroTest::await(database().modifyRecords({}, {{u"r"_s, talk}}, SavePolicy::IfServerRecordUnchanged, true));
        QCOMPARE(CoroTest::await(database().fetchRecord({u"r"_s, talk})), std::nullopt);
    }

    void deletingAnUnknownRecordIsNotAnError()
    {
        CoroTest::await(database().saveZone(talk));
        const QByteArray token = CoroTest::await(database().recordZoneChanges(talk, std::nullopt)).changeToken;
        CoroTest::await(database().modifyRecords({}, {{u"ghost"_s, talk}}, SavePolicy::IfServerRecordUnchanged, true));
        const ZoneChanges changes = CoroTest::await(database().recordZoneChanges(talk, token));
        QVERIFY(changes.changed.isEmpty());
        QVERIFY(changes.deleted.isEmpty());
    }

    void changesComeInPagesInChangeOrder()
    {
        database().setPageSize(3);
        CoroTest::await(database().saveZone(talk));
        for (int index = 0; index < 7; ++index)
            save(database(), makeRecord(u"r%1"_s.arg(index), talk));
        save(database(), makeRecord(u"r2"_s, talk, {{u"edited"_s, 1ll}}));
        CoroTest::await(database().modifyRecords({}, {{u"r4"_s, talk}}, SavePolicy::IfServerRecordUnchanged, true));

        const ZoneChanges first = CoroTest::await(database().recordZoneChanges(talk, std::nullopt));
        QCOMPARE(changedNames(first), (QStringList{u"r0"_s, u"r1"_s, u"r3"_s}));
        QVERIFY(first.moreComing);
        const ZoneChanges second = CoroTest::await(database().recordZoneChanges(talk, first.changeToken));
        QCOMPARE(changedNames(second), (QStringList{u"r5"_s, u"r6"_s, u"r2"_s}));
        QVERIFY(second.moreComing);
        const ZoneChanges third = CoroTest::await(database().recordZoneChanges(talk, second.changeToken));
        QVERIFY(third.changed.isEmpty());
        QCOMPARE(deletedNames(third), QStringList{u"r4"_s});
        QVERIFY(!third.moreComing);

        // Caught up: nothing more, and the token stays usable for later changes.
        const ZoneChanges idle = CoroTest::await(database().recordZoneChanges(talk, third.changeToken));
        QVERIFY(idle.changed.isEmpty() && idle.deleted.isEmpty() && !idle.moreComing);
        save(database(), makeRecord(u"late"_s, talk));
        QCOMPARE(changedNames(CoroTest::await(database().recordZoneChanges(talk, idle.changeToken))),
                 QStringList{u"late"_s});
        // An old token reads from its own position again.
        QCOMPARE(changedNames(CoroTest::await(database().recordZoneChanges(talk, first.changeToken))),
                 (QStringList{u"r5"_s, u"r6"_s, u"r2"_s}));
    }

    void anEmptyZoneGivesAToken()
    {
        CoroTest::await(database().saveZone(talk));
        const ZoneChanges empty = CoroTest::await(database().recordZoneChanges(talk, std::nullopt));
        QVERIFY(empty.changed.isEmpty() && empty.deleted.isEmpty() && !empty.moreComing);
        QVERIFY(!empty.changeToken.isEmpty());
        save(database(), makeRecord(u"first"_s, talk));
        QCOMPARE(changedNames(CoroTest::await(database().recordZoneChanges(talk, empty.changeToken))),
                 QStringList{u"first"_s});
    }

    void zonesKeepSeparateSequences()
    {
        CoroTest::await(database().saveZone(talk));
        CoroTest::await(database().saveZone(memory));
        save(database(), makeRecord(u"t1"_s, talk));
        save(database(), makeRecord(u"m1"_s, memory));
        save(database(), makeRecord(u"t2"_s, talk));
        QCOMPARE(readAll(database(), talk).changed, (QStringList{u"t1"_s, u"t2"_s}));
        QCOMPARE(readAll(database(), memory).changed, QStringList{u"m1"_s});
    }

    void tokensSurviveAReopen()
    {
        CoroTest::await(database().saveZone(talk));
        save(database(), makeRecord(u"before"_s, talk));
        const QByteArray token = readAll(database(), talk).token;
        m_database.reset();

        LocalCloudDatabase reopened(directory());
        save(reopened, makeRecord(u"after"_s, talk));
        const AllChanges changes = readAll(reopened, talk, token);
        QCOMPARE(changes.changed, QStringList{u"after"_s});
    }

    void unusableTokensExpire_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::newRow("the zone was deleted and created again") << u"recreated"_s;
        QTest::newRow("a token of another zone") << u"other zone"_s;
        QTest::newRow("a token of another database") << u"other database"_s;
        QTest::newRow("a position the zone never reached") << u"beyond"_s;
        QTest::newRow("garbage bytes") << u"garbage"_s;
        QTest::newRow("empty bytes") << u"empty"_s;
    }

    void unusableTokensExpire()
    {
        QFETCH(QString, situation);
        CoroTest::await(database().saveZone(talk));
        CoroTest::await(database().saveZone(memory));
        save(database(), makeRecord(u"r"_s, talk));
        QByteArray token = readAll(database(), talk).token;

        if (situation == u"recreated"_s) {
            CoroTest::await(database().deleteZone(talk));
            CoroTest::await(database().saveZone(talk));
        } else if (situation == u"other zone"_s) {
            token = readAll(database(), memory).token;
        } else if (situation == u"other database"_s) {
            QTemporaryDir otherFolder;
            LocalCloudDatabase other(otherFolder.path());
            CoroTest::await(other.saveZone(talk));
            save(other, makeRecord(u"r"_s, talk));
            token = readAll(other, talk).token;
        } else if (situation == u"beyond"_s) {
            token = token.left(token.lastIndexOf(':') + 1) + "99";
        } else if (situation == u"garbage"_s) {
            token = QByteArray("\x01\x02 not a token", 15);
        } else if (situation == u"empty"_s) {
            token.clear();
        }

        const auto error = CoroTest::awaitFailure<CloudError>(database().recordZoneChanges(talk, token));
        QVERIFY(error);
        QCOMPARE(error->cloudCode(), CloudError::ChangeTokenExpired);
        QVERIFY(error->isChangeTokenExpired());
    }

    void deletingAZoneRemovesItsRecords()
    {
        CoroTest::await(database().saveZone(talk));
        save(database(), makeRecord(u"r"_s, talk));
        CoroTest::await(database().deleteZone(talk));
        CoroTest::await(database().deleteZone(talk)); // twice is harmless
        const auto error = CoroTest::awaitFailure<CloudError>(database().fetchRecord({u"r"_s, talk}));
        QVERIFY(error && error->cloudCode() == CloudError::ZoneNotFound);
        CoroTest::await(database().saveZone(talk));
        QCOMPARE(readAll(database(), talk).changed, QStringList{});
    }

    void aFailedCallLeavesNothing()
    {
        CoroTest::await(database().saveZone(talk));
        save(database(), makeRecord(u"existing"_s, talk, {{u"v"_s, u"old"_s}}));
        const QByteArray token = readAll(database(), talk).token;
        QFile audio(m_folder->path() + u"/question.m4a"_s);
        QVERIFY(audio.open(QIODevice::WriteOnly));
        audio.write("audio bytes");
        audio.close();

        // The zone of the last record is missing: the first two must not be stored, the
        // deletion must not happen and the copied asset must be gone again.
        const QList<CloudRecord> batch = {
            makeRecord(u"existing"_s, talk, {{u"v"_s, u"new"_s}}),
            makeRecord(u"withAudio"_s, talk, {{u"audio"_s, CloudAsset{audio.fileName()}}}),
            makeRecord(u"lost"_s, missing),
        };
        const auto error = CoroTest::awaitFailure<CloudError>(
            database().modifyRecords(batch, {{u"existing"_s, talk}}, SavePolicy::AllKeys, true));
        QVERIFY(error);
        QCOMPARE(error->cloudCode(), CloudError::ZoneNotFound);

        QCOMPARE(fetch(database(), {u"existing"_s, talk}).string(u"v"_s), std::optional(u"old"_s));
        QCOMPARE(CoroTest::await(database().fetchRecord({u"withAudio"_s, talk})), std::nullopt);
        QCOMPARE(assetFiles(directory()), QStringList{});
        const ZoneChanges after = CoroTest::await(database().recordZoneChanges(talk, token));
        QVERIFY(after.changed.isEmpty() && after.deleted.isEmpty());

        // The sequence did not move either: the next change follows on directly.
        save(database(), makeRecord(u"next"_s, talk));
        QCOMPARE(readAll(database(), talk, token).changed, QStringList{u"next"_s});
    }

    void aStaleRecordFailsTheWholeBatch()
    {
        CoroTest::await(database().saveZone(talk));
        save(database(), makeRecord(u"a"_s, talk, {{u"v"_s, u"a1"_s}}));
        save(database(), makeRecord(u"b"_s, talk, {{u"v"_s, u"b1"_s}}));
        CloudRecord a = fetch(database(), {u"a"_s, talk});
        CloudRecord staleB = fetch(database(), {u"b"_s, talk});
        save(database(), makeRecord(u"b"_s, talk, {{u"v"_s, u"b2"_s}}));

        a.setValue(u"v"_s, u"a2"_s);
        staleB.setValue(u"v"_s, u"b3"_s);
        const auto error = CoroTest::awaitFailure<CloudError>(
            database().modifyRecords({a, staleB}, {}, SavePolicy::IfServerRecordUnchanged, true));
        QVERIFY(error && error->cloudCode() == CloudError::ServerRecordChanged);
        QCOMPARE(fetch(database(), {u"a"_s, talk}).string(u"v"_s), std::optional(u"a1"_s));
        QCOMPARE(fetch(database(), {u"b"_s, talk}).string(u"v"_s), std::optional(u"b2"_s));
    }

    void assetsAreCopiedAndReadable()
    {
        CoroTest::await(database().saveZone(talk));
        const QString source = m_folder->path() + u"/question.caf"_s;
        QFile file(source);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("recorded question");
        file.close();

        save(database(), makeRecord(u"q"_s, talk, {{u"audio"_s, CloudAsset{source}}}));
        QVERIFY(QFile::remove(source)); // the watch's own file may go away at once

        CloudRecord stored = fetch(database(), {u"q"_s, talk});
        const auto asset = stored.asset(u"audio"_s);
        QVERIFY(asset);
        QVERIFY(asset->filePath.startsWith(directory() + u"/assets/"_s));
        QVERIFY(asset->filePath.endsWith(u".caf"_s));
        QFile copy(asset->filePath);
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), QByteArray("recorded question"));

        // Saving the record read back keeps the stored file instead of copying it again.
        stored.setValue(u"status"_s, u"done"_s);
        save(database(), stored);
        QCOMPARE(fetch(database(), {u"q"_s, talk}).asset(u"audio"_s)->filePath, asset->filePath);
        QCOMPARE(assetFiles(directory()).size(), 1);
    }

    void aMissingAssetFileFailsTheCall()
    {
        CoroTest::await(database().saveZone(talk));
        const auto error = CoroTest::awaitFailure<CloudError>(database().modifyRecords(
            {makeRecord(u"q"_s, talk, {{u"audio"_s, CloudAsset{m_folder->path() + u"/gone.m4a"_s}}})}, {},
            SavePolicy::AllKeys, true));
        QVERIFY(error);
        QCOMPARE(error->cloudCode(), CloudError::InvalidArguments);
        QCOMPARE(CoroTest::await(database().fetchRecord({u"q"_s, talk})), std::nullopt);
    }

    void recordsListsEveryStoredRecord()
    {
        CoroTest::await(database().saveZone(talk));
        CoroTest::await(database().saveZone(memory));
        save(database(), makeRecord(u"t1"_s, talk));
        save(database(), makeRecord(u"m1"_s, memory));
        save(database(), makeRecord(u"t2"_s, talk));
        CoroTest::await(database().modifyRecords({}, {{u"t1"_s, talk}}, SavePolicy::IfServerRecordUnchanged, true));

        QStringList all;
        for (const CloudRecord &record : CoroTest::await(database().records()))
            all << record.recordID().zoneID.zoneName + u'/' + record.recordID().recordName;
        QCOMPARE(all, (QStringList{u"Memory/m1"_s, u"Talk/t2"_s}));
        QCOMPARE(CoroTest::await(database().records(talk)).size(), 1);
        QCOMPARE(CoroTest::await(database().records(missing)).size(), 0);
    }

    void sqliteFailuresBecomeCloudErrors_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<int>("code");
        QTest::newRow("the database file is a folder") << u"folder"_s << int(CloudError::NetworkUnavailable);
        QTest::newRow("the cloud folder is a file") << u"file"_s << int(CloudError::NetworkUnavailable);
        QTest::newRow("the file is not a database") << u"garbage"_s << int(CloudError::InternalError);
        QTest::newRow("a newer schema version") << u"newer"_s << int(CloudError::InternalError);
    }

    void sqliteFailuresBecomeCloudErrors()
    {
        QFETCH(QString, situation);
        QFETCH(int, code);
        const QString folder = directory();
        if (situation == u"folder"_s) {
            QVERIFY(QDir().mkpath(databasePath(folder)));
        } else if (situation == u"file"_s) {
            QFile file(folder);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else if (situation == u"garbage"_s) {
            QVERIFY(QDir().mkpath(folder));
            QFile file(databasePath(folder));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(4096, 'x'));
        } else if (situation == u"newer"_s) {
            QVERIFY(QDir().mkpath(folder));
            SqliteConnection connection;
            connection.open(databasePath(folder), SqliteConnection::ReadWrite | SqliteConnection::Create);
            connection.exec("PRAGMA user_version = 99");
        }

        const auto error = CoroTest::awaitFailure<CloudError>(database().saveZone(talk));
        QVERIFY(error);
        QCOMPARE(int(error->cloudCode()), code);
        QCOMPARE(error->domain(), u"CKErrorDomain"_s);
        QVERIFY(!error->localizedDescription().isEmpty());
    }

    void aFailedOpenIsRetriedByTheNextCall()
    {
        QVERIFY(QDir().mkpath(databasePath(directory())));
        QVERIFY(CoroTest::awaitFailure<CloudError>(database().saveZone(talk)));
        QVERIFY(QDir(databasePath(directory())).removeRecursively());
        CoroTest::await(database().saveZone(talk));
        save(database(), makeRecord(u"healed"_s, talk));
        QCOMPARE(readAll(database(), talk).changed, QStringList{u"healed"_s});
    }

    void aLockedDatabaseDoesNotBlockTheEventLoop()
    {
        CoroTest::await(database().saveZone(talk));
        SqliteConnection other;
        other.open(databasePath(directory()), SqliteConnection::ReadWrite);
        other.exec("BEGIN IMMEDIATE");

        QTimer ticker;
        int ticks = 0;
        connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
        ticker.start(10ms);

        bool finished = false;
        auto write = saveAndMark(database(), makeRecord(u"waited"_s, talk), finished);
        // The event loop keeps running while the write waits for the lock.
        QTRY_VERIFY(ticks >= 10);
        QVERIFY(!finished);

        other.exec("COMMIT");
        CoroTest::await(std::move(write));
        QVERIFY(finished);
        QCOMPARE(fetch(database(), {u"waited"_s, talk}).recordType(), u"Note"_s);
    }

    void severalProcessesWriteAtOnce()
    {
        // Start on a database that does not exist yet, so creating it races too.
        const QString folder = LocalCloudDatabase::defaultDirectory(TalkSchema::containerIdentifier());
        QDir(folder).removeRecursively();
        LocalCloudDatabase shared(folder);

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"HOME"_s, QDir::homePath());
        QList<std::shared_ptr<QProcess>> processes;
        const auto launch = [&](const QStringList &arguments) {
            auto process = std::make_shared<QProcess>();
            process->setProcessEnvironment(environment);
            process->start(QStringLiteral(LUMAFOLD_BIN_DIR "/lumafold-cloud"), arguments);
            processes.append(process);
        };

        QSet<QString> expected;
        const int tools = 8;
        for (int index = 0; index < tools; ++index) {
            const QString id = u"tool-%1"_s.arg(index);
            launch({u"memory"_s, u"put"_s, u"--id"_s, id, u"--start"_s, u"1714550400"_s, u"--text"_s, id});
            expected.insert(id);
        }
        QTemporaryDir importFolder;
        for (int file = 0; file < 3; ++file) {
            QFile lines(importFolder.filePath(u"import-%1.jsonl"_s.arg(file)));
            QVERIFY(lines.open(QIODevice::WriteOnly));
            for (int line = 0; line < 50; ++line) {
                const QString id = u"import-%1-%2"_s.arg(file).arg(line);
                lines.write(u"{\"segmentID\":\"%1\",\"start\":1714550400,\"text\":\"x\"}\n"_s.arg(id).toUtf8());
                expected.insert(id);
            }
            lines.close();
            launch({u"memory"_s, u"import"_s, lines.fileName()});
        }

        // Meanwhile this process writes one record per call.
        for (int index = 0; index < 30; ++index) {
            const QString id = u"test-%1"_s.arg(index);
            // The zone may not exist yet: every writer creates it, as the tool does.
            CoroTest::await(shared.saveZone(memory));
            save(shared, makeRecord(u"segment-"_s + id, memory, {{u"segmentID"_s, id}}, u"MemorySegment"_s));
            expected.insert(id);
        }

        for (const auto &process : std::as_const(processes)) {
            // Our own awaits ran the event loop, so some have been seen to finish already.
            if (process->state() != QProcess::NotRunning)
                QVERIFY(process->waitForFinished(30000));
            QVERIFY2(process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0,
                     process->readAllStandardError().constData());
        }

        // Every record exactly once, and small pages walk the same order as one big page.
        shared.setPageSize(7);
        QStringList paged;
        std::optional<QByteArray> token;
        for (;;) {
            const ZoneChanges page = CoroTest::await(shared.recordZoneChanges(memory, token));
            QVERIFY(page.deleted.isEmpty());
            for (const ChangedRecord &change : page.changed)
                paged << std::get<CloudRecord>(change.result).string(u"segmentID"_s).value_or(QString());
            token = page.changeToken;
            if (!page.moreComing)
                break;
        }
        QCOMPARE(paged.size(), expected.size());
        QCOMPARE(QSet<QString>(paged.cbegin(), paged.cend()), expected);

        shared.setPageSize(1000);
        const ZoneChanges whole = CoroTest::await(shared.recordZoneChanges(memory, std::nullopt));
        QStringList ordered;
        for (const ChangedRecord &change : whole.changed)
            ordered << std::get<CloudRecord>(change.result).string(u"segmentID"_s).value_or(QString());
        QCOMPARE(ordered, paged);
        QVERIFY(CoroTest::await(shared.recordZoneChanges(memory, token)).changed.isEmpty());
    }
};

LUMAFOLD_TEST_MAIN(LocalCloudDatabaseTest)
#include "testLocalCloudDatabase.moc"
