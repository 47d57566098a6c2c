#include "TestMain.h"

#include "Symbols.h"

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QtTest>

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

// The symbol names the panel, the welcome view and the tray use.
const QStringList usedNames{
    u"applewatch.radiowaves.left.and.right"_s,
    u"ellipsis.bubble.fill"_s,
    u"brain.head.profile"_s,
    u"applewatch"_s,
    u"clock"_s,
    u"exclamationmark.triangle.fill"_s,
    u"checkmark.circle.fill"_s,
    u"square.and.arrow.down"_s,
    u"folder.fill"_s,
    u"xmark.circle.fill"_s,
    u"plus"_s,
    u"wifi"_s,
    u"battery.75percent"_s,
    u"arrowtriangle.up.fill"_s,
    u"magnifyingglass"_s,
};

struct Coverage
{
    int drawn = 0;
    bool onlyColor = true;
};

// Counts the pixels with ink and checks that every one of them has the given colour. Faint edge
// pixels lose colour precision to premultiplied alpha, so only clearly inked ones are compared.
Coverage coverage(const QImage &image, const QColor &color)
{
    Coverage result;
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        for (int x = 0; x < argb.width(); ++x) {
            const QColor pixel = argb.pixelColor(x, y);
            if (pixel.alpha() == 0)
                continue;
            ++result.drawn;
            const auto near = [](int a, int b) { return qAbs(a - b) <= 2; };
            if (pixel.alpha() >= 96
                && !(near(pixel.red(), color.red()) && near(pixel.green(), color.green())
                     && near(pixel.blue(), color.blue())))
                result.onlyColor = false;
        }
    }
    return result;
}

// The contrast ratio of two opaque colours, 1 to 21, after their relative luminance.
double contrast(const QColor &one, const QColor &other)
{
    const auto luminance = [](const QColor &color) {
        const auto channel = [](double value) {
            return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
    };
    const double a = luminance(one) + 0.05;
    const double b = luminance(other) + 0.05;
    return std::max(a, b) / std::min(a, b);
}

} // namespace

class TestSymbols : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everyUsedNameIsDrawn_data();
    void everyUsedNameIsDrawn();
    void iconFollowsRequestedSizeAndScale();
    void unknownNameDrawsNothing();
    void appIconHasItsOwnColours();
    void theTrayIconReadsOnDarkAndLightTrays_data();
    void theTrayIconReadsOnDarkAndLightTrays();
};

void TestSymbols::everyUsedNameIsDrawn_data()
{
    QTest::addColumn<QString>("name");
    for (const QString &name : usedNames)
        QTest::newRow(qPrintable(name)) << name;
}

void TestSymbols::everyUsedNameIsDrawn()
{
    QFETCH(QString, name);
    QVERIFY(Symbols::exists(name));
    QVERIFY(Symbols::names().contains(name));

    const QColor accent(196, 97, 60);
    const QPixmap pixmap = Symbols::pixmap(name, 32, accent);
    QCOMPARE(pixmap.size(), QSize(32, 32));
    const Coverage tinted = coverage(pixmap.toImage(), accent);
    // A real glyph: some ink, but not a filled square.
    QVERIFY2(tinted.drawn > 32, qPrintable(QString::number(tinted.drawn)));
    QVERIFY2(tinted.drawn < 32 * 32 * 3 / 4, qPrintable(QString::number(tinted.drawn)));
    QVERIFY(tinted.onlyColor);

    // Without a colour the drawing is black, and the icon draws the same glyph.
    QVERIFY(coverage(Symbols::pixmap(name, 32).toImage(), Qt::black).onlyColor);
    const QIcon icon = Symbols::icon(name, accent);
    QVERIFY(!icon.isNull());
    QCOMPARE(coverage(icon.pixmap(32, 32).toImage(), accent).drawn, tinted.drawn);
}

void TestSymbols::iconFollowsRequestedSizeAndScale()
{
    const QPixmap sharp = Symbols::pixmap(u"folder.fill"_s, 16, Qt::red, 2.0);
    QCOMPARE(sharp.devicePixelRatio(), 2.0);
    QCOMPARE(sharp.size(), QSize(32, 32));
    QCOMPARE(sharp.deviceIndependentSize(), QSizeF(16, 16));

    const QIcon icon = Symbols::icon(u"folder.fill"_s, Qt::red);
    QCOMPARE(icon.pixmap(QSize(48, 48)).size(), QSize(48, 48));
    const Coverage disabled = coverage(icon.pixmap(QSize(48, 48), QIcon::Disabled).toImage(), Qt::red);
    QVERIFY(disabled.drawn > 0);
    QVERIFY(disabled.onlyColor);
    QVERIFY(icon.pixmap(QSize(48, 48), QIcon::Disabled).toImage().pixelColor(24, 30).alpha() < 200);
}

