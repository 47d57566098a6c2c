#include "platform/Clock.h"

#include <QTimeZone>

namespace {

class SystemClock final : public Clock
{
public:
    QDateTime now() const override { return QDateTime::currentDateTimeUtc(); }
};

} // namespace

std::shared_ptr<const Clock> Clock::system()
{
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

QDateTime Clock::distantPast()
{
    return QDateTime::fromSecsSinceEpoch(-62135769600LL, Qt::UTC);
}
