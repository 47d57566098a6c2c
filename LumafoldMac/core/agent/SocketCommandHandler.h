#pragma once

#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>

class CloudAccount;
class AgentState;
class CloudChoice;
class HelperActions;
struct CloudSettings;

// Answers the requests that reach the running copy on its single-instance socket (a later launch
// asking to reopen, the command line), and the same requests acted on the stored settings while no
// copy runs. Requests and replies are small JSON objects, one line each; every reply has "ok", a
// failed one an "error" text for the user, a successful one the "status" afterwards. The actions
// are HelperActions', the road the panel takes too.
class SocketCommandHandler
{
public:
    // What only the running application can do.
    struct Application
    {
        // As if the program had been opened again: the welcome window.
        std::function<void()> reopen;
        std::function<bool()> isWelcomeVisible;
        // Ends the copy as SIGTERM does, once the reply is on its way.
        std::function<void()> quit;
        // Whether it shows windows (not on the offscreen platform), and whether a service manager
        // started it: a later launch tells the user when the reopening is unseen.
        std::function<bool()> hasDisplay;
        std::function<bool()> isService;
    };

    // The running copy: its agent's state, its actions, its application.
    SocketCommandHandler(const AgentState &agent, HelperActions &actions, Application application,
                         std::function<std::optional<QString>()> findClaude = {});
    // No copy runs: the stored settings only.
    explicit SocketCommandHandler(HelperActions &actions, std::function<std::optional<QString>()> findClaude = {});

    // The cloud choice whose sign-in the cloud requests act on and the status shows.
    void setCloud(CloudChoice *cloud) { m_cloud = cloud; }

    // Applies one request, on the main thread, and answers it.
    QJsonObject handle(const QJsonObject &request);

    // What the panel shows, as JSON.
    QJsonObject status() const;

    static QJsonObject statusRequest();
    static QJsonObject reopenRequest();
    // path: absolute.
    static QJsonObject addProjectRequest(const QString &path);
    static QJsonObject removeProjectRequest(const QString &key);
    static QJsonObject allowEditsRequest(bool enabled);
    static QJsonObject installToolsRequest();
    static QJsonObject uninstallToolsRequest();
    static QJsonObject quitRequest();
    static QJsonObject loginItemRequest(bool enabled);
    static QJsonObject useCloudRequest(const CloudSettings &cloud);
    // The final sign-in address or the token, as the browser or the user hands it back.
    static QJsonObject signInRequest(const QString &urlOrToken);
    static QJsonObject signOutRequest();

    // The "cloud" member of the status: the chosen backend and the sign-in, never a token.
    static QJsonObject cloudStatus(const CloudSettings &settings, const CloudChoice *choice, CloudAccount *account);
    static QJsonObject speechListRequest();
    static QJsonObject speechUseRequest(const QString &locale, const QString &commandLine);
    static QJsonObject speechRemoveRequest(const QString &locale);

private:
    QJsonObject addProject(const QJsonObject &request);
    QJsonObject removeProject(const QJsonObject &request);
    QJsonObject setAllowsEdits(const QJsonObject &request);
    QJsonObject installTools();
    QJsonObject setLoginItem(const QJsonObject &request);
    QJsonObject reopen();
    QJsonObject quit();
    QJsonObject uninstallTools();
    QJsonObject useCloud(const QJsonObject &request);
    QJsonObject signIn(const QJsonObject &request);
    QJsonObject signOut();
    QJsonObject speechList();
    QJsonObject speechUse(const QJsonObject &request);
    QJsonObject speechRemove(const QJsonObject &request);
    QJsonObject success(QJsonObject reply = {}) const;

    const AgentState *m_agent = nullptr;
    HelperActions &m_actions;
    std::optional<Application> m_application;
    std::function<std::optional<QString>()> m_findClaude;
    CloudChoice *m_cloud = nullptr;
};