void TestSymbols::unknownNameDrawsNothing()
{
    QVERIFY(!Symbols::exists(u"no.such.symbol"_s));
    QVERIFY(Symbols::icon(u"no.such.symbol"_s).isNull());
    const QPixmap empty = Symbols::pixmap(u"no.such.symbol"_s, 20);
    QCOMPARE(empty.size(), QSize(20, 20));
    QCOMPARE(coverage(empty.toImage(), Qt::black).drawn, 0);
    // The application icon is not a symbol.
    QVERIFY(!Symbols::names().contains(u"app-icon"_s));
}

void TestSymbols::appIconHasItsOwnColours()
{
    const QImage image = Symbols::appIconPixmap(64).toImage();
    QCOMPARE(image.size(), QSize(64, 64));
    // Warm tile in the middle of an edge, white drawing in the centre of the watch strap.
    const QColor tile = image.pixelColor(8, 32);
    QVERIFY2(tile.red() > tile.blue() + 60, qPrintable(tile.name()));
    const QColor strap = image.pixelColor(32, 16);
    QVERIFY2(strap.red() > 240 && strap.green() > 240 && strap.blue() > 240, qPrintable(strap.name()));
    QVERIFY(!Symbols::appIcon().isNull());
    QCOMPARE(Symbols::appIcon().pixmap(128, 128).size(), QSize(128, 128));
}

void TestSymbols::theTrayIconReadsOnDarkAndLightTrays_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("size");
    QTest::addColumn<qreal>("scale");
    for (const QString &name : {u"applewatch.radiowaves.left.and.right"_s, u"ellipsis.bubble.fill"_s}) {
        for (const int size : {16, 22, 24, 32, 48}) {
            for (const qreal scale : {1.0, 2.0})
                QTest::addRow("%s %d@%gx", qPrintable(name), size, scale) << name << size << scale;
        }
    }
}

// Trays paint their own background and do not tell the program its colour: black (tint2), the
// dark greys of xfce and polybar, a mid grey, white. On each, a good part of the icon stands out
// (3:1 at least), and inside it the glyph stands out from the badge.
void TestSymbols::theTrayIconReadsOnDarkAndLightTrays()
{
    QFETCH(QString, name);
    QFETCH(int, size);
    QFETCH(qreal, scale);

    const QPixmap icon = Symbols::trayIcon(name).pixmap(QSize(size, size), scale);
    QCOMPARE(icon.size(), QSize(size, size) * scale);
    const int area = icon.width() * icon.height();
    // Pixel for pixel, as the tray shows it on a screen of that scale.
    QImage image = icon.toImage();
    image.setDevicePixelRatio(1);
    const QList<QColor> trays{QColor(0, 0, 0),          QColor(0x22, 0x22, 0x22), QColor(0x3c, 0x3f, 0x41),
                              QColor(0x80, 0x80, 0x80), QColor(0xd6, 0xd6, 0xd6), QColor(255, 255, 255)};
    // A strip of the icon on each tray, for a person to look at.
    QImage strip(icon.width() * 2 * int(trays.size()), icon.height() * 2, QImage::Format_ARGB32);
    {
        QPainter painter(&strip);
        for (qsizetype index = 0; index < trays.size(); ++index) {
            const QRect cell(int(index) * icon.width() * 2, 0, icon.width() * 2, icon.height() * 2);
            painter.fillRect(cell, trays.at(index));
            painter.drawImage(cell.topLeft() + QPoint(icon.width() / 2, icon.height() / 2), image);
        }
    }
    const QString folder = QStringLiteral(LUMAFOLD_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    strip.save(u"%1/tray-icon-%2-%3@%4x.png"_s.arg(folder, name).arg(size).arg(scale));
    for (const QColor &tray : trays) {
        QImage shown(icon.size(), QImage::Format_ARGB32);
        shown.fill(tray);
        QPainter(&shown).drawImage(0, 0, image);
        int standingOut = 0;
        for (int y = 0; y < shown.height(); ++y) {
            for (int x = 0; x < shown.width(); ++x)
                standingOut += contrast(shown.pixelColor(x, y), tray) >= 3.0 ? 1 : 0;
        }
        QVERIFY2(standingOut * 100 >= area * 15,
                 qPrintable(u"on %1: %2 of %3 pixels stand out"_s.arg(tray.name()).arg(standingOut).arg(area)));
    }

    // The glyph: light pixels on the badge inside the icon (at 16 pixels mostly the softened
    // edges of its strokes). The badge's colour is the icon's commonest.
    QHash<QRgb, int> colours;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            ++colours[image.pixel(x, y)];
    }
    colours.remove(qRgba(0, 0, 0, 0));
    const QColor badge = QColor::fromRgba(
        std::max_element(colours.cbegin(), colours.cend(), [](int one, int other) { return one < other; }).key());
    QVERIFY(badge.alpha() == 255);
    int glyph = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            glyph += pixel.alpha() == 255 && pixel.lightness() > badge.lightness() && contrast(pixel, badge) >= 2.0 ? 1
                                                                                                                    : 0;
        }
    }
    QVERIFY2(glyph * 100 >= area * 5, qPrintable(u"glyph %1 of %2"_s.arg(glyph).arg(area)));
}

LUMAFOLD_GUI_TEST_MAIN(TestSymbols)
#include "testSymbols.moc"
