#pragma once

#include <QSettings>

#include <QStringList>

#include <memory>
#include <optional>

// The user-defaults store: QSettings in native format for organisation "Lumafold",
// application "LumafoldMac" ($XDG_CONFIG_HOME/Lumafold/LumafoldMac.conf).
namespace UserDefaults {

std::unique_ptr<QSettings> open();

// Reads a boolean the way the defaults store does: absent or unreadable is false.
bool boolValue(const QSettings &settings, const QString &key);

// A data value stored as bytes; anything else counts as absent.
std::optional<QByteArray> dataValue(const QSettings &settings, const QString &key);

// A string array; anything else counts as empty.
QStringList stringArray(const QSettings &settings, const QString &key);

} // namespace UserDefaults
