/*
 * Checks PanelPlacement::place, which takes the tray icon's rectangle, the pointer, the screens
 * (each a full geometry and an available area) and the panel's size. It returns the panel's
 * geometry, the side of the icon it opens on, whether the pointer stood in for the icon, and the
 * room given to a panel too tall to fit. Data rows cover trays on each edge, reserved strips,
 * several screens and missing icon rectangles. Two further tests check the height cap for a tall
 * panel and that a grown panel keeps its edge at the tray.
 */
#include "TestMain.h"

#include "PanelPlacement.h"

#include <QtTest>

using PanelPlacement::Screen;
using PanelPlacement::Side;

// Side and Screen must be registered before QTest::addColumn and QFETCH can carry them as row
// values.
Q_DECLARE_METATYPE(PanelPlacement::Side)
Q_DECLARE_METATYPE(PanelPlacement::Screen)

namespace {

// A screen whose whole area is available; the plain rows use it both as geometry and as available
// area.
const QRect fullHd(0, 0, 1920, 1080);
// The default panel: centring subtracts half its width, 180, and pulling in subtracts its full
// width, 360.
const QSize panel(360, 480);

} // namespace

class TestPanelPlacement : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void opensBesideTheIconAndOnTheScreen_data();
    void opensBesideTheIconAndOnTheScreen();
    void aGrownPanelStaysAgainstTheSameSpot();
    void aTallPanelGetsTheRoomBesideTheIcon_data();
    void aTallPanelGetsTheRoomBesideTheIcon();
};

