/*
 * Parses command-line arguments into an Invocation, turns it into a JSON request, and prints the
 * reply as text with an exit code. parse, parseCloud and parseSpeech each return either an
 * invocation or a problem message. execute reaches the running copy through SingleInstance and
 * sends it the request over its socket. When no copy runs and this process holds the lock, it
 * handles the request in-process against the stored settings instead. report then formats the
 * reply for each action. Quit waits for the other process to release its lock. A sign-in without
 * an argument prints a sign-in address instead of sending anything. statusText and cloudText
 * render the status JSON for people to read.
 */
#include "CommandLine.h"

#include "UiLanguage.h"
#include "agent/CloudChoice.h"
#include "agent/HelperActions.h"
#include "agent/SocketCommandHandler.h"
#include "agent/StatusTexts.h"
#include "cloud/WebCloudDatabase.h"
#include "memory/MemoryTools.h"
#include "platform/BuildInfo.h"
#include "platform/SingleInstance.h"
#include "settings/Settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>

#include <qcoro/qcorotimer.h>

using namespace Qt::StringLiterals;

namespace CommandLine {

namespace {

const QString programName = u"lumafold-mac"_s;

Parsed problem(const QString &text)
{
    // A Parsed with no invocation carries only the message that the caller prints as the error.
    return Parsed{std::nullopt, text};
}

std::optional<bool> onOff(const QString &word)
{
    // Only exact lowercase "on" and "off" match. "ON" or "yes" give nullopt, which parse reports
    // as an error.
    if (word == u"on"_s)
        return true;
    if (word == u"off"_s)
        return false;
    return std::nullopt;
}

QString onOffText(bool value)
{
    return value ? u"开"_s : u"关"_s;
}

QString projectLine(const QJsonObject &project)
{
    // Tab-separated key, name and path ending in a newline; any field missing from the object
    // becomes an empty string.
    return u"%1\t%2\t%3\n"_s.arg(project.value(u"key"_s).toString(), project.value(u"name"_s).toString(),
                                 project.value(u"path"_s).toString());
}

QString toolsText(const QJsonArray &agents)
{
    QStringList names;
    for (const QJsonValue &agent : agents)
        names << agent.toString();
    return StatusTexts::toolsLine(names);
}

// One line a recogniser: locale, kind, command line or folder; one that another serves before.
QString recognizerLines(const QJsonArray &recognizers)
{
    // An empty list prints a hint on how to add a command, instead of printing nothing.
    if (recognizers.isEmpty())
        return u"还没有能识别语音的命令或模型（设置：lumafold-mac speech use LOCALE --command '…'）\n"_s;
    QString lines;
    for (const QJsonValue &value : recognizers) {
        const QJsonObject recognizer = value.toObject();
        const QString kind = recognizer.value(u"kind"_s).toString();
        // "command" and "folder" get their own labels; any other kind, including a missing one,
        // gets the system-model label.
        const QString kindText = kind == u"command"_s ? u"命令"_s
                               : kind == u"folder"_s  ? u"模型文件夹"_s
                                                      : u"系统模型"_s;
        lines += u"%1\t%2\t%3"_s.arg(recognizer.value(u"locale"_s).toString(), kindText,
                                     recognizer.value(u"detail"_s).toString());
        // A missing "used" flag reads as false, so such a recogniser also gets the not-used note.
        if (!recognizer.value(u"used"_s).toBool())
            lines += u"\t（不用：同一语言有优先的）"_s;
        lines += u'\n';
    }
    return lines;
}

std::optional<QString> optionalText(const QJsonValue &value)
{
    // Only a JSON string counts; null, a number or a missing value give nullopt.
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

std::optional<QDateTime> optionalDate(const QJsonValue &value)
{
    if (!value.isString())
        return std::nullopt;
    const QDateTime date = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    // A date that does not parse as ISO with milliseconds is treated like a missing one.
    return date.isValid() ? std::optional(date) : std::nullopt;
}

QJsonObject requestFor(const Invocation &invocation)
{
    // Actions without a request of their own fall through to a status request, because their
    // output is read from the status. For example, ProjectsList prints status.projects and
    // CloudStatus prints status.cloud.
    switch (invocation.action) {
    case Action::ProjectsAdd:
        return SocketCommandHandler::addProjectRequest(invocation.argument);
    case Action::ProjectsRemove:
        return SocketCommandHandler::removeProjectRequest(invocation.argument);
    case Action::AllowEdits:
        return SocketCommandHandler::allowEditsRequest(invocation.enabled);
    case Action::InstallTools:
        return SocketCommandHandler::installToolsRequest();
    case Action::UninstallTools:
        return SocketCommandHandler::uninstallToolsRequest();
    case Action::Quit:
        return SocketCommandHandler::quitRequest();
    case Action::LoginItem:
        return SocketCommandHandler::loginItemRequest(invocation.enabled);
    case Action::CloudUse:
        return SocketCommandHandler::useCloudRequest(invocation.cloud);
    case Action::CloudSignIn:
        return SocketCommandHandler::signInRequest(invocation.argument);
    case Action::CloudSignOut:
        return SocketCommandHandler::signOutRequest();
    case Action::SpeechList:
        return SocketCommandHandler::speechListRequest();
    case Action::SpeechUse:
        return SocketCommandHandler::speechUseRequest(invocation.argument, invocation.commandLine);
    case Action::SpeechRemove:
        return SocketCommandHandler::speechRemoveRequest(invocation.argument);
    case Action::CloudStatus:
    case Action::Launch:
    case Action::Help:
    case Action::Version:
    case Action::Status:
    case Action::ProjectsList:
    case Action::Mcp:
        break;
    }
    // Also reached by a value outside the enumerators.
    return SocketCommandHandler::statusRequest();
}

// Where install-tools put its files, and the line that puts the reader on the search path when
// it is not there yet (on a fresh system ~/.local/bin joins it only at the next login).
QString installReport(const QString &searchPath)
{
    const MemoryTools::Files files = MemoryTools::installedFiles();
    QString text;
    // The script line is printed only when installedFiles names a script; each skill document gets
    // its own line.
    if (!files.script.isEmpty())
        text += u"lumafold 命令：%1\n"_s.arg(files.script);
    for (const QString &document : files.skillDocuments)
        text += u"Skill：%1\n"_s.arg(document);
    // pathLine yields a line only when the script's folder is missing from searchPath. When it
    // does, the folder is named and the line is shown ready to copy.
    if (const std::optional<QString> line = MemoryTools::pathLine(searchPath)) {
        text += u"%1 还不在 PATH 里（重新登录后才会自动加上）。现在就要用，在终端里运行，或把这一行加到 ~/.profile：\n"
                "  %2\n"_s.arg(QFileInfo(MemoryTools::scriptPath()).absolutePath(), *line);
    }
    return text;
}

// The reply as the user reads it, and the exit code.
int report(const Invocation &invocation, const QJsonObject &reply, const Output &output, bool colors,
           const QString &searchPath = {})
{
    // A reply without "ok" counts as a failure, and one without "error" prints an empty line.
    const bool ok = reply.value(u"ok"_s).toBool();
    const QString error = reply.value(u"error"_s).toString();
    const QJsonObject status = reply.value(u"status"_s).toObject();

    // For login-item, the state read back is printed whenever a status came back, and the exit
    // code still follows ok. Without a status, the reply falls through to the plain error below.
    if (invocation.action == Action::LoginItem && !status.isEmpty()) {
        // The state read back is the answer, whether or not the change took.
        output.out(
            u"%1：%2\n"_s.arg(StatusTexts::opensAtLoginTitle(), onOffText(status.value(u"opensAtLogin"_s).toBool())));
        if (!ok)
            output.err(error + u'\n');
        return ok ? exitSuccess : exitFailure;
    }
    if (!ok) {
        output.err(error + u'\n');
        return exitFailure;
    }

    switch (invocation.action) {
    case Action::Status:
        // With --json the raw status object is printed indented. Otherwise it is rendered with the
        // current UTC time and the interface locale, which statusText needs for the last-received
        // line.
        if (invocation.json)
            output.out(QString::fromUtf8(QJsonDocument(status).toJson(QJsonDocument::Indented)));
        else
            output.out(statusText(status, QDateTime::currentDateTimeUtc(), colors, UiLanguage::locale()));
        break;
    case Action::ProjectsList: {
        QString lines;
        for (const QJsonValue &project : status.value(u"projects"_s).toArray())
            lines += projectLine(project.toObject());
        // An empty project list prints nothing at all and still exits with success.
        if (!lines.isEmpty())
            output.out(lines);
        break;
    }
    case Action::ProjectsAdd:
        output.out(projectLine(reply.value(u"project"_s).toObject()));
        break;
    case Action::ProjectsRemove:
        output.out(u"已移除 %1\n"_s.arg(reply.value(u"project"_s).toObject().value(u"key"_s).toString()));
        break;
    case Action::AllowEdits:
        output.out(
            u"%1：%2\n"_s.arg(StatusTexts::allowsEditsTitle(), onOffText(status.value(u"allowsEdits"_s).toBool())));
        break;
    case Action::InstallTools:
        output.out(toolsText(reply.value(u"agents"_s).toArray()) + u'\n' + installReport(searchPath));
        break;
    case Action::UninstallTools: {
        QString lines;
        // Removed paths are listed first, then the paths left in place. When both arrays are
        // empty, a single nothing-to-remove line is printed instead.
        for (const QJsonValue &path : reply.value(u"removed"_s).toArray())
            lines += u"已删除 %1\n"_s.arg(path.toString());
        for (const QJsonValue &path : reply.value(u"kept"_s).toArray())
            lines += u"没有删除 %1：不是岚屿 Mac 助手写的\n"_s.arg(path.toString());
        output.out(lines.isEmpty() ? u"没有要删除的：lumafold 命令和 Skill 都不在。\n"_s : lines);
        break;
    }
    case Action::Quit:
        break;
    case Action::CloudStatus:
    case Action::CloudUse:
        // use reports the cloud settings now in effect, read from the status just like the status
        // command.
        output.out(cloudText(status.value(u"cloud"_s).toObject()));
        break;
    case Action::CloudSignIn:
        output.out(u"已收到 iCloud 登录令牌。\n"_s);
        break;
    case Action::CloudSignOut:
        output.out(u"已退出 iCloud 登录：令牌已删除。\n"_s);
        break;
    case Action::SpeechList:
        output.out(recognizerLines(reply.value(u"recognizers"_s).toArray()));
        break;
    case Action::SpeechUse: {
        const QJsonObject speech = reply.value(u"speech"_s).toObject();
        output.out(
            u"%1 用命令识别：%2\n"_s.arg(speech.value(u"locale"_s).toString(), speech.value(u"command"_s).toString()));
        break;
    }
    case Action::SpeechRemove:
        output.out(u"%1 不再用命令识别\n"_s.arg(reply.value(u"speech"_s).toObject().value(u"locale"_s).toString()));
        break;
    case Action::Launch:
    case Action::Help:
    case Action::Version:
    // LoginItem is only reached here when the reply had no status; it succeeded without anything
    // to print.
    case Action::LoginItem:
    case Action::Mcp:
        break;
    }
    return exitSuccess;
}

QString seconds(std::chrono::milliseconds duration)
{
    // Truncates to whole seconds but never shows less than 1. For example, 1500 ms gives "1", 300
    // ms gives "1" and 2500 ms gives "2".
    return QString::number(std::max<qint64>(1, std::chrono::duration_cast<std::chrono::seconds>(duration).count()));
}

// speech list | use LOCALE --command LINE | remove LOCALE
Parsed parseSpeech(const QStringList &rest)
{
    // A bare "speech" is an error rather than a default to list.
    if (rest.isEmpty())
        return problem(u"speech 后面要跟 list、use 或 remove"_s);
    const QString &verb = rest.first();
    QStringList positional;
    std::optional<QString> commandLine;
    const QStringList values = rest.mid(1);
    // "--command" is recognised only after the verb use, in both the "--command LINE" and
    // "--command=LINE" forms, and a later one replaces an earlier one. For example, use zh-CN
    // --command "rec {wav}" gives positional [zh-CN] and the command line "rec {wav}". For list or
    // remove, any word starting with '-' is an unknown argument.
    for (qsizetype index = 0; index < values.size(); ++index) {
        const QString &value = values[index];
        if (verb == u"use"_s && value == u"--command"_s) {
            // "--command" as the last word has no value to take.
            if (index + 1 >= values.size())
                return problem(u"--command 后面要跟识别命令"_s);
            commandLine = values[++index];
        } else if (verb == u"use"_s && value.startsWith(u"--command="_s)) {
            // Drops the 10 characters of "--command=" and keeps the rest, which may be empty.
            commandLine = value.mid(QStringView(u"--command=").size());
        } else if (value.startsWith(u'-')) {
            return problem(u"不认识的参数：%1"_s.arg(value));
        } else {
            positional.append(value);
        }
    }
    // use and remove both need exactly one positional word, the locale; none or more than one is
    // an error.
    const auto expectLocale = [&]() -> std::optional<Parsed> {
        if (positional.isEmpty())
            return problem(u"speech %1：缺少语言代码（例如 zh-CN）"_s.arg(verb));
        if (positional.size() > 1)
            return problem(u"多余的参数：%1"_s.arg(positional.mid(1).join(u' ')));
        return std::nullopt;
    };

    if (verb == u"list"_s) {
        if (!positional.isEmpty())
            return problem(u"多余的参数：%1"_s.arg(positional.join(u' ')));
        return Parsed{Invocation{Action::SpeechList}, {}};
    }
    if (verb == u"use"_s) {
        if (auto failed = expectLocale())
            return *failed;
        if (!commandLine)
            return problem(u"speech use：缺少 --command '识别命令'"_s);
        // Aggregate order is action, json flag, argument, so the locale travels as the argument
        // and the command line in its own field.
        Invocation invocation{Action::SpeechUse, false, positional.first()};
        invocation.commandLine = *commandLine;
        return Parsed{invocation, {}};
    }
    if (verb == u"remove"_s) {
        if (auto failed = expectLocale())
            return *failed;
        return Parsed{Invocation{Action::SpeechRemove, false, positional.first()}, {}};
    }
    // Reached only after the loop has run. For an unknown verb, "--command" is not special, so
    // "speech foo -x" reports the unknown argument -x before the unknown verb.
    return problem(u"不认识的 speech 命令：%1"_s.arg(verb));
}

} // namespace

QString usage()
{
    return u"用法：\n"
           "  lumafold-mac                       启动岚屿 Mac 助手（已经在运行时显示欢迎窗口）\n"
           "  lumafold-mac status [--json]       显示状态\n"
           "  lumafold-mac projects list         列出项目文件夹（KEY、名字、路径）\n"
           "  lumafold-mac projects add DIR      添加项目文件夹\n"
           "  lumafold-mac projects remove KEY   移除项目\n"
           "  lumafold-mac allow-edits on|off    允许修改文件和运行命令\n"
           "  lumafold-mac install-tools         安装 lumafold 命令和 Skill，并说明装在哪里\n"
           "  lumafold-mac uninstall-tools       删除 install-tools 装上的 lumafold 命令和 Skill\n"
           "  lumafold-mac login-item on|off     开机时自动启动\n"
           "  lumafold-mac cloud status          显示用的是哪个云、是否已登录\n"
           "  lumafold-mac cloud use local       改用这台电脑上的内置云\n"
           "  lumafold-mac cloud use web --container ID --api-token TOKEN [--environment development|production] [--url BASE]\n"
           "                                     改用你的 iCloud 私有数据库（网页接口）\n"
           "  lumafold-mac cloud sign-in [URL-OR-TOKEN]\n"
           "                                     不带参数：显示登录地址；带参数：交回登录后的地址或令牌\n"
           "  lumafold-mac cloud sign-out        删除保存的 iCloud 登录令牌\n"
           "  lumafold-mac mcp                   在标准输入输出上提供记忆的 MCP 服务（给 AI 智能体用）\n"
           "  lumafold-mac speech list           列出识别各种语言的命令和模型\n"
           "  lumafold-mac speech use LOCALE --command '程序 参数…'\n"
           "                                     用命令行识别程序识别这种语言；参数里可以写\n"
           "                                     {wav}（录音）、{locale}、{language}\n"
           "  lumafold-mac speech remove LOCALE  不再用命令识别这种语言\n"
           "  lumafold-mac quit                  退出正在运行的岚屿 Mac 助手（和 SIGTERM 一样：手上的问题照常收尾）\n"
           "  lumafold-mac --version             显示版本\n"
           "  lumafold-mac help                  显示这段说明\n"
           "岚屿 Mac 助手在运行时，这些命令交给它去做；没有运行时直接改保存的设置。\n"_s;
}

QString versionText()
{
    // A missing version or build number prints as a dash, so the line always has both parts.
    return u"lumafold-mac %1 (%2)\n"_s.arg(BuildInfo::shortVersion().value_or(u"—"_s),
                                           BuildInfo::buildNumber().value_or(u"—"_s));
}

namespace {

Parsed parseCloud(const QStringList &arguments)
{
    // A bare "cloud" is an error rather than a default to status.
    if (arguments.isEmpty())
        return problem(u"cloud 后面要跟 status、use、sign-in 或 sign-out"_s);
    const QString &verb = arguments.first();
    const QStringList rest = arguments.mid(1);
    // status and sign-out take no further words.
    if (verb == u"status"_s || verb == u"sign-out"_s) {
        if (!rest.isEmpty())
            return problem(u"多余的参数：%1"_s.arg(rest.join(u' ')));
        return Parsed{Invocation{verb == u"status"_s ? Action::CloudStatus : Action::CloudSignOut}, {}};
    }
    // sign-in takes at most one word. Without one, argument stays empty and execute prints the
    // sign-in address instead of sending a request.
    if (verb == u"sign-in"_s) {
        if (rest.size() > 1)
            return problem(u"多余的参数：%1"_s.arg(rest.mid(1).join(u' ')));
        Invocation invocation{Action::CloudSignIn};
        invocation.argument = rest.value(0);
        return Parsed{invocation, {}};
    }
    if (verb != u"use"_s)
        return problem(u"不认识的 cloud 命令：%1"_s.arg(verb));
    if (rest.isEmpty())
        return problem(u"cloud use 后面要跟 local 或 web"_s);
    Invocation invocation{Action::CloudUse};
    // use local leaves invocation.cloud default-constructed and rejects any further word.
    if (rest.first() == u"local"_s) {
        if (rest.size() > 1)
            return problem(u"多余的参数：%1"_s.arg(rest.mid(1).join(u' ')));
        return Parsed{invocation, {}};
    }
    if (rest.first() != u"web"_s)
        return problem(u"cloud use 后面要跟 local 或 web，而不是 %1"_s.arg(rest.first()));
    invocation.cloud.backend = CloudSettings::Backend::Web;
    // Maps each option name to the field it fills, so one loop handles all four options. Later
    // repeats overwrite earlier ones. Environment and URL may stay empty.
    const QHash<QString, QString *> options{{u"--container"_s, &invocation.cloud.containerIdentifier},
                                            {u"--api-token"_s, &invocation.cloud.apiToken},
                                            {u"--environment"_s, &invocation.cloud.environment},
                                            {u"--url"_s, &invocation.cloud.serviceURL}};
    for (qsizetype index = 1; index < rest.size(); ++index) {
        QString name = rest[index];
        QString value;
        // "--name=value" is split at the first '='. equals > 0 keeps a word that starts with '='
        // whole. For example, "--environment=production" gives the name "--environment" and the
        // value "production".
        if (const qsizetype equals = name.indexOf(u'='); equals > 0) {
            value = name.mid(equals + 1);
            name = name.left(equals);
        } else if (index + 1 < rest.size()) {
            // Otherwise the next word is taken as the value before the name is checked, so
            // "--bogus x" is reported as the unknown argument --bogus.
            value = rest[++index];
        } else {
            // A last word without '=' has no value left to take.
            return problem(u"%1 后面缺少值"_s.arg(name));
        }
        QString *target = options.value(name);
        if (!target)
            return problem(u"不认识的参数：%1"_s.arg(name));
        *target = value;
    }
    // Container and API token must both end up non-empty, whatever order they came in.
    if (invocation.cloud.containerIdentifier.isEmpty() || invocation.cloud.apiToken.isEmpty())
        return problem(u"cloud use web 需要 --container 和 --api-token"_s);
    return Parsed{invocation, {}};
}

} // namespace

Parsed parse(const QStringList &arguments, const QString &workingDirectory)
{
    // No arguments at all give a default-constructed Invocation.
    if (arguments.isEmpty())
        return Parsed{Invocation{}, {}};

    const QString &command = arguments.first();
    const QStringList rest = arguments.mid(1);
    // Requires exactly count words after the command. Too few names the whole command line; too
    // many names the extra words.
    const auto expectCount = [&](qsizetype count) -> std::optional<Parsed> {
        if (rest.size() < count)
            return problem(u"%1：缺少参数"_s.arg(arguments.join(u' ')));
        if (rest.size() > count)
            return problem(u"多余的参数：%1"_s.arg(rest.mid(count).join(u' ')));
        return std::nullopt;
    };
    // An option where a value belongs is a typo, not a folder or key.
    const auto isOption = [](const QString &word) { return word.startsWith(u'-'); };

    if (command == u"help"_s || command == u"--help"_s || command == u"-h"_s) {
        if (auto failed = expectCount(0))
            return *failed;
        return Parsed{Invocation{Action::Help}, {}};
    }
    if (command == u"status"_s) {
        if (rest.isEmpty())
            return Parsed{Invocation{Action::Status}, {}};
        // Only the single word "--json" is accepted; "--json --json" or any other word is an
        // error.
        if (rest == QStringList{u"--json"_s})
            return Parsed{Invocation{Action::Status, true}, {}};
        return problem(u"不认识的参数：%1"_s.arg(rest.join(u' ')));
    }
    if (command == u"projects"_s) {
        if (rest.isEmpty())
            return problem(u"projects 后面要跟 list、add 或 remove"_s);
        const QString &verb = rest.first();
        const QStringList values = rest.mid(1);
        // Counts the words after the verb. With a required value, rejects one starting with '-',
        // as the isOption comment above explains.
        const auto expectValues = [&](qsizetype count) -> std::optional<Parsed> {
            if (values.size() < count)
                return problem(u"projects %1：缺少参数"_s.arg(verb));
            if (values.size() > count)
                return problem(u"多余的参数：%1"_s.arg(values.mid(count).join(u' ')));
            if (count > 0 && isOption(values.first()))
                return problem(u"不认识的参数：%1"_s.arg(values.first()));
            return std::nullopt;
        };
        if (verb == u"list"_s) {
            if (auto failed = expectValues(0))
                return *failed;
            return Parsed{Invocation{Action::ProjectsList}, {}};
        }
        if (verb == u"add"_s) {
            if (auto failed = expectValues(1))
                return *failed;
            // A relative folder is resolved against the caller's working directory and cleaned.
            // For example, "../x" from /home/a/b becomes /home/a/x, so the running copy receives
            // an absolute path whatever its own working directory is.
            const QString folder = QDir::cleanPath(QDir(workingDirectory).absoluteFilePath(values.first()));
            return Parsed{Invocation{Action::ProjectsAdd, false, folder}, {}};
        }
        if (verb == u"remove"_s) {
            if (auto failed = expectValues(1))
                return *failed;
            // The key is passed on as typed; whether it names a project is decided by whoever
            // handles the request.
            return Parsed{Invocation{Action::ProjectsRemove, false, values.first()}, {}};
        }
        return problem(u"不认识的 projects 命令：%1"_s.arg(verb));
    }
    if (command == u"allow-edits"_s || command == u"login-item"_s) {
        if (auto failed = expectCount(1))
            return *failed;
        const std::optional<bool> enabled = onOff(rest.first());
        if (!enabled)
            return problem(u"%1 后面要跟 on 或 off，而不是 %2"_s.arg(command, rest.first()));
        const Action action = command == u"allow-edits"_s ? Action::AllowEdits : Action::LoginItem;
        // Aggregate order is action, json flag, argument, enabled.
        return Parsed{Invocation{action, false, {}, *enabled}, {}};
    }
    // What the browser hands back after signing in, through the desktop entry's scheme handler.
    if (arguments.size() == 1
        && (command.startsWith(u"cloudkit-"_s, Qt::CaseInsensitive)
            || (command.contains(u"://"_s) && command.contains(u"ckWebAuthToken="_s)))) {
        // Only a single argument qualifies: either one with the scheme prefix checked above, in
        // any case, or a URL holding the token parameter. The whole word goes on as the sign-in
        // argument, and this check runs before any cloud verb is parsed.
        Invocation invocation{Action::CloudSignIn};
        invocation.argument = command;
        return Parsed{invocation, {}};
    }
    if (command == u"cloud"_s)
        return parseCloud(rest);
    if (command == u"install-tools"_s || command == u"uninstall-tools"_s) {
        if (auto failed = expectCount(0))
            return *failed;
        return Parsed{Invocation{command == u"install-tools"_s ? Action::InstallTools : Action::UninstallTools}, {}};
    }
    if (command == u"--version"_s || command == u"version"_s) {
        if (auto failed = expectCount(0))
            return *failed;
        return Parsed{Invocation{Action::Version}, {}};
    }
    if (command == u"quit"_s) {
        if (auto failed = expectCount(0))
            return *failed;
        return Parsed{Invocation{Action::Quit}, {}};
    }
    if (command == u"mcp"_s) {
        if (auto failed = expectCount(0))
            return *failed;
        return Parsed{Invocation{Action::Mcp}, {}};
    }
    if (command == u"speech"_s)
        return parseSpeech(rest);
    return problem(u"不认识的命令：%1"_s.arg(command));
}

// Declared ahead because execute calls these before their definitions.
QCoro::Task<int> changeSignIn(Invocation invocation, CloudChoice &cloud, Output output);

QCoro::Task<int> showSignIn(Output output);
QString signInLimitation();

// The running copy holds its lock until its process ends: once this one can take it, it has gone.
QCoro::Task<int> awaitEnd(const QString &directory, Output output, std::chrono::milliseconds timeout)
{
    using namespace std::chrono_literals;
    // Polls tryLock every 100 ms on the steady clock until the deadline, so a 5-second timeout
    // allows about 50 attempts.
    SingleInstance instance(directory);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!instance.tryLock()) {
        // The deadline is checked only after a failed attempt, so a lock taken on the last try
        // still counts as success.
        if (std::chrono::steady_clock::now() >= deadline) {
            output.err(u"%1：岚屿 Mac 助手正在退出，但 %2 秒后还在运行。\n"_s.arg(programName, seconds(timeout)));
            co_return exitFailure;
        }
        co_await QCoro::sleepFor(100ms);
    }
    output.out(u"岚屿 Mac 助手已退出。\n"_s);
    co_return exitSuccess;
}

QCoro::Task<int> execute(Invocation invocation, Output output, Options options)
{
    // A sign-in with no argument is handled entirely here and never contacts the running copy.
    if (invocation.action == Action::CloudSignIn && invocation.argument.isEmpty())
        co_return co_await showSignIn(output);
    const QJsonObject request = requestFor(invocation);
    SingleInstance instance(options.directory);
    // Waits up to patience. The contact carries a socket when a running copy answered, or
    // holdsLock when this process took the lock itself.
    SingleInstance::Contact contact = co_await instance.contact(options.patience);

    if (contact.socket) {
        const std::optional<QJsonObject> reply = co_await SingleInstance::exchange(*contact.socket, request,
                                                                                   options.replyTimeout);
        // No reply within replyTimeout ends the command with the message that nothing was changed.
        if (!reply) {
            output.err(u"%1：岚屿 Mac 助手正在运行，但 %2 秒内没有回应；什么都没有改。\n"_s.arg(
                programName, seconds(options.replyTimeout)));
            co_return exitFailure;
        }
        // Only a successful quit waits for the process to end, after closing this side of the
        // connection. A failed quit reply goes to report and prints its error.
        if (invocation.action == Action::Quit && reply->value(u"ok"_s).toBool()) {
            contact.socket.reset();
            co_return co_await awaitEnd(options.directory, output, options.quitTimeout);
        }
        co_return report(invocation, *reply, output, options.colors, options.searchPath);
    }

    // Neither a socket nor the lock means another process holds the lock but could not be reached
    // in time.
    if (!contact.holdsLock) {
        output.err(u"%1：岚屿 Mac 助手正在运行，但 %2 秒内连不上它；什么都没有改。\n"_s.arg(programName,
                                                                                            seconds(options.patience)));
        co_return exitFailure;
    }

    // With the lock held here, no copy is running, so there is nothing to quit and that counts as
    // success.
    if (invocation.action == Action::Quit) {
        output.out(u"岚屿 Mac 助手没有在运行。\n"_s);
        co_return exitSuccess;
    }

    // No copy runs, and none can start while the lock is held here: act on the stored settings.
    Settings settings;
    // The request is handled in-process by a SocketCommandHandler over the stored settings, and
    // its reply goes through the same report as a socket reply.
    HelperActions actions(settings);
    CloudChoice cloud(settings);
    SocketCommandHandler commands(actions);
    commands.setCloud(&cloud);
    // Sign-in and sign-out act on the account directly instead of going through the handler.
    if (invocation.action == Action::CloudSignIn || invocation.action == Action::CloudSignOut)
        co_return co_await changeSignIn(invocation, cloud, output);
    if (const std::shared_ptr<CloudAccount> account = cloud.account()) {
        // The token is fetched before handling. Any Error is caught so the command still produces
        // its reply.
        try {
            co_await account->token();
        } catch (const Error &) {
            // Shown as the account's problem.
        }
    }
    co_return report(invocation, commands.handle(request), output, options.colors, options.searchPath);
}

QCoro::Task<int> changeSignIn(Invocation invocation, CloudChoice &cloud, Output output)
{
    const std::shared_ptr<CloudAccount> account = cloud.account();
    // Without a configured account there is nothing to sign in to or out of.
    if (!account) {
        output.err(u"还没有设置 iCloud 容器：先运行 lumafold-mac cloud use web --container ID --api-token TOKEN\n"_s);
        co_return exitFailure;
    }
    std::optional<QString> failure;
    try {
        if (invocation.action == Action::CloudSignOut)
            co_await account->signOut();
        else
            co_await account->signIn(invocation.argument);
    } catch (const Error &error) {
        failure = error.localizedDescription();
    }
    // The message is printed after the try block, and any failure exits with failure.
    if (failure) {
        output.err(*failure + u'\n');
        co_return exitFailure;
    }
    output.out(invocation.action == Action::CloudSignOut ? u"已退出 iCloud 登录：令牌已删除。\n"_s
                                                         : u"已登录 iCloud。\n"_s);
    // A store warning is printed even after a successful sign-in or sign-out.
    if (!account->storeWarning().isEmpty())
        output.out(u"⚠ "_s + account->storeWarning() + u'\n');
    co_return exitSuccess;
}

QCoro::Task<int> showSignIn(Output output)
{
    Settings settings;
    CloudChoice cloud(settings);
    const std::shared_ptr<CloudAccount> account = cloud.account();
    // Needs both an account and a non-empty API token in the stored cloud settings.
    if (!account || settings.cloud().apiToken.isEmpty()) {
        output.err(u"还没有设置 iCloud：先运行 lumafold-mac cloud use web --container ID --api-token TOKEN\n"_s);
        co_return exitFailure;
    }
    WebCloudDatabase web(CloudChoice::webConfiguration(settings.cloud()), account);
    std::optional<CloudError> failure;
    try {
        // If checkSignIn completes without a CloudError, the account is already signed in.
        co_await web.checkSignIn();
    } catch (const CloudError &error) {
        failure = error;
    }
    if (!failure) {
        output.out(u"已经登录 iCloud。\n"_s);
        co_return exitSuccess;
    }
    // Instructions are printed only for NotAuthenticated when the account has a sign-in URL. Any
    // other error, or a missing URL, is a failure.
    if (failure->cloudCode() != CloudError::NotAuthenticated || !account->signInURL()) {
        output.err(u"iCloud 出错："_s + failure->localizedDescription() + u'\n');
        co_return exitFailure;
    }
    // Printing the address counts as success; the user completes the sign-in with a second
    // command.
    output.out(u"在浏览器里打开这个地址登录 iCloud：\n"_s + account->signInURL()->toString() + u'\n'
               + u"登录后，把浏览器最后到达的地址（或其中 ckWebAuthToken 的值）交回：\n"
                 "  lumafold-mac cloud sign-in '地址或令牌'\n"_s
               + signInLimitation() + u'\n');
    co_return exitSuccess;
}

QString signInLimitation()
{
    return u"注意：开启了“高级数据保护”的 Apple 账户不能在网页上登录 iCloud 数据，登录页会只显示“Authentication Error”；"
           "要用这条路，须先在 iPhone 的 设置 › Apple 账户 › iCloud 里关掉高级数据保护，并打开“在网页上访问 iCloud 数据”。"_s;
}

QString cloudText(const QJsonObject &cloud)
{
    QString text;
    const auto line = [&](const QString &content) { text += content + u'\n'; };
    // Any backend other than "web", including a missing one, is described as the local cloud.
    const bool web = cloud.value(u"backend"_s).toString() == u"web"_s;
    line(web ? u"云：iCloud 私有数据库（网页接口）"_s : u"云：这台电脑上的内置云"_s);
    // Container, environment, URL, token and sign-in lines appear only when the container field is
    // a string.
    if (cloud.value(u"container"_s).isString()) {
        line(u"容器：%1"_s.arg(cloud.value(u"container"_s).toString()));
        line(u"环境：%1"_s.arg(cloud.value(u"environment"_s).toString()));
        line(u"地址：%1"_s.arg(cloud.value(u"url"_s).toString()));
        line(u"API 令牌：%1"_s.arg(cloud.value(u"apiTokenSet"_s).toBool() ? u"已设置"_s : u"未设置"_s));
        // A required sign-in takes precedence over signedIn, and anything else reads as not signed
        // in.
        if (cloud.value(u"signInRequired"_s).toBool())
            line(u"登录：需要登录 iCloud（lumafold-mac cloud sign-in）"_s);
        else if (cloud.value(u"signedIn"_s).toBool())
            line(u"登录：已登录"_s);
        else
            line(u"登录：未登录（lumafold-mac cloud sign-in）"_s);
        if (cloud.value(u"signInURL"_s).isString())
            line(u"登录地址：%1"_s.arg(cloud.value(u"signInURL"_s).toString()));
    }
    // Problem and store warning lines are appended whichever backend is in use.
    if (cloud.value(u"problem"_s).isString())
        line(u"⚠ "_s + cloud.value(u"problem"_s).toString());
    if (cloud.value(u"storeWarning"_s).isString())
        line(u"⚠ "_s + cloud.value(u"storeWarning"_s).toString());
    return text;
}

QString statusText(const QJsonObject &status, const QDateTime &now, bool colors, const QLocale &locale)
{
    QString text;
    const auto line = [&](const QString &content) { text += content + u'\n'; };

    line(StatusTexts::title());
    if (status.value(u"running"_s).toBool()) {
        const bool connected = status.value(u"isConnected"_s).toBool();
        QString dot = connected ? u"●"_s : u"○"_s;
        // With colours, the dot is always filled and wrapped in ANSI green (connected) or yellow
        // (not connected), then reset. Without colours, a filled or hollow dot carries the same
        // meaning.
        if (colors)
            dot = (connected ? u"\x1b[32m"_s : u"\x1b[33m"_s) + u"●\x1b[0m"_s;
        line(dot + u' ' + status.value(u"status"_s).toString());
        if (status.value(u"cloud"_s).toObject().value(u"signInRequired"_s).toBool())
            line(u"⚠ 需要登录 iCloud（lumafold-mac cloud sign-in）"_s);
    } else {
        line(u"○ 没有在运行（启动：lumafold-mac）"_s);
    }

    const QJsonValue storeWarning = status.value(u"cloud"_s).toObject().value(u"storeWarning"_s);
    if (storeWarning.isString())
        line(StatusTexts::secretFileWarning(storeWarning.toString()));

    // An empty line separates each section: memory, projects, recent activity and the closing
    // lines.
    line({});
    line(StatusTexts::memoryTitle());
    // JSON numbers are doubles, so the count is read as a double and truncated. A missing count
    // reads as 0 and shows the empty hint.
    const qint64 memoryCount = qint64(status.value(u"memoryCount"_s).toDouble());
    if (memoryCount > 0)
        line(u"  %1 "_s.arg(memoryCount) + StatusTexts::memoryCountCaption());
    else
        line(u"  "_s + StatusTexts::memoryEmptyHint());
    // lastReceived decides from the count, the date, now and the locale whether there is a line at
    // all.
    if (const std::optional<QString> last =
            StatusTexts::lastReceived(memoryCount, optionalDate(status.value(u"lastMemoryAt"_s)), now, locale))
        line(u"  "_s + *last);
    if (const std::optional<QString> problem = optionalText(status.value(u"memoryProblem"_s)))
        line(u"  ⚠ "_s + *problem);
    // The tool list and MCP line name this program's own executable path.
    if (status.value(u"toolsInstalled"_s).toBool()) {
        line(u"  ✓ "_s + toolsText(status.value(u"toolsAgents"_s).toArray()));
        line(u"  "_s + StatusTexts::mcpLine(QCoreApplication::applicationFilePath()));
    } else {
        line(u"  还没有"_s + StatusTexts::installAction() + u"（安装：lumafold-mac install-tools）"_s);
    }

    line({});
    line(StatusTexts::talkTitle());
    const QJsonArray projects = status.value(u"projects"_s).toArray();
    // An empty project list prints a hint on how to add one, then the allow-edits line still
    // follows.
    if (projects.isEmpty())
        line(u"  "_s + StatusTexts::projectsEmptyHint() + u"（添加：lumafold-mac projects add DIR）"_s);
    for (const QJsonValue &value : projects) {
        const QJsonObject project = value.toObject();
        line(u"  %1  %2  %3"_s.arg(project.value(u"key"_s).toString(), project.value(u"name"_s).toString(),
                                   project.value(u"path"_s).toString()));
    }
    line(u"  %1：%2"_s.arg(StatusTexts::allowsEditsTitle(), onOffText(status.value(u"allowsEdits"_s).toBool())));
    // A missing flag reads as false, so the warning also appears when the status does not say.
    if (!status.value(u"claudeFound"_s).toBool())
        line(u"  ⚠ "_s + StatusTexts::claudeMissing());

    const QJsonArray activities = status.value(u"activities"_s).toArray();
    // The recent section appears only when there are activities; each one takes two lines,
    // question then answer.
    if (!activities.isEmpty()) {
        line({});
        line(StatusTexts::recentTitle());
        for (const QJsonValue &value : activities) {
            const QJsonObject activity = value.toObject();
            line(u"  "_s
                 + StatusTexts::activityQuestion(activity.value(u"target"_s).toString(),
                                                 activity.value(u"text"_s).toString()));
            line(u"    "_s
                 + StatusTexts::activityAnswer(optionalText(activity.value(u"reply"_s)),
                                               optionalText(activity.value(u"error"_s))));
        }
    }

    line({});
    line(u"%1：%2"_s.arg(StatusTexts::opensAtLoginTitle(), onOffText(status.value(u"opensAtLogin"_s).toBool())));
    // The version is the last line and prints empty when the status has none.
    line(status.value(u"version"_s).toString());
    return text;
}

} // namespace CommandLine
