#include "platform/BuildInfo.h"

namespace {

std::optional<QString> nonEmpty(const char *value)
{
    const QString text = QString::fromUtf8(value);
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

} // namespace

namespace BuildInfo {

std::optional<QString> shortVersion()
{
    return nonEmpty(LUMAFOLD_VERSION);
}

std::optional<QString> buildNumber()
{
    return nonEmpty(LUMAFOLD_BUILD_NUMBER);
}

QString versionLine(const std::optional<QString> &shortVersion, const std::optional<QString> &buildNumber)
{
    const QString missing = QStringLiteral("\u2014");
    return QStringLiteral("v") + shortVersion.value_or(missing) + QStringLiteral(" (") + buildNumber.value_or(missing)
         + QStringLiteral(")");
}

QString versionLine()
{
    return versionLine(shortVersion(), buildNumber());
}

QString cloudContainerIdentifier()
{
    return QString::fromUtf8(LUMAFOLD_CLOUD_CONTAINER);
}

} // namespace BuildInfo
