#include "cloud/ZoneChangeReader.h"

ZoneChangeReader::ZoneChangeReader(std::shared_ptr<CloudDatabase> cloud, CloudZoneID zone,
                                   std::optional<QByteArray> since)
    : m_cloud(std::move(cloud))
    , m_zone(std::move(zone))
    , m_position(std::move(since))
{
}

QCoro::Task<std::optional<ZoneChanges>> ZoneChangeReader::next()
{
    m_startedOver = false;
    if (m_isDone)
        co_return std::nullopt;
    for (;;) {
        bool expired = false;
        try {
            ZoneChanges changes = co_await m_cloud->recordZoneChanges(m_zone, m_position);
            m_position = changes.changeToken;
            m_isDone = !changes.moreComing;
            co_return changes;
        } catch (const CloudError &error) {
            // Without starting over, an expired position would fail every later read for good.
            if (!error.isChangeTokenExpired() || m_hasStartedOver || !m_position)
                throw;
            expired = true;
        }
        if (expired) {
            m_hasStartedOver = true;
            m_startedOver = true;
            m_position.reset();
        }
    }
}
