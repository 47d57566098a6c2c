/*
 * Answers JSON requests from the command line by reading the "command" field, running the matching
 * action on the TalkAgent, and replying with what the panel would show. The static builders
 * produce exactly the objects that handle reads, so every caller uses the same key names. Any
 * operation left empty at construction is filled with the real platform call, so each one can be
 * replaced separately. The project, edit-switch and install actions sync the agent's defaults
 * before replying, and install and login-item changes tell the running panel to redraw. Without an
 * Application, the status reports the copy as not running.
 */
#include "agent/RemoteControl.h"

#include "agent/TalkAgent.h"
#include "memory/MemoryTools.h"
#include "platform/BuildInfo.h"
#include "platform/Error.h"
#include "platform/LoginItem.h"
#include "platform/UserDefaults.h"
#include "runner/ClaudeRunner.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QSettings>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

// Key names used by every request and reply; the builders and handle below must agree on them.
const QString commandKey = u"command"_s;
const QString okKey = u"ok"_s;
const QString errorKey = u"error"_s;
const QString statusKey = u"status"_s;

namespace Command {
const QString status = u"status"_s;
const QString reopen = u"reopen"_s;
const QString addProject = u"addProject"_s;
const QString removeProject = u"removeProject"_s;
const QString setAllowsEdits = u"setAllowsEdits"_s;
const QString installTools = u"installTools"_s;
const QString setLoginItem = u"setLoginItem"_s;
} // namespace Command

// The panel shows the first three activities.
constexpr qsizetype listedActivities = 3;

// A missing value becomes JSON null rather than an absent key, so a status reader always finds
// every field.
QJsonValue optionalText(const std::optional<QString> &text)
{
    return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

QJsonValue optionalDate(const std::optional<QDateTime> &date)
{
    // Dates go out in UTC with milliseconds, so the same moment gives the same string whatever the
    // local time zone.
    return date ? QJsonValue(date->toUTC().toString(Qt::ISODateWithMs)) : QJsonValue(QJsonValue::Null);
}

QJsonObject failure(const QString &text)
{
    return {{okKey, false}, {errorKey, text}};
}

} // namespace

// Every empty operation is replaced here, so later calls can invoke each std::function without
// checking it first.
RemoteControl::RemoteControl(TalkAgent &agent, Operations operations, std::optional<Application> application)
    : m_agent(agent)
    , m_operations(std::move(operations))
    , m_application(std::move(application))
{
    if (!m_operations.installTools)
        m_operations.installTools = [] { return MemoryTools::install(); };
    if (!m_operations.isToolsInstalled)
        m_operations.isToolsInstalled = [] { return MemoryTools::isInstalled(); };
    if (!m_operations.isLoginItemEnabled)
        m_operations.isLoginItemEnabled = [] { return LoginItem::isEnabled(); };
    if (!m_operations.setLoginItemEnabled)
        m_operations.setLoginItemEnabled = [](bool enabled, const LogSink &log) {
            return LoginItem::setEnabled(enabled, log);
        };
    if (!m_operations.findClaude)
        m_operations.findClaude = [] { return ClaudeRunner::findExecutable(); };
    if (!m_operations.log)
        m_operations.log = SystemLog::write;
}

QJsonObject RemoteControl::statusRequest()
{
    return {{commandKey, Command::status}};
}

QJsonObject RemoteControl::reopenRequest()
{
    return {{commandKey, Command::reopen}};
}

QJsonObject RemoteControl::addProjectRequest(const QString &path)
{
    return {{commandKey, Command::addProject}, {u"path"_s, path}};
}

QJsonObject RemoteControl::removeProjectRequest(const QString &key)
{
    return {{commandKey, Command::removeProject}, {u"key"_s, key}};
}

QJsonObject RemoteControl::allowEditsRequest(bool enabled)
{
    return {{commandKey, Command::setAllowsEdits}, {u"enabled"_s, enabled}};
}

QJsonObject RemoteControl::installToolsRequest()
{
    return {{commandKey, Command::installTools}};
}

