#include "ToolTime.h"

#include <QRegularExpression>

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

// About ±285,000 years: beyond that QDateTime and the millisecond field would overflow.
constexpr double largestSeconds = 9e12;

} // namespace

namespace ToolTime {

std::optional<QDateTime> fromUnixSeconds(double seconds)
{
    if (!std::isfinite(seconds) || std::abs(seconds) > largestSeconds)
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(std::llround(seconds * 1000.0), Qt::UTC);
}

std::optional<QDateTime> parse(const QString &text)
{
    static const QRegularExpression unixSeconds(u"^[+-]?[0-9]+(\\.[0-9]+)?$"_s);
    const QString trimmed = text.trimmed();
    if (unixSeconds.match(trimmed).hasMatch()) {
        bool ok = false;
        // Whole seconds are converted exactly; only fractions go through a double.
        const qint64 whole = trimmed.toLongLong(&ok);
        if (ok) {
            if (std::abs(double(whole)) > largestSeconds)
                return std::nullopt;
            return QDateTime::fromMSecsSinceEpoch(whole * 1000, Qt::UTC);
        }
        return fromUnixSeconds(trimmed.toDouble());
    }

    if (!trimmed.contains(u'T'))
        return std::nullopt;
    const QDateTime time = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
    if (!time.isValid() || time.timeSpec() == Qt::LocalTime)
        return std::nullopt;
    return time.toUTC();
}

QString format(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

} // namespace ToolTime
