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

    // Zone errors, save policies, paging, tokens, field values and assets are shared with every
    // backend (CloudDatabaseContract); what follows is the embedded cloud's own.

    void missingZoneErrorsNameTheZone_data()
    {
        QTest::addColumn<int>("operation");
        QTest::newRow("save a record") << 0;
        QTest::newRow("delete a record") << 1;
        QTest::newRow("read changes") << 2;
        QTest::newRow("fetch a record") << 3;
    }

    void missingZoneErrorsNameTheZone()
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
        QCOMPARE(error->cloudCode(), CloudError::ZoneNotFound);
        QVERIFY(error->localizedDescription().contains(u"Nowhere"_s));
    }

    // Which type an all-keys save leaves is this backend's own choice; the shared behaviour does
    // not cover changing a record's type.
    void allKeysTakesTheNewRecordType()
    {
        CoroTest::await(database().saveZone(talk));
        save(database(), makeRecord(u"r"_s, talk, {{u"a"_s, u"1"_s}, {u"b"_s, u"2"_s}}, u"Old"_s));
        save(database(), makeRecord(u"r"_s, talk, {{u"a"_s, u"new"_s}, {u"c"_s, 3ll}}, u"New"_s));

        const CloudRecord stored = fetch(database(), {u"r"_s, talk});
        QCOMPARE(stored.recordType(), u"New"_s);
        QCOMPARE(stored.fields().keys(), (QStringList{u"a"_s, u"c"_s}));
        QCOMPARE(stored.string(u"a"_s), std::optional(u"new"_s));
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

    // Tokens this backend's format could confuse: the same zone in another folder, and a
    // well-formed token for a position the zone never reached.
    void tokensThatLookRightExpire_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::newRow("a token of another database") << u"other database"_s;
        QTest::newRow("a position the zone never reached") << u"beyond"_s;
    }

    void tokensThatLookRightExpire()
    {
        QFETCH(QString, situation);
        CoroTest::await(database().saveZone(talk));
        save(database(), makeRecord(u"r"_s, talk));
        QByteArray token = readAll(database(), talk).token;

        if (situation == u"other database"_s) {
            QTemporaryDir otherFolder;
            LocalCloudDatabase other(otherFolder.path());
            CoroTest::await(other.saveZone(talk));
            save(other, makeRecord(u"r"_s, talk));
            token = readAll(other, talk).token;
        } else if (situation == u"beyond"_s) {
            token = token.left(token.lastIndexOf(':') + 1) + "99";
        }

        const auto error = CoroTest::awaitFailure<CloudError>(database().recordZoneChanges(talk, token));
        QVERIFY(error);
        QCOMPARE(error->cloudCode(), CloudError::ChangeTokenExpired);
        QVERIFY(error->isChangeTokenExpired());
    }

    void aFailedCallLeavesNoAssetCopies()
    {
        CoroTest::await(database().saveZone(talk));
        save(database(), makeRecord(u"existing"_s, talk, {{u"v"_s, u"old"_s}}));
        QFile audio(m_folder->path() + u"/question.m4a"_s);
        QVERIFY(audio.open(QIODevice::WriteOnly));
        audio.write("audio bytes");
        audio.close();

        // The zone of the last record is missing: the asset copied for the second must be gone again.
        const QList<CloudRecord> batch = {
            makeRecord(u"existing"_s, talk, {{u"v"_s, u"new"_s}}),
            makeRecord(u"withAudio"_s, talk, {{u"audio"_s, CloudAsset{audio.fileName()}}}),
            makeRecord(u"lost"_s, missing),
        };
        const auto error = CoroTest::awaitFailure<CloudError>(
            database().modifyRecords(batch, {{u"existing"_s, talk}}, SavePolicy::AllKeys, true));
        QVERIFY(error);
        QCOMPARE(error->cloudCode(), CloudError::ZoneNotFound);
        QCOMPARE(CoroTest::await(database().fetchRecord({u"withAudio"_s, talk})), std::nullopt);
        QCOMPARE(assetFiles(directory()), QStringList{});
    }

    void assetsAreCopiedIntoTheAssetsFolder()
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

        // fetchRecord agrees: the deleted record is not there, the others are.
        QCOMPARE(CoroTest::await(database().fetchRecord({u"t1"_s, talk})), std::nullopt);
        QCOMPARE(fetch(database(), {u"t2"_s, talk}).recordID().recordName, u"t2"_s);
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
