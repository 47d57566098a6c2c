#pragma once

#include "cloud/CloudDatabase.h"

#include <QString>

#include <memory>

// The embedded cloud: a real database that the program, lumafold-cloud and tests share, kept in
// ~/Library/Application Support/Lumafold/LocalCloud/<container identifier>/.
class LocalCloudDatabase final : public CloudDatabase
{
public:
    // Opens (lazily, on its worker thread) the database in the given folder.
    explicit LocalCloudDatabase(const QString &directory);
    ~LocalCloudDatabase() override;

    static QString defaultDirectory(const QString &containerIdentifier);

    QCoro::Task<> saveZone(CloudZoneID zone) override;
    QCoro::Task<> modifyRecords(QList<CloudRecord> saving, QList<CloudRecordID> deleting, SavePolicy savePolicy,
                                bool atomically) override;
    QCoro::Task<ZoneChanges> recordZoneChanges(CloudZoneID zone, std::optional<QByteArray> since) override;

private:
    class Worker;
    std::unique_ptr<Worker> m_worker;
};
