#include "cloud/LocalCloudStore.h"

#include "cloud/CloudError.h"
#include "platform/Paths.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <QThread>
#include <QUuid>

#include <array>
#include <chrono>
#include <limits>

using namespace Qt::StringLiterals;

namespace {

// Long enough to ride out another process's batch, short enough that a stuck lock surfaces.
constexpr int busyTimeoutMilliseconds = 10000;

// Writers take the write lock (waiting out other processes through the busy timeout) before they
// read anything, so the zone's sequence cannot be read by two writers at once.
constexpr auto writing = SqliteTransaction::Begin::Immediate;

const QByteArray tokenMagic = QByteArrayLiteral("LCZ1");

// Each entry moves the schema one version up; PRAGMA user_version holds the count applied.
// Never edit an entry once released: append a new one.
const std::array<const char *, 1> migrations = {
    // 1: zones with an epoch and a change sequence; records keep their tombstones so that
    // deletions can be reported; fields are typed by kind.
    R"sql(
        CREATE TABLE zones (
            id INTEGER PRIMARY KEY,
            zone_name TEXT NOT NULL,
            owner_name TEXT NOT NULL,
            epoch TEXT NOT NULL,
            sequence INTEGER NOT NULL DEFAULT 0,
            created_at INTEGER NOT NULL,
            UNIQUE (zone_name, owner_name)
        );
        CREATE TABLE records (
            id INTEGER PRIMARY KEY,
            zone_id INTEGER NOT NULL REFERENCES zones (id) ON DELETE CASCADE,
            record_name TEXT NOT NULL,
            record_type TEXT NOT NULL,
            created_at INTEGER NOT NULL,
            modified_at INTEGER NOT NULL,
            change_tag TEXT NOT NULL,
            sequence INTEGER NOT NULL,
            deleted INTEGER NOT NULL DEFAULT 0,
            UNIQUE (zone_id, record_name)
        );
        CREATE INDEX records_changes ON records (zone_id, sequence);
        CREATE TABLE fields (
            record_id INTEGER NOT NULL REFERENCES records (id) ON DELETE CASCADE,
            key TEXT NOT NULL,
            kind TEXT NOT NULL,
            value,
            PRIMARY KEY (record_id, key)
        ) WITHOUT ROWID;
    )sql",
};

// How a field's value is stored; the kind column holds the name.
namespace Kind {
constexpr char string[] = "string";
constexpr char date[] = "date";
constexpr char int64[] = "int64";
constexpr char real[] = "double";
constexpr char asset[] = "asset";
} // namespace Kind

// SQLite's result codes, translated into the service's codes a caller can act on and the words
// the status line shows after "iCloud 出错：".
std::pair<CloudError::Code, QString> cloudCode(int resultCode)
{
    switch (resultCode) {
    case SqliteError::Busy:
    case SqliteError::Locked:
        return {CloudError::ZoneBusy, u"内置云正被另一个程序占用，稍后再试"_s};
    case SqliteError::Full:
        return {CloudError::QuotaExceeded, u"磁盘已满，内置云写不进去"_s};
    case SqliteError::CantOpen:
        return {CloudError::NetworkUnavailable, u"无法打开内置云的数据库"_s};
    case SqliteError::Permission:
    case SqliteError::Auth:
        return {CloudError::NetworkUnavailable, u"没有权限使用内置云的数据库"_s};
    case SqliteError::ReadOnly:
        return {CloudError::NetworkUnavailable, u"内置云的数据库只能读，不能写"_s};
    case SqliteError::IoError:
        return {CloudError::NetworkFailure, u"读写内置云的数据库时出错"_s};
    case SqliteError::NotADatabase:
        return {CloudError::InternalError, u"内置云的数据库文件已损坏"_s};
    default:
        return {CloudError::InternalError, u"内置云的数据库出错"_s};
    }
}

// Our words first, then whatever the platform said, unchanged.
QString withDetail(const QString &text, const QString &detail)
{
    return detail.isEmpty() ? text : text + u"："_s + detail;
}

// The one translation of a database failure into the service's error; context, when given, says
// what was being done.
CloudError cloudError(const SqliteError &error, const QString &context = {})
{
    const auto [code, text] = cloudCode(error.code());
    const QString what = context.isEmpty() ? text : text + u"（"_s + context + u"）"_s;
    const QString detail = error.message().isEmpty() ? u"SQLite error %1"_s.arg(error.code()) : error.message();
    return CloudError(code, withDetail(what, detail));
}

