#include "Symbols.h"

#include <QDir>
#include <QIconEngine>
#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>

#include <algorithm>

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

// The tray's icon: the symbol in white on a badge of the accent's colour inside a thin light rim.
// Trays paint their own background, dark or light, and tell the program neither: the badge stands
// out from black, light grey and white (3:1 and more), the rim and the glyph from dark and mid
// greys.
const QColor badgeColor(175, 87, 54);

QPixmap renderBadge(const QString &path, const QSize &size, qreal devicePixelRatio)
{
    const QString key =
        u"lumafold-badge:%1:%2x%3:%4"_s.arg(path).arg(size.width()).arg(size.height()).arg(devicePixelRatio);
    QPixmap pixmap;
    if (QPixmapCache::find(key, &pixmap))
        return pixmap;

    const QSize deviceSize = (QSizeF(size) * devicePixelRatio).toSize();
    pixmap = QPixmap(deviceSize.isEmpty() ? QSize(1, 1) : deviceSize);
    pixmap.fill(Qt::transparent);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    if (size.isEmpty())
        return pixmap;
    const qreal side = std::min(size.width(), size.height());
    const QRectF square((size.width() - side) / 2, (size.height() - side) / 2, side, side);
    const qreal rim = std::max(1.0 / devicePixelRatio, side / 12);
    const qreal radius = side * 0.24;
    {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(255, 255, 255, 230));
        painter.drawRoundedRect(square, radius, radius);
        // A shade darker than the accent: 3:1 and more against black and light grey alike.
        painter.setBrush(badgeColor);
        painter.drawRoundedRect(square.adjusted(rim, rim, -rim, -rim), radius - rim, radius - rim);
        const int glyph = std::max(1, qRound(side * 0.72));
        const QPixmap symbol = render(path, QSize(glyph, glyph), Qt::white, devicePixelRatio);
        painter.drawPixmap(QPointF(square.center().x() - glyph / 2.0, square.center().y() - glyph / 2.0), symbol);
    }
    QPixmapCache::insert(key, pixmap);
    return pixmap;
}

// Renders the drawing for every requested size and scale, so the icon stays sharp on
// high-density screens and in the tray, whatever size the platform asks for.
class SymbolIconEngine final : public QIconEngine
{
public:
    enum class Style { Glyph, Badge };

    SymbolIconEngine(QString path, QColor color, Style style = Style::Glyph)
        : m_path(std::move(path))
        , m_color(std::move(color))
        , m_style(style)
    {
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal scale = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        painter->drawPixmap(rect, scaledPixmap((QSizeF(rect.size()) * scale).toSize(), mode, state, scale));
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1.0);
    }

    // size is in device pixels: QIcon asks for the icon's size times the scale.
    QPixmap scaledPixmap(const QSize &deviceSize, QIcon::Mode mode, QIcon::State, qreal scale) override
    {
        const QSize size = (QSizeF(deviceSize) / scale).toSize();
        if (m_style == Style::Badge)
            return renderBadge(m_path, size, scale);
        QColor color = m_color;
        if (mode == QIcon::Disabled) {
            if (!color.isValid())
                color = Qt::black;
            color.setAlphaF(color.alphaF() * 0.4f);
        }
        return render(m_path, size, color, scale);
    }

    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override { return size; }

    QIconEngine *clone() const override { return new SymbolIconEngine(m_path, m_color, m_style); }

    // The sizes a window manager's icon list (_NET_WM_ICON) and a tray ask for most; the drawing
    // serves any other as sharply.
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override
    {
        return {{16, 16}, {22, 22}, {24, 24}, {32, 32}, {48, 48}, {64, 64}, {128, 128}};
    }

    QString key() const override { return u"LumafoldSymbol"_s; }

private:
    QString m_path;
    QColor m_color;
    Style m_style;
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

QIcon trayIcon(const QString &name)
{
    if (!exists(name))
        return {};
    return QIcon(new SymbolIconEngine(resourcePath(name), QColor(), SymbolIconEngine::Style::Badge));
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
