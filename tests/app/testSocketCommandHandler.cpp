#include "TestMain.h"

#include "agent/AgentState.h"
#include "agent/HelperActions.h"
#include "agent/SocketCommandHandler.h"
#include "platform/Error.h"
#include "platform/Paths.h"
#include "settings/Settings.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

// The settings, the agent's published state, the actions with fakes for the installer and the login item, and a
// record of what reached the application.
class Fixture
{
public:
    HelperActions::Operations operations()
    {
        HelperActions::Operations operations;
        operations.installTools = [this](Settings &settings) {
            if (installFailure)
                throw PlatformError(u"QFileDevice"_s, 5, *installFailure);
            settings.setMemoryToolsInstalled(installedAgents);
            toolsInstalled = true;
            return installedAgents;
        };
        operations.isToolsInstalled = [this](const Settings &) { return toolsInstalled; };
        operations.isLoginItemEnabled = [this] { return loginItemEnabled; };
        operations.setLoginItemEnabled = [this](bool enabled, const LogSink &log) {
            if (loginItemFailure)
                log(u"LumafoldMac login item error: "_s + *loginItemFailure);
            else
                loginItemEnabled = enabled;
            return loginItemEnabled;
        };
        operations.log = [this](const QString &line) { systemLog << line; };
        return operations;
    }

    SocketCommandHandler::Application application()
    {
        return {
            [this] { ++reopens; },
            [this] { return welcomeVisible; },
        };
    }

    std::function<std::optional<QString>()> findClaude()
    {
        return [this] { return claudePath; };
    }

    HelperActions &actions()
    {
        if (!m_actions)
            m_actions = std::make_unique<HelperActions>(settings, operations());
        return *m_actions;
    }

    SocketCommandHandler running() { return SocketCommandHandler(agent, actions(), application(), findClaude()); }
    SocketCommandHandler stopped() { return SocketCommandHandler(actions(), findClaude()); }

    QString storedSettings() const
    {
        QFile file(home.settingsFile());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll());
    }

    TestHome home;
    Settings settings;
    AgentState agent{settings};
    QStringList systemLog;

    bool toolsInstalled = false;
    QStringList installedAgents;
    std::optional<QString> installFailure;
    bool loginItemEnabled = false;
    std::optional<QString> loginItemFailure;
    std::optional<QString> claudePath = u"/home/someone/.local/bin/claude"_s;
    bool welcomeVisible = false;
    int reopens = 0;

private:
    std::unique_ptr<HelperActions> m_actions;
};

class TestSocketCommandHandler : public QObject
{
    Q_OBJECT

private:
    static Activity activity(const QString &text, std::optional<QString> reply, std::optional<QString> error)
    {
        return {QUuid::createUuid(), u"notes"_s,       text,
                std::move(reply),    std::move(error), QDateTime(QDate(2026, 5, 1), QTime(9, 30), Qt::UTC)};
    }

private Q_SLOTS:
    void statusShowsThePanelsContent()
    {
        Fixture fixture;
        fixture.agent.setMemoryCount(42);
        fixture.agent.setLastMemoryAt(QDateTime(QDate(2026, 5, 1), QTime(8, 0), Qt::UTC));
        fixture.agent.setMemoryProblem(u"记忆数据库出错：disk full"_s);
        fixture.agent.setStatus(u"在线，等待手表消息"_s);
        fixture.agent.setIsConnected(true);
        QList<Activity> activities;
        for (int index = 0; index < 5; ++index)
            activities << activity(u"question %1"_s.arg(index), u"answer"_s, std::nullopt);
        activities[1] = activity(u"question 1"_s, std::nullopt, u"超时了"_s);
        fixture.agent.setActivities(activities);
        fixture.settings.setMemoryToolsInstalled({u"Claude Code"_s, u"Codex"_s});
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
        fixture.claudePath.reset();
        fixture.settings.setProjects({{u"notes"_s, u"Notes"_s, u"/srv/notes"_s}});
        fixture.settings.setAllowsEdits(true);
        const QJsonObject status = fixture.stopped().status();
        QCOMPARE(status.value(u"running"_s).toBool(), false);
        QVERIFY(status.value(u"status"_s).isNull());
        QCOMPARE(status.value(u"isConnected"_s).toBool(), false);
        QVERIFY(status.value(u"lastMemoryAt"_s).isNull());
        QCOMPARE(status.value(u"claudeFound"_s).toBool(), false);
        QVERIFY(status.value(u"claudePath"_s).isNull());
        QVERIFY(!status.contains(u"welcomeVisible"_s));
        QVERIFY(!status.contains(u"pid"_s));
        // What is stored is all there is to show.
        QCOMPARE(status.value(u"projects"_s).toArray().size(), 1);
        QCOMPARE(status.value(u"allowsEdits"_s).toBool(), true);
        QVERIFY(status.value(u"activities"_s).toArray().isEmpty());
    }