// A stored asset is a plain file name in assets/: anything else (a path up and out, an absolute
// path, a name in a subfolder) was written by someone else and must not lead a reader to a file
// elsewhere on the disk.
bool isPlainFileName(const QString &name)
{
    return !name.isEmpty() && name != u"."_s && name != u".."_s && !name.contains(u'/') && !name.contains(QChar(0));
}

// Only a whole number of milliseconds is a stored date; a NaN (which SQLite keeps as NULL), a REAL,
// text or a number outside the years 1 to 9999 put there by another writer reads as an invalid date.
QDateTime storedDate(const SqliteStatement &statement, int column)
{
    if (statement.columnType(column) != SqliteStatement::ColumnType::Integer)
        return QDateTime();
    return CloudRecord::dateFromMilliseconds(statement.columnInt64(column));
}

// Server metadata that is no usable date counts as none.
std::optional<QDateTime> storedMetadataDate(const SqliteStatement &statement, int column)
{
    const QDateTime date = storedDate(statement, column);
    return date.isValid() ? std::optional(date) : std::nullopt;
}

QByteArray newEpoch()
{
    std::array<quint32, 4> words;
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    return QByteArray(reinterpret_cast<const char *>(words.data()), sizeof(words)).toHex();
}

// Unique per save: the epoch keeps a recreated zone's tags apart from the old zone's.
QString changeTag(const QByteArray &epoch, qint64 sequence)
{
    return QString::fromLatin1(epoch.left(8)) + u'-' + QString::number(sequence, 36);
}

QByteArray makeToken(const QByteArray &epoch, qint64 position)
{
    return tokenMagic + ':' + epoch + ':' + QByteArray::number(position);
}

// The position a token stands for, or nothing when it was not issued for this zone's epoch.
std::optional<qint64> tokenPosition(const QByteArray &token, const QByteArray &epoch, qint64 zoneSequence)
{
    const QList<QByteArray> parts = token.split(':');
    if (parts.size() != 3 || parts[0] != tokenMagic || parts[1] != epoch || parts[2].isEmpty())
        return std::nullopt;
    for (char digit : parts[2]) {
        if (digit < '0' || digit > '9')
            return std::nullopt;
    }
    bool ok = false;
    const qint64 position = parts[2].toLongLong(&ok);
    if (!ok || position > zoneSequence)
        return std::nullopt;
    return position;
}

qint64 nowMilliseconds()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Made private whoever makes it: the folder holds the user's questions and transcripts.
void makeFolder(const QString &path)
{
    try {
        Paths::makePrivateFolder(path);
    } catch (const PlatformError &error) {
        throw CloudError(CloudError::NetworkUnavailable,
                         withDetail(u"无法建立内置云的文件夹 %1"_s.arg(path), error.localizedDescription()));
    }
}

// Files copied into assets/ for one call. Unless the call commits, they are removed again, so a
// failed call leaves no trace.
class AssetCopies
{
public:
    explicit AssetCopies(QString assetsDirectory)
        : m_assetsDirectory(std::move(assetsDirectory))
    {
    }
    ~AssetCopies()
    {
        if (m_kept)
            return;
        for (const QString &path : std::as_const(m_created))
            QFile::remove(path);
    }
    AssetCopies(const AssetCopies &) = delete;
    AssetCopies &operator=(const AssetCopies &) = delete;

    // The stored file name for a source file. A file that already lives in assets/ (a record read
    // back and saved again) keeps its name: stored assets are never changed in place.
    QString adopt(const QString &sourcePath)
    {
        if (const auto known = m_names.constFind(sourcePath); known != m_names.cend())
            return *known;
        const QFileInfo source(sourcePath);
        if (sourcePath.isEmpty() || !source.isFile())
            throw CloudError(CloudError::InvalidArguments, u"附件文件不存在：%1"_s.arg(sourcePath));

        QString name;
        if (source.canonicalPath() == QFileInfo(m_assetsDirectory).canonicalFilePath()) {
            name = source.fileName();
        } else {
            makeFolder(m_assetsDirectory);
            name = QUuid::createUuid().toString(QUuid::WithoutBraces);
            if (!source.suffix().isEmpty())
                name += u'.' + source.suffix();
            const QString target = m_assetsDirectory + u'/' + name;
            QFile file(sourcePath);
            if (!file.copy(target)) {
                QFile::remove(target);
                throw CloudError(CloudError::InternalError,
                                 withDetail(u"无法把附件 %1 复制进内置云"_s.arg(sourcePath), file.errorString()));
            }
            m_created.append(target);
        }
        m_names.insert(sourcePath, name);
        return name;
    }

