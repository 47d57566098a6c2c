#pragma once

#include <QWidget>

class QLabel;

// A drawn imitation of where the companion's icon lives, with that icon highlighted and a small
// arrow under it pointing up. It always shows the same picture: on a Mac the right-hand end of the
// menu bar (flexible space, wifi, battery, the highlighted watch icon, magnifying glass, "14:30");
// on Linux the status area of a panel (flexible space, the highlighted watch icon in the tray,
// wifi, battery, "14:30").
class MenuBarSketch : public QWidget
{
    Q_OBJECT

public:
    static constexpr int stripHeight = 26;
    // Room below the strip for the arrow.
    static constexpr int spaceBelow = 10;
    // How far the arrow reaches past that room; the widget is this much taller, so the arrow is
    // not cut off, and whoever lays it out may give back the difference.
    static constexpr int arrowOverhang = 4;
    static constexpr int symbolSize = 15;
    static constexpr int arrowSize = 9;
    static constexpr int arrowOffset = 13;

    explicit MenuBarSketch(QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // The highlighted icon, for placing the arrow.
    QWidget *highlight() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void drawSymbols();

    QWidget *m_strip;
    QLabel *m_highlight;
};
