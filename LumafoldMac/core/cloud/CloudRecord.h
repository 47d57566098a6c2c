#pragma once

#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>
#include <variant>

// A zone in the user's private database. The owner is always the signed-in user.
// The identifier types have real constructors: GCC 12 destroys a brace-built aggregate argument
// of a coroutine twice when it is created inside the co_await expression.
struct CloudZoneID
{
    CloudZoneID() = default;
    CloudZoneID(QString zoneName, QString ownerName = defaultOwnerName())
        : zoneName(std::move(zoneName))
        , ownerName(std::move(ownerName))
    {
    }

    QString zoneName;
    QString ownerName = defaultOwnerName();

    static QString defaultOwnerName();

    friend bool operator==(const CloudZoneID &, const CloudZoneID &) = default;
};

struct CloudRecordID
{
    CloudRecordID() = default;
    CloudRecordID(QString recordName, CloudZoneID zoneID)
        : recordName(std::move(recordName))
        , zoneID(std::move(zoneID))
    {
    }

    QString recordName;
    CloudZoneID zoneID;

    friend bool operator==(const CloudRecordID &, const CloudRecordID &) = default;
};

size_t qHash(const CloudZoneID &zone, size_t seed = 0);
size_t qHash(const CloudRecordID &id, size_t seed = 0);

// A file attached to a record; the reader gets a local file that is readable at once. A value read
// with an empty filePath is an asset the database holds but cannot hand out as a file (its stored
// name leads out of the database's own folder): the record carrying it is malformed.
struct CloudAsset
{
    CloudAsset() = default;
    explicit CloudAsset(QString filePath, std::shared_ptr<const void> lifetime = {})
        : filePath(std::move(filePath))
        , lifetime(std::move(lifetime))
    {
    }

    QString filePath;
    // Set when the database made the file for this value alone (a download): the file goes when
    // the last copy of the value does.
    std::shared_ptr<const void> lifetime;

    friend bool operator==(const CloudAsset &a, const CloudAsset &b) { return a.filePath == b.filePath; }
};

// A field value. std::monostate is "no value": setting it removes the field on save.
using CloudValue = std::variant<std::monostate, QString, QDateTime, qint64, double, CloudAsset>;

// One record: type, identifier, typed fields and the server's metadata. Setting a field marks its
// key as changed, which the changed-keys save policy relies on.
class CloudRecord
{
public:
    CloudRecord() = default;
    CloudRecord(QString recordType, CloudRecordID recordID);

    const QString &recordType() const { return m_recordType; }
    const CloudRecordID &recordID() const { return m_recordID; }

    // The stored value, or std::monostate when the field is absent.
    CloudValue value(const QString &key) const;
    void setValue(const QString &key, CloudValue value);
    // A value as the server holds it, when a record is read back: not a change to save.
    void setServerValue(const QString &key, CloudValue value);
    const QMap<QString, CloudValue> &fields() const { return m_fields; }

    // Typed reads: a field of another type counts as absent. A date is a point within the years 1
    // to 9999; any other date value counts as absent too (see hasUnusableDate).
    std::optional<QString> string(const QString &key) const;
    std::optional<QDateTime> date(const QString &key) const;
    // The field holds a date value that is no usable point in time: invalid (a stored NaN), or
    // outside the years 1 to 9999. Such a record is malformed rather than missing the field.
    bool hasUnusableDate(const QString &key) const;
    // A stored time, in milliseconds since 1970 UTC, as a date value: an invalid date unless it
    // falls within the years 1 to 9999, so a bad stored number never reads as another date.
    static QDateTime dateFromMilliseconds(qint64 milliseconds);
    std::optional<qint64> integer(const QString &key) const;
    std::optional<double> real(const QString &key) const;
    // An asset whose local file exists.
    std::optional<CloudAsset> asset(const QString &key) const;

    const QSet<QString> &changedKeys() const { return m_changedKeys; }
    void clearChangedKeys() { m_changedKeys.clear(); }

    // Server metadata; empty on a record that was never saved.
    const std::optional<QDateTime> &creationDate() const { return m_creationDate; }
    const std::optional<QDateTime> &modificationDate() const { return m_modificationDate; }
    const QString &changeTag() const { return m_changeTag; }
    void setServerMetadata(std::optional<QDateTime> creationDate, std::optional<QDateTime> modificationDate,
                           QString changeTag);

private:
    QString m_recordType;
    CloudRecordID m_recordID;
    QMap<QString, CloudValue> m_fields;
    QSet<QString> m_changedKeys;
    std::optional<QDateTime> m_creationDate;
    std::optional<QDateTime> m_modificationDate;
    QString m_changeTag;
};
