#include "TestMain.h"
#include "WidgetTexts.h"

#include "HelperPanel.h"
#include "TrayItem.h"
#include "agent/AgentState.h"
#include "agent/HelperActions.h"
#include "agent/SocketCommandHandler.h"
#include "settings/Settings.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

// What the running program holds, in a home of its own: settings, the agent's published state,
// and the actions with a fake installer and login item.
struct Program
{
    TestHome home;
    Settings settings;
    AgentState agent{settings};
    bool loginItemEnabled = false;
    HelperActions actions{settings, operations()};

    HelperActions::Operations operations()
    {
        HelperActions::Operations operations;
        operations.installTools = [](Settings &settings) {
            settings.setMemoryToolsInstalled({u"Claude Code"_s});
            return QStringList{u"Claude Code"_s};
        };
        operations.isToolsInstalled = [](const Settings &settings) { return settings.memoryToolsInstalled(); };
        operations.isLoginItemEnabled = [this] { return loginItemEnabled; };
        operations.setLoginItemEnabled = [this](bool enabled, const LogSink &) { return loginItemEnabled = enabled; };
        return operations;
    }
};

} // namespace

class TestTrayItem : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }

    void theSymbolFollowsWhetherAQuestionIsWorkedOn()
    {
        Program program;
        TrayItem tray(program.agent, program.actions);
        QCOMPARE(tray.symbolName(), u"applewatch.radiowaves.left.and.right"_s);
        program.agent.setIsWorking(true);
        QCOMPARE(tray.symbolName(), u"ellipsis.bubble.fill"_s);
        program.agent.setIsWorking(false);
        QCOMPARE(tray.symbolName(), u"applewatch.radiowaves.left.and.right"_s);
    }

    void withoutATrayThePanelIsAnOrdinaryWindow()
    {
        if (QSystemTrayIcon::isSystemTrayAvailable())
            QSKIP("this desktop has a tray");
        Program program;
        TrayItem tray(program.agent, program.actions);
        QVERIFY(!tray.hasTray());
        QVERIFY(!tray.panel()->isVisible());

        tray.show();
        QVERIFY(tray.panel()->isVisible());
        QVERIFY(tray.panel()->isWindow());
        QCOMPARE(tray.panel()->windowType(), Qt::Window);
        // Named after the program in the window manager's title bar and the task switcher.
        QCOMPARE(tray.panel()->windowTitle(), u"岚屿 Mac 助手"_s);

        // Closed by the user, opened again.
        tray.panel()->close();
        tray.showPanel();
        QVERIFY(tray.panel()->isVisible());
    }

    // The command line reaches the running copy through the socket; what it changes shows in the
    // open panel at once, in the same panel, with the same cards and the rows that stay listed.
    void aChangeFromTheCommandLineShowsInTheOpenPanelAtOnce()
    {
        Program program;
        TrayItem tray(program.agent, program.actions);
        tray.showPanel();
        QVERIFY(QTest::qWaitForWindowExposed(tray.panel()));
        SocketCommandHandler commands(program.agent, program.actions, SocketCommandHandler::Application{});

        const QPointer<HelperPanel> panel = tray.panel();
        const QPointer<QWidget> memoryCard = panel->findChild<QWidget *>(u"memoryCard"_s);
        const QPointer<QWidget> talkCard = panel->findChild<QWidget *>(u"talkCard"_s);
        const auto texts = [&](const QString &name) { return WidgetTexts::visible(panel->findChild<QWidget *>(name)); };
        const QString first = program.home.path() + u"/Garden"_s;
        const QString second = program.home.path() + u"/Kitchen"_s;
        QVERIFY(QDir().mkpath(first));
        QVERIFY(QDir().mkpath(second));

        QVERIFY(commands.handle(SocketCommandHandler::addProjectRequest(first)).value(u"ok"_s).toBool());
        QVERIFY(texts(u"talkCard"_s).contains(first));
        QVERIFY(!panel->findChild<QLabel *>(u"projectsEmptyHint"_s)->isVisibleTo(panel));
        const QPointer<QWidget> firstRow = panel->findChild<QWidget *>(u"projectRow"_s);

        QVERIFY(commands.handle(SocketCommandHandler::addProjectRequest(second)).value(u"ok"_s).toBool());
        QVERIFY(texts(u"talkCard"_s).contains(second));
        QVERIFY(firstRow);
        QVERIFY(firstRow->isVisibleTo(panel));

        QVERIFY(commands.handle(SocketCommandHandler::allowEditsRequest(true)).value(u"ok"_s).toBool());
        QVERIFY(panel->findChild<QAbstractButton *>(u"allowsEditsSwitch"_s)->isChecked());

        QVERIFY(commands.handle(SocketCommandHandler::installToolsRequest()).value(u"ok"_s).toBool());
        QVERIFY(texts(u"memoryCard"_s).contains(u"可以在 Claude Code 里直接问"_s));
        QVERIFY(!panel->findChild<QWidget *>(u"installButton"_s)->isVisibleTo(panel));

        QVERIFY(commands.handle(SocketCommandHandler::loginItemRequest(true)).value(u"ok"_s).toBool());
        QVERIFY(panel->findChild<QCheckBox *>(u"opensAtLoginCheckBox"_s)->isChecked());

        QVERIFY(commands.handle(SocketCommandHandler::removeProjectRequest(u"kitchen"_s)).value(u"ok"_s).toBool());
        QVERIFY(!texts(u"talkCard"_s).contains(second));

        // Nothing was built anew: the panel, its cards and the first project's row are the same.
        QCOMPARE(tray.panel(), panel.data());
        QVERIFY(panel->isVisible());
        QVERIFY(memoryCard && talkCard && firstRow);
        QCOMPARE(panel->findChild<QWidget *>(u"memoryCard"_s), memoryCard.data());
        QVERIFY(firstRow->isVisibleTo(panel));
        // The picture as the user sees it once the event loop has had its turns: each level of
        // the layout takes one to pass the new size up.
        for (int turn = 0; turn < 3; ++turn)
            QCoreApplication::processEvents();
        WidgetTexts::screenshot(panel, u"panel-after-command-line.png"_s);
    }
};

LUMAFOLD_GUI_TEST_MAIN(TestTrayItem)
#include "testTrayItem.moc"
