/*
 * Maps text styles to pixel sizes and fonts, and derives foreground, status and accent colours
 * from a palette, choosing darker or lighter variants by how light the palette's window colour is.
 * Widgets are tagged with a tone or a symbol through dynamic properties (setTone, setSymbol).
 * Later, applyTones reads those properties back over a whole widget tree and sets foreground
 * colours, label pixmaps and button icons from the root window's palette. Only the role is stored,
 * not the colour, so calling applyTones again after a palette change redraws everything in the new
 * palette.
 */
#include "Appearance.h"

#include "Symbols.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QWidget>

namespace Appearance {

int pixelSize(TextStyle style)
{
    // Headline and Body share 13 pixels, and Footnote and Caption share 11. Headline differs from
    // Body only by the weight that font adds.
    switch (style) {
    case TextStyle::Title2:
        return 17;
    case TextStyle::Headline:
    case TextStyle::Body:
        return 13;
    case TextStyle::Callout:
        return 12;
    case TextStyle::Footnote:
    case TextStyle::Caption:
        return 11;
    case TextStyle::Caption2:
        return 10;
    }
    // Reached only by a value outside the enumerators, such as an int cast to TextStyle, which
    // then gets the Body size.
    return 13;
}

QFont font(TextStyle style)
{
    // Starting from the application font keeps its family and other attributes. Only the pixel
    // size changes, plus the weight for Headline.
    QFont font = QApplication::font();
    font.setPixelSize(pixelSize(style));
    if (style == TextStyle::Headline)
        font.setWeight(QFont::DemiBold);
    return font;
}

QColor accent()
{
    return QColor(196, 97, 60);
}

bool isDark(const QPalette &palette)
{
    // QColor lightness runs from 0 to 255. A window colour of (30, 30, 30) has lightness 30 and
    // counts as dark, while (236, 236, 236) counts as light.
    return palette.color(QPalette::Window).lightness() < 128;
}

namespace {

QColor withAlpha(QColor color, qreal alpha)
{
    // The alpha is replaced, not multiplied, so any transparency the palette colour already had is
    // discarded.
    color.setAlphaF(float(alpha));
    return color;
}

} // namespace

QColor primary(const QPalette &palette)
{
    return withAlpha(palette.color(QPalette::WindowText), 0.85);
}

QColor secondary(const QPalette &palette)
{
    return withAlpha(palette.color(QPalette::WindowText), 0.55);
}

QColor tertiary(const QPalette &palette)
{
    return withAlpha(palette.color(QPalette::WindowText), 0.30);
}

QColor quaternary(const QPalette &palette)
{
    return withAlpha(palette.color(QPalette::WindowText), 0.12);
}

QColor red(const QPalette &palette)
{
    return isDark(palette) ? QColor(255, 69, 58) : QColor(255, 59, 48);
}

QColor orange(const QPalette &palette)
{
    return isDark(palette) ? QColor(255, 159, 10) : QColor(255, 149, 0);
}

QColor green(const QPalette &palette)
{
    return isDark(palette) ? QColor(48, 209, 88) : QColor(40, 180, 80);
}

void setForeground(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    // Only the Active and Inactive groups are set, so a disabled widget keeps its palette's own
    // disabled text colour.
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::WindowText, color);
        palette.setColor(group, QPalette::ButtonText, color);
        palette.setColor(group, QPalette::Text, color);
    }
    widget->setPalette(palette);
}

QColor color(Tone tone, const QPalette &palette)
{
    switch (tone) {
    case Tone::Primary:
        return primary(palette);
    case Tone::Secondary:
        return secondary(palette);
    case Tone::Tertiary:
        return tertiary(palette);
    case Tone::Red:
        return red(palette);
    case Tone::Orange:
        return orange(palette);
    case Tone::Green:
        return green(palette);
    case Tone::Accent:
        return accent();
    case Tone::White:
        return Qt::white;
    }
    // Fallback for a value outside the enumerators, such as an int read back from a property.
    return primary(palette);
}

namespace {

// Dynamic property names under which setTone and setSymbol store their choices on the widget.
// Tones are kept as ints and turned back into Tone when applied.
const char *const toneProperty = "lumafoldTone";
const char *const symbolProperty = "lumafoldSymbol";
const char *const symbolSizeProperty = "lumafoldSymbolSize";
const char *const symbolToneProperty = "lumafoldSymbolTone";

void applyTone(QWidget *widget, const QPalette &palette)
{
    // A widget that never had setTone called keeps its text colour, because an unset property
    // gives an invalid QVariant.
    const QVariant tone = widget->property(toneProperty);
    if (tone.isValid())
        setForeground(widget, color(Tone(tone.toInt()), palette));

    const QString symbol = widget->property(symbolProperty).toString();
    if (symbol.isEmpty())
        return;
    const int size = widget->property(symbolSizeProperty).toInt();
    const QColor symbolColor = color(Tone(widget->property(symbolToneProperty).toInt()), palette);
    // A label gets a pixmap rendered at its device pixel ratio. A button gets an icon plus an icon
    // size of size × size. Any other widget type keeps its symbol properties, but nothing is drawn
    // for it.
    if (auto *label = qobject_cast<QLabel *>(widget)) {
        label->setPixmap(Symbols::pixmap(symbol, size, symbolColor, label->devicePixelRatioF()));
    } else if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
        button->setIcon(Symbols::icon(symbol, symbolColor));
        button->setIconSize(QSize(size, size));
    }
}

} // namespace

void setTone(QWidget *widget, Tone tone)
{
    // Only records the role; the colour appears at the next applyTones over an ancestor or over
    // the widget itself.
    widget->setProperty(toneProperty, int(tone));
}

void setSymbol(QWidget *labelOrButton, const QString &symbol, int size, Tone tone)
{
    labelOrButton->setProperty(symbolProperty, symbol);
    labelOrButton->setProperty(symbolSizeProperty, size);
    labelOrButton->setProperty(symbolToneProperty, int(tone));
    // Labels are fixed to a square of the symbol size so the pixmap fits exactly. Buttons are not
    // resized.
    if (auto *label = qobject_cast<QLabel *>(labelOrButton))
        label->setFixedSize(size, size);
}

void applyTones(QWidget *root)
{
    // Every widget is coloured from the window's palette rather than its own, since setForeground
    // has already rewritten the text colours in the widgets' own palettes.
    const QPalette palette = root->window()->palette();
    applyTone(root, palette);
    // findChildren searches recursively by default, so grandchildren and deeper descendants are
    // included.
    const QList<QWidget *> descendants = root->findChildren<QWidget *>();
    for (QWidget *widget : descendants)
        applyTone(widget, palette);
}

} // namespace Appearance
