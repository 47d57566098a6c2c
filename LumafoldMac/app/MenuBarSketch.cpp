#include "MenuBarSketch.h"

#include "Appearance.h"
#include "Symbols.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

using namespace Qt::StringLiterals;
using Appearance::Tone;

namespace {

constexpr int highlightPaddingX = 7;
constexpr int highlightPaddingY = 3;
constexpr qreal highlightRadius = 5;
constexpr qreal stripRadius = 6;

QLabel *makeSymbol(const QString &symbol, int size, const QString &objectName)
{
    auto *label = new QLabel;
    label->setObjectName(objectName);
    Appearance::setSymbol(label, symbol, size, Tone::Primary);
    return label;
}

} // namespace

MenuBarSketch::MenuBarSketch(QWidget *parent)
    : QWidget(parent)
    , m_strip(new QWidget(this))
    , m_highlight(new QLabel)
{
    setObjectName(u"menuBarSketch"_s);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    // The strip is a child of its own so its layout covers the strip only, not the room below it.
    m_strip->setObjectName(u"menuBarStrip"_s);
    auto *row = new QHBoxLayout(m_strip);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(14);
    row->addStretch(1);

    m_highlight->setObjectName(u"highlightedIcon"_s);
    m_highlight->setContentsMargins(highlightPaddingX, highlightPaddingY, highlightPaddingX, highlightPaddingY);
    m_highlight->setAlignment(Qt::AlignCenter);
    m_highlight->setFixedSize(symbolSize + 2 * highlightPaddingX, symbolSize + 2 * highlightPaddingY);

    auto *wifi = makeSymbol(u"wifi"_s, symbolSize, u"wifi"_s);
    // The battery glyph is wide and flat; a larger box gives it the height of its neighbours.
    auto *battery = makeSymbol(u"battery.75percent"_s, symbolSize + 5, u"battery"_s);
#ifdef Q_OS_MACOS
    // The menu bar's right-hand end: the system's own items, ours among them, Spotlight, the clock.
    row->addWidget(wifi, 0, Qt::AlignVCenter);
    row->addWidget(battery, 0, Qt::AlignVCenter);
    row->addWidget(m_highlight, 0, Qt::AlignVCenter);
    row->addWidget(makeSymbol(u"magnifyingglass"_s, symbolSize - 1, u"magnifyingglass"_s), 0, Qt::AlignVCenter);
#else
    // A Linux panel's status area: the tray's icons, ours among them, then the system's own and
    // the clock.
    row->addWidget(m_highlight, 0, Qt::AlignVCenter);
    row->addWidget(wifi, 0, Qt::AlignVCenter);
    row->addWidget(battery, 0, Qt::AlignVCenter);
#endif

    auto *clock = new QLabel(u"14:30"_s);
    clock->setObjectName(u"clock"_s);
    QFont clockFont = QApplication::font();
    clockFont.setPixelSize(12);
    clockFont.setWeight(QFont::Medium);
    clockFont.setStyleHint(QFont::SansSerif);
    clock->setFont(clockFont);
    Appearance::setTone(clock, Tone::Primary);
    row->addWidget(clock, 0, Qt::AlignVCenter);

    drawSymbols();
}

QWidget *MenuBarSketch::highlight() const
{
    return m_highlight;
}

QSize MenuBarSketch::sizeHint() const
{
    return {m_strip->sizeHint().width(), stripHeight + spaceBelow + arrowOverhang};
}

QSize MenuBarSketch::minimumSizeHint() const
{
    return {m_strip->minimumSizeHint().width(), stripHeight + spaceBelow + arrowOverhang};
}

void MenuBarSketch::drawSymbols()
{
    Appearance::applyTones(this);
    // The highlighted icon is white on the application's accent colour.
    m_highlight->setPixmap(
        Symbols::pixmap(u"applewatch.radiowaves.left.and.right"_s, symbolSize, Qt::white, devicePixelRatioF()));
    m_highlight->setStyleSheet(u"QLabel { background: %1; border-radius: %2px; }"_s.arg(
        palette().color(QPalette::Highlight).name(), QString::number(int(highlightRadius))));
}

void MenuBarSketch::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_strip->setGeometry(0, 0, width(), stripHeight);
}

void MenuBarSketch::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath strip;
    strip.addRoundedRect(QRectF(0, 0, width(), stripHeight), stripRadius, stripRadius);
    painter.fillPath(strip, Appearance::quaternary(palette()));

    // The arrow hangs centred under the highlighted icon, pointing up at it.
    const QRect icon = m_highlight->geometry().translated(m_strip->pos());
    const QPointF centre(icon.center().x() + 0.5, icon.bottom() + 1 + arrowOffset);
    const QPixmap arrow = Symbols::pixmap(u"arrowtriangle.up.fill"_s, arrowSize, palette().color(QPalette::Highlight),
                                          devicePixelRatioF());
    painter.drawPixmap(QPointF(centre.x() - arrowSize / 2.0, centre.y() - arrowSize / 2.0), arrow);
}

void MenuBarSketch::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        drawSymbols();
}