void TestPanelPlacement::opensBesideTheIconAndOnTheScreen_data()
{
    QTest::addColumn<QRect>("icon");
    QTest::addColumn<QPoint>("pointer");
    QTest::addColumn<QList<Screen>>("screens");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QRect>("expected");
    QTest::addColumn<Side>("side");
    QTest::addColumn<bool>("atPointer");

    // One screen that reserves nothing, so only the screen's edges limit the panel.
    const QList<Screen> plain{{fullHd, fullHd}};

    // One screen, the tray on each edge, as trayer and an X tray without a window manager report.
    QTest::newRow("top tray, right end: pulled in from the right edge")
        << QRect(1890, 2, 22, 22) << QPoint(1900, 12) << plain << panel << QRect(1560, 28, 360, 480) << Side::Below
        << false;
    // Centring starts from the icon's x plus half its width: 900 + 11 − 180 = 731. In the row
    // above, 1890 + 11 − 180 = 1721 would end past 1920, so it is pulled in to 1920 − 360 = 1560.
    // Below the icon, the top is its bottom row 23 plus one plus a gap of 4, which gives 28.
    QTest::newRow("top tray, middle: centred under the icon")
        << QRect(900, 2, 22, 22) << QPoint(910, 12) << plain << panel << QRect(731, 28, 360, 480) << Side::Below
        << false;
    // The bottom row is 1054 − 1 − 4 = 1049, so the top is 1049 − 479 = 570; centring would start
    // at −165, so x is held at 0.
    QTest::newRow("bottom tray, left end: above the icon") << QRect(4, 1054, 22, 22) << QPoint(14, 1064) << plain
                                                           << panel << QRect(0, 570, 360, 480) << Side::Above << false;
    // To the right, x = 23 + 1 + 4 = 28, and y = 500 + 11 − 240 = 271 centres the 480-high panel
    // on the icon.
    QTest::newRow("left tray: to the right of the icon, centred on it")
        << QRect(2, 500, 22, 22) << QPoint(12, 510) << plain << panel << QRect(28, 271, 360, 480) << Side::Right
        << false;
    // To the left, x = 1896 − 4 − 360 = 1532; centring gives y = 771, whose bottom would pass
    // 1080, so the panel is lifted to 1080 − 480 = 600.
    QTest::newRow("right tray near the bottom: to the left, pulled up")
        << QRect(1896, 1000, 22, 22) << QPoint(1906, 1010) << plain << panel << QRect(1532, 600, 360, 480) << Side::Left
        << false;
    // Nothing in the screen shows which edge the tray is on; the row expects below, at 22 + 4 =
    // 26.
    QTest::newRow("icon in the corner, nothing reserved: a horizontal tray is assumed")
        << QRect(1898, 0, 22, 22) << QPoint(1905, 8) << plain << panel << QRect(1560, 26, 360, 480) << Side::Below
        << false;

    // The desktop reserves its panel's strip: the panel stays out of it.
    QTest::newRow("top panel 32 high: below the strip, not just below the icon")
        << QRect(1890, 5, 22, 22) << QPoint(1900, 15) << QList<Screen>{{fullHd, QRect(0, 32, 1920, 1048)}} << panel
        << QRect(1560, 32, 360, 480) << Side::Below << false;
    // The available area ends at row 1043, above the 1045 the gap alone would allow, so the panel
    // ends there: y = 1044 − 480 = 564.
    QTest::newRow("bottom panel: above the strip")
        << QRect(1700, 1050, 24, 24) << QPoint(1710, 1060) << QList<Screen>{{fullHd, QRect(0, 0, 1920, 1044)}} << panel
        << QRect(1532, 564, 360, 480) << Side::Above << false;
    // The available area ends at x 1879, so the strip is on the right and the panel opens left at
    // 1880 − 360 = 1520; centring would go above the screen, so y is held at 0.
    QTest::newRow("icon in the corner of a vertical panel on the right: the strip tells")
        << QRect(1898, 0, 22, 22) << QPoint(1905, 8) << QList<Screen>{{fullHd, QRect(0, 0, 1880, 1080)}} << panel
        << QRect(1520, 0, 360, 480) << Side::Left << false;

    // Several screens: the icon's own screen holds the panel.
    QTest::newRow("tray at the top of the right-hand screen")
        << QRect(3170, 1, 22, 22) << QPoint(3180, 10)
        << QList<Screen>{{fullHd, fullHd}, {QRect(1920, 0, 1280, 1024), QRect(1920, 24, 1280, 1000)}} << panel
        << QRect(2840, 27, 360, 480) << Side::Below << false;
    // Centring gives x = 1831, left of the icon's screen, so the panel is held at that screen's
    // edge 1920 rather than spilling onto the first; y = 1414 − 5 − 479 = 930.
    QTest::newRow("tray at the bottom of a taller right-hand screen, at its left end")
        << QRect(2000, 1414, 22, 22) << QPoint(2010, 1424)
        << QList<Screen>{{fullHd, fullHd}, {QRect(1920, 0, 1280, 1440), QRect(1920, 0, 1280, 1440)}} << panel
        << QRect(1920, 930, 360, 480) << Side::Above << false;
    // The icon's screen spans x −1280 to −1; centring at −199 would cross into the primary, so the
    // panel ends at −1 and starts at −360. Its bottom row is 995, so it starts at 516.
    QTest::newRow("screen left of the primary, in negative coordinates")
        << QRect(-30, 1000, 22, 22) << QPoint(-20, 1010)
        << QList<Screen>{{QRect(-1280, 0, 1280, 1024), QRect(-1280, 0, 1280, 1024)}, {fullHd, fullHd}} << panel
        << QRect(-360, 516, 360, 480) << Side::Above << false;

    // The tray does not say where the icon is: the pointer, which clicked it, stands in.
    QTest::newRow("no rectangle (StatusNotifierItem trays): at the pointer")
        << QRect(0, 0, 0, 0) << QPoint(1900, 10) << plain << panel << QRect(1560, 15, 360, 480) << Side::Below << true;
    // An empty rectangle is expected to set atPointer and place against the pointer: the bottom
    // row is 1070 − 5 = 1065, so the top is 586.
    QTest::newRow("a default rectangle: at the pointer")
        << QRect() << QPoint(20, 1070) << plain << panel << QRect(0, 586, 360, 480) << Side::Above << true;
    // A rectangle without a size counts as missing even with a position; the panel opens right of
    // the pointer at 40 + 5 = 45.
    QTest::newRow("a place without a size: at the pointer")
        << QRect(1890, 2, 0, 0) << QPoint(40, 540) << plain << panel << QRect(45, 301, 360, 480) << Side::Right << true;
    // The pointer's screen has 1400 available rows, so the panel is held at 1400 − 480 = 920 and
    // pulled in to 3200 − 360 = 2840.
    QTest::newRow("an icon on no screen: at the pointer, on the pointer's screen")
        << QRect(5000, 5000, 22, 22) << QPoint(3190, 1430)
        << QList<Screen>{{fullHd, fullHd}, {QRect(1920, 0, 1280, 1440), QRect(1920, 0, 1280, 1400)}} << panel
        << QRect(2840, 920, 360, 480) << Side::Above << true;
    // Neither an empty icon nor the pointer at −50, −50 lies on a screen; the panel lands at the
    // corner of the only screen.
    QTest::newRow("pointer off every screen too: on the nearest screen")
        << QRect() << QPoint(-50, -50) << plain << panel << QRect(0, 0, 360, 480) << Side::Below << true;

    // Too tall for the screen: it gets the room below the icon and scrolls inside.
    QTest::newRow("panel taller than the screen")
        << QRect(1000, 0, 22, 22) << QPoint(1010, 10) << QList<Screen>{{QRect(0, 0, 1024, 600), QRect()}}
        << QSize(360, 700) << QRect(664, 26, 360, 574) << Side::Below << false;
}

