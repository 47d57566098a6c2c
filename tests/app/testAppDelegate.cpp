#include "TestMain.h"

#include "HelperAppDelegate.h"
#include "WelcomeView.h"
#include "settings/Settings.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <QtTest>

using namespace Qt::StringLiterals;

// Notes, at the moment each window appears, what the settings file on disk says.
class ShowWatcher : public QObject
{
public:
    explicit ShowWatcher(QString settingsFile)
        : m_settingsFile(std::move(settingsFile))
    {
        qApp->installEventFilter(this);
    }
    ~ShowWatcher() override { qApp->removeEventFilter(this); }

    QStringList settingsAtShow;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show && watched->isWidgetType() && static_cast<QWidget *>(watched)->isWindow()) {
            QFile file(m_settingsFile);
            settingsAtShow << (file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString());
        }
        return false;
    }

private:
    QString m_settingsFile;
};

class TestAppDelegate : public QObject
{
    Q_OBJECT

private:
    static QList<QWidget *> visibleWelcomeWindows()
    {
        QList<QWidget *> windows;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (widget->isVisible() && widget->findChild<WelcomeView *>())
                windows << widget;
        }
        return windows;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Closing the welcome window must not end anything.
        QApplication::setQuitOnLastWindowClosed(false);
    }

    void firstLaunchRecordsTheWelcomeThenShowsIt()
    {
        TestHome home;
        Settings settings;
        HelperAppDelegate delegate(settings);
        ShowWatcher watcher(home.settingsFile());

        delegate.applicationDidFinishLaunching();

        QVERIFY(delegate.welcomeWindow());
        QCOMPARE(visibleWelcomeWindows(), QList<QWidget *>{delegate.welcomeWindow()});
        QVERIFY(!watcher.settingsAtShow.isEmpty());
        QVERIFY2(watcher.settingsAtShow.first().contains(u"didShowWelcome=true"_s),
                 qPrintable(watcher.settingsAtShow.first()));
        QCOMPARE(settings.didShowWelcome(), true);
    }

    // Not recorded, but shown all the same; it comes again at the next launch.
    void aFirstLaunchThatCannotRecordTheWelcomeStillShowsIt()
    {
        TestHome home;
        QFile blocker(QFileInfo(home.settingsFile()).absolutePath());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        Settings settings;
        HelperAppDelegate delegate(settings);

        delegate.applicationDidFinishLaunching();

        QCOMPARE(visibleWelcomeWindows(), QList<QWidget *>{delegate.welcomeWindow()});
        QVERIFY(!settings.didShowWelcome());
    }

    // The program's name in the title: the window manager's title bar and the task switcher show it.
    // On the test's screen it has its full size.
    void theWelcomeWindowIsAFixedWindowNamedAfterTheProgramInTheMiddle()
    {
        TestHome home;
        Settings settings;
        HelperAppDelegate delegate(settings);
        delegate.showWelcome();

        QWidget *window = delegate.welcomeWindow();
        QVERIFY(window);
        QCOMPARE(window->size(), QSize(440, 420));
        QCOMPARE(window->minimumSize(), QSize(440, 420));
        QCOMPARE(window->maximumSize(), QSize(440, 420));
        QCOMPARE(window->windowTitle(), u"岚屿 Mac 助手"_s);
        const Qt::WindowFlags flags = window->windowFlags();
        QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(flags.testFlag(Qt::WindowTitleHint));
        QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
        QVERIFY(!window->testAttribute(Qt::WA_DeleteOnClose));
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        const QPoint offCentre = window->frameGeometry().center() - screen.center();
        QVERIFY2(offCentre.manhattanLength() <= 4, qPrintable(u"%1, %2"_s.arg(offCentre.x()).arg(offCentre.y())));
    }

    void theWelcomeWindowFitsTheScreen_data()
    {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QRect>("expected");
        QTest::newRow("a laptop: the full size, in the middle") << QRect(0, 0, 1366, 740) << QRect(463, 160, 440, 420);
        QTest::newRow("a second screen below a top panel") << QRect(1366, 28, 1920, 1052) << QRect(2106, 344, 440, 420);
        QTest::newRow("800 by 600 at twice the scale: smaller, its title bar on the screen")
            << QRect(0, 0, 400, 300) << QRect(0, 0, 392, 264);
        QTest::newRow("1024 by 600: the full size, the title bar still on the screen")
            << QRect(0, 0, 1024, 600) << QRect(292, 90, 440, 420);
        QTest::newRow("a very small screen: never narrower than the texts need")
            << QRect(0, 0, 280, 200) << QRect(0, 0, 300, 164);
    }

    void theWelcomeWindowFitsTheScreen()
    {
        QFETCH(QRect, available);
        QFETCH(QRect, expected);
        QCOMPARE(HelperAppDelegate::welcomePlacement(available), expected);
    }

    void laterLaunchesShowNothing()
    {
        TestHome home;
        Settings settings;
        settings.setDidShowWelcome(true);
        HelperAppDelegate delegate(settings);

        delegate.applicationDidFinishLaunching();

        QVERIFY(!delegate.welcomeWindow());
        QVERIFY(visibleWelcomeWindows().isEmpty());
    }

    void reopenBringsBackTheOneWindow()
    {
        TestHome home;
        Settings settings;
        settings.setDidShowWelcome(true);
        HelperAppDelegate delegate(settings);

        QCOMPARE(delegate.applicationShouldHandleReopen(false), false);
        QPointer<QWidget> window = delegate.welcomeWindow();
        QVERIFY(window);
        QVERIFY(window->isVisible());

        // Already open: only brought to the front.
        QCOMPARE(delegate.applicationShouldHandleReopen(true), false);
        QCOMPARE(delegate.welcomeWindow(), window.data());
        QCOMPARE(visibleWelcomeWindows().size(), 1);

        // Closed by its title-bar button: kept, and the same window comes back.
        window->close();
        QVERIFY(!window->isVisible());
        QCOMPARE(delegate.welcomeWindow(), window.data());
        delegate.applicationShouldHandleReopen(false);
        QCOMPARE(delegate.welcomeWindow(), window.data());
        QVERIFY(window->isVisible());
        QCOMPARE(visibleWelcomeWindows().size(), 1);
    }

    void afterDoneTheNextReopenBuildsAFreshWindow()
    {
        TestHome home;
        Settings settings;
        HelperAppDelegate delegate(settings);
        delegate.showWelcome();
        QPointer<QWidget> first = delegate.welcomeWindow();

        delegate.finishWelcome();
        QVERIFY(!delegate.welcomeWindow());
        QVERIFY(visibleWelcomeWindows().isEmpty());
        QTRY_VERIFY(first.isNull());

        delegate.applicationShouldHandleReopen(false);
        QVERIFY(delegate.welcomeWindow());
        QCOMPARE(visibleWelcomeWindows(), QList<QWidget *>{delegate.welcomeWindow()});
    }
};

LUMAFOLD_GUI_TEST_MAIN(TestAppDelegate)
#include "testAppDelegate.moc"
