#pragma once

#include <QString>

#include <optional>

// The bundle's version values, compiled in from the CMake project version and build number.
// An empty value counts as missing.
namespace BuildInfo {

std::optional<QString> shortVersion();
std::optional<QString> buildNumber();

// "v" + short version + " (" + build number + ")", with "—" for a missing value.
QString versionLine(const std::optional<QString> &shortVersion, const std::optional<QString> &buildNumber);
QString versionLine();

// The cloud container identifier shared with the watch and phone apps.
QString cloudContainerIdentifier();

} // namespace BuildInfo