void TestPanelPlacement::opensBesideTheIconAndOnTheScreen()
{
    QFETCH(QRect, icon);
    QFETCH(QPoint, pointer);
    QFETCH(QList<Screen>, screens);
    QFETCH(QSize, size);
    QFETCH(QRect, expected);
    QFETCH(Side, side);
    QFETCH(bool, atPointer);

    const PanelPlacement::Placement placement = PanelPlacement::place(icon, pointer, screens, size);

    QCOMPARE(placement.geometry, expected);
    QCOMPARE(placement.side, side);
    QCOMPARE(placement.atPointer, atPointer);
    // Whatever the rule, a panel that fits is wholly inside one screen's available area and
    // leaves the icon it was opened from uncovered.
    const bool fits = std::any_of(screens.begin(), screens.end(), [&](const Screen &screen) {
        // The tall-panel row gives QRect() as available area; an empty area falls back to the
        // whole screen here.
        const QRect area = screen.available.isEmpty() ? screen.geometry : screen.available;
        return area.contains(placement.geometry);
    });
    QVERIFY(fits);
    // When the pointer stood in, the icon rectangle is not what the panel was placed against, so
    // overlap with it is not checked.
    if (!atPointer)
        QVERIFY(!placement.geometry.intersects(icon));
}

// A panel 800 high exceeds every row's screen: room is the height from the gap beside the icon to
// the far edge of the available area.
void TestPanelPlacement::aTallPanelGetsTheRoomBesideTheIcon_data()
{
    QTest::addColumn<QRect>("icon");
    QTest::addColumn<Screen>("screen");
    QTest::addColumn<int>("room");
    QTest::addColumn<QRect>("expected");

    // Five projects and three answers make the panel about 800 high: more than a laptop's screen.
    const QRect laptop(0, 0, 1366, 768);
    // The top is 22 + 5 = 27 and the room is 768 − 27 = 741; x = 1340 + 11 − 180 = 1171 is pulled
    // in to 1366 − 360 = 1006.
    QTest::newRow("top tray that reserves nothing: from below the icon to the bottom")
        << QRect(1340, 1, 22, 22) << Screen{laptop, laptop} << 741 << QRect(1006, 27, 360, 741);
    // The strip ends at row 27, which already clears the icon's gap, so the panel starts at 28
    // with 740 rows.
    QTest::newRow("top panel 28 high that reserves its strip")
        << QRect(1340, 1, 22, 22) << Screen{laptop, QRect(0, 28, 1366, 740)} << 740 << QRect(1006, 28, 360, 740);
    // Above the icon the bottom row is 745 − 5 = 740, so rows 0 to 740 give 741.
    QTest::newRow("bottom tray: from the top to above the icon")
        << QRect(1340, 745, 22, 22) << Screen{laptop, laptop} << 741 << QRect(1006, 0, 360, 741);
    // The available area stops at row 739, above where the gap would end, so the room is 740.
    QTest::newRow("bottom panel that reserves its strip, icon inside it")
        << QRect(1340, 744, 22, 22) << Screen{laptop, QRect(0, 0, 1366, 740)} << 740 << QRect(1006, 0, 360, 740);
    // A vertical tray leaves all 768 rows beside the icon, starting at x = 23 + 5 = 28.
    QTest::newRow("vertical tray: the whole height, beside it")
        << QRect(2, 380, 22, 22) << Screen{laptop, QRect(24, 0, 1342, 768)} << 768 << QRect(28, 0, 360, 768);
    // At twice the scale a 1024 by 768 screen is 512 by 384 device-independent pixels.
    QTest::newRow("twice the scale, top tray")
        << QRect(500, 0, 12, 12) << Screen{QRect(0, 0, 512, 384), QRect(0, 0, 512, 384)} << 368
        << QRect(152, 16, 360, 368);
}

