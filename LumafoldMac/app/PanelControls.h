#pragma once

#include "Appearance.h"

#include <QAbstractButton>
#include <QColor>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

// The small controls the panel is built from, in the panel's own look.
namespace PanelControls {

QLabel *makeLabel(const QString &text, Appearance::TextStyle style, Appearance::Tone tone, const QString &objectName,
                  bool wraps = false);
QLabel *makeSymbol(const QString &symbol, int size, Appearance::Tone tone);

// A symbol and a text beside it, aligned on the text's first line.
QWidget *makeSymbolLabel(const QString &symbol, QLabel *text, Appearance::Tone symbolTone, const QString &objectName,
                         QLabel **symbolLabel = nullptr);

// A borderless button that reads like a link, in the accent colour.
QPushButton *makeLinkButton(const QString &text, Appearance::TextStyle style, const QString &objectName);

// A hairline between groups of a card, as faint as the card's own background allows.
class Divider final : public QWidget
{
public:
    Divider();

protected:
    void paintEvent(QPaintEvent *) override;
};

// The filled circle that shows whether the cloud is reachable.
class StatusDot final : public QWidget
{
public:
    static constexpr int diameter = 7;

    StatusDot();
    void setColor(const QColor &color);

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QColor m_color;
};

// An on/off switch: a rounded track with a round knob that sits right while on.
class Switch final : public QAbstractButton
{
public:
    Switch();
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;
};

} // namespace PanelControls
