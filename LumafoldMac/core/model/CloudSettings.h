#pragma once

#include <QString>

// Which cloud the program meets the watch and the phone on. The embedded cloud is the default;
// the web backend reaches the user's real private database.
struct CloudSettings
{
    enum class Backend { Local, Web };

    Backend backend = Backend::Local;
    // The web backend's container identifier ("iCloud.…"), environment ("development" or
    // "production"), API token and base address (empty: the service's own).
    QString containerIdentifier;
    QString environment;
    QString apiToken;
    QString serviceURL;

    friend bool operator==(const CloudSettings &, const CloudSettings &) = default;
};
