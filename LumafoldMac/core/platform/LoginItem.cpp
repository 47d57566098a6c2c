#include "platform/LoginItem.h"

// Placeholder until the login item is built; keeps the interface linkable.
namespace LoginItem {

QString entryPath()
{
    return {};
}

bool isEnabled()
{
    return false;
}

bool setEnabled(bool, const LogSink &)
{
    return isEnabled();
}

} // namespace LoginItem
