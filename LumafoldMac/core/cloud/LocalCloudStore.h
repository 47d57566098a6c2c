#pragma once

#include "cloud/CloudDatabase.h"
#include "platform/Sqlite.h"

#include <QList>
#include <QString>

#include <optional>

// The SQLite side of the embedded cloud: synchronous, and used from one thread only (the worker
// thread of LocalCloudDatabase). Every operation is one transaction; every failure is thrown as a
// CloudError. The connection is opened on first use and reopened by the next call after a failed
// open, so a folder that becomes writable later heals without a restart.
class LocalCloudStore
{
public:
    explicit LocalCloudStore(QString directory);

    void saveZone(const CloudZoneID &zone);
    void deleteZone(const CloudZoneID &zone);
    void modifyRecords(const QList<CloudRecord> &saving, const QList<CloudRecordID> &deleting, SavePolicy savePolicy);
    ZoneChanges recordZoneChanges(const CloudZoneID &zone, const std::optional<QByteArray> &since, int pageSize);
    std::optional<CloudRecord> fetchRecord(const CloudRecordID &id);
    QList<CloudRecord> records(const std::optional<CloudZoneID> &zone);

    void close();

    QString databasePath() const;
    QString assetsDirectory() const;

private:
    struct ZoneRow
    {
        qint64 id = 0;
        QByteArray epoch;
        qint64 sequence = 0;
    };

    void open();
    void enableWriteAheadLog();
    void migrate();

    std::optional<ZoneRow> findZone(const CloudZoneID &zone);
    ZoneRow requireZone(const CloudZoneID &zone);
    qint64 nextSequence(qint64 zoneId);
    void saveRecord(const CloudRecord &record, const ZoneRow &zone, SavePolicy savePolicy,
                    const QHash<QString, QString> &assetNames);
    void deleteRecord(const CloudRecordID &id, const ZoneRow &zone);
    void insertField(qint64 recordId, const QString &key, const CloudValue &value,
                     const QHash<QString, QString> &assetNames);
    // Reads every row of a statement that selects the record columns; tombstones go to deleted.
    // With lastSequence, the statement selects the change sequence as its tenth column.
    QList<CloudRecord> readRecords(SqliteStatement &statement, QList<CloudRecordID> *deleted = nullptr,
                                   qint64 *lastSequence = nullptr);

    // Opens the database if needed and runs work, with SQLite's failures thrown as CloudError.
    template<typename Work>
    auto withDatabase(Work &&work);

    QString m_directory;
    SqliteConnection m_connection;
    bool m_isOpen = false;
};
