/*
 * Drives RemoteControl against a real TalkAgent that has a fake cloud database, with operation and
 * application hooks given as lambdas that record into a Fixture. A RemoteControl built with the
 * application hooks stands for the running copy. One built without them reports running false,
 * leaves out the keys only the running copy has, and refuses reopen. Tests pass requests from
 * RemoteControl's helper functions or raw JSON objects to handle(), then check the reply's ok
 * flag, its error text and its status object. Effects are checked through the agent's getters and
 * signals, the Fixture's counters and logs, and the settings file under the test home.
 */
#include "FakeCloudDatabase.h"
#include "TestMain.h"

#include "agent/RemoteControl.h"
#include "agent/TalkAgent.h"
#include "platform/Error.h"
#include "platform/UserDefaults.h"

#include <QFile>
#include <QJsonArray>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

// The agent, fakes for the operations beside it, and a record of what reached the application.
class Fixture
{
public:
    // The agent's log lines go to agentLog. This lambda, like those in operations() and
    // application(), captures this, so the Fixture must stay in place for as long as the agent or
    // any RemoteControl built from it is used.
    Fixture()
    {
        TalkAgent::Dependencies dependencies;
        dependencies.cloud = std::make_shared<FakeCloudDatabase>();
        dependencies.log = [this](const QString &line) { agentLog << line; };
        agent = std::make_unique<TalkAgent>(std::move(dependencies));
    }

    // Each call builds fresh lambdas that read the fixture's fields when called, so a test can
    // change behaviour by setting a field even after a RemoteControl exists.
    RemoteControl::Operations operations()
    {
        RemoteControl::Operations operations;
        // Throws the platform error before marking anything installed when installFailure is set;
        // otherwise it marks the tools installed and returns installedAgents.
        operations.installTools = [this] {
            if (installFailure)
                throw PlatformError(u"NSCocoaErrorDomain"_s, 513, *installFailure);
            toolsInstalled = true;
            return installedAgents;
        };
        operations.isToolsInstalled = [this] { return toolsInstalled; };
        operations.isLoginItemEnabled = [this] { return loginItemEnabled; };
        // On failure it writes one line through the log it is handed and leaves the state
        // unchanged; either way it returns the state read back, which the reply reports as
        // opensAtLogin.
        operations.setLoginItemEnabled = [this](bool enabled, const LogSink &log) {
            if (loginItemFailure)
                log(u"LumafoldMac login item error: "_s + *loginItemFailure);
            else
                loginItemEnabled = enabled;
            return loginItemEnabled;
        };
        operations.findClaude = [this] { return claudePath; };
        // systemLog gathers what RemoteControl logs: the failed install test expects it empty, and
        // the login item test expects exactly the failure line.
        operations.log = [this](const QString &line) { systemLog << line; };
        return operations;
    }

    RemoteControl::Application application()
    {
        // The three hooks are passed by position (reopen, whether the welcome window shows, panel
        // rebuild), so their order must match RemoteControl::Application's members.
        return {
            [this] { ++reopens; },
            [this] { return welcomeVisible; },
            [this] { ++panelRebuilds; },
        };
    }

    // Only the running copy gets the application hooks.
    RemoteControl running() { return RemoteControl(*agent, operations(), application()); }
    RemoteControl stopped() { return RemoteControl(*agent, operations()); }

    // As a member, home is set up before the constructor body creates the agent; storedSettings
    // reads its settings file.
    TestHome home;
    std::unique_ptr<TalkAgent> agent;
    QStringList agentLog;
    QStringList systemLog;

    bool toolsInstalled = false;
    QStringList installedAgents;
    // Unset means installTools succeeds.
    std::optional<QString> installFailure;
    bool loginItemEnabled = false;
    // Unset means the login item change takes effect.
    std::optional<QString> loginItemFailure;
    // Set by default, so claudeFound is true unless a test resets it.
    std::optional<QString> claudePath = u"/home/someone/.local/bin/claude"_s;
    bool welcomeVisible = false;
    // These count calls to the reopen and panel-rebuild hooks.
    int reopens = 0;
    int panelRebuilds = 0;
};

class TestRemoteControl : public QObject
{
    Q_OBJECT

private:
    // Returns an empty string when the file cannot be opened, so a contains() check on it then
    // fails.
    static QString storedSettings(const Fixture &fixture)
    {
        QFile file(fixture.home.settingsFile());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll());
    }

    // A fixed UTC time lets the serialized date be compared exactly; reply and error may each be
    // absent.
    static TalkAgent::Activity activity(const QString &text, std::optional<QString> reply, std::optional<QString> error)
    {
        return {QUuid::createUuid(), u"notes"_s, text, std::move(reply), std::move(error),
                QDateTime(QDate(2026, 5, 1), QTime(9, 30), Qt::UTC)};
    }

