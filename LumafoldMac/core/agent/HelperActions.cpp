#include "agent/HelperActions.h"

#include "memory/MemoryTools.h"
#include "platform/LoginItem.h"
#include "settings/Settings.h"

#include <QHostAddress>
#include <QUrl>

#include <QDir>
#include <QFileInfo>

#include <algorithm>

using namespace Qt::StringLiterals;

HelperActions::ActionError::ActionError(const QString &description)
    : Error(u"LumafoldMac.HelperActions.ActionError"_s, 1, description)
{
}

HelperActions::HelperActions(Settings &settings, Operations operations, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_operations(std::move(operations))
{
    if (!m_operations.installTools)
        m_operations.installTools = [](Settings &settings) { return MemoryTools::install(settings); };
    if (!m_operations.isToolsInstalled)
        m_operations.isToolsInstalled = [](const Settings &settings) { return MemoryTools::isInstalled(settings); };
    if (!m_operations.isLoginItemEnabled)
        m_operations.isLoginItemEnabled = [] { return LoginItem::isEnabled(); };
    if (!m_operations.setLoginItemEnabled)
        m_operations.setLoginItemEnabled = [](bool enabled, const LogSink &log) {
            return LoginItem::setEnabled(enabled, log);
        };
    if (!m_operations.log)
        m_operations.log = SystemLog::write;

    m_isToolsInstalled = m_operations.isToolsInstalled(m_settings);
    m_installedAgents = m_settings.memoryToolsAgents();
    m_opensAtLogin = m_operations.isLoginItemEnabled();
}

HelperActions::~HelperActions() = default;

template<typename Change>
void HelperActions::saveTalkSettings(Change change)
{
    try {
        change();
    } catch (const Error &error) {
        setTalkMessage(error.localizedDescription());
        throw;
    }
    setTalkMessage(std::nullopt);
}

void HelperActions::setTalkMessage(const std::optional<QString> &message)
{
    if (m_talkMessage == message)
        return;
    m_talkMessage = message;
    Q_EMIT talkMessageChanged();
}

Project HelperActions::addProject(const QString &directoryPath)
{
    if (!QDir::isAbsolutePath(directoryPath))
        throw ActionError(u"文件夹的路径不完整：%1"_s.arg(directoryPath));
    // The panel's folder dialog offers only existing folders; a typed path gets the same promise.
    const QFileInfo folder(directoryPath);
    if (!folder.exists())
        throw ActionError(u"没有这个文件夹：%1"_s.arg(directoryPath));
    if (!folder.isDir())
        throw ActionError(u"这不是文件夹：%1"_s.arg(directoryPath));

    QList<Project> projects = m_settings.projects();
    const Project added = Project::forFolder(directoryPath, projects);
    projects.append(added);
    saveTalkSettings([&] { m_settings.setProjects(projects); });
    return added;
}

Project HelperActions::removeProject(const QString &key)
{
    const QList<Project> projects = m_settings.projects();
    const auto found = std::find_if(projects.cbegin(), projects.cend(),
                                    [&](const Project &project) { return project.key == key; });
    if (found == projects.cend())
        throw ActionError(u"没有这个项目：%1"_s.arg(key));
    const Project removed = *found;
    removeProject(removed);
    return removed;
}

void HelperActions::removeProject(const Project &project)
{
    // A copy: the caller may hold an element of the list that is about to be replaced.
    const Project removed = project;
    QList<Project> projects = m_settings.projects();
    projects.removeAll(removed);
    saveTalkSettings([&] {
        // A later project that gets the same key must start a new conversation: the conversation
        // goes first, so a list that cannot be saved afterwards leaves no old one behind.
        m_settings.removeSession(removed.key);
        m_settings.setProjects(projects);
    });
}

void HelperActions::setAllowsEdits(bool allowsEdits)
{
    saveTalkSettings([&] { m_settings.setAllowsEdits(allowsEdits); });
}

void HelperActions::useCloud(const CloudSettings &cloud)
{
    if (cloud.backend == CloudSettings::Backend::Web) {
        if (cloud.containerIdentifier.isEmpty() || cloud.containerIdentifier.contains(u'/'))
            throw ActionError(u"需要容器标识（--container，形如 iCloud.com.example.app）"_s);
        if (cloud.apiToken.isEmpty())
            throw ActionError(u"需要 API 令牌（--api-token，在 CloudKit 控制台的 Tokens & Keys 里生成）"_s);
        if (!cloud.environment.isEmpty() && cloud.environment != u"development"_s
            && cloud.environment != u"production"_s)
            throw ActionError(u"环境只能是 development 或 production，而不是 %1"_s.arg(cloud.environment));
        if (!cloud.serviceURL.isEmpty()) {
            const QUrl url(cloud.serviceURL, QUrl::StrictMode);
            const QHostAddress host(url.host());
            const bool isLoopback = url.host() == u"localhost"_s || (!host.isNull() && host.isLoopback());
            // The tokens travel in the address: in the clear only to this machine.
            if (!url.isValid() || url.host().isEmpty()
                || !(url.scheme() == u"https"_s || (url.scheme() == u"http"_s && isLoopback)))
                throw ActionError(
                    u"地址必须是 https://…（本机的测试服务可以用 http://127.0.0.1:…）：%1"_s.arg(cloud.serviceURL));
        }
    }
    saveTalkSettings([&] { m_settings.setCloud(cloud); });
}

bool HelperActions::installTools()
{
    try {
        m_installedAgents = m_operations.installTools(m_settings);
    } catch (const Error &error) {
        m_installMessage = u"安装失败："_s + error.localizedDescription();
        Q_EMIT toolsChanged();
        return false;
    }
    m_isToolsInstalled = true;
    m_installMessage.reset();
    Q_EMIT toolsChanged();
    return true;
}

void HelperActions::refreshInstalledTools()
{
    if (!m_settings.memoryToolsInstalled())
        return;
    try {
        m_installedAgents = m_operations.installTools(m_settings);
    } catch (const Error &) {
        return;
    }
    m_isToolsInstalled = true;
    Q_EMIT toolsChanged();
}

MemoryTools::Removal HelperActions::uninstallTools()
{
    const MemoryTools::Removal removal = MemoryTools::uninstall(m_settings);
    m_isToolsInstalled = false;
    m_installedAgents.clear();
    m_installMessage.reset();
    Q_EMIT toolsChanged();
    return removal;
}

std::optional<QString> HelperActions::setOpensAtLogin(bool enabled)
{
    // The line goes to the log as always; the caller also gets it, since a command-line user
    // cannot read this process's log.
    std::optional<QString> logged;
    m_opensAtLogin = m_operations.setLoginItemEnabled(enabled, [&](const QString &line) {
        m_operations.log(line);
        logged = line;
    });
    Q_EMIT opensAtLoginChanged();
    if (m_opensAtLogin == enabled)
        return std::nullopt;
    if (logged)
        return logged;
    return enabled ? u"没能打开开机时自动启动"_s : u"没能关闭开机时自动启动"_s;
}
