#include "PanelPlacement.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace PanelPlacement {

namespace {

bool isKnown(const QRect &icon, const QList<Screen> &screens)
{
    if (!icon.isValid() || icon.isEmpty())
        return false;
    return std::any_of(screens.begin(), screens.end(),
                       [&](const Screen &screen) { return screen.geometry.intersects(icon); });
}

double distance(const QPoint &point, const QRect &rect)
{
    const int dx = std::max({rect.left() - point.x(), 0, point.x() - rect.right()});
    const int dy = std::max({rect.top() - point.y(), 0, point.y() - rect.bottom()});
    return std::hypot(dx, dy);
}

// The screen that holds the point, or else the nearest one.
const Screen &screenFor(const QPoint &point, const QList<Screen> &screens)
{
    const Screen *nearest = &screens.first();
    double best = std::numeric_limits<double>::max();
    for (const Screen &screen : screens) {
        if (screen.geometry.contains(point))
            return screen;
        const double away = distance(point, screen.geometry);
        if (away < best) {
            best = away;
            nearest = &screen;
        }
    }
    return *nearest;
}

Side sideFor(const QRect &anchor, const QRect &geometry, const QRect &available)
{
    // A tray lives in a strip the desktop keeps free of windows: an icon outside the available
    // area shows which edge the tray is on, also in a corner.
    const QPoint centre = anchor.center();
    if (available != geometry) {
        if (centre.y() < available.top())
            return Side::Below;
        if (centre.y() > available.bottom())
            return Side::Above;
        if (centre.x() < available.left())
            return Side::Right;
        if (centre.x() > available.right())
            return Side::Left;
    }
    // Otherwise the nearest edge; in a corner the horizontal trays, being the common ones, win.
    const std::array<std::pair<int, Side>, 4> edges{{
        {anchor.top() - geometry.top(), Side::Below},
        {geometry.bottom() - anchor.bottom(), Side::Above},
        {anchor.left() - geometry.left(), Side::Right},
        {geometry.right() - anchor.right(), Side::Left},
    }};
    const auto nearest = std::min_element(edges.begin(), edges.end(),
                                          [](const auto &one, const auto &other) { return one.first < other.first; });
    return nearest->second;
}

int clampInto(int start, int length, int areaStart, int areaLength)
{
    // Too long for the area: its start shows, where the panel's header is.
    return std::clamp(start, areaStart, std::max(areaStart, areaStart + areaLength - length));
}

} // namespace

Placement place(const QRect &icon, const QPoint &pointer, const QList<Screen> &screens, const QSize &panel)
{
    Placement placement;
    placement.atPointer = !isKnown(icon, screens);
    const QRect anchor = placement.atPointer ? QRect(pointer, QSize(1, 1)) : icon;
    if (screens.isEmpty()) {
        placement.room = panel.height();
        placement.geometry = QRect(QPoint(anchor.left(), anchor.bottom() + 1 + gapToIcon), panel);
        return placement;
    }

    const Screen &screen = screenFor(anchor.center(), screens);
    const QRect area = screen.available.isEmpty() ? screen.geometry : screen.available;
    placement.side = sideFor(anchor, screen.geometry, area);

    // The room beside the icon, clear of the tray strip and of the icon itself.
    switch (placement.side) {
    case Side::Below:
        placement.room = area.bottom() + 1 - std::max(anchor.bottom() + 1 + gapToIcon, area.top());
        break;
    case Side::Above:
        placement.room = std::min(anchor.top() - gapToIcon, area.bottom() + 1) - area.top();
        break;
    case Side::Right:
    case Side::Left:
        placement.room = area.height();
        break;
    }
    placement.room = std::max(placement.room, 0);
    const QSize size(panel.width(), std::min(panel.height(), placement.room));

    // Centred on the icon along the tray, beside it across.
    const int alongX = anchor.left() + (anchor.width() - size.width()) / 2;
    const int alongY = anchor.top() + (anchor.height() - size.height()) / 2;
    QPoint topLeft;
    switch (placement.side) {
    case Side::Below:
        topLeft = {alongX, anchor.bottom() + 1 + gapToIcon};
        break;
    case Side::Above:
        topLeft = {alongX, anchor.top() - gapToIcon - size.height()};
        break;
    case Side::Right:
        topLeft = {anchor.right() + 1 + gapToIcon, alongY};
        break;
    case Side::Left:
        topLeft = {anchor.left() - gapToIcon - size.width(), alongY};
        break;
    }
    topLeft.setX(clampInto(topLeft.x(), size.width(), area.left(), area.width()));
    topLeft.setY(clampInto(topLeft.y(), size.height(), area.top(), area.height()));
    placement.geometry = QRect(topLeft, size);
    return placement;
}

} // namespace PanelPlacement
