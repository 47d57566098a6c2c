#pragma once

#include "platform/SingleInstance.h"

#include <QObject>

#include <qcoro/qcorotask.h>

#include <memory>

class CloudChoice;
class HeadlessCopyNotice;
class HelperActions;
class HelperAppDelegate;
class Settings;
class SocketCommandHandler;
class TalkAgent;
class TerminationSignals;
class TrayItem;

// The program's start and end. The first copy in a home folder creates and starts the agent,
// refreshes installed memory tools, puts up the tray item and the delegate, and answers later
// launches and the command line on its socket. A later copy asks the first to reopen and leaves.
// SIGTERM or SIGINT stops the agent (the question in hand is finished, a running Claude Code is
// stopped and its question answered with the error) and ends the event loop with 0; a second one
// while that is under way ends it at once with 128 + the signal's number. A later copy on a
// display whose running copy has none (a service) says so in a window before it leaves.
class LumafoldMacApp : public QObject
{
    Q_OBJECT

public:
    explicit LumafoldMacApp(QObject *parent = nullptr);
    ~LumafoldMacApp() override;

    // Decides which copy this is. A later copy ends the event loop: 0 once the running copy has
    // reopened, 1 when it did not answer.
    QCoro::Task<> launch();

    // Ends the program as SIGTERM does: 退出 in the tray menu and the panel, `lumafold-mac quit`.
    void quit();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QCoro::Task<> terminate(int signalNumber);
    void start();
    void reopen();
    bool isWelcomeVisible() const;
    // Whether this process shows windows: not on the offscreen platform.
    static bool hasDisplay();
    void showHeadlessCopyNotice(bool service);

    std::unique_ptr<TerminationSignals> m_terminationSignals;
    bool m_isTerminating = false;
    SingleInstance m_instance;
    std::unique_ptr<Settings> m_settings;
    // Outlives the agent, which asks it for each pass's cloud.
    std::unique_ptr<CloudChoice> m_cloud;
    std::unique_ptr<TalkAgent> m_agent;
    std::unique_ptr<HelperActions> m_actions;
    std::unique_ptr<TrayItem> m_tray;
    std::unique_ptr<HelperAppDelegate> m_delegate;
    std::unique_ptr<SocketCommandHandler> m_commands;
    std::unique_ptr<HeadlessCopyNotice> m_notice;
};
