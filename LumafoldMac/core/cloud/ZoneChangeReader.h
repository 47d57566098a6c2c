#pragma once

#include "cloud/CloudDatabase.h"

#include <QByteArray>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

// Reads what changed in a zone since a position, one page at a time, until the service says no
// more changes wait. One rule for a position the service no longer knows (an expired change
// token): the read starts over from the zone's beginning, once per read; a second expiry, or an
// expiry of a read that started at the beginning, fails like any other error.
class ZoneChangeReader
{
public:
    ZoneChangeReader(std::shared_ptr<CloudDatabase> cloud, CloudZoneID zone, std::optional<QByteArray> since);

    // The next page, or nothing once the last page has been read. Throws the service's CloudError.
    QCoro::Task<std::optional<ZoneChanges>> next();

    // The last page returned was the first one after starting over: whatever the earlier pages of
    // this read held is also in the pages from the beginning.
    bool startedOver() const { return m_startedOver; }

    // Where the next read continues: after the last page returned, else where this one began.
    const std::optional<QByteArray> &position() const { return m_position; }

private:
    std::shared_ptr<CloudDatabase> m_cloud;
    CloudZoneID m_zone;
    std::optional<QByteArray> m_position;
    bool m_hasStartedOver = false;
    bool m_startedOver = false;
    bool m_isDone = false;
};
