/*
 * Maps a JSON command protocol onto the helper's actions. The static *Request builders make the
 * objects a client sends, and handle dispatches a received object by its "command" string to one
 * member per command, each of which returns a reply object. Successful replies go through success,
 * which adds ok and a full status snapshot; failures go through failure, which carries only ok and
 * an error text. Changes go to HelperActions and its settings. status reads live values from
 * AgentState when there is one, and otherwise falls back to stored settings and the memory
 * database on disk.
 */
#include "agent/SocketCommandHandler.h"

#include "agent/AgentState.h"
#include "agent/CloudChoice.h"
#include "agent/HelperActions.h"
#include "agent/StatusTexts.h"
#include "memory/MemoryTools.h"
#include "platform/Error.h"
#include "platform/Paths.h"
#include "platform/Sqlite.h"
#include "runner/ClaudeRunner.h"
#include "settings/Settings.h"
#include "speech/SpeechSetup.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

// Keys shared by the request builders and by handle, so that both sides of the protocol read and
// write the same names.
const QString commandKey = u"command"_s;
const QString okKey = u"ok"_s;
const QString errorKey = u"error"_s;
const QString statusKey = u"status"_s;

namespace Command {
// Each name is used both by its builder below and by the dispatch in handle; changing one string
// changes both sides together.
const QString status = u"status"_s;
const QString reopen = u"reopen"_s;
const QString addProject = u"addProject"_s;
const QString removeProject = u"removeProject"_s;
const QString setAllowsEdits = u"setAllowsEdits"_s;
const QString installTools = u"installTools"_s;
const QString uninstallTools = u"uninstallTools"_s;
const QString quit = u"quit"_s;
const QString setLoginItem = u"setLoginItem"_s;
const QString useCloud = u"useCloud"_s;
const QString signIn = u"signIn"_s;
const QString signOut = u"signOut"_s;
const QString speechList = u"speechList"_s;
const QString speechUse = u"speechUse"_s;
const QString speechRemove = u"speechRemove"_s;
} // namespace Command

// An absent value becomes JSON null rather than a missing key, so every status field is always
// present in the reply.
QJsonValue optionalText(const std::optional<QString> &text)
{
    return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

QJsonValue optionalDate(const std::optional<QDateTime> &date)
{
    // Dates are converted to UTC and written as ISO 8601 with milliseconds; an absent date becomes
    // null.
    return date ? QJsonValue(date->toUTC().toString(Qt::ISODateWithMs)) : QJsonValue(QJsonValue::Null);
}

// Unlike success, a failure carries no status snapshot, only ok = false and the error text.
QJsonObject failure(const QString &text)
{
    return {{okKey, false}, {errorKey, text}};
}

// The segment count while no copy runs, read without creating or changing the database.
qint64 storedSegmentCount()
{
    // The existence check comes first so that opening the database cannot create it. A missing
    // file counts as zero segments.
    const QString path = Paths::memoryDatabase();
    if (!QFileInfo(path).isFile())
        return 0;
    try {
        SqliteConnection connection;
        // The connection is opened read-only. Any SQLite error, including a missing segments
        // table, is reported as 0 rather than thrown.
        connection.open(path, SqliteConnection::ReadOnly);
        SqliteStatement statement = connection.prepare("SELECT COUNT(*) FROM segments");
        // COUNT(*) yields one row; if step gives none, the count is taken as 0.
        return statement.step() ? statement.columnInt64(0) : 0;
    } catch (const SqliteError &) {
        return 0;
    }
}

QJsonObject speechCommandJson(const SpeechCommand &command)
{
    return {{u"locale"_s, command.locale().identifier()}, {u"command"_s, command.commandLine()}};
}

// SystemModel, and any value outside the three listed kinds, falls through to "system".
QString entryKind(SpeechModelCatalog::Entry::Kind kind)
{
    switch (kind) {
    case SpeechModelCatalog::Entry::Kind::Command:
        return u"command"_s;
    case SpeechModelCatalog::Entry::Kind::UserModel:
        return u"folder"_s;
    case SpeechModelCatalog::Entry::Kind::SystemModel:
        break;
    }
    return u"system"_s;
}

} // namespace

