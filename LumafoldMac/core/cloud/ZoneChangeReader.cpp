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
        std::optional<CloudError> zoneGone;
        try {
            ZoneChanges changes = co_await m_cloud->recordZoneChanges(m_zone, m_position);
            m_position = changes.changeToken;
            m_isDone = !changes.moreComing;
            co_return changes;
        } catch (const CloudError &error) {
            // Without starting over, an expired position would fail every later read for good.
            const bool expired = error.isChangeTokenExpired() && !m_hasStartedOver && m_position;
            // Nothing else saves a zone that vanished after it was first saved. Once is enough for
            // one read: a zone that keeps vanishing fails the read instead of looping.
            const bool gone = error.cloudCode() == CloudError::ZoneNotFound && !m_hasSavedZone;
            if (!expired && !gone)
                throw;
            if (gone)
                zoneGone = error;
        }
        if (zoneGone) {
            m_hasSavedZone = true;
            co_await m_cloud->saveZone(m_zone);
            m_zoneLoss = std::move(zoneGone);
        } else {
            m_hasStartedOver = true;
        }
        // Either way the old position is of no use now.
        m_startedOver = true;
        m_position.reset();
    }
}
