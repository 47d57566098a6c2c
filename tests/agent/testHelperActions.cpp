#include "TestMain.h"

#include "agent/HelperActions.h"
#include "platform/Error.h"
#include "settings/Settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

// A home with folders to add, settings in a file of their own, and the operations beside the
// settings played by fakes that record what they were asked.
struct Fixture
{
    TestHome home;
    QString settingsPath = home.path() + u"/config/Lumafold/LumafoldMac.conf"_s;
    std::unique_ptr<Settings> settings = std::make_unique<Settings>(settingsPath);

    bool toolsInstalled = false;
    QStringList agentsFound;
    std::optional<QString> installFailure;
    int installs = 0;
    bool loginItemEnabled = false;
    // What the login item reports after a change, when not what was asked (waiting for approval).
    std::optional<bool> loginItemReadBack;
    std::optional<QString> loginItemFailure;
    QStringList log;

    HelperActions::Operations operations()
    {
        HelperActions::Operations operations;
        operations.installTools = [this](Settings &settings) {
            ++installs;
            if (installFailure)
                throw PlatformError(u"QFileDevice"_s, 5, *installFailure);
            settings.setMemoryToolsInstalled(agentsFound);
            toolsInstalled = true;
            return agentsFound;
        };
        operations.isToolsInstalled = [this](const Settings &) { return toolsInstalled; };
        operations.isLoginItemEnabled = [this] { return loginItemEnabled; };
        operations.setLoginItemEnabled = [this](bool enabled, const LogSink &log) {
            if (loginItemFailure)
                log(u"LumafoldMac login item error: "_s + *loginItemFailure);
            else
                loginItemEnabled = loginItemReadBack.value_or(enabled);
            return loginItemEnabled;
        };
        operations.log = [this](const QString &line) { log << line; };
        return operations;
    }

    std::unique_ptr<HelperActions> make() { return std::make_unique<HelperActions>(*settings, operations()); }

    QString folder(const QString &relative) const
    {
        const QString path = home.path() + u"/folders/"_s + relative;
        QDir().mkpath(path);
        return path;
    }

    // From now on every write of the settings fails: a file stands where their folder belongs.
    void blockSettings() const
    {
        QDir(QFileInfo(settingsPath).absolutePath()).removeRecursively();
        QFile blocker(QFileInfo(settingsPath).absolutePath());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    void unblockSettings() const { QVERIFY(QFile::remove(QFileInfo(settingsPath).absolutePath())); }

    // The settings as the next launch reads them.
    Settings stored() const { return Settings(settingsPath); }
};

QStringList keys(const QList<Project> &projects)
{
    QStringList result;
    for (const Project &project : projects)
        result << project.key;
    return result;
}

} // namespace

