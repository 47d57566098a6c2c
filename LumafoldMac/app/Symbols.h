#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

// Our own drawings for the symbol names the program uses ("applewatch", "folder.fill", ...),
// looked up by name from the app's resources.
namespace Symbols {

// An icon of the named symbol, tinted with color when one is given.
QIcon icon(const QString &name, const QColor &color = QColor());
QPixmap pixmap(const QString &name, int size, const QColor &color = QColor(), qreal devicePixelRatio = 1.0);

} // namespace Symbols
