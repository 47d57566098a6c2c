#include "Symbols.h"

// Placeholder until the drawings exist.
namespace Symbols {

QIcon icon(const QString &, const QColor &)
{
    return {};
}

QPixmap pixmap(const QString &, int size, const QColor &, qreal)
{
    QPixmap empty(size, size);
    empty.fill(Qt::transparent);
    return empty;
}

} // namespace Symbols