// Takes the AgentState by pointer, so that status can tell a running copy (non-null m_agent) from
// none.
SocketCommandHandler::SocketCommandHandler(const AgentState &agent, HelperActions &actions, Application application,
                                           std::function<std::optional<QString>()> findClaude)
    : m_agent(&agent)
    , m_actions(actions)
    , m_application(std::move(application))
    , m_findClaude(std::move(findClaude))
{
    // An empty finder falls back to ClaudeRunner's own search, so status can always call
    // m_findClaude.
    if (!m_findClaude)
        m_findClaude = [] { return ClaudeRunner::findExecutable(); };
}

// Takes no AgentState. m_agent is not set here, and status reports running only when m_agent is
// non-null.
SocketCommandHandler::SocketCommandHandler(HelperActions &actions, std::function<std::optional<QString>()> findClaude)
    : m_actions(actions)
    , m_findClaude(std::move(findClaude))
{
    if (!m_findClaude)
        m_findClaude = [] { return ClaudeRunner::findExecutable(); };
}

QJsonObject SocketCommandHandler::statusRequest()
{
    return {{commandKey, Command::status}};
}

QJsonObject SocketCommandHandler::reopenRequest()
{
    return {{commandKey, Command::reopen}};
}

QJsonObject SocketCommandHandler::addProjectRequest(const QString &path)
{
    return {{commandKey, Command::addProject}, {u"path"_s, path}};
}

QJsonObject SocketCommandHandler::removeProjectRequest(const QString &key)
{
    return {{commandKey, Command::removeProject}, {u"key"_s, key}};
}

QJsonObject SocketCommandHandler::allowEditsRequest(bool enabled)
{
    return {{commandKey, Command::setAllowsEdits}, {u"enabled"_s, enabled}};
}

QJsonObject SocketCommandHandler::uninstallToolsRequest()
{
    return {{commandKey, Command::uninstallTools}};
}

QJsonObject SocketCommandHandler::quitRequest()
{
    return {{commandKey, Command::quit}};
}

QJsonObject SocketCommandHandler::installToolsRequest()
{
    return {{commandKey, Command::installTools}};
}

QJsonObject SocketCommandHandler::loginItemRequest(bool enabled)
{
    return {{commandKey, Command::setLoginItem}, {u"enabled"_s, enabled}};
}

QJsonObject SocketCommandHandler::useCloudRequest(const CloudSettings &cloud)
{
    // All the web fields are sent even for local. useCloud ignores them in that case and keeps the
    // stored ones.
    return {{commandKey, Command::useCloud},
            {u"backend"_s, cloud.backend == CloudSettings::Backend::Web ? u"web"_s : u"local"_s},
            {u"container"_s, cloud.containerIdentifier},
            {u"environment"_s, cloud.environment},
            {u"apiToken"_s, cloud.apiToken},
            {u"url"_s, cloud.serviceURL}};
}

QJsonObject SocketCommandHandler::signInRequest(const QString &urlOrToken)
{
    return {{commandKey, Command::signIn}, {u"text"_s, urlOrToken}};
}

QJsonObject SocketCommandHandler::signOutRequest()
{
    return {{commandKey, Command::signOut}};
}

QJsonObject SocketCommandHandler::useCloud(const QJsonObject &request)
{
    CloudSettings cloud;
    const QString backend = request.value(u"backend"_s).toString();
    // The match is exact: a missing backend key reads as an empty string and is refused here.
    if (backend != u"local"_s && backend != u"web"_s)
        return failure(u"云只能是 local 或 web"_s);
    cloud.backend = backend == u"web"_s ? CloudSettings::Backend::Web : CloudSettings::Backend::Local;
    // Choosing the embedded cloud keeps the web settings, so that going back needs no retyping.
    const CloudSettings stored = m_actions.settings().cloud();
    if (cloud.backend == CloudSettings::Backend::Local) {
        cloud.containerIdentifier = stored.containerIdentifier;
        cloud.environment = stored.environment;
        cloud.apiToken = stored.apiToken;
        cloud.serviceURL = stored.serviceURL;
    } else {
        // For web, every field comes from the request. A missing key becomes an empty string, not
        // the stored value.
        cloud.containerIdentifier = request.value(u"container"_s).toString();
        cloud.environment = request.value(u"environment"_s).toString();
        cloud.apiToken = request.value(u"apiToken"_s).toString();
        cloud.serviceURL = request.value(u"url"_s).toString();
    }
    // Only exceptions of type Error become failure replies; any other exception leaves this
    // method.
    try {
        m_actions.useCloud(cloud);
    } catch (const Error &error) {
        return failure(error.localizedDescription());
    }
    return success();
}