private Q_SLOTS:
    void statusShowsThePanelsContent()
    {
        Fixture fixture;
        // Every value status() reports is set from a known input so that each key can be checked.
        fixture.agent->setMemoryCount(42);
        fixture.agent->setLastMemoryAt(QDateTime(QDate(2026, 5, 1), QTime(8, 0), Qt::UTC));
        fixture.agent->setMemoryProblem(u"记忆数据库出错：disk full"_s);
        fixture.agent->setStatus(u"在线，等待手表消息"_s);
        fixture.agent->setIsConnected(true);
        QList<TalkAgent::Activity> activities;
        // Five activities, with the second replaced by one that has an error and no reply, so the
        // three listed show both shapes.
        for (int index = 0; index < 5; ++index)
            activities << activity(u"question %1"_s.arg(index), u"answer"_s, std::nullopt);
        activities[1] = activity(u"question 1"_s, std::nullopt, u"超时了"_s);
        fixture.agent->setActivities(activities);
        fixture.agent->defaults().setValue(u"memoryToolsAgents"_s, QStringList{u"Claude Code"_s, u"Codex"_s});
        fixture.toolsInstalled = true;
        fixture.loginItemEnabled = true;
        fixture.welcomeVisible = true;

        const QJsonObject status = fixture.running().status();
        QCOMPARE(status.value(u"running"_s).toBool(), true);
        QCOMPARE(status.value(u"status"_s).toString(), u"在线，等待手表消息"_s);
        QCOMPARE(status.value(u"isConnected"_s).toBool(), true);
        QCOMPARE(status.value(u"memoryCount"_s).toInt(), 42);
        QCOMPARE(status.value(u"lastMemoryAt"_s).toString(), u"2026-05-01T08:00:00.000Z"_s);
        QCOMPARE(status.value(u"memoryProblem"_s).toString(), u"记忆数据库出错：disk full"_s);
        QCOMPARE(status.value(u"toolsInstalled"_s).toBool(), true);
        QCOMPARE(status.value(u"toolsAgents"_s).toArray(), QJsonArray({u"Claude Code"_s, u"Codex"_s}));
        QCOMPARE(status.value(u"claudeFound"_s).toBool(), true);
        QCOMPARE(status.value(u"claudePath"_s).toString(), *fixture.claudePath);
        QCOMPARE(status.value(u"opensAtLogin"_s).toBool(), true);
        QCOMPARE(status.value(u"welcomeVisible"_s).toBool(), true);
        // JSON holds numbers as doubles, so the pid is read as a double and narrowed before
        // comparing.
        QCOMPARE(qint64(status.value(u"pid"_s).toDouble()), QCoreApplication::applicationPid());
        QCOMPARE(status.value(u"version"_s).toString(), u"v1.0.0 (1)"_s);

        // The panel lists the first three.
        const QJsonArray listed = status.value(u"activities"_s).toArray();
        QCOMPARE(listed.size(), 3);
        QCOMPARE(listed[0].toObject().value(u"text"_s).toString(), u"question 0"_s);
        QCOMPARE(listed[0].toObject().value(u"reply"_s).toString(), u"answer"_s);
        QVERIFY(listed[0].toObject().value(u"error"_s).isNull());
        QVERIFY(listed[1].toObject().value(u"reply"_s).isNull());
        QCOMPARE(listed[1].toObject().value(u"error"_s).toString(), u"超时了"_s);
        QCOMPARE(listed[2].toObject().value(u"date"_s).toString(), u"2026-05-01T09:30:00.000Z"_s);
    }

    void statusOfTheStoredSettingsClaimsNoConnection()
    {
        Fixture fixture;
        // With no claude path, claudeFound is false and claudePath is null.
        fixture.claudePath.reset();
        const QJsonObject status = fixture.stopped().status();
        QCOMPARE(status.value(u"running"_s).toBool(), false);
        QVERIFY(status.value(u"status"_s).isNull());
        QCOMPARE(status.value(u"isConnected"_s).toBool(), false);
        QVERIFY(status.value(u"lastMemoryAt"_s).isNull());
        QCOMPARE(status.value(u"claudeFound"_s).toBool(), false);
        QVERIFY(status.value(u"claudePath"_s).isNull());
        QVERIFY(!status.contains(u"welcomeVisible"_s));
        QVERIFY(!status.contains(u"pid"_s));
    }

    void allowEditsReachesTheAgentAndTheStore_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::newRow("on") << true;
        QTest::newRow("off") << false;
    }

    void allowEditsReachesTheAgentAndTheStore()
    {
        QFETCH(bool, enabled);
        Fixture fixture;
        // Starting from the opposite value makes the request a real change, so exactly one
        // allowsEditsChanged is expected.
        fixture.agent->setAllowsEdits(!enabled);
        QSignalSpy changed(fixture.agent.get(), &TalkAgent::allowsEditsChanged);
        const QJsonObject reply = fixture.running().handle(RemoteControl::allowEditsRequest(enabled));
        QCOMPARE(reply.value(u"ok"_s).toBool(), true);
        QCOMPARE(reply.value(u"status"_s).toObject().value(u"allowsEdits"_s).toBool(), enabled);
        QCOMPARE(fixture.agent->allowsEdits(), enabled);
        QCOMPARE(changed.size(), 1);
        // On disk at once, for a later process.
        QVERIFY(storedSettings(fixture).contains(enabled ? u"allowsEdits=true"_s : u"allowsEdits=false"_s));
    }

    void badRequestsChangeNothing_data()
    {
        QTest::addColumn<QJsonObject>("request");
        QTest::addColumn<QString>("error");
        // Each row carries the exact error the reply must give; the unknown command is echoed
        // after the colon, and an absent command leaves that part empty.
        QTest::newRow("unknown command") << QJsonObject{{u"command"_s, u"format-disk"_s}} << u"不认识的请求：format-disk"_s;
        QTest::newRow("no command") << QJsonObject{} << u"不认识的请求："_s;
        QTest::newRow("allow edits without a boolean")
            << QJsonObject{{u"command"_s, u"setAllowsEdits"_s}, {u"enabled"_s, u"yes"_s}}
            << u"允许修改文件和运行命令只能是开或关"_s;
        QTest::newRow("login item without a boolean")
            << QJsonObject{{u"command"_s, u"setLoginItem"_s}} << u"开机时自动启动只能是开或关"_s;
        // A relative path, a missing folder and an unknown key each get their own message naming
        // the input.
        QTest::newRow("relative folder") << RemoteControl::addProjectRequest(u"notes"_s)
                                         << u"文件夹的路径不完整：notes"_s;
        QTest::newRow("missing folder") << RemoteControl::addProjectRequest(u"/no/such/folder"_s)
                                        << u"没有这个文件夹：/no/such/folder"_s;
        QTest::newRow("unknown project") << RemoteControl::removeProjectRequest(u"nope"_s) << u"没有这个项目：nope"_s;
    }

    void badRequestsChangeNothing()
    {
        QFETCH(QJsonObject, request);
        QFETCH(QString, error);
        Fixture fixture;
        QSignalSpy projects(fixture.agent.get(), &TalkAgent::projectsChanged);
        QSignalSpy allowsEdits(fixture.agent.get(), &TalkAgent::allowsEditsChanged);
        // A fresh RemoteControl handles one bad request; the spies and counters show nothing
        // reached the agent, the login item or the panel.
        const QJsonObject reply = fixture.running().handle(request);
        QCOMPARE(reply.value(u"ok"_s).toBool(), false);
        QCOMPARE(reply.value(u"error"_s).toString(), error);
        QCOMPARE(projects.size(), 0);
        QCOMPARE(allowsEdits.size(), 0);
        QCOMPARE(fixture.loginItemEnabled, false);
        QCOMPARE(fixture.panelRebuilds, 0);
        // Either no settings file was written, or the file holds no projects entry.
        QVERIFY(!QFile::exists(fixture.home.settingsFile()) || !storedSettings(fixture).contains(u"projects"_s));
    }

    void aFileIsNotAProjectFolder()
    {
        Fixture fixture;
        const QString file = fixture.home.path() + u"/notes.txt"_s;
        // Opening for writing creates an empty file: a path that exists but is not a folder.
        QFile(file).open(QIODevice::WriteOnly);
        const QJsonObject reply = fixture.running().handle(RemoteControl::addProjectRequest(file));
        QCOMPARE(reply.value(u"error"_s).toString(), u"这不是文件夹："_s + file);
        QVERIFY(fixture.agent->projects().isEmpty());
    }

    void projectsAreAddedAndRemovedThroughTheAgent()
    {
        Fixture fixture;
        // The XXXXXX becomes a unique suffix, and the name contains a space; the folder is removed
        // when the QTemporaryDir goes out of scope.
        QTemporaryDir folder(fixture.home.path() + u"/My Notes-XXXXXX"_s);
        QSignalSpy changed(fixture.agent.get(), &TalkAgent::projectsChanged);
        // One RemoteControl serves both requests, so the project added by the first is present for
        // the second.
        RemoteControl control = fixture.running();

        const QJsonObject added = control.handle(RemoteControl::addProjectRequest(folder.path()));
        QCOMPARE(added.value(u"ok"_s).toBool(), true);
        QCOMPARE(fixture.agent->projects().size(), 1);
        const TalkAgent::Project project = fixture.agent->projects().first();
        QCOMPARE(project.path, folder.path());
        // The reply names the new project by the key the agent assigned, which is what
        // removeProjectRequest takes.
        QCOMPARE(added.value(u"project"_s).toObject().value(u"key"_s).toString(), project.key);
        QCOMPARE(added.value(u"status"_s).toObject().value(u"projects"_s).toArray().size(), 1);
        // At least one signal is required, without fixing how many the agent emits per add.
        QVERIFY(changed.size() >= 1);

        const QJsonObject removed = control.handle(RemoteControl::removeProjectRequest(project.key));
        QCOMPARE(removed.value(u"ok"_s).toBool(), true);
        QVERIFY(fixture.agent->projects().isEmpty());
        QCOMPARE(removed.value(u"status"_s).toObject().value(u"projects"_s).toArray().size(), 0);
    }

    void installingToolsRebuildsThePanel()
    {
        Fixture fixture;
        fixture.installedAgents = {u"Claude Code"_s};
        // The fake returns installedAgents, and the reply echoes them as agents.
        const QJsonObject reply = fixture.running().handle(RemoteControl::installToolsRequest());
        QCOMPARE(reply.value(u"ok"_s).toBool(), true);
        QCOMPARE(reply.value(u"agents"_s).toArray(), QJsonArray({u"Claude Code"_s}));
        QCOMPARE(reply.value(u"status"_s).toObject().value(u"toolsInstalled"_s).toBool(), true);
        QCOMPARE(fixture.panelRebuilds, 1);
    }

    void aFailedInstallationIsReportedAsThePanelWouldShowIt()
    {
        Fixture fixture;
        fixture.installFailure = u"“bin”不是文件夹。"_s;
        const QJsonObject reply = fixture.running().handle(RemoteControl::installToolsRequest());
        QCOMPARE(reply.value(u"ok"_s).toBool(), false);
        // The fake's message comes back after the installation-failed prefix.
        QCOMPARE(reply.value(u"error"_s).toString(), u"安装失败：“bin”不是文件夹。"_s);
        QCOMPARE(fixture.panelRebuilds, 0);
        // Not logged, as in the panel.
        QVERIFY(fixture.systemLog.isEmpty());
    }

    void theLoginItemAnswersWithTheStateReadBack()
    {
        Fixture fixture;
        // One RemoteControl handles both requests, so the fake's login item state carries over
        // between them.
        RemoteControl control = fixture.running();
        QJsonObject reply = control.handle(RemoteControl::loginItemRequest(true));
        QCOMPARE(reply.value(u"ok"_s).toBool(), true);
        QCOMPARE(reply.value(u"status"_s).toObject().value(u"opensAtLogin"_s).toBool(), true);
        QCOMPARE(fixture.panelRebuilds, 1);

        // Setting the failure after the control exists still takes effect, because the lambda
        // reads the field at call time.
        fixture.loginItemFailure = u"<NSCocoaErrorDomain error 513: 无法写入>"_s;
        reply = control.handle(RemoteControl::loginItemRequest(false));
        QCOMPARE(reply.value(u"ok"_s).toBool(), false);
        // The failed request still reports the state read back, which is still on.
        QCOMPARE(reply.value(u"status"_s).toObject().value(u"opensAtLogin"_s).toBool(), true);
        const QString line = u"LumafoldMac login item error: <NSCocoaErrorDomain error 513: 无法写入>"_s;
        QCOMPARE(reply.value(u"error"_s).toString(), line);
        // Still one line in the log, as from the panel.
        QCOMPARE(fixture.systemLog, QStringList{line});
        // The panel is rebuilt after the failed request as well as after the successful one.
        QCOMPARE(fixture.panelRebuilds, 2);
    }

    void reopenIsOnlyForTheRunningCopy()
    {
        Fixture fixture;
        // Each call builds a new RemoteControl: the running one calls the reopen hook, while the
        // stopped one answers not ok and calls nothing.
        QCOMPARE(fixture.running().handle(RemoteControl::reopenRequest()).value(u"ok"_s).toBool(), true);
        QCOMPARE(fixture.reopens, 1);
        QCOMPARE(fixture.stopped().handle(RemoteControl::reopenRequest()).value(u"ok"_s).toBool(), false);
        QCOMPARE(fixture.reopens, 1);
    }
};

LUMAFOLD_TEST_MAIN(TestRemoteControl)
#include "testRemoteControl.moc"
