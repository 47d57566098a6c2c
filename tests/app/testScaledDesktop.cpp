#include "TestHome.h"
#include "WidgetTexts.h"

#include "HelperAppDelegate.h"
#include "HelperPanel.h"
#include "TrayItem.h"
#include "WelcomeView.h"
#include "agent/AgentState.h"
#include "agent/HelperActions.h"
#include "settings/Settings.h"

#include <QApplication>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>

using namespace Qt::StringLiterals;

// The windows at twice the scale on a small screen: the offscreen platform's 800 by 600 screen is
// 400 by 300 device-independent pixels here, smaller than the panel's content or the welcome
// window. Each window must fit it with its controls in reach. Pictures land in build/screenshots.

namespace {

QRect inScreen(const QWidget *widget)
{
    return QRect(widget->mapToGlobal(QPoint()), widget->size());
}

} // namespace

class TestScaledDesktop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QCOMPARE(qApp->devicePixelRatio(), 2.0);
        // The offscreen screen at twice the scale: smaller than the welcome window is meant to be.
        const QSize screen = QGuiApplication::primaryScreen()->availableGeometry().size();
        QVERIFY2(screen.width() < 440 && screen.height() < 420 + 32,
                 qPrintable(u"%1x%2"_s.arg(screen.width()).arg(screen.height())));
    }

    void theWelcomeWindowFitsWithItsButton()
    {
        Settings settings;
        HelperAppDelegate delegate(settings);
        delegate.showWelcome();
        QWidget *window = delegate.welcomeWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));

        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        QVERIFY2(screen.contains(window->frameGeometry()), qPrintable(u"%1,%2 %3x%4"_s.arg(window->frameGeometry().x())
                                                                          .arg(window->frameGeometry().y())
                                                                          .arg(window->frameGeometry().width())
                                                                          .arg(window->frameGeometry().height())));
        const auto *view = window->findChild<WelcomeView *>();
        QVERIFY(screen.contains(inScreen(view->doneButton())));
        // The texts scroll above the button.
        QVERIFY(window->findChild<QScrollArea *>()->verticalScrollBar()->maximum() > 0);
        WidgetTexts::screenshot(window, u"welcome-2x-small-screen.png"_s);
        delegate.finishWelcome();
    }

    // Without a tray (the offscreen platform has none) the panel is a window: with five projects
    // and three answers it still fits the screen, the cards scroll, and 退出 is in reach.
    void theGrownPanelWindowFitsWithHeaderAndFooter()
    {
        TestHome home;
        QList<Project> projects;
        for (const QString &name : {u"garden"_s, u"kitchen"_s, u"notes"_s, u"website"_s, u"thesis"_s})
            projects.append({name, name, home.path() + u"/"_s + name});
        Settings().setProjects(projects);
        Settings settings;
        AgentState agent(settings);
        HelperActions actions(settings);
        TrayItem tray(agent, actions);
        QList<Activity> activities;
        for (int number = 1; number <= 3; ++number) {
            Activity activity;
            activity.id = QUuid::createUuid();
            activity.target = u"garden"_s;
            activity.text = u"问题 %1"_s.arg(number);
            activity.reply = u"回答 %1"_s.arg(number);
            activities.append(activity);
        }
        agent.setActivities(activities);
        tray.show();
        HelperPanel *panel = tray.panel();
        QVERIFY(QTest::qWaitForWindowExposed(panel));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);

        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        QVERIFY2(panel->height() <= screen.height(), qPrintable(QString::number(panel->height())));
        for (const QString &name : {u"header"_s, u"quitButton"_s, u"opensAtLoginCheckBox"_s}) {
            const QWidget *widget = panel->findChild<QWidget *>(name);
            QVERIFY2(panel->rect().contains(QRect(widget->mapTo(panel, QPoint()), widget->size())), qPrintable(name));
        }
        QVERIFY(panel->findChild<QScrollArea *>(u"sectionsScrollArea"_s)->verticalScrollBar()->maximum() > 0);
        WidgetTexts::screenshot(panel, u"panel-2x-small-screen.png"_s);
    }
};

int main(int argc, char *argv[])
{
    // Before the application exists: the scale is read once, when the screens are set up.
    qputenv("QT_SCALE_FACTOR", "2");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);
    TestHome home;
    TestScaledDesktop test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "testScaledDesktop.moc"
