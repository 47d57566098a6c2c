#pragma once

#include "model/Project.h"
#include "platform/Error.h"
#include "platform/SystemLog.h"

#include "memory/MemoryTools.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class CloudChoice;
class Settings;
struct CloudSettings;

// The actions the panel and the command line share, and the state they show besides the agent's:
// projects and the allow-edits switch (kept in Settings), the memory tools (installed, for which
// agents, the last failure) and the login item. Both front-ends call these and redraw from the
// change signals, so a change made in one shows in the other at once. Needs no agent and opens no
// database: the command line uses it on the stored settings while no copy runs.
class HelperActions : public QObject
{
    Q_OBJECT

public:
    // An action the caller asked for that cannot be done, in words for the user.
    class ActionError : public Error
    {
    public:
        explicit ActionError(const QString &description);
    };

    // The outside operations behind the actions; empty ones take the real operation.
    struct Operations
    {
        std::function<QStringList(Settings &)> installTools;                       // MemoryTools::install
        std::function<bool(const Settings &)> isToolsInstalled;                    // MemoryTools::isInstalled
        std::function<bool()> isLoginItemEnabled;                                  // LoginItem::isEnabled
        std::function<bool(bool enabled, const LogSink &log)> setLoginItemEnabled; // LoginItem::setEnabled
        LogSink log;                                                               // SystemLog::write
    };

    explicit HelperActions(Settings &settings, Operations operations = {}, QObject *parent = nullptr);
    ~HelperActions() override;

    Settings &settings() const { return m_settings; }

    // Appends the project for an existing folder (absolute path) and saves the list. Throws
    // ActionError for a path that is not an existing folder, Settings::WriteError when the list
    // could not be saved (then nothing changed).
    Project addProject(const QString &directoryPath);
    // Removes the project with this key and forgets its conversation; throws ActionError when there
    // is none, Settings::WriteError when the change could not be saved.
    Project removeProject(const QString &key);
    // The panel's remove control: removes every project equal to this one and forgets the
    // conversation of its key, also when it is no longer in the list.
    void removeProject(const Project &project);
    // Throws Settings::WriteError when the value could not be saved.
    void setAllowsEdits(bool allowsEdits);
    // Chooses the cloud: the embedded one, or the web backend with a container, an API token, an
    // environment ("development" or "production"; empty: production) and a base address (empty:
    // the service's own; http only on a loopback address). Throws ActionError for settings the web
    // backend cannot use, Settings::WriteError when they could not be saved.
    void useCloud(const CloudSettings &cloud);
    // The running copy's cloud choice, whose sign-in the panel shows; none on the command line.
    void setCloudChoice(CloudChoice *cloud) { m_cloudChoice = cloud; }
    CloudChoice *cloudChoice() const { return m_cloudChoice; }

    // Why the last change of the projects or the switch could not be saved; cleared by the next
    // one that is.
    const std::optional<QString> &talkMessage() const { return m_talkMessage; }

    // The memory tools as the panel shows them: read once at creation, then changed by the actions.
    bool isToolsInstalled() const { return m_isToolsInstalled; }
    const QStringList &installedAgents() const { return m_installedAgents; }
    // "安装失败：" and the reason, from the last failed installation until the next successful one.
    const std::optional<QString> &installMessage() const { return m_installMessage; }
    // The install button: true on success; on failure installMessage says why.
    bool installTools();
    // At launch, when the tools were installed before: brings them up to this version's texts and
    // the agents installed since. Failures are of no concern and change nothing shown.
    void refreshInstalledTools();
    // Removes what the installation wrote (MemoryTools::uninstall); the panel offers the install
    // button again. Throws the file system's error.
    MemoryTools::Removal uninstallTools();

    // Whether the program starts at login, as the login item reported it last.
    bool opensAtLogin() const { return m_opensAtLogin; }
    // Asks for the change, logs a failure, and reads the state back. Returns why the state is not
    // what was asked for, or nothing when it is.
    std::optional<QString> setOpensAtLogin(bool enabled);

Q_SIGNALS:
    void talkMessageChanged();
    void toolsChanged();
    void opensAtLoginChanged();

private:
    // Runs a change of the stored settings; a failed save becomes the talk message and is rethrown.
    template<typename Change>
    void saveTalkSettings(Change change);
    void setTalkMessage(const std::optional<QString> &message);

    Settings &m_settings;
    Operations m_operations;
    std::optional<QString> m_talkMessage;
    bool m_isToolsInstalled = false;
    QStringList m_installedAgents;
    std::optional<QString> m_installMessage;
    bool m_opensAtLogin = false;
    CloudChoice *m_cloudChoice = nullptr;
};
