#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QStringList>

// Our own drawings for the symbol names the program uses ("applewatch", "folder.fill", ...),
// looked up by name from the app's resources. Each symbol is a single-colour glyph drawn in black;
// a given colour replaces the black when it is rendered, so one drawing serves every tint.
namespace Symbols {

// Every symbol name that has a drawing.
QStringList names();
bool exists(const QString &name);

// An icon of the named symbol, tinted with color when one is given (black otherwise). It renders
// sharply at any size; the disabled mode is drawn fainter. An unknown name gives a null icon.
QIcon icon(const QString &name, const QColor &color = QColor());

// The tray's icon of the named symbol: white on a badge of the accent colour with a light rim, so
// that it reads on dark and light trays alike, whose colours the program is not told.
QIcon trayIcon(const QString &name);

// The named symbol fitted into size × size device-independent pixels. An unknown name gives a
// transparent pixmap of that size.
QPixmap pixmap(const QString &name, int size, const QColor &color = QColor(), qreal devicePixelRatio = 1.0);

// The application's own icon, in its colours.
QIcon appIcon();
QPixmap appIconPixmap(int size, qreal devicePixelRatio = 1.0);

} // namespace Symbols
