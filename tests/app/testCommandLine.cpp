#include "CoroTest.h"
#include "RunningCopy.h"
#include "TestMain.h"

#include "CommandLine.h"
#include "agent/StatusTexts.h"
#include "cloud/LocalCloudDatabase.h"
#include "cloud/TalkSchema.h"
#include "platform/BuildInfo.h"
#include "platform/LoginItem.h"
#include "platform/Paths.h"
#include "platform/SingleInstance.h"
#include "settings/Settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace LumafoldMacProcess;
using CommandLine::Action;
using CommandLine::Invocation;

Q_DECLARE_METATYPE(CommandLine::Invocation)

namespace {

// The stored settings as a later process reads them (a new store reads the file again when
// another process changed it).
std::unique_ptr<Settings> storedSettings()
{
    return std::make_unique<Settings>();
}

QJsonArray storedProjects()
{
    QJsonArray projects;
    for (const Project &project : storedSettings()->projects())
        projects.append(project.toJson());
    return projects;
}

// The settings cannot be written while this lives: a file stands where their folder belongs.
// The folder is kept aside and put back afterwards.
class SettingsBlocker
{
public:
    explicit SettingsBlocker(const TestHome &home)
        : m_folder(QFileInfo(home.settingsFile()).absolutePath())
    {
        QDir().rename(m_folder, m_folder + u".aside"_s);
        QFile file(m_folder);
        file.open(QIODevice::WriteOnly);
    }
    ~SettingsBlocker()
    {
        QFile::remove(m_folder);
        QDir().rename(m_folder + u".aside"_s, m_folder);
    }

private:
    QString m_folder;
};

QStringList projectPaths(const QJsonArray &projects)
{
    QStringList paths;
    for (const QJsonValue &project : projects)
        paths << project.toObject().value(u"path"_s).toString();
    return paths;
}

QString makeFolder(const QString &path)
{
    QDir().mkpath(path);
    return QDir::cleanPath(path);
}

} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT

private:
    // Every scenario runs twice: against a running copy, and on the stored settings alone.
    static void addModes()
    {
        QTest::addColumn<bool>("withRunningCopy");
        QTest::newRow("running copy") << true;
        QTest::newRow("no copy running") << false;
    }

    static std::unique_ptr<RunningCopy> startIfWanted(bool wanted)
    {
        if (!wanted)
            return nullptr;
        // A copy past its first launch, so that no welcome window is involved.
        Settings().setDidShowWelcome(true);
        auto copy = std::make_unique<RunningCopy>();
        if (!copy->waitUntilAnswering())
            return nullptr;
        return copy;
    }

