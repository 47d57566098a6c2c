#include "TestMain.h"

#include "Symbols.h"

#include <QImage>
#include <QtTest>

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

LUMAFOLD_GUI_TEST_MAIN(TestSymbols)
#include "testSymbols.moc"