QJsonObject SocketCommandHandler::signIn(const QJsonObject &request)
{
    // With no cloud choice, or one that has no account, sign-in is refused with a hint to set up
    // the container first.
    const std::shared_ptr<CloudAccount> account = m_cloud ? m_cloud->account() : nullptr;
    if (!account)
        return failure(u"还没有设置 iCloud 容器：先运行 lumafold-mac cloud use web …"_s);
    const QString text = request.value(u"text"_s).toString();
    // The text is only checked for a token here. The whole text, not the extracted token, is then
    // handed to signIn.
    if (!CloudAccount::tokenFromCallback(text))
        return failure(u"这里面没有 iCloud 登录令牌"_s);
    // The token is in use at once; storing it may take a moment (a secret service asking to be
    // unlocked), and a failure to store it shows in the status.
    account->signIn(text);
    return success();
}

QJsonObject SocketCommandHandler::signOut()
{
    const std::shared_ptr<CloudAccount> account = m_cloud ? m_cloud->account() : nullptr;
    // Signing out without an account still succeeds, so repeating the command is harmless.
    if (account)
        account->signOut();
    return success();
}

QJsonObject SocketCommandHandler::cloudStatus(const CloudSettings &settings, const CloudChoice *choice,
                                              CloudAccount *account)
{
    Q_UNUSED(choice)
    const WebCloudDatabase::Configuration web = CloudChoice::webConfiguration(settings);
    // container is null when the settings hold none. Otherwise it, environment and url are read
    // from webConfiguration, which can differ from the raw settings. For the API token, only
    // whether one is set is reported.
    QJsonObject cloud{
        {u"backend"_s, settings.backend == CloudSettings::Backend::Web ? u"web"_s : u"local"_s},
        {u"container"_s,
         settings.containerIdentifier.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(web.containerIdentifier)},
        {u"environment"_s, web.environment},
        {u"url"_s, web.serviceURL.toString()},
        {u"apiTokenSet"_s, !settings.apiToken.isEmpty()},
        {u"signedIn"_s, account && account->hasToken()},
        {u"signInRequired"_s, account && account->isSignInRequired()},
        {u"signInURL"_s,
         account && account->signInURL() ? QJsonValue(account->signInURL()->toString()) : QJsonValue(QJsonValue::Null)},
        {u"problem"_s, optionalText(account ? account->problem() : std::nullopt)},
        {u"storeWarning"_s, account && !account->storeWarning().isEmpty() ? QJsonValue(account->storeWarning())
                                                                          : QJsonValue(QJsonValue::Null)},
    };
    return cloud;
}

QJsonObject SocketCommandHandler::speechListRequest()
{
    return {{commandKey, Command::speechList}};
}

QJsonObject SocketCommandHandler::speechUseRequest(const QString &locale, const QString &commandLine)
{
    return {{commandKey, Command::speechUse}, {u"locale"_s, locale}, {u"commandLine"_s, commandLine}};
}

QJsonObject SocketCommandHandler::speechRemoveRequest(const QString &locale)
{
    return {{commandKey, Command::speechRemove}, {u"locale"_s, locale}};
}

QJsonObject SocketCommandHandler::handle(const QJsonObject &request)
{
    // A missing or non-string command reads as empty and falls through to the unknown-request
    // failure at the end.
    const QString command = request.value(commandKey).toString();
    if (command == Command::useCloud)
        return useCloud(request);
    if (command == Command::signIn)
        return signIn(request);
    if (command == Command::signOut)
        return signOut();
    // status needs no work of its own: success already attaches the snapshot.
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
    if (command == Command::uninstallTools)
        return uninstallTools();
    // quit and reopen are dispatched only when m_application is set. Without it they also end as
    // unknown requests.
    if (command == Command::quit && m_application)
        return quit();
    if (command == Command::setLoginItem)
        return setLoginItem(request);
    if (command == Command::speechList)
        return speechList();
    if (command == Command::speechUse)
        return speechUse(request);
    if (command == Command::speechRemove)
        return speechRemove(request);
    if (command == Command::reopen && m_application)
        return reopen();
    return failure(u"不认识的请求：%1"_s.arg(command));
}

