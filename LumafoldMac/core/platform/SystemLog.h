#pragma once

#include <QString>

#include <functional>

// Where the program's few log lines go. Production writes to syslog and standard error;
// tests hand their own sink to the objects that log.
using LogSink = std::function<void(const QString &line)>;

namespace SystemLog {

void write(const QString &line);

} // namespace SystemLog
