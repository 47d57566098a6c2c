#pragma once

#include <QDateTime>

#include <memory>

// Wall-clock time through a seam, so expiry and heartbeat logic can be tested without sleeping.
class Clock
{
public:
    virtual ~Clock() = default;

    // The current moment, in UTC.
    virtual QDateTime now() const = 0;

    static std::shared_ptr<const Clock> system();

    // 0001-01-01 00:00:00 UTC, the earliest date: "never" for timestamps such as the last heartbeat.
    static QDateTime distantPast();
};