QJsonObject SocketCommandHandler::success(QJsonObject reply) const
{
    // status is inserted after the caller's fields, so a "status" key in reply would be
    // overwritten by the snapshot.
    reply.insert(okKey, true);
    reply.insert(statusKey, status());
    return reply;
}

QJsonObject SocketCommandHandler::addProject(const QJsonObject &request)
{
    const QJsonValue path = request.value(u"path"_s);
    // A missing or non-string path is rejected before HelperActions is touched. toString gives an
    // empty string for such values, so the message shows no path.
    if (!path.isString())
        return failure(u"文件夹的路径不完整：%1"_s.arg(path.toString()));
    try {
        const Project added = m_actions.addProject(path.toString());
        return success({{u"project"_s, added.toJson()}});
    } catch (const Error &error) {
        return failure(error.localizedDescription());
    }
}

QJsonObject SocketCommandHandler::removeProject(const QJsonObject &request)
{
    try {
        const Project removed = m_actions.removeProject(request.value(u"key"_s).toString());
        return success({{u"project"_s, removed.toJson()}});
    } catch (const Error &error) {
        return failure(error.localizedDescription());
    }
}

QJsonObject SocketCommandHandler::setAllowsEdits(const QJsonObject &request)
{
    const QJsonValue enabled = request.value(u"enabled"_s);
    // Only a JSON boolean is accepted; the string "true" or the number 1 is refused.
    if (!enabled.isBool())
        return failure(u"允许修改文件和运行命令只能是开或关"_s);
    try {
        m_actions.setAllowsEdits(enabled.toBool());
    } catch (const Error &error) {
        return failure(error.localizedDescription());
    }
    return success();
}

QJsonObject SocketCommandHandler::installTools()
{
    // installTools reports only success or failure. The message is optional, so a fixed text
    // stands in when it is absent.
    if (!m_actions.installTools())
        return failure(m_actions.installMessage().value_or(u"安装失败"_s));
    return success({{u"agents"_s, QJsonArray::fromStringList(m_actions.installedAgents())}});
}

QJsonObject SocketCommandHandler::setLoginItem(const QJsonObject &request)
{
    const QJsonValue enabled = request.value(u"enabled"_s);
    if (!enabled.isBool())
        return failure(u"开机时自动启动只能是开或关"_s);
    // The reply is built with success first, so the status it carries holds the login setting as
    // read back after the attempt; a problem then overrides ok and adds the error.
    const std::optional<QString> problem = m_actions.setOpensAtLogin(enabled.toBool());
    QJsonObject reply = success();
    if (problem) {
        // The state read back is still part of the answer.
        reply.insert(okKey, false);
        reply.insert(errorKey, *problem);
    }
    return reply;
}

QJsonObject SocketCommandHandler::reopen()
{
    // Each application callback is optional and is checked before it is called.
    if (m_application->reopen)
        m_application->reopen();
    // A copy without a display reopens nothing anyone sees: the launcher that asked says so.
    return success({{u"display"_s, !m_application->hasDisplay || m_application->hasDisplay()},
                    {u"service"_s, m_application->isService && m_application->isService()}});
}

QJsonObject SocketCommandHandler::quit()
{
    // After this reply has gone out: the copy then ends as on SIGTERM.
    if (m_application->quit)
        m_application->quit();
    // The reply's status is taken after quit has been requested.
    return success();
}

QJsonObject SocketCommandHandler::uninstallTools()
{
    try {
        const MemoryTools::Removal removal = m_actions.uninstallTools();
        return success({{u"removed"_s, QJsonArray::fromStringList(removal.removed)},
                        {u"kept"_s, QJsonArray::fromStringList(removal.kept)}});
    } catch (const Error &error) {
        // The error description is prefixed, so the client can tell a removal failure from other
        // errors.
        return failure(u"删除失败："_s + error.localizedDescription());
    }
}

