#pragma once

#include "platform/SystemLog.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class TalkAgent;

// The panel's content and actions for callers that cannot see the panel: the command line, through
// the running copy's socket, or on the stored settings while no copy runs. Both take the same road
// through here, so a change looks the same whichever way it came. Requests and replies are small
// JSON objects; every reply has "ok", a failed one an "error" text for the user, a successful one
// the "status" afterwards.
class RemoteControl
{
public:
    // The operations the panel calls besides the agent's. Empty ones take the real operation.
    struct Operations
    {
        std::function<QStringList()> installTools;                       // MemoryTools::install
        std::function<bool()> isToolsInstalled;                           // MemoryTools::isInstalled
        std::function<bool()> isLoginItemEnabled;                         // LoginItem::isEnabled
        std::function<bool(bool enabled, const LogSink &log)> setLoginItemEnabled; // LoginItem::setEnabled
        std::function<std::optional<QString>()> findClaude;              // ClaudeRunner::findExecutable
        LogSink log;                                                      // SystemLog::write
    };

    // What only the running application can do.
    struct Application
    {
        // As if the program had been opened again: the welcome window.
        std::function<void()> reopen;
        std::function<bool()> isWelcomeVisible;
        // The login item or the memory tools changed outside the panel, which keeps its own copy
        // of those two values.
        std::function<void()> panelValuesChanged;
    };

    // Without an application the agent is one made for this command only, never started.
    explicit RemoteControl(TalkAgent &agent, Operations operations = {},
                           std::optional<Application> application = std::nullopt);

    // Applies one request, on the main thread, and answers it.
    QJsonObject handle(const QJsonObject &request);

    // The panel's content.
    QJsonObject status() const;

    static QJsonObject statusRequest();
    static QJsonObject reopenRequest();
    // path: absolute.
    static QJsonObject addProjectRequest(const QString &path);
    static QJsonObject removeProjectRequest(const QString &key);
    static QJsonObject allowEditsRequest(bool enabled);
    static QJsonObject installToolsRequest();
    static QJsonObject loginItemRequest(bool enabled);

private:
    QJsonObject addProject(const QJsonObject &request);
    QJsonObject removeProject(const QJsonObject &request);
    QJsonObject setAllowsEdits(const QJsonObject &request);
    QJsonObject installTools();
    QJsonObject setLoginItem(const QJsonObject &request);
    QJsonObject reopen();
    QJsonObject success(QJsonObject reply = {}) const;
    void panelValuesChanged() const;

    TalkAgent &m_agent;
    Operations m_operations;
    std::optional<Application> m_application;
};
