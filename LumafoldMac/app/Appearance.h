#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

class QWidget;

// The visual vocabulary the panel and the welcome view share: text styles, foreground levels and
// the standard colours. Sizes are device-independent pixels, like every other measure of the
// layouts, so text keeps its proportion to the 360-pixel panel whatever the desktop's font DPI.
namespace Appearance {

enum class TextStyle { Title2, Headline, Body, Callout, Footnote, Caption, Caption2 };

// The application font at the style's size and weight.
QFont font(TextStyle style);
int pixelSize(TextStyle style);

// The panel's accent colour, sRGB (196, 97, 60).
QColor accent();

// Successively fainter foreground levels, derived from the palette's text colour.
QColor primary(const QPalette &palette);
QColor secondary(const QPalette &palette);
QColor tertiary(const QPalette &palette);
QColor quaternary(const QPalette &palette);

// Standard colours, in the variant that reads on the palette's background.
QColor red(const QPalette &palette);
QColor orange(const QPalette &palette);
QColor green(const QPalette &palette);

bool isDark(const QPalette &palette);

// Sets the widget's text colour (WindowText, ButtonText, Text) without touching the rest of its palette.
void setForeground(QWidget *widget, const QColor &color);

// A colour named by its role, so it can be worked out again when the palette changes.
enum class Tone { Primary, Secondary, Tertiary, Red, Orange, Green, Accent, White };
QColor color(Tone tone, const QPalette &palette);

// Marks a widget's text with a tone, and a label's or button's symbol with a name, size and tone.
// Nothing is drawn until applyTones runs over an ancestor: the colours derive from the window's
// palette, which a widget only knows once it sits in its window.
void setTone(QWidget *widget, Tone tone);
void setSymbol(QWidget *labelOrButton, const QString &symbol, int size, Tone tone);

// Draws the marked texts and symbols of root and its descendants in the current palette.
void applyTones(QWidget *root);

} // namespace Appearance
