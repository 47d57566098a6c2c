#include "PanelControls.h"

#include <QHBoxLayout>
#include <QPainter>

using namespace Qt::StringLiterals;
using Appearance::TextStyle;
using Appearance::Tone;

namespace PanelControls {

QLabel *makeLabel(const QString &text, TextStyle style, Tone tone, const QString &objectName, bool wraps)
{
    auto *label = new QLabel(text);
    label->setObjectName(objectName);
    label->setFont(Appearance::font(style));
    label->setWordWrap(wraps);
    label->setTextFormat(Qt::PlainText);
    Appearance::setTone(label, tone);
    return label;
}

QLabel *makeSymbol(const QString &symbol, int size, Tone tone)
{
    auto *label = new QLabel;
    Appearance::setSymbol(label, symbol, size, tone);
    return label;
}

QWidget *makeSymbolLabel(const QString &symbol, QLabel *text, Tone symbolTone, const QString &objectName,
                         QLabel **symbolLabel)
{
    auto *row = new QWidget;
    row->setObjectName(objectName);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    const QFontMetrics metrics(text->font());
    auto *icon = makeSymbol(symbol, metrics.height() - 2, symbolTone);
    icon->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(icon, 0, Qt::AlignTop);
    layout->addWidget(text, 1);
    if (symbolLabel)
        *symbolLabel = icon;
    return row;
}

QPushButton *makeLinkButton(const QString &text, TextStyle style, const QString &objectName)
{
    auto *button = new QPushButton(text);
    button->setObjectName(objectName);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(Appearance::font(style));
    button->setStyleSheet(u"QPushButton { border: none; background: transparent; padding: 0px; color: %1; }"
                          u"QPushButton:pressed { color: %2; }"_s.arg(Appearance::accent().name(),
                                                                      Appearance::accent().darker(130).name()));
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return button;
}

Divider::Divider()
{
    setObjectName(u"divider"_s);
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Divider::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    QColor line = palette().color(QPalette::WindowText);
    line.setAlphaF(0.15f);
    painter.fillRect(rect(), line);
}

StatusDot::StatusDot()
{
    setObjectName(u"statusDot"_s);
    setFixedSize(diameter, diameter);
}

void StatusDot::setColor(const QColor &color)
{
    if (color == m_color)
        return;
    m_color = color;
    update();
}

void StatusDot::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_color);
    painter.drawEllipse(QRectF(rect()));
}

Switch::Switch()
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize Switch::sizeHint() const
{
    return {28, 16};
}

void Switch::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = track.height() / 2;
    QColor fill = isChecked() ? palette().color(QPalette::Highlight) : Appearance::tertiary(palette());
    if (!isEnabled())
        fill.setAlphaF(fill.alphaF() * 0.5f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(track, radius, radius);
    const qreal knobDiameter = track.height() - 3;
    const qreal knobX = isChecked() ? track.right() - 1.5 - knobDiameter : track.left() + 1.5;
    painter.setBrush(Qt::white);
    painter.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
    painter.drawEllipse(QRectF(knobX, track.top() + 1.5, knobDiameter, knobDiameter));
}

} // namespace PanelControls
