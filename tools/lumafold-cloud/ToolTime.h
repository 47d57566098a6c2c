#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

// TIME on the command line and in import files: ISO 8601 with an offset ("Z" or "+02:00"), or
// Unix seconds, integer or fractional. A time without an offset is refused rather than guessed.
namespace ToolTime {

std::optional<QDateTime> parse(const QString &text);
std::optional<QDateTime> fromUnixSeconds(double seconds);

// UTC with milliseconds: 2024-05-01T08:00:00.000Z.
QString format(const QDateTime &time);

} // namespace ToolTime