    const QHash<QString, QString> &names() const { return m_names; }
    void keep() { m_kept = true; }

private:
    QString m_assetsDirectory;
    QHash<QString, QString> m_names;
    QStringList m_created;
    bool m_kept = false;
};

} // namespace

LocalCloudStore::LocalCloudStore(QString directory)
    : m_directory(std::move(directory))
{
}

QString LocalCloudStore::databasePath() const
{
    return m_directory + u"/private.sqlite"_s;
}

QString LocalCloudStore::assetsDirectory() const
{
    return m_directory + u"/assets"_s;
}

void LocalCloudStore::close()
{
    m_connection.close();
    m_isOpen = false;
}

template<typename Work>
auto LocalCloudStore::withDatabase(Work &&work)
{
    try {
        open();
        return work();
    } catch (const SqliteError &error) {
        throw cloudError(error);
    }
}

void LocalCloudStore::open()
{
    if (m_isOpen)
        return;
    makeFolder(assetsDirectory());

    try {
        m_connection.open(databasePath(), SqliteConnection::ReadWrite | SqliteConnection::Create);
    } catch (const SqliteError &error) {
        throw cloudError(error, databasePath());
    }
    try {
        m_connection.exec("PRAGMA busy_timeout = " + QByteArray::number(busyTimeoutMilliseconds));
        m_connection.exec("PRAGMA foreign_keys = ON");
        enableWriteAheadLog();
        m_connection.exec("PRAGMA synchronous = NORMAL");
        migrate();
    } catch (...) {
        m_connection.close();
        throw;
    }
    m_isOpen = true;
}

void LocalCloudStore::enableWriteAheadLog()
{
    // Switching a fresh file to WAL needs a lock that SQLite does not always wait for through the
    // busy handler, so several processes opening a new database at once retry here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyTimeoutMilliseconds);
    for (;;) {
        try {
            m_connection.exec("PRAGMA journal_mode = WAL");
            return;
        } catch (const SqliteError &error) {
            if (error.code() != SqliteError::Busy || std::chrono::steady_clock::now() > deadline)
                throw cloudError(error, u"切换到预写日志时"_s);
        }
        QThread::msleep(20);
    }
}

void LocalCloudStore::migrate()
{
    const auto readVersion = [this] {
        SqliteStatement statement = m_connection.prepare("PRAGMA user_version");
        return statement.step() ? int(statement.columnInt64(0)) : 0;
    };
    const int latest = int(migrations.size());
    if (readVersion() == latest)
        return;

    // Read again under the write lock: another process may have migrated meanwhile.
    SqliteTransaction transaction(m_connection, writing);
    const int version = readVersion();
    if (version > latest)
        throw CloudError(CloudError::InternalError,
                         u"内置云的数据库 %1 由更新版本的程序建立（结构第 %2 版，这个版本只认得到第 %3 版）"_s
                             .arg(databasePath())
                             .arg(version)
                             .arg(latest));
    for (int index = version; index < latest; ++index) {
        try {
            m_connection.exec(migrations[index]);
        } catch (const SqliteError &error) {
            throw cloudError(error, u"升级到第 %1 版结构时"_s.arg(index + 1));
        }
    }
    m_connection.exec("PRAGMA user_version = " + QByteArray::number(latest));
    transaction.commit();
}

std::optional<LocalCloudStore::ZoneRow> LocalCloudStore::findZone(const CloudZoneID &zone)
{
    SqliteStatement statement = m_connection.prepare(
        "SELECT id, epoch, sequence FROM zones WHERE zone_name = ? AND owner_name = ?");
    statement.bindText(1, zone.zoneName);
    statement.bindText(2, zone.ownerName);
    if (!statement.step())
        return std::nullopt;
    return ZoneRow{statement.columnInt64(0), statement.columnText(1).toLatin1(), statement.columnInt64(2)};
}

