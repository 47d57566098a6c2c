/*
 * Builds one panel section: a vertical layout whose first row holds a small symbol and a semibold
 * caption-sized title, followed by the items addItem appends, all drawn over a rounded, faintly
 * filled rectangle. The title's colour and symbol pixmap are derived from the card's own palette
 * and rebuilt on every palette change. The card therefore follows light and dark switches by
 * itself, without applyTones.
 */
#include "Card.h"

#include "Appearance.h"
#include "Symbols.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

using namespace Qt::StringLiterals;

Card::Card(const QString &title, const QString &symbol, QWidget *parent)
    : QWidget(parent)
    , m_title(title)
    , m_symbol(symbol)
    , m_layout(new QVBoxLayout(this))
    , m_titleIcon(new QLabel)
    , m_titleText(new QLabel(title))
{
    m_layout->setSpacing(spacing);
    m_layout->setContentsMargins(margin, margin, margin, margin);

    auto *titleRow = new QWidget;
    titleRow->setObjectName(u"cardTitle"_s);
    auto *titleLayout = new QHBoxLayout(titleRow);
    titleLayout->setContentsMargins(0, 0, 0, 0);
    // The icon and title sit 4 pixels apart. The trailing stretch keeps both at the left edge
    // however wide the card is.
    titleLayout->setSpacing(4);
    QFont font = Appearance::font(Appearance::TextStyle::Caption);
    font.setWeight(QFont::DemiBold);
    m_titleText->setFont(font);
    titleLayout->addWidget(m_titleIcon);
    titleLayout->addWidget(m_titleText);
    titleLayout->addStretch();
    m_layout->addWidget(titleRow);
    // Runs once at construction so the title is drawn before any palette change arrives; at that
    // point it uses the palette the widget has on creation.
    updateTitleColors();
}

void Card::addItem(QWidget *item, Qt::Alignment alignment)
{
    // Items get stretch 0, so the card's height is the sum of its items rather than growing to
    // fill space.
    m_layout->addWidget(item, 0, alignment);
}

void Card::updateTitleColors()
{
    const QColor color = Appearance::secondary(palette());
    Appearance::setForeground(m_titleText, color);
    // The symbol is one pixel larger than the caption text: 11 + 1 = 12 pixels.
    const int size = Appearance::pixelSize(Appearance::TextStyle::Caption) + 1;
    m_titleIcon->setPixmap(Symbols::pixmap(m_symbol, size, color, devicePixelRatioF()));
}

void Card::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = Appearance::quaternary(palette());
    // Halves the quaternary alpha, 0.12 × 0.5 = 0.06, so the background is barely visible against
    // the window.
    fill.setAlphaF(fill.alphaF() * 0.5f);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    painter.fillPath(shape, fill);
}

void Card::changeEvent(QEvent *event)
{
    // The title is recoloured before the base class sees the event.
    if (event->type() == QEvent::PaletteChange)
        updateTitleColors();
    QWidget::changeEvent(event);
}