private Q_SLOTS:
    void parsing_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<std::optional<Invocation>>("expected");

        const auto ok = [](Invocation invocation) { return std::optional<Invocation>(invocation); };
        const std::optional<Invocation> rejected;

        QTest::newRow("nothing: launch") << QStringList{} << ok({Action::Launch});
        QTest::newRow("help") << QStringList{u"help"_s} << ok({Action::Help});
        QTest::newRow("--help") << QStringList{u"--help"_s} << ok({Action::Help});
        QTest::newRow("status") << QStringList{u"status"_s} << ok({Action::Status});
        QTest::newRow("status --json") << QStringList{u"status"_s, u"--json"_s} << ok({Action::Status, true});
        QTest::newRow("projects list") << QStringList{u"projects"_s, u"list"_s} << ok({Action::ProjectsList});
        QTest::newRow("projects add, relative") << QStringList{u"projects"_s, u"add"_s, u"notes/../app"_s}
                                                << ok({Action::ProjectsAdd, false, u"/work/here/app"_s});
        QTest::newRow("projects add, absolute with trailing slash")
            << QStringList{u"projects"_s, u"add"_s, u"/srv/My App/"_s}
            << ok({Action::ProjectsAdd, false, u"/srv/My App"_s});
        QTest::newRow("projects add .") << QStringList{u"projects"_s, u"add"_s, u"."_s}
                                        << ok({Action::ProjectsAdd, false, u"/work/here"_s});
        QTest::newRow("projects remove") << QStringList{u"projects"_s, u"remove"_s, u"notes-2"_s}
                                         << ok({Action::ProjectsRemove, false, u"notes-2"_s});
        QTest::newRow("allow-edits on") << QStringList{u"allow-edits"_s, u"on"_s}
                                        << ok({Action::AllowEdits, false, {}, true});
        QTest::newRow("allow-edits off") << QStringList{u"allow-edits"_s, u"off"_s}
                                         << ok({Action::AllowEdits, false, {}, false});
        QTest::newRow("install-tools") << QStringList{u"install-tools"_s} << ok({Action::InstallTools});
        QTest::newRow("uninstall-tools") << QStringList{u"uninstall-tools"_s} << ok({Action::UninstallTools});
        QTest::newRow("quit") << QStringList{u"quit"_s} << ok({Action::Quit});
        QTest::newRow("--version") << QStringList{u"--version"_s} << ok({Action::Version});
        QTest::newRow("version") << QStringList{u"version"_s} << ok({Action::Version});
        QTest::newRow("quit with more") << QStringList{u"quit"_s, u"now"_s} << rejected;
        QTest::newRow("--version with more") << QStringList{u"--version"_s, u"--json"_s} << rejected;
        QTest::newRow("uninstall-tools with more") << QStringList{u"uninstall-tools"_s, u"all"_s} << rejected;
        QTest::newRow("login-item on") << QStringList{u"login-item"_s, u"on"_s}
                                       << ok({Action::LoginItem, false, {}, true});
        QTest::newRow("login-item off") << QStringList{u"login-item"_s, u"off"_s}
                                        << ok({Action::LoginItem, false, {}, false});
        QTest::newRow("mcp") << QStringList{u"mcp"_s} << ok({Action::Mcp});

        QTest::newRow("unknown subcommand") << QStringList{u"restart"_s} << rejected;
        QTest::newRow("option instead of a subcommand") << QStringList{u"--json"_s} << rejected;
        QTest::newRow("Qt's own option") << QStringList{u"-platform"_s, u"offscreen"_s} << rejected;
        QTest::newRow("status with an unknown option") << QStringList{u"status"_s, u"--yaml"_s} << rejected;
        QTest::newRow("status --json twice") << QStringList{u"status"_s, u"--json"_s, u"--json"_s} << rejected;
        QTest::newRow("projects alone") << QStringList{u"projects"_s} << rejected;
        QTest::newRow("projects with an unknown verb") << QStringList{u"projects"_s, u"rename"_s} << rejected;
        QTest::newRow("projects list with more") << QStringList{u"projects"_s, u"list"_s, u"all"_s} << rejected;
        QTest::newRow("projects add without a folder") << QStringList{u"projects"_s, u"add"_s} << rejected;
        QTest::newRow("projects add with two folders")
            << QStringList{u"projects"_s, u"add"_s, u"a"_s, u"b"_s} << rejected;
        QTest::newRow("projects add with an option") << QStringList{u"projects"_s, u"add"_s, u"--force"_s} << rejected;
        QTest::newRow("projects remove without a key") << QStringList{u"projects"_s, u"remove"_s} << rejected;
        QTest::newRow("allow-edits alone") << QStringList{u"allow-edits"_s} << rejected;
        QTest::newRow("allow-edits yes") << QStringList{u"allow-edits"_s, u"yes"_s} << rejected;
        QTest::newRow("allow-edits on off") << QStringList{u"allow-edits"_s, u"on"_s, u"off"_s} << rejected;
        QTest::newRow("install-tools with more") << QStringList{u"install-tools"_s, u"now"_s} << rejected;
        QTest::newRow("login-item ON") << QStringList{u"login-item"_s, u"ON"_s} << rejected;
        QTest::newRow("mcp with an option") << QStringList{u"mcp"_s, u"--stdio"_s} << rejected;

        const auto speechUse = [](QString locale, QString commandLine) {
            Invocation invocation{Action::SpeechUse, false, std::move(locale)};
            invocation.commandLine = std::move(commandLine);
            return std::optional<Invocation>(invocation);
        };
        QTest::newRow("speech list") << QStringList{u"speech"_s, u"list"_s} << ok({Action::SpeechList});
        QTest::newRow("speech use LOCALE --command LINE")
            << QStringList{u"speech"_s, u"use"_s, u"zh-CN"_s, u"--command"_s, u"whisper-cli -f {wav}"_s}
            << speechUse(u"zh-CN"_s, u"whisper-cli -f {wav}"_s);
        QTest::newRow("speech use --command=LINE LOCALE")
            << QStringList{u"speech"_s, u"use"_s, u"--command=run -x {wav}"_s, u"zh_TW"_s}
            << speechUse(u"zh_TW"_s, u"run -x {wav}"_s);
        QTest::newRow("speech remove") << QStringList{u"speech"_s, u"remove"_s, u"zh-CN"_s}
                                       << ok({Action::SpeechRemove, false, u"zh-CN"_s});
        QTest::newRow("speech alone") << QStringList{u"speech"_s} << rejected;
        QTest::newRow("speech with an unknown verb") << QStringList{u"speech"_s, u"set"_s, u"zh-CN"_s} << rejected;
        QTest::newRow("speech list with more") << QStringList{u"speech"_s, u"list"_s, u"zh-CN"_s} << rejected;
        QTest::newRow("speech use without a command") << QStringList{u"speech"_s, u"use"_s, u"zh-CN"_s} << rejected;
        QTest::newRow("speech use --command without its value")
            << QStringList{u"speech"_s, u"use"_s, u"zh-CN"_s, u"--command"_s} << rejected;
        QTest::newRow("speech use without a locale")
            << QStringList{u"speech"_s, u"use"_s, u"--command"_s, u"x {wav}"_s} << rejected;
        QTest::newRow("speech use with two locales")
            << QStringList{u"speech"_s, u"use"_s, u"zh-CN"_s, u"zh-TW"_s, u"--command"_s, u"x {wav}"_s} << rejected;
        QTest::newRow("speech remove without a locale") << QStringList{u"speech"_s, u"remove"_s} << rejected;
        QTest::newRow("speech remove with --command")
            << QStringList{u"speech"_s, u"remove"_s, u"zh-CN"_s, u"--command"_s, u"x"_s} << rejected;
    }

    void parsing()
    {
        QFETCH(QStringList, arguments);
        QFETCH(std::optional<Invocation>, expected);
        const CommandLine::Parsed parsed = CommandLine::parse(arguments, u"/work/here"_s);
        QCOMPARE(parsed.invocation, expected);
        QCOMPARE(parsed.problem.isEmpty(), expected.has_value());
    }

    void statusTextFollowsThePanel()
    {
        const QDateTime now(QDate(2026, 5, 1), QTime(12, 0), Qt::UTC);
        QJsonObject status{
            {u"running"_s, true},
            {u"status"_s, u"在线，等待手表消息"_s},
            {u"isConnected"_s, true},
            {u"memoryCount"_s, 12},
            {u"lastMemoryAt"_s, u"2026-05-01T11:55:00.000Z"_s},
            {u"memoryProblem"_s, QJsonValue(QJsonValue::Null)},
            {u"toolsInstalled"_s, true},
            {u"toolsAgents"_s, QJsonArray{u"Claude Code"_s, u"Codex"_s}},
            {u"projects"_s,
             QJsonArray{QJsonObject{{u"key"_s, u"myapp"_s}, {u"name"_s, u"My App"_s}, {u"path"_s, u"/srv/My App"_s}}}},
            {u"allowsEdits"_s, false},
            {u"claudeFound"_s, true},
            {u"activities"_s, QJsonArray{QJsonObject{{u"target"_s, u"My App"_s},
                                                     {u"text"_s, u"测试过了吗"_s},
                                                     {u"reply"_s, QJsonValue(QJsonValue::Null)},
                                                     {u"error"_s, u"超时了"_s}}}},
            {u"opensAtLogin"_s, true},
            {u"version"_s, u"v1.0.0 (1)"_s},
        };
        QString text = CommandLine::statusText(status, now, false, QLocale(QLocale::Chinese, QLocale::China));
        QVERIFY(text.startsWith(u"岚屿 Mac 助手\n● 在线，等待手表消息\n"_s));
        QVERIFY(text.contains(u"  12 段转写在这台 Mac 上\n  最近收到 5分钟前\n"_s));
        QVERIFY(text.contains(u"  ✓ 可以在 Claude Code、Codex 里直接问\n  "_s
                              + StatusTexts::mcpLine(QCoreApplication::applicationFilePath()) + u'\n'));
        QVERIFY(text.contains(u"  myapp  My App  /srv/My App\n"_s));
        QVERIFY(text.contains(u"  允许修改文件和运行命令：关\n"_s));
        QVERIFY(!text.contains(u"没找到 claude 命令"_s));
        QVERIFY(text.contains(u"最近\n  My App：测试过了吗\n    超时了\n"_s));
        QVERIFY(text.endsWith(u"开机时自动启动：开\nv1.0.0 (1)\n"_s));

        // The empty states, a problem, a missing claude, not running.
        status.insert(u"running"_s, false);
        status.insert(u"memoryCount"_s, 0);
        status.insert(u"memoryProblem"_s, u"记忆数据库出错：disk I/O error"_s);
        status.insert(u"toolsInstalled"_s, false);
        status.insert(u"projects"_s, QJsonArray());
        status.insert(u"claudeFound"_s, false);
        status.insert(u"activities"_s, QJsonArray());
        text = CommandLine::statusText(status, now, false, QLocale(QLocale::Chinese, QLocale::China));
        QVERIFY(text.contains(u"○ 没有在运行"_s));
        QVERIFY(text.contains(u"还没有收到转写。"_s));
        QVERIFY(!text.contains(u"最近收到"_s));
        QVERIFY(text.contains(u"  ⚠ 记忆数据库出错：disk I/O error\n"_s));
        QVERIFY(text.contains(u"lumafold-mac install-tools"_s));
        QVERIFY(!text.contains(u"MCP"_s));
        QVERIFY(text.contains(u"添加一个项目文件夹"_s));
        QVERIFY(text.contains(u"  ⚠ 没找到 claude 命令，请先安装 Claude Code。\n"_s));
        QVERIFY(!text.contains(u"最近\n"_s));
    }

    // The program itself.

    void badArgumentsPrintUsageAndStartNothing_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("unknown subcommand") << QStringList{u"restart"_s};
        QTest::newRow("unknown option") << QStringList{u"status"_s, u"--yaml"_s};
        QTest::newRow("missing value") << QStringList{u"allow-edits"_s};
        QTest::newRow("wrong value") << QStringList{u"login-item"_s, u"yes"_s};
    }

    void badArgumentsPrintUsageAndStartNothing()
    {
        QFETCH(QStringList, arguments);
        TestHome home;
        const Result result = run(arguments);
        QVERIFY(result.finished);
        QCOMPARE(result.exitCode, CommandLine::exitUsage);
        QVERIFY(result.out.isEmpty());
        QVERIFY(result.err.contains(u"用法："_s));
        QVERIFY(!QFileInfo::exists(SingleInstance().lockPath()));
    }

    void helpGoesToStandardOutput()
    {
        const Result result = run({u"help"_s});
        QCOMPARE(result.exitCode, 0);
        QVERIFY(result.out.contains(u"lumafold-mac projects add DIR"_s));
    }

    void statusReportsTheRunningCopy_data() { addModes(); }
    void statusReportsTheRunningCopy()
    {
        QFETCH(bool, withRunningCopy);
        TestHome home;
        const auto copy = startIfWanted(withRunningCopy);
        QCOMPARE(bool(copy), withRunningCopy);

        const QJsonObject status = LumafoldMacProcess::status();
        QCOMPARE(status.value(u"running"_s).toBool(), withRunningCopy);
        QCOMPARE(status.value(u"status"_s).isString(), withRunningCopy);
        QCOMPARE(status.value(u"version"_s).toString(), u"v1.0.0 (1)"_s);

        const Result text = run({u"status"_s});
        QCOMPARE(text.exitCode, 0);
        QVERIFY(text.out.startsWith(u"岚屿 Mac 助手\n"_s));
        QCOMPARE(text.out.contains(u"没有在运行"_s), !withRunningCopy);
    }

    void allowEditsIsStored_data() { addModes(); }
    void allowEditsIsStored()
    {
        QFETCH(bool, withRunningCopy);
        TestHome home;
        const auto copy = startIfWanted(withRunningCopy);
        QCOMPARE(bool(copy), withRunningCopy);

        Result result = run({u"allow-edits"_s, u"on"_s});
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.out, u"允许修改文件和运行命令：开\n"_s);
        QCOMPARE(status().value(u"allowsEdits"_s).toBool(), true);
        QCOMPARE(storedSettings()->allowsEdits(), true);

        result = run({u"allow-edits"_s, u"off"_s});
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(status().value(u"allowsEdits"_s).toBool(), false);
        QCOMPARE(storedSettings()->allowsEdits(), false);
    }

    void projectsAreAddedListedAndRemoved_data() { addModes(); }
    void projectsAreAddedListedAndRemoved()
    {
        QFETCH(bool, withRunningCopy);
        TestHome home;
        const auto copy = startIfWanted(withRunningCopy);
        QCOMPARE(bool(copy), withRunningCopy);
        const QString folder = makeFolder(home.path() + u"/code/My App"_s);

        // A folder relative to where the command runs, not to where the running copy runs.
        Result result = run({u"projects"_s, u"add"_s, u"My App"_s}, home.path() + u"/code"_s);
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.out, u"myapp\tMy App\t%1\n"_s.arg(folder));

        const QJsonArray projects = status().value(u"projects"_s).toArray();
        QCOMPARE(projects.size(), 1);
        QCOMPARE(projects[0].toObject().value(u"key"_s).toString(), u"myapp"_s);
        QCOMPARE(projects[0].toObject().value(u"path"_s).toString(), folder);
        QCOMPARE(storedProjects(), projects);

        result = run({u"projects"_s, u"list"_s});
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.out, u"myapp\tMy App\t%1\n"_s.arg(folder));

        result = run({u"projects"_s, u"remove"_s, u"myapp"_s});
        QCOMPARE(result.exitCode, 0);
        QVERIFY(status().value(u"projects"_s).toArray().isEmpty());
        QVERIFY(storedProjects().isEmpty());
        QCOMPARE(run({u"projects"_s, u"list"_s}).out, QString());
    }

    void speechCommandsAreSetListedAndRemoved_data() { addModes(); }
    void speechCommandsAreSetListedAndRemoved()
    {
        QFETCH(bool, withRunningCopy);
        TestHome home;
        const auto copy = startIfWanted(withRunningCopy);
        QCOMPARE(bool(copy), withRunningCopy);
        const QString whisper =
            u"~/whisper.cpp/build/bin/whisper-cli -m 'My Models/ggml-small.bin' -l {language} -f {wav}"_s;

        Result result = run({u"speech"_s, u"use"_s, u"zh_cn"_s, u"--command"_s, whisper});
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.out, u"zh-CN 用命令识别：%1\n"_s.arg(whisper));
        QCOMPARE(storedSettings()->speechCommands(), (QMap<QString, QString>{{u"zh-CN"_s, whisper}}));

        result = run({u"speech"_s, u"list"_s});
        QCOMPARE(result.exitCode, 0);
        QVERIFY2(result.out.startsWith(u"zh-CN\t命令\t%1\n"_s.arg(whisper))
                     || result.out.contains(u"\nzh-CN\t命令\t%1\n"_s.arg(whisper)),
                 qPrintable(result.out));

        // What cannot work is refused and changes nothing.
        result = run({u"speech"_s, u"use"_s, u"zh-TW"_s, u"--command"_s, u"whisper-cli -f question.wav"_s});
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(result.err, u"命令里没有 {wav}：识别程序拿不到录音\n"_s);

        result = run({u"speech"_s, u"remove"_s, u"zh-CN"_s});
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.out, u"zh-CN 不再用命令识别\n"_s);
        QVERIFY(storedSettings()->speechCommands().isEmpty());
        QVERIFY(!run({u"speech"_s, u"list"_s}).out.contains(u"命令"_s));

        result = run({u"speech"_s, u"remove"_s, u"zh-CN"_s});
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(result.err, u"zh-CN 没有设置识别命令\n"_s);
    }

    void projectErrorsChangeNothing_data() { addModes(); }
    void projectErrorsChangeNothing()
    {
        QFETCH(bool, withRunningCopy);
        TestHome home;
        const auto copy = startIfWanted(withRunningCopy);
        QCOMPARE(bool(copy), withRunningCopy);
        const QString kept = makeFolder(home.path() + u"/kept"_s);
        QCOMPARE(run({u"projects"_s, u"add"_s, kept}).exitCode, 0);

        Result result = run({u"projects"_s, u"add"_s, home.path() + u"/missing"_s});
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(result.err, u"没有这个文件夹：%1\n"_s.arg(home.path() + u"/missing"_s));
        result = run({u"projects"_s, u"remove"_s, u"nope"_s});
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(result.err, u"没有这个项目：nope\n"_s);

        QCOMPARE(projectPaths(status().value(u"projects"_s).toArray()), QStringList{kept});
        QCOMPARE(projectPaths(storedProjects()), QStringList{kept});
    }

    void aProjectThatCannotBeSavedIsNotAdded_data() { addModes(); }
    void aProjectThatCannotBeSavedIsNotAdded()
    {
        QFETCH(bool, withRunningCopy);
        TestHome home;
        const auto copy = startIfWanted(withRunningCopy);
        QCOMPARE(bool(copy), withRunningCopy);
        const QString kept = makeFolder(home.path() + u"/kept"_s);
        const QString refused = makeFolder(home.path() + u"/refused"_s);
        QCOMPARE(run({u"projects"_s, u"add"_s, kept}).exitCode, 0);

        {
            const SettingsBlocker blocker(home);
            const Result result = run({u"projects"_s, u"add"_s, refused});
            QCOMPARE(result.exitCode, 1);
            QVERIFY(result.out.isEmpty());
            QVERIFY2(result.err.startsWith(u"无法保存设置：写入 "_s), qPrintable(result.err));
            QVERIFY(result.err.contains(home.settingsFile()));
            if (withRunningCopy)
                QCOMPARE(projectPaths(status().value(u"projects"_s).toArray()), QStringList{kept});
        }
        QCOMPARE(projectPaths(status().value(u"projects"_s).toArray()), QStringList{kept});
        QCOMPARE(projectPaths(storedProjects()), QStringList{kept});
    }

    // Without a running copy the settings are all the command line touches: listing and adding
    // projects leave the segment database uncreated.
    void projectCommandsWithoutACopyLeaveTheSegmentDatabaseAlone()
    {
        TestHome home;
        const QString folder = makeFolder(home.path() + u"/Notes"_s);
        QCOMPARE(run({u"projects"_s, u"list"_s}).exitCode, 0);
        QCOMPARE(run({u"projects"_s, u"add"_s, folder}).exitCode, 0);
        QCOMPARE(run({u"projects"_s, u"list"_s}).out, u"notes\tNotes\t%1\n"_s.arg(folder));
        QCOMPARE(run({u"status"_s}).exitCode, 0);
        QVERIFY(!QFileInfo::exists(Paths::memoryDatabase()));
        QVERIFY(!QFileInfo::exists(QFileInfo(Paths::memoryDatabase()).absolutePath() + u"/LocalCloud"_s));
    }

    void twoCommandsAtOnceAreBothApplied_data() { addModes(); }
    void twoCommandsAtOnceAreBothApplied()
    {
        QFETCH(bool, withRunningCopy);
        TestHome home;
        const auto copy = startIfWanted(withRunningCopy);
        QCOMPARE(bool(copy), withRunningCopy);
        const QString first = makeFolder(home.path() + u"/first"_s);
        const QString second = makeFolder(home.path() + u"/second"_s);

        QProcess one;
        QProcess two;
        one.start(executable(), {u"projects"_s, u"add"_s, first});
        two.start(executable(), {u"projects"_s, u"add"_s, second});
        QVERIFY(one.waitForFinished(20000));
        QVERIFY(two.waitForFinished(20000));
        QCOMPARE(one.exitCode(), 0);
        QCOMPARE(two.exitCode(), 0);

        QStringList paths = projectPaths(status().value(u"projects"_s).toArray());
        paths.sort();
        QCOMPARE(paths, (QStringList{first, second}));
        paths = projectPaths(storedProjects());
        paths.sort();
        QCOMPARE(paths, (QStringList{first, second}));
    }

    void theLoginItemIsSwitched_data() { addModes(); }
    void theLoginItemIsSwitched()
    {
        QFETCH(bool, withRunningCopy);
        TestHome home;
        const auto copy = startIfWanted(withRunningCopy);
        QCOMPARE(bool(copy), withRunningCopy);

        Result result = run({u"login-item"_s, u"on"_s});
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.out, u"开机时自动启动：开\n"_s);
        QVERIFY(LoginItem::isEnabled());
        QCOMPARE(status().value(u"opensAtLogin"_s).toBool(), true);

        result = run({u"login-item"_s, u"off"_s});
        QCOMPARE(result.exitCode, 0);
        QVERIFY(!QFileInfo::exists(LoginItem::entryPath()));
        QCOMPARE(status().value(u"opensAtLogin"_s).toBool(), false);
    }

    void anUnwritableAutostartFolderReadsBackOff_data() { addModes(); }
    void anUnwritableAutostartFolderReadsBackOff()
    {
        QFETCH(bool, withRunningCopy);
        TestHome home;
        const auto copy = startIfWanted(withRunningCopy);
        QCOMPARE(bool(copy), withRunningCopy);
        QFile blocker(QFileInfo(LoginItem::entryPath()).absolutePath());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        const Result result = run({u"login-item"_s, u"on"_s});
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(result.out, u"开机时自动启动：关\n"_s);
        QVERIFY2(result.err.contains(u"LumafoldMac login item error: "_s), qPrintable(result.err));
        QCOMPARE(status().value(u"opensAtLogin"_s).toBool(), false);
    }

    void aFailedInstallationSaysSo_data() { addModes(); }
    void aFailedInstallationSaysSo()
    {
        QFETCH(bool, withRunningCopy);
        TestHome home;
        const auto copy = startIfWanted(withRunningCopy);
        QCOMPARE(bool(copy), withRunningCopy);
        // ~/.local/bin cannot be created: a file is in the way.
        QDir().mkpath(home.path() + u"/.local"_s);
        QFile blocker(home.path() + u"/.local/bin"_s);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        const Result result = run({u"install-tools"_s});
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.err.startsWith(u"安装失败："_s), qPrintable(result.err));
        QCOMPARE(status().value(u"toolsInstalled"_s).toBool(), false);
        QCOMPARE(storedSettings()->memoryToolsInstalled(), false);
    }

    void toolsAreInstalled_data() { addModes(); }
    void toolsAreInstalled()
    {
        QFETCH(bool, withRunningCopy);
        TestHome home;
        const auto copy = startIfWanted(withRunningCopy);
        QCOMPARE(bool(copy), withRunningCopy);
        QDir().mkpath(home.path() + u"/.claude"_s);

        const Result result = run({u"install-tools"_s});
        QCOMPARE(result.exitCode, 0);
        // Where everything went, and, with ~/.local/bin not on this search path, how to put it there.
        QCOMPARE(
            result.out,
            u"可以在 Claude Code 里直接问\n"
            "lumafold 命令：%1/.local/bin/lumafold\n"
            "Skill：%1/.claude/skills/lumafold/SKILL.md\n"
            "%1/.local/bin 还不在 PATH 里（重新登录后才会自动加上）。现在就要用，在终端里运行，或把这一行加到 ~/.profile：\n"
            "  export PATH=\"$HOME/.local/bin:$PATH\"\n"_s.arg(home.path()));
        QVERIFY(QFileInfo(home.path() + u"/.local/bin/lumafold"_s).isExecutable());
        const QJsonObject status = LumafoldMacProcess::status();
        QCOMPARE(status.value(u"toolsInstalled"_s).toBool(), true);
        QCOMPARE(status.value(u"toolsAgents"_s).toArray(), QJsonArray{u"Claude Code"_s});
        QCOMPARE(storedSettings()->memoryToolsInstalled(), true);
    }

    // uninstall-tools takes back what install-tools wrote; the running copy's panel shows the
    // install button again, and no later start writes the tools again.
    void toolsAreUninstalled_data() { addModes(); }
    void toolsAreUninstalled()
    {
        QFETCH(bool, withRunningCopy);
        TestHome home;
        const auto copy = startIfWanted(withRunningCopy);
        QCOMPARE(bool(copy), withRunningCopy);
        QDir().mkpath(home.path() + u"/.claude"_s);
        QCOMPARE(run({u"install-tools"_s}).exitCode, 0);

        const Result result = run({u"uninstall-tools"_s});
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.out, u"已删除 %1/.local/bin/lumafold\n"
                             "已删除 %1/.claude/skills/lumafold/SKILL.md\n"
                             "已删除 %1/.claude/skills/lumafold\n"_s.arg(home.path()));
        QVERIFY(!QFileInfo::exists(home.path() + u"/.local/bin/lumafold"_s));
        QVERIFY(!QFileInfo::exists(home.path() + u"/.claude/skills/lumafold"_s));
        QCOMPARE(status().value(u"toolsInstalled"_s).toBool(), false);
        QCOMPARE(storedSettings()->memoryToolsInstalled(), false);

        // Once more: nothing to remove, and it says so.
        const Result again = run({u"uninstall-tools"_s});
        QCOMPARE(again.exitCode, 0);
        QCOMPARE(again.out, u"没有要删除的：lumafold 命令和 Skill 都不在。\n"_s);
    }

    void versionIsPrinted()
    {
        const Result result = run({u"--version"_s});
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.out, u"lumafold-mac %1 (%2)\n"_s.arg(BuildInfo::shortVersion().value_or(u"—"_s),
                                                             BuildInfo::buildNumber().value_or(u"—"_s)));
        QVERIFY(result.err.isEmpty());
    }

    // With no copy running, quit has nothing to do and says so; it starts nothing.
    void quitWithoutARunningCopy()
    {
        TestHome home;
        const Result result = run({u"quit"_s});
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.out, u"岚屿 Mac 助手没有在运行。\n"_s);
        QCOMPARE(status().value(u"running"_s).toBool(), false);
    }

    void aCopyThatDoesNotAnswerChangesNothing()
    {
        TestHome home;
        // Holds the lock and accepts connections, but never answers.
        SingleInstance holder;
        QVERIFY(holder.tryLock());
        QLocalServer silent;
        QVERIFY(silent.listen(holder.socketPath()));

        const Result result = run({u"allow-edits"_s, u"on"_s});
        QVERIFY(result.finished);
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.err.contains(u"没有回应"_s), qPrintable(result.err));
        QVERIFY(result.err.contains(u"什么都没有改"_s));
        QVERIFY2(result.milliseconds < 10000, qPrintable(QString::number(result.milliseconds)));
        QVERIFY(!QFile::exists(home.settingsFile()));
    }

    void aCopyThatCannotBeReachedChangesNothing()
    {
        TestHome home;
        SingleInstance holder;
        QVERIFY(holder.tryLock());

        const Result result = run({u"allow-edits"_s, u"on"_s});
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.err.contains(u"连不上"_s), qPrintable(result.err));
        QVERIFY(result.milliseconds < 10000);
        QVERIFY(!QFile::exists(home.settingsFile()));
    }

    // The change reaches the watch: the next heartbeat advertises the new target.
    void anAddedProjectReachesTheNextHeartbeat()
    {
        TestHome home;
        const auto copy = startIfWanted(true);
        QVERIFY(copy);
        const QString folder = makeFolder(home.path() + u"/Garden"_s);
        QCOMPARE(run({u"projects"_s, u"add"_s, folder}).exitCode, 0);

        LocalCloudDatabase cloud(LocalCloudDatabase::defaultDirectory(TalkSchema::containerIdentifier()));
        const auto advertisedTargets = [&]() -> QString {
            try {
                const ZoneChanges changes = CoroTest::await(
                    cloud.recordZoneChanges(TalkSchema::talkZoneID(), std::nullopt));
                QString targets;
                for (const ChangedRecord &changed : changes.changed) {
                    if (changed.recordID == TalkSchema::heartbeatRecordID()
                        && std::holds_alternative<CloudRecord>(changed.result))
                        targets = std::get<CloudRecord>(changed.result).string(u"targets"_s).value_or(QString());
                }
                return targets;
            } catch (const std::exception &) {
                return {};
            }
        };
        QTRY_COMPARE_WITH_TIMEOUT(advertisedTargets(), u"garden\tGarden"_s, 15000);
    }
};

LUMAFOLD_TEST_MAIN(TestCommandLine)
#include "testCommandLine.moc"