QJsonObject RemoteControl::loginItemRequest(bool enabled)
{
    return {{commandKey, Command::setLoginItem}, {u"enabled"_s, enabled}};
}

QJsonObject RemoteControl::handle(const QJsonObject &request)
{
    // A missing or non-string command reads as an empty string, matches nothing, and ends in the
    // unknown-request failure.
    const QString command = request.value(commandKey).toString();
    if (command == Command::status)
        return success();
    if (command == Command::addProject)
        return addProject(request);
    if (command == Command::removeProject)
        return removeProject(request);
    if (command == Command::setAllowsEdits)
        return setAllowsEdits(request);
    if (command == Command::installTools)
        return installTools();
    if (command == Command::setLoginItem)
        return setLoginItem(request);
    // reopen is accepted only with an application; a copy made for one command answers it as
    // unknown.
    if (command == Command::reopen && m_application)
        return reopen();
    return failure(u"不认识的请求：%1"_s.arg(command));
}

QJsonObject RemoteControl::success(QJsonObject reply) const
{
    // ok and status are inserted after the caller's fields, so they replace any keys of the same
    // name the caller passed.
    reply.insert(okKey, true);
    reply.insert(statusKey, status());
    return reply;
}

void RemoteControl::panelValuesChanged() const
{
    if (m_application && m_application->panelValuesChanged)
        m_application->panelValuesChanged();
}

QJsonObject RemoteControl::addProject(const QJsonObject &request)
{
    const QJsonValue pathValue = request.value(u"path"_s);
    const QString path = pathValue.toString();
    if (!pathValue.isString() || !QDir::isAbsolutePath(path))
        return failure(u"文件夹的路径不完整：%1"_s.arg(path));
    // The panel's folder dialog offers only existing folders; a typed path gets the same promise.
    const QFileInfo folder(path);
    if (!folder.exists())
        return failure(u"没有这个文件夹：%1"_s.arg(path));
    if (!folder.isDir())
        return failure(u"这不是文件夹：%1"_s.arg(path));
    // addProject returns nothing here, so the list is checked afterwards: an empty list counts as
    // a failure, and otherwise the last project is reported as the one added.
    m_agent.addProject(path);
    // Synced before replying, so whatever next reads the stored defaults sees the change.
    m_agent.defaults().sync();
    if (m_agent.projects().isEmpty())
        return failure(u"没能添加项目：%1"_s.arg(path));
    return success({{u"project"_s, m_agent.projects().constLast().toJson()}});
}

QJsonObject RemoteControl::removeProject(const QJsonObject &request)
{
    const QString key = request.value(u"key"_s).toString();
    const QList<TalkAgent::Project> &projects = m_agent.projects();
    const auto found = std::find_if(projects.cbegin(), projects.cend(),
                                    [&](const TalkAgent::Project &project) { return project.key == key; });
    if (found == projects.cend())
        return failure(u"没有这个项目：%1"_s.arg(key));
    // Copied before removal, because found points into the list that removeProject changes; the
    // copy is what the reply reports.
    const TalkAgent::Project project = *found;
    m_agent.removeProject(project);
    m_agent.defaults().sync();
    return success({{u"project"_s, project.toJson()}});
}

QJsonObject RemoteControl::setAllowsEdits(const QJsonObject &request)
{
    const QJsonValue enabled = request.value(u"enabled"_s);
    if (!enabled.isBool())
        return failure(u"允许修改文件和运行命令只能是开或关"_s);
    m_agent.setAllowsEdits(enabled.toBool());
    m_agent.defaults().sync();
    return success();
}

QJsonObject RemoteControl::installTools()
{
    QStringList agents;
    try {
        agents = m_operations.installTools();
    } catch (const Error &error) {
        return failure(u"安装失败："_s + error.localizedDescription());
    }
    // Sync and the panel notice come only after a successful install; a thrown Error returns the
    // failure first and leaves both untouched.
    m_agent.defaults().sync();
    panelValuesChanged();
    return success({{u"agents"_s, QJsonArray::fromStringList(agents)}});
}