    // Read from the stored settings alone, the status neither creates nor opens for writing the
    // segment database.
    void statusOfTheStoredSettingsLeavesTheSegmentDatabaseAlone()
    {
        Fixture fixture;
        QVERIFY(!QFileInfo::exists(Paths::memoryDatabase()));
        const QJsonObject status = fixture.stopped().status();
        QCOMPARE(status.value(u"memoryCount"_s).toInt(), 0);
        QVERIFY(!QFileInfo::exists(Paths::memoryDatabase()));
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
        fixture.settings.setAllowsEdits(!enabled);
        QSignalSpy changed(&fixture.agent, &AgentState::allowsEditsChanged);
        const QJsonObject reply = fixture.running().handle(SocketCommandHandler::allowEditsRequest(enabled));
        QCOMPARE(reply.value(u"ok"_s).toBool(), true);
        QCOMPARE(reply.value(u"status"_s).toObject().value(u"allowsEdits"_s).toBool(), enabled);
        QCOMPARE(fixture.agent.allowsEdits(), enabled);
        QCOMPARE(changed.size(), 1);
        // On disk at once, for a later process.
        QVERIFY(fixture.storedSettings().contains(enabled ? u"allowsEdits=true"_s : u"allowsEdits=false"_s));
    }

    void badRequestsChangeNothing_data()
    {
        QTest::addColumn<QJsonObject>("request");
        QTest::addColumn<QString>("error");
        QTest::newRow("unknown command") << QJsonObject{{u"command"_s, u"format-disk"_s}}
                                         << u"不认识的请求：format-disk"_s;
        QTest::newRow("no command") << QJsonObject{} << u"不认识的请求："_s;
        QTest::newRow("allow edits without a boolean")
            << QJsonObject{{u"command"_s, u"setAllowsEdits"_s}, {u"enabled"_s, u"yes"_s}}
            << u"允许修改文件和运行命令只能是开或关"_s;
        QTest::newRow("login item without a boolean")
            << QJsonObject{{u"command"_s, u"setLoginItem"_s}} << u"开机时自动启动只能是开或关"_s;
        QTest::newRow("relative folder") << SocketCommandHandler::addProjectRequest(u"notes"_s)
                                         << u"文件夹的路径不完整：notes"_s;
        QTest::newRow("folder that is not text")
            << QJsonObject{{u"command"_s, u"addProject"_s}, {u"path"_s, 7}} << u"文件夹的路径不完整："_s;
        QTest::newRow("missing folder") << SocketCommandHandler::addProjectRequest(u"/no/such/folder"_s)
                                        << u"没有这个文件夹：/no/such/folder"_s;
        QTest::newRow("unknown project") << SocketCommandHandler::removeProjectRequest(u"nope"_s)
                                         << u"没有这个项目：nope"_s;
        QTest::newRow("speech command without the audio")
            << SocketCommandHandler::speechUseRequest(u"zh-CN"_s, u"whisper-cli -f question.wav"_s)
            << u"命令里没有 {wav}：识别程序拿不到录音"_s;
        QTest::newRow("speech command for no locale")
            << SocketCommandHandler::speechUseRequest(u"chinese please"_s, u"whisper-cli -f {wav}"_s)
            << u"“chinese please”不是语言代码（例如 zh-CN、en-US）"_s;
        QTest::newRow("no speech command to remove")
            << SocketCommandHandler::speechRemoveRequest(u"zh-CN"_s) << u"zh-CN 没有设置识别命令"_s;
    }

    void badRequestsChangeNothing()
    {
        QFETCH(QJsonObject, request);
        QFETCH(QString, error);
        Fixture fixture;
        QSignalSpy projects(&fixture.agent, &AgentState::projectsChanged);
        QSignalSpy allowsEdits(&fixture.agent, &AgentState::allowsEditsChanged);
        QSignalSpy tools(&fixture.actions(), &HelperActions::toolsChanged);
        QSignalSpy login(&fixture.actions(), &HelperActions::opensAtLoginChanged);
        const QJsonObject reply = fixture.running().handle(request);
        QCOMPARE(reply.value(u"ok"_s).toBool(), false);
        QCOMPARE(reply.value(u"error"_s).toString(), error);
        QVERIFY(!reply.contains(u"status"_s));
        QCOMPARE(projects.size(), 0);
        QCOMPARE(allowsEdits.size(), 0);
        QCOMPARE(tools.size(), 0);
        QCOMPARE(login.size(), 0);
        QCOMPARE(fixture.loginItemEnabled, false);
        QVERIFY(!fixture.storedSettings().contains(u"projects"_s));
        QVERIFY(!fixture.storedSettings().contains(u"speechCommands"_s));
    }

