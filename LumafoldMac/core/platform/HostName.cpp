#include "platform/HostName.h"

#include <QFile>
#include <QSysInfo>

using namespace Qt::StringLiterals;

namespace HostName {

QString localizedName(const QString &machineInfo, const QString &hostName)
{
    for (const QString &line : machineInfo.split(u'\n')) {
        const QString trimmed = line.trimmed();
        if (!trimmed.startsWith(u"PRETTY_HOSTNAME="_s))
            continue;
        QString value = trimmed.mid(16).trimmed();
        if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front())
            value = value.mid(1, value.size() - 2);
        if (!value.isEmpty())
            return value;
    }
    if (!hostName.trimmed().isEmpty())
        return hostName.trimmed();
    return u"Mac"_s;
}

QString localizedName()
{
    QFile file(u"/etc/machine-info"_s);
    QString machineInfo;
    if (file.open(QIODevice::ReadOnly))
        machineInfo = QString::fromUtf8(file.readAll());
    return localizedName(machineInfo, QSysInfo::machineHostName());
}

} // namespace HostName