QJsonObject RemoteControl::setLoginItem(const QJsonObject &request)
{
    const QJsonValue enabled = request.value(u"enabled"_s);
    if (!enabled.isBool())
        return failure(u"开机时自动启动只能是开或关"_s);
    // The line goes to the log as always; the caller also gets it, since it cannot read this
    // process's log.
    QString logged;
    // Only the last logged line is kept for the reply; any earlier lines reach the log only.
    const bool readBack = m_operations.setLoginItemEnabled(enabled.toBool(), [&](const QString &line) {
        m_operations.log(line);
        logged = line;
    });
    panelValuesChanged();
    // The read-back state decides the outcome, not the request. For example, asking to enable
    // while the item stays off gives ok false with the logged line, or a fixed text when nothing
    // was logged, and the status is still included so the caller sees the real state.
    if (readBack != enabled.toBool()) {
        QJsonObject reply = success();
        reply.insert(okKey, false);
        reply.insert(errorKey, logged.isEmpty() ? (enabled.toBool() ? u"没能打开开机时自动启动"_s : u"没能关闭开机时自动启动"_s)
                                                : logged);
        return reply;
    }
    return success();
}

QJsonObject RemoteControl::reopen()
{
    // handle routes here only when m_application holds a value; the reopen callback itself may
    // still be empty.
    if (m_application->reopen)
        m_application->reopen();
    return success();
}

QJsonObject RemoteControl::status() const
{
    QJsonArray projects;
    for (const TalkAgent::Project &project : m_agent.projects())
        projects.append(project.toJson());

    QJsonArray activities;
    // At most listedActivities are listed: with five activities first(min(3, 5)) gives three, and
    // with two it gives both.
    for (const TalkAgent::Activity &activity : m_agent.activities().first(
             std::min(listedActivities, m_agent.activities().size()))) {
        activities.append(QJsonObject{
            {u"id"_s, activity.id.toString(QUuid::WithoutBraces)},
            {u"target"_s, activity.target},
            {u"text"_s, activity.text},
            {u"reply"_s, optionalText(activity.reply)},
            {u"error"_s, optionalText(activity.error)},
            {u"date"_s, optionalDate(activity.date)},
        });
    }

    // Looked up on every status request, so the reply shows whether the executable can be found at
    // that moment.
    const std::optional<QString> claude = m_operations.findClaude();
    const bool running = m_application.has_value();
    QJsonObject status{
        {u"running"_s, running},
        // A copy made for one command never polls, so its status text would claim a connection
        // attempt that is not happening.
        {u"status"_s, running ? QJsonValue(m_agent.status()) : QJsonValue(QJsonValue::Null)},
        {u"isConnected"_s, running && m_agent.isConnected()},
        {u"isWorking"_s, running && m_agent.isWorking()},
        {u"memoryCount"_s, double(m_agent.memoryCount())},
        {u"lastMemoryAt"_s, optionalDate(m_agent.lastMemoryAt())},
        {u"memoryProblem"_s, optionalText(m_agent.memoryProblem())},
        {u"toolsInstalled"_s, m_operations.isToolsInstalled()},
        {u"toolsAgents"_s, QJsonArray::fromStringList(UserDefaults::stringArray(m_agent.defaults(), u"memoryToolsAgents"_s))},
        {u"projects"_s, projects},
        {u"allowsEdits"_s, m_agent.allowsEdits()},
        {u"claudeFound"_s, claude.has_value()},
        {u"claudePath"_s, optionalText(claude)},
        {u"activities"_s, activities},
        {u"opensAtLogin"_s, m_operations.isLoginItemEnabled()},
        {u"version"_s, BuildInfo::versionLine()},
    };
    // pid and welcomeVisible appear only in a running copy's reply; welcomeVisible is false when
    // the application supplies no check.
    if (running) {
        status.insert(u"pid"_s, double(QCoreApplication::applicationPid()));
        status.insert(u"welcomeVisible"_s, m_application->isWelcomeVisible && m_application->isWelcomeVisible());
    }
    return status;
}
