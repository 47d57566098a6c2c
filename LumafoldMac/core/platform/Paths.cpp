#include "platform/Paths.h"

#include <QDir>

using namespace Qt::StringLiterals;

namespace Paths {

QString home()
{
    return QDir::homePath();
}

QString applicationSupport()
{
    return home() + u"/Library/Application Support/Lumafold"_s;
}

QString memoryDatabase()
{
    return applicationSupport() + u"/memory.sqlite"_s;
}

} // namespace Paths
