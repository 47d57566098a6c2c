#pragma once

#include "cloud/CloudDatabase.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>

// The embedded cloud: a real database that the program, lumafold-cloud and tests share, kept in
// ~/Library/Application Support/Lumafold/LocalCloud/<container identifier>/ (private.sqlite and
// assets/). Several processes may use one folder at once.
//
// All SQLite work runs on one worker thread that owns the connection; every operation is awaited
// from the calling (main) thread, so a busy database never blocks the event loop. Every call is
// atomic, whatever the caller asks for. Failures are thrown as CloudError.
class LocalCloudDatabase final : public CloudDatabase
{
public:
    // Opens (lazily, on its worker thread) the database in the given folder.
    explicit LocalCloudDatabase(const QString &directory);
    // Waits for the call in progress on the worker thread, if any.
    ~LocalCloudDatabase() override;

    static QString defaultDirectory(const QString &containerIdentifier);

    const QString &directory() const { return m_directory; }

    // Records per change read; 200 unless changed (tests use small pages).
    void setPageSize(int pageSize);
    int pageSize() const { return m_pageSize; }

    QCoro::Task<> saveZone(CloudZoneID zone) override;
    QCoro::Task<> modifyRecords(QList<CloudRecord> saving, QList<CloudRecordID> deleting, SavePolicy savePolicy,
                                bool atomically) override;
    QCoro::Task<ZoneChanges> recordZoneChanges(CloudZoneID zone, std::optional<QByteArray> since) override;

    // modifyRecordZones(saving: [], deleting: [zone]): its records go with it and its change tokens
    // expire. Deleting a zone that does not exist changes nothing.
    QCoro::Task<> deleteZone(CloudZoneID zone);
    // The stored record, or nothing when there is none; a missing zone fails with code 26.
    QCoro::Task<std::optional<CloudRecord>> fetchRecord(CloudRecordID id);
    // Every stored record of the zone (of all zones without one), by zone, in change order.
    // A missing zone gives an empty list.
    QCoro::Task<QList<CloudRecord>> records(std::optional<CloudZoneID> zone = std::nullopt);

private:
    class Worker;

    QString m_directory;
    int m_pageSize = 200;
    std::unique_ptr<Worker> m_worker;
};