    void aFileIsNotAProjectFolder()
    {
        Fixture fixture;
        const QString file = fixture.home.path() + u"/notes.txt"_s;
        QFile(file).open(QIODevice::WriteOnly);
        const QJsonObject reply = fixture.running().handle(SocketCommandHandler::addProjectRequest(file));
        QCOMPARE(reply.value(u"error"_s).toString(), u"这不是文件夹："_s + file);
        QVERIFY(fixture.agent.projects().isEmpty());
    }

    // The same requests with or without a running copy: through the actions to the settings,
    // and from there to the agent when there is one.
    void projectsAreAddedAndRemovedThroughTheActions_data()
    {
        QTest::addColumn<bool>("running");
        QTest::newRow("running copy") << true;
        QTest::newRow("stored settings") << false;
    }

    void projectsAreAddedAndRemovedThroughTheActions()
    {
        QFETCH(bool, running);
        Fixture fixture;
        QTemporaryDir folder(fixture.home.path() + u"/My Notes-XXXXXX"_s);
        QSignalSpy changed(&fixture.agent, &AgentState::projectsChanged);
        SocketCommandHandler commands = running ? fixture.running() : fixture.stopped();
        fixture.settings.setSession(u"mynotes"_s, u"old-conversation"_s);

        const QJsonObject added = commands.handle(SocketCommandHandler::addProjectRequest(folder.path()));
        QCOMPARE(added.value(u"ok"_s).toBool(), true);
        QCOMPARE(fixture.settings.projects().size(), 1);
        const Project project = fixture.settings.projects().first();
        QCOMPARE(project.path, folder.path());
        QCOMPARE(added.value(u"project"_s).toObject(), project.toJson());
        QCOMPARE(added.value(u"status"_s).toObject().value(u"projects"_s).toArray(), QJsonArray{project.toJson()});
        QCOMPARE(fixture.agent.projects(), QList<Project>{project});
        QCOMPARE(changed.size(), 1);

        const QJsonObject removed = commands.handle(SocketCommandHandler::removeProjectRequest(project.key));
        QCOMPARE(removed.value(u"ok"_s).toBool(), true);
        QCOMPARE(removed.value(u"project"_s).toObject(), project.toJson());
        QVERIFY(fixture.settings.projects().isEmpty());
        QVERIFY(!fixture.settings.session(project.key));
        QVERIFY(fixture.agent.projects().isEmpty());
        QCOMPARE(removed.value(u"status"_s).toObject().value(u"projects"_s).toArray().size(), 0);
    }

    void speechCommandsAreSetListedAndRemoved_data()
    {
        QTest::addColumn<bool>("running");
        QTest::newRow("running copy") << true;
        QTest::newRow("stored settings") << false;
    }

    void speechCommandsAreSetListedAndRemoved()
    {
        QFETCH(bool, running);
        Fixture fixture;
        SocketCommandHandler commands = running ? fixture.running() : fixture.stopped();
        const QString whisper = u"whisper-cli -l {language} -f {wav}"_s;

        const QJsonObject used = commands.handle(SocketCommandHandler::speechUseRequest(u"zh_cn"_s, whisper));
        QCOMPARE(used.value(u"ok"_s).toBool(), true);
        QCOMPARE(used.value(u"speech"_s).toObject(), (QJsonObject{{u"locale"_s, u"zh-CN"_s}, {u"command"_s, whisper}}));
        QCOMPARE(fixture.settings.speechCommands(), (QMap<QString, QString>{{u"zh-CN"_s, whisper}}));
        QVERIFY(fixture.storedSettings().contains(u"speechCommands"_s));

        const QJsonObject listed = commands.handle(SocketCommandHandler::speechListRequest());
        QCOMPARE(listed.value(u"ok"_s).toBool(), true);
        const QJsonArray recognizers = listed.value(u"recognizers"_s).toArray();
        QVERIFY(recognizers.contains(QJsonObject{
            {u"locale"_s, u"zh-CN"_s}, {u"kind"_s, u"command"_s}, {u"detail"_s, whisper}, {u"used"_s, true}}));

        const QJsonObject removed = commands.handle(SocketCommandHandler::speechRemoveRequest(u"zh-CN"_s));
        QCOMPARE(removed.value(u"ok"_s).toBool(), true);
        QCOMPARE(removed.value(u"speech"_s).toObject().value(u"command"_s).toString(), whisper);
        QVERIFY(fixture.settings.speechCommands().isEmpty());
    }