void TestPanelPlacement::aTallPanelGetsTheRoomBesideTheIcon()
{
    QFETCH(QRect, icon);
    QFETCH(Screen, screen);
    QFETCH(int, room);
    QFETCH(QRect, expected);

    // The pointer is put at the icon's centre; the requested height of 800 is more than the room
    // in every row.
    const PanelPlacement::Placement placement = PanelPlacement::place(icon, icon.center(), {screen}, QSize(360, 800));
    QCOMPARE(placement.room, room);
    QCOMPARE(placement.geometry, expected);
    QVERIFY(!placement.geometry.intersects(icon));
    QVERIFY(screen.available.contains(placement.geometry));

    // A panel that fits is left at its own height.
    const QSize small(360, room - 100);
    // A panel 100 rows shorter than the room fits, so its size comes back unchanged rather than
    // stretched to the room.
    QCOMPARE(PanelPlacement::place(icon, icon.center(), {screen}, small).geometry.size(), small);
}

// The open panel grows when rows arrive; placed again against the same icon it keeps its edge at
// the tray: the bottom edge for a tray at the bottom, the top edge for one at the top.
void TestPanelPlacement::aGrownPanelStaysAgainstTheSameSpot()
{
    const QList<Screen> screens{{fullHd, fullHd}};
    const QRect bottomIcon(900, 1054, 22, 22);
    // The pointer is left at a default QPoint; both icons here have a size.
    const QRect before = PanelPlacement::place(bottomIcon, {}, screens, panel).geometry;
    // 120 more rows make the panel 600 high; above a bottom icon its top moves up while its bottom
    // row stays put.
    const QRect after = PanelPlacement::place(bottomIcon, {}, screens, panel + QSize(0, 120)).geometry;
    QCOMPARE(after.bottom(), before.bottom());
    QCOMPARE(after.bottom(), bottomIcon.top() - 1 - PanelPlacement::gapToIcon);

    const QRect topIcon(900, 2, 22, 22);
    // Below a top icon, the top edge stays and the panel grows downward.
    QCOMPARE(PanelPlacement::place(topIcon, {}, screens, panel + QSize(0, 120)).geometry.top(),
             PanelPlacement::place(topIcon, {}, screens, panel).geometry.top());
}

LUMAFOLD_TEST_MAIN(TestPanelPlacement)
#include "testPanelPlacement.moc"
