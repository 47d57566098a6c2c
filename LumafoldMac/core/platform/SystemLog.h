#pragma once

#include <QString>

#include <exception>
#include <functional>

// Where the program's few log lines go. Production writes to syslog and standard error;
// tests hand their own sink to the objects that log.
using LogSink = std::function<void(const QString &line)>;

namespace SystemLog {

void write(const QString &line);

// The line about a failure: format with "%@" replaced by the error's full description.
QString lineWithError(const QString &format, const std::exception &error);

} // namespace SystemLog
