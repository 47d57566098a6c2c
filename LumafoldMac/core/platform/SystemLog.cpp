#include "platform/SystemLog.h"

#include "platform/Error.h"

#include <cstdio>
#include <syslog.h>

namespace SystemLog {

void write(const QString &line)
{
    const QByteArray utf8 = line.toUtf8();
    syslog(LOG_NOTICE, "%s", utf8.constData());
    std::fprintf(stderr, "%s\n", utf8.constData());
    std::fflush(stderr);
}

QString lineWithError(const QString &format, const std::exception &error)
{
    return QString(format).replace(QStringLiteral("%@"), fullErrorDescription(error));
}

} // namespace SystemLog
