#include "TestMain.h"
#include "WidgetTexts.h"

#include "MenuBarSketch.h"
#include "WelcomeView.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

const QString title = u"岚屿 Mac 助手已经在运行"_s;
// Where the icon lives and what to do without it, in the words of the desktop built for.
#ifdef Q_OS_MACOS
const QString explanation =
    u"它住在屏幕右上角的菜单栏里，没有窗口，也不在 Dock 里。点菜单栏里的手表图标，就能打开设置。"_s;
const QString missingIconHint = u"看不到这个图标？带刘海的 MacBook 上，菜单栏图标太多时新图标会被刘海挡住。按住 ⌘ "
                                u"把不常用的图标拖出菜单栏，或者退出几个菜单栏 App，就能看到。"_s;
const QStringList sketchOrder{u"wifi"_s, u"battery"_s, u"highlightedIcon"_s, u"magnifyingglass"_s, u"clock"_s};
#else
const QString explanation = u"它住在面板的系统托盘里（有的桌面叫状态区，一般在屏幕右上角或右下角），没有别的窗口。"
                            u"点托盘里的手表图标，就能打开设置。"_s;
const QString missingIconHint = u"看不到这个图标？GNOME 默认没有系统托盘，装上 AppIndicator "
                                u"一类的状态图标扩展才能看到。没有托盘也不要紧：再打开一次岚屿 Mac "
                                u"助手，设置会在一个小窗口里打开。"_s;
const QStringList sketchOrder{u"highlightedIcon"_s, u"wifi"_s, u"battery"_s, u"clock"_s};
#endif

// The view in a window of the welcome window's size, as the application shows it.
struct Window
{
    QWidget window;
    WelcomeView *view;
    int doneCount = 0;

    Window()
        : view(new WelcomeView([this] { ++doneCount; }))
    {
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(view);
        window.setFixedSize(440, 420);
        window.show();
        QApplication::setActiveWindow(&window);
    }
};

} // namespace

class TestWelcomeView : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void fillsTheWindowWithItsTextsInOrder();
    void longTextsWrapAndAreNeverCut();
    void doneRunsOncePerPress();
    void returnPressesTheDefaultButton();
    void sketchShowsTheFixedPicture();
};

void TestWelcomeView::fillsTheWindowWithItsTextsInOrder()
{
    Window w;
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    QCOMPARE(w.view->size(), QSize(440, 420));
    QCOMPARE(WidgetTexts::visible(w.view), (QStringList{title, explanation, missingIconHint, u"知道了"_s}));

    auto *icon = w.view->findChild<QLabel *>(u"appIcon"_s);
    QCOMPARE(icon->size(), QSize(64, 64));
    // Icon, title, explanation, sketch, hint, button: top to bottom, centred.
    const QList<QWidget *> items{icon,
                                 w.view->findChild<QWidget *>(u"title"_s),
                                 w.view->findChild<QWidget *>(u"explanation"_s),
                                 w.view->findChild<MenuBarSketch *>(),
                                 w.view->findChild<QWidget *>(u"missingIconHint"_s),
                                 w.view->doneButton()};
    // Where each sits in the view, whether in the scrolled part or below it.
    const auto placed = [&](QWidget *item) { return QRect(item->mapTo(w.view, QPoint()), item->size()); };
    for (int index = 1; index < items.size(); ++index)
        QVERIFY(placed(items.at(index)).top() > placed(items.at(index - 1)).bottom());
    for (QWidget *item : items)
        QVERIFY(qAbs(placed(item).center().x() - 220) <= 1);
    // 32 pixels at the sides, 24 at least below the button.
    QCOMPARE(placed(items.at(2)).left(), 32);
    QCOMPARE(placed(items.at(2)).right(), 440 - 32 - 1);
    QVERIFY(placed(w.view->doneButton()).bottom() <= 420 - 24);
    // At its full size nothing scrolls.
    QCOMPARE(w.view->findChild<QScrollArea *>()->verticalScrollBar()->maximum(), 0);
    WidgetTexts::screenshot(&w.window, u"welcome.png"_s);
}

