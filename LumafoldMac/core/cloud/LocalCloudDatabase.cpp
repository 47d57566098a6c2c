#include "cloud/LocalCloudDatabase.h"

#include "platform/Paths.h"

using namespace Qt::StringLiterals;

// Placeholder until the embedded cloud is built: every call fails as if offline.
class LocalCloudDatabase::Worker
{
};

LocalCloudDatabase::LocalCloudDatabase(const QString &)
    : m_worker(std::make_unique<Worker>())
{
}

LocalCloudDatabase::~LocalCloudDatabase() = default;

QString LocalCloudDatabase::defaultDirectory(const QString &containerIdentifier)
{
    return Paths::applicationSupport() + u"/LocalCloud/"_s + containerIdentifier;
}

QCoro::Task<> LocalCloudDatabase::saveZone(CloudZoneID)
{
    throw CloudError(CloudError::NetworkUnavailable, u"not built yet"_s);
    co_return;
}

QCoro::Task<> LocalCloudDatabase::modifyRecords(QList<CloudRecord>, QList<CloudRecordID>, SavePolicy, bool)
{
    throw CloudError(CloudError::NetworkUnavailable, u"not built yet"_s);
    co_return;
}

QCoro::Task<ZoneChanges> LocalCloudDatabase::recordZoneChanges(CloudZoneID, std::optional<QByteArray>)
{
    throw CloudError(CloudError::NetworkUnavailable, u"not built yet"_s);
    co_return ZoneChanges{};
}
