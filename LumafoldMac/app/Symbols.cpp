#include "Symbols.h"

#include <QDir>
#include <QIconEngine>
#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>

using namespace Qt::StringLiterals;

namespace {

const QString resourceFolder = u":/symbols"_s;
const QString appIconName = u"app-icon"_s;

QString resourcePath(const QString &name)
{
    return resourceFolder + u'/' + name + u".svg"_s;
}

QPixmap renderAfresh(const QString &path, const QSize &size, const QColor &color, qreal devicePixelRatio)
{
    const QSize deviceSize = (QSizeF(size) * devicePixelRatio).toSize();
    QPixmap pixmap(deviceSize.isEmpty() ? QSize(1, 1) : deviceSize);
    pixmap.fill(Qt::transparent);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    QSvgRenderer renderer(path);
    if (!renderer.isValid() || size.isEmpty())
        return pixmap;

    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QSizeF drawn = renderer.viewBoxF().size();
    drawn.scale(QSizeF(size), Qt::KeepAspectRatio);
    const QRectF target(QPointF((size.width() - drawn.width()) / 2, (size.height() - drawn.height()) / 2), drawn);
    renderer.render(&painter, target);
    if (color.isValid()) {
        // Keep the glyph's coverage, replace its colour.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(QRectF(QPointF(0, 0), QSizeF(size)), color);
    }
    return pixmap;
}

// Parsing and rendering SVG is the costly part of drawing an icon, and the tray and the panel ask
// for the same few sizes again and again.
QPixmap render(const QString &path, const QSize &size, const QColor &color, qreal devicePixelRatio)
{
    const QString key = u"lumafold-symbol:%1:%2x%3:%4:%5"_s.arg(path)
                            .arg(size.width())
                            .arg(size.height())
                            .arg(color.isValid() ? color.name(QColor::HexArgb) : u"-"_s)
                            .arg(devicePixelRatio);
    QPixmap pixmap;
    if (QPixmapCache::find(key, &pixmap))
        return pixmap;
    pixmap = renderAfresh(path, size, color, devicePixelRatio);
    QPixmapCache::insert(key, pixmap);
    return pixmap;
}

// Renders the drawing for every requested size and scale, so the icon stays sharp on
// high-density screens and in the tray, whatever size the platform asks for.
class SymbolIconEngine final : public QIconEngine
{
public:
    SymbolIconEngine(QString path, QColor color)
        : m_path(std::move(path))
        , m_color(std::move(color))
    {
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal scale = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        painter->drawPixmap(rect, scaledPixmap(rect.size(), mode, state, scale));
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State, qreal scale) override
    {
        QColor color = m_color;
        if (mode == QIcon::Disabled) {
            if (!color.isValid())
                color = Qt::black;
            color.setAlphaF(color.alphaF() * 0.4f);
        }
        return render(m_path, size, color, scale);
    }

    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override { return size; }

    QIconEngine *clone() const override { return new SymbolIconEngine(m_path, m_color); }

    QString key() const override { return u"LumafoldSymbol"_s; }

private:
    QString m_path;
    QColor m_color;
};

} // namespace

namespace Symbols {

QStringList names()
{
    QStringList result;
    const QStringList files = QDir(resourceFolder).entryList({u"*.svg"_s}, QDir::Files, QDir::Name);
    for (const QString &file : files) {
        const QString name = file.chopped(4);
        if (name != appIconName)
            result << name;
    }
    return result;
}

bool exists(const QString &name)
{
    return !name.isEmpty() && name != appIconName && QFile::exists(resourcePath(name));
}

QIcon icon(const QString &name, const QColor &color)
{
    if (!exists(name))
        return {};
    return QIcon(new SymbolIconEngine(resourcePath(name), color));
}

QPixmap pixmap(const QString &name, int size, const QColor &color, qreal devicePixelRatio)
{
    if (!exists(name)) {
        QPixmap empty(QSize(size, size) * devicePixelRatio);
        empty.fill(Qt::transparent);
        empty.setDevicePixelRatio(devicePixelRatio);
        return empty;
    }
    return render(resourcePath(name), QSize(size, size), color, devicePixelRatio);
}

QIcon appIcon()
{
    return QIcon(new SymbolIconEngine(resourcePath(appIconName), QColor()));
}

QPixmap appIconPixmap(int size, qreal devicePixelRatio)
{
    return render(resourcePath(appIconName), QSize(size, size), QColor(), devicePixelRatio);
}

} // namespace Symbols
