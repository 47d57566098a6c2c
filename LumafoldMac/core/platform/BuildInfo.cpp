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

QString cloudContainerIdentifier()
{
    return QString::fromUtf8(LUMAFOLD_CLOUD_CONTAINER);
}

} // namespace BuildInfo