    void aChangeThatCannotBeSavedIsRefusedInWords()
    {
        Fixture fixture;
        QTemporaryDir folder(fixture.home.path() + u"/Notes-XXXXXX"_s);
        QFile::remove(fixture.home.settingsFile());
        QDir(QFileInfo(fixture.home.settingsFile()).absolutePath()).removeRecursively();
        QFile blocker(QFileInfo(fixture.home.settingsFile()).absolutePath());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        const QJsonObject reply = fixture.running().handle(SocketCommandHandler::addProjectRequest(folder.path()));

        QCOMPARE(reply.value(u"ok"_s).toBool(), false);
        QVERIFY2(reply.value(u"error"_s).toString().startsWith(u"无法保存设置："_s),
                 qPrintable(reply.value(u"error"_s).toString()));
        QVERIFY(fixture.settings.projects().isEmpty());
        QVERIFY(fixture.agent.projects().isEmpty());
        // The panel says so too.
        QCOMPARE(fixture.actions().talkMessage(), std::optional(reply.value(u"error"_s).toString()));
    }

    void installingToolsAnswersWithTheAgents()
    {
        Fixture fixture;
        fixture.installedAgents = {u"Claude Code"_s};
        QSignalSpy changed(&fixture.actions(), &HelperActions::toolsChanged);
        const QJsonObject reply = fixture.running().handle(SocketCommandHandler::installToolsRequest());
        QCOMPARE(reply.value(u"ok"_s).toBool(), true);
        QCOMPARE(reply.value(u"agents"_s).toArray(), QJsonArray({u"Claude Code"_s}));
        QCOMPARE(reply.value(u"status"_s).toObject().value(u"toolsInstalled"_s).toBool(), true);
        QCOMPARE(reply.value(u"status"_s).toObject().value(u"toolsAgents"_s).toArray(), QJsonArray({u"Claude Code"_s}));
        // The open panel redraws from this.
        QCOMPARE(changed.size(), 1);
    }

    void aFailedInstallationIsReportedAsThePanelWouldShowIt()
    {
        Fixture fixture;
        fixture.installFailure = u"“bin”不是文件夹。"_s;
        const QJsonObject reply = fixture.running().handle(SocketCommandHandler::installToolsRequest());
        QCOMPARE(reply.value(u"ok"_s).toBool(), false);
        QCOMPARE(reply.value(u"error"_s).toString(), u"安装失败：“bin”不是文件夹。"_s);
        QCOMPARE(fixture.actions().installMessage(), std::optional(u"安装失败：“bin”不是文件夹。"_s));
        QCOMPARE(fixture.actions().isToolsInstalled(), false);
        // Not logged, as in the panel.
        QVERIFY(fixture.systemLog.isEmpty());
    }

    void theLoginItemAnswersWithTheStateReadBack()
    {
        Fixture fixture;
        SocketCommandHandler commands = fixture.running();
        QSignalSpy changed(&fixture.actions(), &HelperActions::opensAtLoginChanged);
        QJsonObject reply = commands.handle(SocketCommandHandler::loginItemRequest(true));
        QCOMPARE(reply.value(u"ok"_s).toBool(), true);
        QCOMPARE(reply.value(u"status"_s).toObject().value(u"opensAtLogin"_s).toBool(), true);
        QCOMPARE(changed.size(), 1);

        fixture.loginItemFailure = u"<NSCocoaErrorDomain error 513: 无法写入>"_s;
        reply = commands.handle(SocketCommandHandler::loginItemRequest(false));
        QCOMPARE(reply.value(u"ok"_s).toBool(), false);
        QCOMPARE(reply.value(u"status"_s).toObject().value(u"opensAtLogin"_s).toBool(), true);
        const QString line = u"LumafoldMac login item error: <NSCocoaErrorDomain error 513: 无法写入>"_s;
        QCOMPARE(reply.value(u"error"_s).toString(), line);
        // Still one line in the log, as from the panel.
        QCOMPARE(fixture.systemLog, QStringList{line});
        QCOMPARE(changed.size(), 2);
    }

    void reopenIsOnlyForTheRunningCopy()
    {
        Fixture fixture;
        QCOMPARE(fixture.running().handle(SocketCommandHandler::reopenRequest()).value(u"ok"_s).toBool(), true);
        QCOMPARE(fixture.reopens, 1);
        QCOMPARE(fixture.stopped().handle(SocketCommandHandler::reopenRequest()).value(u"ok"_s).toBool(), false);
        QCOMPARE(fixture.reopens, 1);
    }
};

LUMAFOLD_TEST_MAIN(TestSocketCommandHandler)
#include "testSocketCommandHandler.moc"