LocalCloudStore::ZoneRow LocalCloudStore::requireZone(const CloudZoneID &zone)
{
    if (auto row = findZone(zone))
        return *row;
    throw CloudError(CloudError::ZoneNotFound, u"内置云里没有“%1”区域"_s.arg(zone.zoneName));
}

void LocalCloudStore::storeSequence(const ZoneRow &zone)
{
    SqliteStatement statement = m_connection.prepare("UPDATE zones SET sequence = ? WHERE id = ?");
    statement.bindInt64(1, zone.sequence);
    statement.bindInt64(2, zone.id);
    statement.step();
    if (m_connection.changes() != 1)
        throw CloudError(CloudError::InternalError, u"写入时区域不见了"_s);
}

void LocalCloudStore::saveZone(const CloudZoneID &zone)
{
    withDatabase([&] {
        // The agent saves its zone on every pass; an existing zone needs no write lock.
        {
            SqliteTransaction read(m_connection);
            const bool exists = findZone(zone).has_value();
            read.commit();
            if (exists)
                return;
        }
        SqliteTransaction transaction(m_connection, writing);
        SqliteStatement statement = m_connection.prepare(
            "INSERT INTO zones (zone_name, owner_name, epoch, created_at) VALUES (?, ?, ?, ?) "
            "ON CONFLICT (zone_name, owner_name) DO NOTHING");
        statement.bindText(1, zone.zoneName);
        statement.bindText(2, zone.ownerName);
        statement.bindText(3, QString::fromLatin1(newEpoch()));
        statement.bindInt64(4, nowMilliseconds());
        statement.step();
        transaction.commit();
    });
}

void LocalCloudStore::deleteZone(const CloudZoneID &zone)
{
    withDatabase([&] {
        SqliteTransaction transaction(m_connection, writing);
        SqliteStatement statement = m_connection.prepare("DELETE FROM zones WHERE zone_name = ? AND owner_name = ?");
        statement.bindText(1, zone.zoneName);
        statement.bindText(2, zone.ownerName);
        statement.step();
        transaction.commit();
    });
}

void LocalCloudStore::modifyRecords(const QList<CloudRecord> &saving, const QList<CloudRecordID> &deleting,
                                    SavePolicy savePolicy)
{
    withDatabase([&] {
        // Files are copied before the transaction so that the write lock is not held during the copy.
        // Only the fields the save writes: an untouched asset of a record read back may have lost
        // its local file, and a save of other fields must not depend on it.
        AssetCopies assets(assetsDirectory());
        for (const CloudRecord &record : saving) {
            const auto adopt = [&](const CloudValue &value) {
                if (const auto *asset = std::get_if<CloudAsset>(&value))
                    assets.adopt(asset->filePath);
            };
            if (savePolicy == SavePolicy::ChangedKeys) {
                for (const QString &key : record.changedKeys())
                    adopt(record.value(key));
            } else {
                for (const CloudValue &value : record.fields())
                    adopt(value);
            }
        }

        SqliteTransaction transaction(m_connection, writing);
        // The write lock is held from BEGIN IMMEDIATE on, so no other writer can move a zone's
        // sequence while this call numbers its changes from the value it read.
        struct ZoneWrite
        {
            ZoneRow zone;
            qint64 storedSequence = 0;
        };
        QHash<CloudZoneID, ZoneWrite> zones;
        const auto zoneFor = [&](const CloudZoneID &zoneID) -> ZoneRow & {
            auto it = zones.find(zoneID);
            if (it == zones.end()) {
                const ZoneRow zone = requireZone(zoneID);
                it = zones.insert(zoneID, {zone, zone.sequence});
            }
            return it->zone;
        };
        for (const CloudRecord &record : saving)
            saveRecord(record, zoneFor(record.recordID().zoneID), savePolicy, assets.names());
        // Saves come first, so no record of this call is written again after its fields are gone.
        QList<qint64> deleted;
        for (const CloudRecordID &id : deleting) {
            if (const auto recordId = deleteRecord(id, zoneFor(id.zoneID)))
                deleted.append(*recordId);
        }
        clearFields(deleted);
        for (const ZoneWrite &write : std::as_const(zones)) {
            if (write.zone.sequence != write.storedSequence)
                storeSequence(write.zone);
        }
        transaction.commit();
        assets.keep();
    });
}

