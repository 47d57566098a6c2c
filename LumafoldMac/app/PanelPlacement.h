#pragma once

#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>

// Where the tray panel opens, worked out from plain rectangles so every tray layout can be tried
// without a desktop. The panel opens beside the tray icon, on the side away from the screen edge
// the tray sits on, centred on the icon along the tray, and wholly inside the available area of
// the icon's screen. A tray that does not say where its icon is (an empty rectangle, as the
// StatusNotifierItem trays report, or one on no screen) is stood in for by the pointer, which was
// on the icon when it was clicked. A panel taller than the room on its side of the icon gets only
// that room (and scrolls inside), so it never covers the tray or the icon.
namespace PanelPlacement {

// Space between the icon and the panel.
inline constexpr int gapToIcon = 4;

struct Screen
{
    QRect geometry;
    // Without the desktop's panels; an empty one counts as the whole screen.
    QRect available;
};

// The side of the icon the panel opens on.
enum class Side {
    Below, // the tray is at the top edge
    Above, // at the bottom edge
    Right, // at the left edge
    Left,  // at the right edge
};

struct Placement
{
    QRect geometry;
    Side side = Side::Below;
    // Placed against the pointer, the icon's place being unknown.
    bool atPointer = false;
    // The tallest the panel may be there: from the gap beside the icon to the far edge of the
    // available area (the whole area's height beside a vertical tray).
    int room = 0;
};

Placement place(const QRect &icon, const QPoint &pointer, const QList<Screen> &screens, const QSize &panel);

} // namespace PanelPlacement