QJsonObject SocketCommandHandler::speechList()
{
    QJsonArray recognizers;
    // A SpeechSetup is built over the settings on each call; each entry becomes one object, and
    // its kind is mapped by entryKind.
    for (const SpeechModelCatalog::Entry &entry : SpeechSetup(m_actions.settings()).list()) {
        recognizers.append(QJsonObject{
            {u"locale"_s, entry.locale},
            {u"kind"_s, entryKind(entry.kind)},
            {u"detail"_s, entry.detail},
            {u"used"_s, entry.isUsed},
        });
    }
    return success({{u"recognizers"_s, recognizers}});
}

QJsonObject SocketCommandHandler::speechUse(const QJsonObject &request)
{
    try {
        // Validation of locale and command line is left to SpeechSetup; its Error becomes the
        // failure text.
        const SpeechCommand command = SpeechSetup(m_actions.settings())
                                          .use(request.value(u"locale"_s).toString(),
                                               request.value(u"commandLine"_s).toString());
        return success({{u"speech"_s, speechCommandJson(command)}});
    } catch (const Error &error) {
        return failure(error.localizedDescription());
    }
}

QJsonObject SocketCommandHandler::speechRemove(const QJsonObject &request)
{
    try {
        const SpeechCommand command = SpeechSetup(m_actions.settings()).remove(request.value(u"locale"_s).toString());
        return success({{u"speech"_s, speechCommandJson(command)}});
    } catch (const Error &error) {
        return failure(error.localizedDescription());
    }
}

QJsonObject SocketCommandHandler::status() const
{
    const Settings &settings = m_actions.settings();
    QJsonArray projects;
    // A running copy's live project list is preferred; without one, the list stored in settings is
    // used.
    for (const Project &project : m_agent ? m_agent->projects() : settings.projects())
        projects.append(project.toJson());

    QJsonArray activities;
    if (m_agent) {
        const auto &all = m_agent->activities();
        // first(n) needs n no larger than the list, hence the min. For example, with a limit of 5
        // and 3 activities, all 3 are sent.
        for (const Activity &activity : all.first(std::min(qsizetype(StatusTexts::recentLimit), all.size()))) {
            activities.append(QJsonObject{
                {u"id"_s, activity.id.toString(QUuid::WithoutBraces)},
                {u"target"_s, activity.target},
                {u"text"_s, activity.text},
                {u"reply"_s, optionalText(activity.reply)},
                {u"error"_s, optionalText(activity.error)},
                {u"date"_s, optionalDate(activity.date)},
            });
        }
    }

    const std::optional<QString> claude = m_findClaude();
    const bool running = m_agent != nullptr;
    QJsonObject status{
        {u"running"_s, running},
        // Without a running copy nothing polls, so there is no connection state to tell.
        {u"status"_s, running ? QJsonValue(m_agent->status()) : QJsonValue(QJsonValue::Null)},
        {u"isConnected"_s, running && m_agent->isConnected()},
        {u"isWorking"_s, running && m_agent->isWorking()},
        {u"memoryCount"_s, double(running ? m_agent->memoryCount() : storedSegmentCount())},
        {u"lastMemoryAt"_s, optionalDate(running ? m_agent->lastMemoryAt() : std::nullopt)},
        {u"memoryProblem"_s, optionalText(running ? m_agent->memoryProblem() : std::nullopt)},
        {u"toolsInstalled"_s, m_actions.isToolsInstalled()},
        {u"toolsAgents"_s, QJsonArray::fromStringList(m_actions.installedAgents())},
        {u"projects"_s, projects},
        {u"allowsEdits"_s, settings.allowsEdits()},
        {u"claudeFound"_s, claude.has_value()},
        {u"claudePath"_s, optionalText(claude)},
        {u"activities"_s, activities},
        {u"opensAtLogin"_s, m_actions.opensAtLogin()},
        {u"version"_s, StatusTexts::versionLine()},
    };
    // Cloud state is reported even without a running copy, built from the stored settings and,
    // when there is one, the account.
    const std::shared_ptr<CloudAccount> account = m_cloud ? m_cloud->account() : nullptr;
    status.insert(u"cloud"_s, cloudStatus(settings.cloud(), m_cloud, account.get()));
    // pid and welcomeVisible describe a live process, so they are added only when a copy is
    // running.
    if (running) {
        status.insert(u"pid"_s, double(QCoreApplication::applicationPid()));
        status.insert(u"welcomeVisible"_s, m_application->isWelcomeVisible && m_application->isWelcomeVisible());
    }
    return status;
}