void LocalCloudStore::saveRecord(const CloudRecord &record, ZoneRow &zone, SavePolicy savePolicy,
                                 const QHash<QString, QString> &assetNames)
{
    SqliteStatement lookup = m_connection.prepare(
        "SELECT id, record_type, created_at, change_tag, deleted FROM records WHERE zone_id = ? AND record_name = ?");
    lookup.bindInt64(1, zone.id);
    lookup.bindText(2, record.recordID().recordName);
    const bool hasRow = lookup.step();
    const bool exists = hasRow && lookup.columnInt64(4) == 0;

    if (savePolicy == SavePolicy::IfServerRecordUnchanged && exists && lookup.columnText(3) != record.changeTag())
        throw CloudError(CloudError::ServerRecordChanged,
                         u"记录“%1”在内置云里已经被改过"_s.arg(record.recordID().recordName));

    // A changed-keys save writes only the keys set on the record, also when it creates the record.
    const bool mergeChangedKeys = savePolicy == SavePolicy::ChangedKeys;
    const qint64 now = nowMilliseconds();
    const qint64 sequence = ++zone.sequence;
    const QString tag = changeTag(zone.epoch, sequence);

    qint64 recordId = 0;
    if (hasRow) {
        recordId = lookup.columnInt64(0);
        const QString recordType = mergeChangedKeys && exists ? lookup.columnText(1) : record.recordType();
        const qint64 createdAt = exists ? lookup.columnInt64(2) : now;
        SqliteStatement update = m_connection.prepare(
            "UPDATE records SET record_type = ?, created_at = ?, modified_at = ?, change_tag = ?, sequence = ?, "
            "deleted = 0 WHERE id = ?");
        update.bindText(1, recordType);
        update.bindInt64(2, createdAt);
        update.bindInt64(3, now);
        update.bindText(4, tag);
        update.bindInt64(5, sequence);
        update.bindInt64(6, recordId);
        update.step();
    } else {
        // Without RETURNING: SQLite buffers returned rows in a temporary table of their own, which
        // costs more than the insert itself.
        SqliteStatement insert = m_connection.prepare(
            "INSERT INTO records (zone_id, record_name, record_type, created_at, modified_at, change_tag, sequence) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)");
        insert.bindInt64(1, zone.id);
        insert.bindText(2, record.recordID().recordName);
        insert.bindText(3, record.recordType());
        insert.bindInt64(4, now);
        insert.bindInt64(5, now);
        insert.bindText(6, tag);
        insert.bindInt64(7, sequence);
        insert.step();
        recordId = m_connection.lastInsertRowId();
    }

    if (mergeChangedKeys) {
        SqliteStatement remove = m_connection.prepare("DELETE FROM fields WHERE record_id = ? AND key = ?");
        for (const QString &key : record.changedKeys()) {
            remove.reset();
            remove.bindInt64(1, recordId);
            remove.bindText(2, key);
            remove.step();
            insertField(recordId, key, record.value(key), assetNames);
        }
    } else {
        // A record just inserted has no fields yet.
        if (hasRow) {
            SqliteStatement clear = m_connection.prepare("DELETE FROM fields WHERE record_id = ?");
            clear.bindInt64(1, recordId);
            clear.step();
        }
        for (auto it = record.fields().cbegin(); it != record.fields().cend(); ++it)
            insertField(recordId, it.key(), it.value(), assetNames);
    }
}

void LocalCloudStore::insertField(qint64 recordId, const QString &key, const CloudValue &value,
                                  const QHash<QString, QString> &assetNames)
{
    if (std::holds_alternative<std::monostate>(value))
        return;
    SqliteStatement insert = m_connection.prepare(
        "INSERT INTO fields (record_id, key, kind, value) VALUES (?, ?, ?, ?)");
    insert.bindInt64(1, recordId);
    insert.bindText(2, key);
    if (const auto *text = std::get_if<QString>(&value)) {
        insert.bindText(3, QLatin1StringView(Kind::string));
        insert.bindText(4, *text);
    } else if (const auto *date = std::get_if<QDateTime>(&value)) {
        if (!date->isValid())
            throw CloudError(CloudError::InvalidArguments, u"字段 %1 的日期无效"_s.arg(key));
        insert.bindText(3, QLatin1StringView(Kind::date));
        insert.bindInt64(4, date->toMSecsSinceEpoch());
    } else if (const auto *integer = std::get_if<qint64>(&value)) {
        insert.bindText(3, QLatin1StringView(Kind::int64));
        insert.bindInt64(4, *integer);
    } else if (const auto *real = std::get_if<double>(&value)) {
        insert.bindText(3, QLatin1StringView(Kind::real));
        insert.bindDouble(4, *real);
    } else if (const auto *asset = std::get_if<CloudAsset>(&value)) {
        insert.bindText(3, QLatin1StringView(Kind::asset));
        insert.bindText(4, assetNames.value(asset->filePath));
    }
    insert.step();
}

