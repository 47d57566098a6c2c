#pragma once

#include <QString>

namespace HostName {

// The computer's name as people know it: the pretty host name of /etc/machine-info, else the
// host name, else "Mac".
QString localizedName();

// Pure part of the above, for tests: machine-info text and host name in, name out.
QString localizedName(const QString &machineInfo, const QString &hostName);

} // namespace HostName
