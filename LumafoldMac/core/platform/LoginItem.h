#pragma once

#include "platform/SystemLog.h"

#include <QString>

// Start at login through the XDG autostart entry ~/.config/autostart/lumafold-mac.desktop
// ($XDG_CONFIG_HOME/autostart when set). The entry's state is the only record of the setting.
namespace LoginItem {

// The entry's path.
QString entryPath();

// Enabled when the entry exists and is neither hidden nor disabled.
bool isEnabled();

// Registers (writes the entry) or unregisters (removes it). A failure is written to the log as
// "LumafoldMac login item error: <description>". Returns the state read back afterwards.
bool setEnabled(bool enabled, const LogSink &log = SystemLog::write);

} // namespace LoginItem