std::optional<qint64> LocalCloudStore::deleteRecord(const CloudRecordID &id, ZoneRow &zone)
{
    SqliteStatement lookup = m_connection.prepare(
        "SELECT id FROM records WHERE zone_id = ? AND record_name = ? AND deleted = 0");
    lookup.bindInt64(1, zone.id);
    lookup.bindText(2, id.recordName);
    if (!lookup.step())
        return std::nullopt;
    const qint64 recordId = lookup.columnInt64(0);
    const qint64 sequence = ++zone.sequence;

    // The row stays as a tombstone so that change reads can report the deletion.
    SqliteStatement update = m_connection.prepare(
        "UPDATE records SET deleted = 1, modified_at = ?, change_tag = ?, sequence = ? WHERE id = ?");
    update.bindInt64(1, nowMilliseconds());
    update.bindText(2, changeTag(zone.epoch, sequence));
    update.bindInt64(3, sequence);
    update.bindInt64(4, recordId);
    update.step();
    return recordId;
}

void LocalCloudStore::clearFields(const QList<qint64> &recordIds)
{
    if (recordIds.isEmpty())
        return;
    // One statement for the whole call: a delete from fields, a child table, first gathers the
    // keys it removes in a temporary table, which per record would cost more than the deletion.
    QByteArray list = "[";
    for (const qint64 recordId : recordIds)
        list += QByteArray::number(recordId) + ',';
    list.back() = ']';
    SqliteStatement clear = m_connection.prepare(
        "DELETE FROM fields WHERE record_id IN (SELECT value FROM json_each(?))");
    clear.bindText(1, QString::fromLatin1(list));
    clear.step();
}

namespace {

// Columns every record query selects, in this order.
constexpr char recordColumns[] =
    "records.id, records.record_name, records.record_type, records.created_at, records.modified_at, "
    "records.change_tag, records.deleted, zones.zone_name, zones.owner_name";

} // namespace

CloudAsset LocalCloudStore::storedAsset(const QString &name) const
{
    // Without a file: the reader learns the record is malformed, and nothing outside assets/ is
    // opened, looked at or copied on its account.
    if (!isPlainFileName(name))
        return CloudAsset();
    return CloudAsset(assetsDirectory() + u'/' + name);
}

namespace {

// The few texts that repeat on every row of a read (field names, kinds, record types, zone and
// owner names) as one shared QString each, instead of a new copy per row and field.
class RepeatedTexts
{
public:
    QString operator()(QByteArrayView utf8)
    {
        const auto found = m_texts.constFind(QByteArray::fromRawData(utf8.data(), utf8.size()));
        if (found != m_texts.cend())
            return *found;
        return *m_texts.insert(utf8.toByteArray(), QString::fromUtf8(utf8));
    }

private:
    QHash<QByteArray, QString> m_texts;
};

} // namespace

QList<CloudRecord> LocalCloudStore::readRecords(SqliteStatement &statement, QList<CloudRecordID> *deleted,
                                                qint64 *lastSequence)
{
    SqliteStatement fields = m_connection.prepare("SELECT key, kind, value FROM fields WHERE record_id = ?");
    RepeatedTexts repeated;
    QList<CloudRecord> result;
    while (statement.step()) {
        const CloudRecordID id{statement.columnText(1),
                               CloudZoneID{repeated(statement.columnUtf8(7)), repeated(statement.columnUtf8(8))}};
        if (lastSequence)
            *lastSequence = statement.columnInt64(9);
        if (statement.columnInt64(6) != 0) {
            if (deleted)
                deleted->append(id);
            continue;
        }
        CloudRecord record(repeated(statement.columnUtf8(2)), id);
        fields.reset();
        fields.bindInt64(1, statement.columnInt64(0));
        while (fields.step()) {
            const QString key = repeated(fields.columnUtf8(0));
            const QByteArrayView kind = fields.columnUtf8(1);
            if (kind == Kind::string)
                record.setServerValue(key, fields.columnText(2));
            else if (kind == Kind::date)
                record.setServerValue(key, storedDate(fields, 2));
            else if (kind == Kind::int64)
                record.setServerValue(key, fields.columnInt64(2));
            else if (kind == Kind::real)
                record.setServerValue(key, fields.columnIsNull(2) ? std::numeric_limits<double>::quiet_NaN()
                                                                  : fields.columnDouble(2));
            else if (kind == Kind::asset)
                record.setServerValue(key, storedAsset(fields.columnText(2)));
        }
        record.setServerMetadata(storedMetadataDate(statement, 3), storedMetadataDate(statement, 4),
                                 statement.columnText(5));
        result.append(std::move(record));
    }
    return result;
}

