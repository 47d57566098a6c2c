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

#include <functional>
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

// Writes straight into the database file, as another program sharing it could: `sql` with `bind`
// binding its parameters.
void writeStraight(const QString &directory, const QByteArray &sql,
                   const std::function<void(SqliteStatement &)> &bind = {})
{
    SqliteConnection connection;
    connection.open(databasePath(directory), SqliteConnection::ReadWrite);
    SqliteStatement statement = connection.prepare(sql);
    if (bind)
        bind(statement);
    statement.step();
}

// A value as another writer might leave it in a column.
using ForeignValue = std::function<void(SqliteStatement &, int)>;

} // namespace

Q_DECLARE_METATYPE(ForeignValue)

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
        QCOMPARE(error->localizedDescription(), u"内置云里没有“Nowhere”区域"_s);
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
        QCOMPARE(error->localizedDescription(), u"内置云不再认得“Talk”区域上次读到的位置，将从头读取"_s);
    }

    // What the status line shows after "iCloud 出错：" for the failures a caller causes.
    void refusedCallsSayWhyInChinese_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("description");
        QTest::newRow("a changed record")
            << u"changed"_s << int(CloudError::ServerRecordChanged) << u"记录“r”在内置云里已经被改过"_s;
        QTest::newRow("an invalid date") << u"date"_s << int(CloudError::InvalidArguments) << u"字段 when 的日期无效"_s;
        QTest::newRow("an asset without its file")
            << u"asset"_s << int(CloudError::InvalidArguments) << u"附件文件不存在：%1/gone.m4a"_s;
    }

    void refusedCallsSayWhyInChinese()
    {
        QFETCH(QString, situation);
        QFETCH(int, code);
        QFETCH(QString, description);
        CoroTest::await(database().saveZone(talk));
        save(database(), makeRecord(u"r"_s, talk));
        CloudRecord record = makeRecord(u"r"_s, talk);
        SavePolicy policy = SavePolicy::AllKeys;
        if (situation == u"changed"_s)
            policy = SavePolicy::IfServerRecordUnchanged;
        else if (situation == u"date"_s)
            record.setValue(u"when"_s, QDateTime());
        else if (situation == u"asset"_s)
            record.setValue(u"audio"_s, CloudAsset(m_folder->path() + u"/gone.m4a"_s));

        const auto error = CoroTest::awaitFailure<CloudError>(database().modifyRecords({record}, {}, policy, true));
        QVERIFY(error);
        QCOMPARE(int(error->cloudCode()), code);
        QCOMPARE(error->localizedDescription(), description.replace(u"%1"_s, m_folder->path()));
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
        // Our words first, with %1 for the cloud's folder; then what the platform said, unchanged.
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("platformDetail");
        QTest::newRow("the database file is a folder")
            << u"folder"_s << int(CloudError::NetworkUnavailable) << u"无法打开内置云的数据库（%1/private.sqlite）："_s
            << u"unable to open database file"_s;
        QTest::newRow("the cloud folder is a file") << u"file"_s << int(CloudError::NetworkUnavailable)
                                                    << u"无法建立内置云的文件夹 %1/assets："_s << u"Not a directory"_s;
        QTest::newRow("the file is not a database")
            << u"garbage"_s << int(CloudError::InternalError) << u"内置云的数据库文件已损坏（切换到预写日志时）："_s
            << u"file is not a database"_s;
        QTest::newRow("a newer schema version")
            << u"newer"_s << int(CloudError::InternalError)
            << u"内置云的数据库 %1/private.sqlite 由更新版本的程序建立（结构第 99 版，这个版本只认得到第 1 版）"_s
            << QString();
    }

    void sqliteFailuresBecomeCloudErrors()
    {
        QFETCH(QString, situation);
        QFETCH(int, code);
        QFETCH(QString, description);
        QFETCH(QString, platformDetail);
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
        const QString text = error->localizedDescription();
        QVERIFY2(text.startsWith(description.replace(u"%1"_s, folder)), qPrintable(text));
        QVERIFY2(text.endsWith(platformDetail), qPrintable(text));
    }

    // Dates another program wrote into the file: only a whole number of milliseconds within the
    // years 1 to 9999 is a date; anything else reads as an invalid one, never as another date.
    void foreignDatesReadAsInvalid_data()
    {
        QTest::addColumn<ForeignValue>("value");
        QTest::addColumn<QDateTime>("expected");
        const auto integer = [](qint64 number) {
            return ForeignValue(
                [number](SqliteStatement &statement, int index) { statement.bindInt64(index, number); });
        };
        const auto real = [](double number) {
            return ForeignValue(
                [number](SqliteStatement &statement, int index) { statement.bindDouble(index, number); });
        };
        const QDateTime invalid;
        QTest::newRow("a NaN") << real(std::numeric_limits<double>::quiet_NaN()) << invalid;
        QTest::newRow("a REAL with a fraction") << real(1714550400000.5) << invalid;
        QTest::newRow("a REAL without one") << real(1714550400000.0) << invalid;
        QTest::newRow("an infinity") << real(std::numeric_limits<double>::infinity()) << invalid;
        QTest::newRow("text") << ForeignValue([](SqliteStatement &statement, int index) {
            statement.bindText(index, u"2024-05-01T10:00:00Z"_s);
        }) << invalid;
        QTest::newRow("a blob") << ForeignValue([](SqliteStatement &statement, int index) {
            statement.bindBlob(index, QByteArray("\x01\x02"));
        }) << invalid;
        QTest::newRow("the largest number") << integer(std::numeric_limits<qint64>::max()) << invalid;
        QTest::newRow("the smallest number") << integer(std::numeric_limits<qint64>::min()) << invalid;
        QTest::newRow("the year 10000") << integer(253402300800000) << invalid;
        QTest::newRow("just before the year 1") << integer(-62135596800001) << invalid;
        QTest::newRow("the first moment of the year 1")
            << integer(-62135596800000) << QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
        QTest::newRow("the last moment of the year 9999")
            << integer(253402300799999) << QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59, 999), Qt::UTC);
    }

    void foreignDatesReadAsInvalid()
    {
        QFETCH(ForeignValue, value);
        QFETCH(QDateTime, expected);
        CoroTest::await(database().saveZone(talk));
        save(database(), makeRecord(u"r"_s, talk, {{u"when"_s, QDateTime::currentDateTimeUtc()}}));
        writeStraight(directory(), "UPDATE fields SET value = ? WHERE key = 'when'",
                      [&](SqliteStatement &statement) { value(statement, 1); });

        for (const CloudRecord &read :
             {fetch(database(), {u"r"_s, talk}), CoroTest::await(database().records(talk))[0]}) {
            const CloudValue when = read.value(u"when"_s);
            QVERIFY(std::holds_alternative<QDateTime>(when));
            QCOMPARE(std::get<QDateTime>(when), expected);
            QCOMPARE(read.hasUnusableDate(u"when"_s), !expected.isValid());
        }
    }

    // The server's own dates of a record, written badly by another program, count as none.
    void foreignRecordDatesCountAsNone()
    {
        CoroTest::await(database().saveZone(talk));
        save(database(), makeRecord(u"r"_s, talk));
        writeStraight(directory(), "UPDATE records SET created_at = 'yesterday', modified_at = ?",
                      [](SqliteStatement &statement) { statement.bindInt64(1, std::numeric_limits<qint64>::max()); });

        const ZoneChanges changes = CoroTest::await(database().recordZoneChanges(talk, std::nullopt));
        QCOMPARE(changes.changed.size(), 1);
        const CloudRecord &read = std::get<CloudRecord>(changes.changed[0].result);
        QCOMPARE(read.creationDate(), std::nullopt);
        QCOMPARE(read.modificationDate(), std::nullopt);
    }

    // An asset is a plain name in assets/. A name another program put there that leads elsewhere
    // is an asset without a file: nothing outside is looked at, opened or copied.
    void assetNamesLeadingOutOfTheFolderHaveNoFile_data()
    {
        QTest::addColumn<QString>("name"); // %1: the test's own folder, outside the cloud's
        QTest::addColumn<bool>("usable");
        QTest::newRow("a path up and out") << u"../../outside.m4a"_s << false;
        QTest::newRow("a path up to a file that is not there") << u"../../nothing.m4a"_s << false;
        QTest::newRow("an absolute path") << u"%1/outside.m4a"_s << false;
        QTest::newRow("a name in a subfolder") << u"sub/inside.m4a"_s << false;
        QTest::newRow("the folder itself") << u"."_s << false;
        QTest::newRow("its parent") << u".."_s << false;
        QTest::newRow("no name") << QString() << false;
        QTest::newRow("a plain name") << u"plain.m4a"_s << true;
    }

    void assetNamesLeadingOutOfTheFolderHaveNoFile()
    {
        QFETCH(QString, name);
        QFETCH(bool, usable);
        name.replace(u"%1"_s, m_folder->path());
        QFile outside(m_folder->path() + u"/outside.m4a"_s);
        QVERIFY(outside.open(QIODevice::WriteOnly));
        outside.write("a file the cloud must not hand out");
        outside.close();
        CoroTest::await(database().saveZone(talk));
        save(database(), makeRecord(u"q"_s, talk, {{u"audio"_s, CloudAsset(outside.fileName())}}));
        QVERIFY(QDir().mkpath(directory() + u"/assets/sub"_s));
        for (const QString &inside : {u"/assets/sub/inside.m4a"_s, u"/assets/plain.m4a"_s}) {
            QFile file(directory() + inside);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        writeStraight(directory(), "UPDATE fields SET value = ? WHERE key = 'audio'",
                      [&](SqliteStatement &statement) { statement.bindText(1, name); });
        const QStringList filesBefore = assetFiles(directory());

        CloudRecord read = fetch(database(), {u"q"_s, talk});
        const CloudValue audio = read.value(u"audio"_s);
        QVERIFY(std::holds_alternative<CloudAsset>(audio));
        const QString path = std::get<CloudAsset>(audio).filePath;
        QCOMPARE(path, usable ? directory() + u"/assets/"_s + name : QString());
        QCOMPARE(read.asset(u"audio"_s).has_value(), usable);

        // Saving the record read back copies nothing from outside into the cloud.
        read.setValue(u"status"_s, u"seen"_s);
        const auto saved = [&]() -> std::optional<CloudError> {
            try {
                save(database(), read);
                return std::nullopt;
            } catch (const CloudError &error) {
                return error;
            }
        }();
        QCOMPARE(saved.has_value(), !usable);
        QCOMPARE(assetFiles(directory()), filesBefore);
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