void TestWelcomeView::longTextsWrapAndAreNeverCut()
{
    Window w;
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    for (const QString &name : {u"title"_s, u"explanation"_s, u"missingIconHint"_s}) {
        auto *label = w.view->findChild<QLabel *>(name);
        QVERIFY(label->wordWrap());
        QVERIFY(label->alignment() & Qt::AlignHCenter);
        QVERIFY2(label->height() >= label->heightForWidth(label->width()), qPrintable(name));
        QVERIFY(label->mapTo(w.view, QPoint(0, label->height())).y() <= w.view->height());
    }
    // The two long texts need several lines within 440 pixels.
    for (const QString &name : {u"explanation"_s, u"missingIconHint"_s}) {
        auto *label = w.view->findChild<QLabel *>(name);
        QVERIFY2(label->height() >= 2 * QFontMetrics(label->font()).lineSpacing(), qPrintable(name));
    }
}

void TestWelcomeView::doneRunsOncePerPress()
{
    Window w;
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    QCOMPARE(w.doneCount, 0);
    QTest::mouseClick(w.view->doneButton(), Qt::LeftButton);
    QCOMPARE(w.doneCount, 1);
    QTest::mouseClick(w.view->doneButton(), Qt::LeftButton);
    QCOMPARE(w.doneCount, 2);
    // The view closes nothing itself.
    QVERIFY(w.window.isVisible());
}

void TestWelcomeView::returnPressesTheDefaultButton()
{
    Window w;
    QVERIFY(QTest::qWaitForWindowActive(&w.window));
    QVERIFY(w.view->doneButton()->isDefault());
    QTest::keyClick(&w.window, Qt::Key_Return);
    QCOMPARE(w.doneCount, 1);
    QTest::keyClick(&w.window, Qt::Key_Enter);
    QCOMPARE(w.doneCount, 2);
    // Also while the focus sits on the button itself.
    w.view->doneButton()->setFocus();
    QTest::keyClick(w.view->doneButton(), Qt::Key_Return);
    QCOMPARE(w.doneCount, 3);
}

void TestWelcomeView::sketchShowsTheFixedPicture()
{
    Window w;
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    auto *sketch = w.view->findChild<MenuBarSketch *>();
    QWidget *strip = sketch->findChild<QWidget *>(u"menuBarStrip"_s);
    QCOMPARE(strip->geometry(), QRect(0, 0, sketch->width(), MenuBarSketch::stripHeight));
    QCOMPARE(sketch->width(), 440 - 64);

    QList<QWidget *> items;
    for (const QString &name : sketchOrder)
        items << strip->findChild<QWidget *>(name);
    QCOMPARE(items.count(nullptr), 0);
    // Nothing else: the flexible space and these.
    QCOMPARE(strip->layout()->count(), sketchOrder.size() + 1);
    for (int index = 1; index < items.size(); ++index)
        QCOMPARE(items.at(index)->geometry().left() - items.at(index - 1)->geometry().right() - 1, 14);
    // Pushed to the right-hand end by the flexible space.
    QCOMPARE(items.last()->geometry().right(), strip->width() - 12 - 1);
    QCOMPARE(qobject_cast<QLabel *>(items.last())->text(), u"14:30"_s);
    for (QWidget *item : items)
        QVERIFY(qAbs(item->geometry().center().y() - MenuBarSketch::stripHeight / 2) <= 1);

    // The highlight is the accent colour; the arrow hangs below it in the same colour.
    const QImage image = sketch->grab().toImage();
    const QColor accent = sketch->palette().color(QPalette::Highlight);
    const QRect highlight = strip->findChild<QWidget *>(u"highlightedIcon"_s)->geometry();
    QCOMPARE(image.pixelColor(highlight.left() + 2, highlight.center().y()).rgb(), accent.rgb());
    const QPoint arrow(highlight.center().x(), highlight.bottom() + 1 + MenuBarSketch::arrowOffset);
    QCOMPARE(image.pixelColor(arrow).rgb(), accent.rgb());
    QVERIFY(arrow.y() < sketch->height());
    // Between the strip and the arrow only the window shows.
    QCOMPARE(image.pixelColor(arrow.x(), MenuBarSketch::stripHeight + 1).rgb(),
             sketch->palette().color(QPalette::Window).rgb());
    WidgetTexts::screenshot(sketch, u"welcome-sketch.png"_s);
}

LUMAFOLD_GUI_TEST_MAIN(TestWelcomeView)
#include "testWelcomeView.moc"