class TestHelperActions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void takenKeysGrowMinusTwoSuffixes()
    {
        Fixture f;
        auto actions = f.make();
        QStringList returned;
        for (const QString &folder : {u"a/notes"_s, u"b/Notes"_s, u"c/NOTES"_s, u"a/notes"_s, u"d/!!!"_s, u"e/___"_s})
            returned << actions->addProject(f.folder(folder)).key;

        const QStringList expected{u"notes"_s,       u"notes-2"_s, u"notes-2-2"_s,
                                   u"notes-2-2-2"_s, u"project"_s, u"project-2"_s};
        QCOMPARE(returned, expected);
        // The same folder twice is allowed; the list is stored whole, in order.
        QCOMPARE(keys(f.stored().projects()), expected);
        QCOMPARE(f.stored().projects().at(3).path, f.folder(u"a/notes"_s));
    }

    void addStoresNameAndAbsolutePath()
    {
        Fixture f;
        auto actions = f.make();
        const QString folder = f.folder(u"ReadMe Notes"_s);
        QSignalSpy changed(f.settings.get(), &Settings::projectsChanged);

        const Project added = actions->addProject(folder + u'/');

        QCOMPARE(changed.size(), 1);
        QCOMPARE(added, (Project{u"readmenotes"_s, u"ReadMe Notes"_s, folder}));
        QCOMPARE(f.stored().projects(), QList<Project>{added});
        QVERIFY(!actions->talkMessage());
    }

    void aFolderThatCannotBeAddedIsRefused_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("error");
        QTest::newRow("relative") << u"notes"_s << u"文件夹的路径不完整：notes"_s;
        QTest::newRow("missing") << u"/no/such/folder"_s << u"没有这个文件夹：/no/such/folder"_s;
        QTest::newRow("a file") << u"FILE"_s << u"这不是文件夹：FILE"_s;
    }

    void aFolderThatCannotBeAddedIsRefused()
    {
        QFETCH(QString, path);
        QFETCH(QString, error);
        Fixture f;
        const QString file = f.home.path() + u"/notes.txt"_s;
        QFile(file).open(QIODevice::WriteOnly);
        path.replace(u"FILE"_s, file);
        error.replace(u"FILE"_s, file);
        auto actions = f.make();
        QSignalSpy changed(f.settings.get(), &Settings::projectsChanged);
        QSignalSpy message(actions.get(), &HelperActions::talkMessageChanged);

        try {
            actions->addProject(path);
            QFAIL("the folder was added");
        } catch (const HelperActions::ActionError &refused) {
            QCOMPARE(refused.localizedDescription(), error);
        }
        QVERIFY(f.settings->projects().isEmpty());
        QCOMPARE(changed.size(), 0);
        // Told to whoever asked; not a save problem for the panel to keep showing.
        QCOMPARE(message.size(), 0);
        QVERIFY(!QFileInfo::exists(f.settingsPath));
    }

    void removeForgetsTheConversationAndFreesTheKey()
    {
        Fixture f;
        auto actions = f.make();
        const Project notes = actions->addProject(f.folder(u"notes"_s));
        const Project kept = actions->addProject(f.folder(u"kept"_s));
        f.settings->setSession(notes.key, u"conversation-1"_s);

        QCOMPARE(actions->removeProject(notes.key), notes);
        QCOMPARE(f.stored().projects(), QList<Project>{kept});
        QVERIFY(!f.stored().session(notes.key));

        // The key is free again, and the new project starts a new conversation.
        const Project again = actions->addProject(f.folder(u"other/Notes"_s));
        QCOMPARE(again.key, u"notes"_s);
        QVERIFY(!f.settings->session(again.key));

        try {
            actions->removeProject(u"nope"_s);
            QFAIL("an unknown key was removed");
        } catch (const HelperActions::ActionError &error) {
            QCOMPARE(error.localizedDescription(), u"没有这个项目：nope"_s);
        }
        QCOMPARE(keys(f.stored().projects()), (QStringList{u"kept"_s, u"notes"_s}));
    }

    void removingAProjectNoLongerListedStillForgetsItsConversation()
    {
        Fixture f;
        auto actions = f.make();
        actions->addProject(f.folder(u"kept"_s));
        f.settings->setSession(u"ghost"_s, u"x"_s);

        actions->removeProject(Project{u"ghost"_s, u"Ghost"_s, u"/nowhere"_s});

        QCOMPARE(keys(f.stored().projects()), QStringList{u"kept"_s});
        QVERIFY(!f.stored().session(u"ghost"_s));
    }

    void allowEditsIsStored()
    {
        Fixture f;
        auto actions = f.make();
        QSignalSpy changed(f.settings.get(), &Settings::allowsEditsChanged);
        actions->setAllowsEdits(true);
        QCOMPARE(f.stored().allowsEdits(), true);
        actions->setAllowsEdits(false);
        QCOMPARE(f.stored().allowsEdits(), false);
        QCOMPARE(changed.size(), 2);
    }

    // A change of the projects or the switch that cannot be saved is thrown to whoever asked and
    // kept as the talk message, until a later change is saved.
    void aFailedSaveBecomesTheTalkMessageUntilAGoodOne_data()
    {
        QTest::addColumn<int>("action");
        QTest::newRow("add a project") << 0;
        QTest::newRow("remove a project") << 1;
        QTest::newRow("allow edits") << 2;
    }

    void aFailedSaveBecomesTheTalkMessageUntilAGoodOne()
    {
        QFETCH(int, action);
        Fixture f;
        auto actions = f.make();
        const Project existing = actions->addProject(f.folder(u"existing"_s));
        const QString added = f.folder(u"added"_s);
        const auto act = [&] {
            switch (action) {
            case 0:
                actions->addProject(added);
                break;
            case 1:
                actions->removeProject(existing.key);
                break;
            default:
                actions->setAllowsEdits(true);
                break;
            }
        };
        QSignalSpy message(actions.get(), &HelperActions::talkMessageChanged);

        f.blockSettings();
        try {
            act();
            QFAIL("the change was saved");
        } catch (const Settings::WriteError &error) {
            QCOMPARE(actions->talkMessage(), std::optional(error.localizedDescription()));
        }
        QVERIFY(actions->talkMessage()->startsWith(u"无法保存设置："_s));
        QCOMPARE(message.size(), 1);
        QCOMPARE(f.settings->projects(), QList<Project>{existing});
        QCOMPARE(f.settings->allowsEdits(), false);

        f.unblockSettings();
        act();
        QVERIFY(!actions->talkMessage());
        QCOMPARE(message.size(), 2);
    }

    void installingSetsTheToolsStateAndAnnouncesIt()
    {
        Fixture f;
        f.agentsFound = {u"Claude Code"_s, u"Codex"_s};
        auto actions = f.make();
        QVERIFY(!actions->isToolsInstalled());
        QSignalSpy changed(actions.get(), &HelperActions::toolsChanged);

        f.installFailure = u"/home/me/.local/bin: Not a directory"_s;
        QVERIFY(!actions->installTools());
        QCOMPARE(actions->installMessage(), std::optional(u"安装失败：/home/me/.local/bin: Not a directory"_s));
        QVERIFY(!actions->isToolsInstalled());
        QVERIFY(actions->installedAgents().isEmpty());
        QCOMPARE(changed.size(), 1);
        // Not logged: the panel shows it.
        QVERIFY(f.log.isEmpty());

        f.installFailure.reset();
        QVERIFY(actions->installTools());
        QVERIFY(actions->isToolsInstalled());
        QCOMPARE(actions->installedAgents(), f.agentsFound);
        QVERIFY(!actions->installMessage());
        QCOMPARE(changed.size(), 2);

        // A failed reinstallation keeps what the last good one installed.
        f.installFailure = u"disk full"_s;
        QVERIFY(!actions->installTools());
        QVERIFY(actions->isToolsInstalled());
        QCOMPARE(actions->installedAgents(), f.agentsFound);
        QCOMPARE(actions->installMessage(), std::optional(u"安装失败：disk full"_s));
    }

    void theToolsStateStartsFromWhatWasInstalled()
    {
        Fixture f;
        f.settings->setMemoryToolsInstalled({u"Pi"_s});
        f.toolsInstalled = true;
        f.loginItemEnabled = true;
        auto actions = f.make();
        QVERIFY(actions->isToolsInstalled());
        QCOMPARE(actions->installedAgents(), QStringList{u"Pi"_s});
        QVERIFY(!actions->installMessage());
        QVERIFY(actions->opensAtLogin());
        QCOMPARE(f.installs, 0);
    }

    void refreshingReinstallsOnlyWhatWasInstalledAndSaysNothing_data()
    {
        QTest::addColumn<bool>("installedBefore");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<int>("installs");
        QTest::addColumn<QStringList>("agentsAfter");

        QTest::newRow("never installed: nothing runs") << false << false << 0 << QStringList{};
        QTest::newRow("installed: new agents picked up")
            << true << false << 1 << QStringList{u"Claude Code"_s, u"Pi"_s};
        QTest::newRow("installed, the refresh fails") << true << true << 1 << QStringList{u"Claude Code"_s};
    }

    void refreshingReinstallsOnlyWhatWasInstalledAndSaysNothing()
    {
        QFETCH(bool, installedBefore);
        QFETCH(bool, fails);
        QFETCH(int, installs);
        QFETCH(QStringList, agentsAfter);
        Fixture f;
        if (installedBefore) {
            f.settings->setMemoryToolsInstalled({u"Claude Code"_s});
            f.toolsInstalled = true;
        }
        f.agentsFound = {u"Claude Code"_s, u"Pi"_s};
        if (fails)
            f.installFailure = u"denied"_s;
        auto actions = f.make();

        actions->refreshInstalledTools();

        QCOMPARE(f.installs, installs);
        QCOMPARE(actions->installedAgents(), agentsAfter);
        QCOMPARE(actions->isToolsInstalled(), installedBefore);
        QVERIFY(!actions->installMessage());
        QVERIFY(f.log.isEmpty());
    }

    void theLoginItemIsReadBackAfterEveryChange_data()
    {
        QTest::addColumn<bool>("wanted");
        QTest::addColumn<std::optional<QString>>("failure");
        QTest::addColumn<std::optional<bool>>("readBack");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<std::optional<QString>>("problem");

        const QString line = u"LumafoldMac login item error: <QFileDevice error 5: denied>"_s;
        QTest::newRow("on") << true << std::optional<QString>() << std::optional<bool>() << true
                            << std::optional<QString>();
        QTest::newRow("on, fails: the logged line") << true << std::optional(u"<QFileDevice error 5: denied>"_s)
                                                    << std::optional<bool>() << false << std::optional(line);
        QTest::newRow("on, waits for approval: off") << true << std::optional<QString>() << std::optional(false)
                                                     << false << std::optional(u"没能打开开机时自动启动"_s);
        QTest::newRow("off, fails while on") << false << std::optional(u"<QFileDevice error 5: denied>"_s)
                                             << std::optional<bool>() << true << std::optional(line);
    }

    void theLoginItemIsReadBackAfterEveryChange()
    {
        QFETCH(bool, wanted);
        QFETCH(std::optional<QString>, failure);
        QFETCH(std::optional<bool>, readBack);
        QFETCH(bool, shown);
        QFETCH(std::optional<QString>, problem);
        Fixture f;
        f.loginItemEnabled = !wanted;
        f.loginItemFailure = failure;
        f.loginItemReadBack = readBack;
        auto actions = f.make();
        QSignalSpy changed(actions.get(), &HelperActions::opensAtLoginChanged);

        QCOMPARE(actions->setOpensAtLogin(wanted), problem);

        QCOMPARE(actions->opensAtLogin(), shown);
        QCOMPARE(changed.size(), 1);
        // A failure is one line in the log; nothing else is.
        QCOMPARE(f.log, failure ? QStringList{*problem} : QStringList{});
    }
};

LUMAFOLD_TEST_MAIN(TestHelperActions)
#include "testHelperActions.moc"