ZoneChanges LocalCloudStore::recordZoneChanges(const CloudZoneID &zone, const std::optional<QByteArray> &since,
                                               int pageSize)
{
    return withDatabase([&] {
        // One read transaction: the page and the zone's sequence come from the same snapshot.
        SqliteTransaction transaction(m_connection);
        const ZoneRow row = requireZone(zone);
        qint64 position = 0;
        if (since) {
            const auto decoded = tokenPosition(*since, row.epoch, row.sequence);
            if (!decoded)
                throw CloudError(CloudError::ChangeTokenExpired,
                                 u"内置云不再认得“%1”区域上次读到的位置，将从头读取"_s.arg(zone.zoneName));
            position = *decoded;
        }

        SqliteStatement page = m_connection.prepare(QByteArray("SELECT ") + recordColumns
                                                    + ", records.sequence "
                                                      "FROM records JOIN zones ON zones.id = records.zone_id "
                                                      "WHERE records.zone_id = ? AND records.sequence > ? "
                                                      "ORDER BY records.sequence LIMIT ?");
        page.bindInt64(1, row.id);
        page.bindInt64(2, position);
        page.bindInt64(3, pageSize);

        ZoneChanges changes;
        qint64 lastSequence = position;
        for (CloudRecord &record : readRecords(page, &changes.deleted, &lastSequence))
            changes.changed.append({record.recordID(), std::move(record)});
        position = lastSequence;

        SqliteStatement more = m_connection.prepare(
            "SELECT EXISTS (SELECT 1 FROM records WHERE zone_id = ? AND sequence > ?)");
        more.bindInt64(1, row.id);
        more.bindInt64(2, position);
        changes.moreComing = more.step() && more.columnInt64(0) != 0;
        changes.changeToken = makeToken(row.epoch, position);
        transaction.commit();
        return changes;
    });
}

std::optional<CloudRecord> LocalCloudStore::fetchRecord(const CloudRecordID &id)
{
    return withDatabase([&]() -> std::optional<CloudRecord> {
        SqliteTransaction transaction(m_connection);
        const ZoneRow zone = requireZone(id.zoneID);
        SqliteStatement statement = m_connection.prepare(
            QByteArray("SELECT ") + recordColumns
            + " FROM records JOIN zones ON zones.id = records.zone_id "
              "WHERE records.zone_id = ? AND records.record_name = ? AND records.deleted = 0");
        statement.bindInt64(1, zone.id);
        statement.bindText(2, id.recordName);
        QList<CloudRecord> found = readRecords(statement);
        transaction.commit();
        if (found.isEmpty())
            return std::nullopt;
        return found.takeFirst();
    });
}

QList<CloudRecord> LocalCloudStore::records(const std::optional<CloudZoneID> &zone)
{
    return withDatabase([&] {
        SqliteTransaction transaction(m_connection);
        QByteArray sql = QByteArray("SELECT ") + recordColumns
                       + " FROM records JOIN zones ON zones.id = records.zone_id WHERE records.deleted = 0";
        if (zone)
            sql += " AND zones.zone_name = ? AND zones.owner_name = ?";
        sql += " ORDER BY zones.zone_name, zones.owner_name, records.sequence";
        SqliteStatement statement = m_connection.prepare(sql);
        if (zone) {
            statement.bindText(1, zone->zoneName);
            statement.bindText(2, zone->ownerName);
        }
        QList<CloudRecord> result = readRecords(statement);
        transaction.commit();
        return result;
    });
}
