#include "LumafoldMacApp.h"

#include "HeadlessCopyNotice.h"
#include "HelperAppDelegate.h"
#include "HelperPanel.h"
#include "Symbols.h"
#include "TerminationSignals.h"
#include "TrayItem.h"
#include "agent/CloudChoice.h"
#include "agent/HelperActions.h"
#include "agent/SocketCommandHandler.h"
#include "agent/TalkAgent.h"
#include "platform/Error.h"
#include "platform/SystemLog.h"
#include "settings/Settings.h"

#include <QApplication>
#include <QEvent>
#include <QLocalSocket>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// How long a later copy looks for the running one, and how long that one may take to answer.
constexpr auto patience = 5s;
constexpr auto replyTimeout = 5s;

} // namespace

LumafoldMacApp::LumafoldMacApp(QObject *parent)
    : QObject(parent)
{
    try {
        m_terminationSignals = std::make_unique<TerminationSignals>();
        connect(m_terminationSignals.get(), &TerminationSignals::received, this,
                [this](int signalNumber) { terminate(signalNumber); });
    } catch (const Error &) {
        // The signals keep their default: the program still runs, and a signal ends it at once.
    }
}

LumafoldMacApp::~LumafoldMacApp() = default;

QCoro::Task<> LumafoldMacApp::launch()
{
    SingleInstance::Contact contact = co_await m_instance.contact(patience);
    if (contact.holdsLock) {
        start();
        co_return;
    }
    if (contact.socket) {
        const std::optional<QJsonObject> reply =
            co_await SingleInstance::exchange(*contact.socket, SocketCommandHandler::reopenRequest(), replyTimeout);
        if (reply && reply->value(u"ok"_s).toBool()) {
            // The running copy shows nothing (a service, a copy started over SSH): this one, on a
            // display, says so instead of leaving without a word.
            if (!reply->value(u"display"_s).toBool(true) && hasDisplay()) {
                showHeadlessCopyNotice(reply->value(u"service"_s).toBool());
                co_return;
            }
            QCoreApplication::exit(0);
            co_return;
        }
    }
    std::fputs("lumafold-mac: 岚屿 Mac 助手已经在运行，但没有回应。\n", stderr);
    QCoreApplication::exit(1);
}

QCoro::Task<> LumafoldMacApp::terminate(int signalNumber)
{
    if (m_isTerminating) {
        // Asked again while stopping: whoever asks does not want to wait. The stop stays suspended
        // in the agent, so the program ends here, as the signal itself would have ended it: tearing
        // the agent down under its waiting coroutines would leave their frames behind (and the
        // global thread pool would still wait for a recognition in hand). The request in hand is
        // finished at the next start; only settings already on their way to the disk are awaited.
        if (m_settings)
            m_settings->waitForBackgroundWrites();
        std::fflush(nullptr);
        std::_Exit(128 + signalNumber);
    }
    m_isTerminating = true;
    if (m_agent)
        co_await m_agent->stop();
    // What the agent kept for itself (tokens, conversations) may still be on its way to the disk.
    if (m_settings)
        m_settings->waitForBackgroundWrites();
    QCoreApplication::exit(0);
}

bool LumafoldMacApp::hasDisplay()
{
    return QGuiApplication::platformName() != u"offscreen"_s;
}

void LumafoldMacApp::showHeadlessCopyNotice(bool service)
{
    QApplication::setWindowIcon(Symbols::appIcon());
    m_notice = std::make_unique<HeadlessCopyNotice>(service, [] { QCoreApplication::exit(0); });
    m_notice->setAttribute(Qt::WA_QuitOnClose, false);
    m_notice->installEventFilter(this);
    m_notice->adjustSize();
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        // Wide enough for the commands to stay on their lines, never wider than the screen.
        const int width = std::min(m_notice->maximumWidth(), screen->availableGeometry().width());
        m_notice->resize(width, std::max(m_notice->heightForWidth(width), m_notice->minimumSizeHint().height()));
        QRect frame(QPoint(), m_notice->size().boundedTo(screen->availableGeometry().size()));
        frame.moveCenter(screen->availableGeometry().center());
        m_notice->move(frame.topLeft());
    }
    m_notice->show();
    m_notice->raise();
    m_notice->activateWindow();
}

bool LumafoldMacApp::eventFilter(QObject *watched, QEvent *event)
{
    // Closed by its title bar: this copy has nothing else to do.
    if (watched == m_notice.get() && event->type() == QEvent::Close)
        QCoreApplication::exit(0);
    return QObject::eventFilter(watched, event);
}

void LumafoldMacApp::quit()
{
    terminate(SIGTERM);
}

void LumafoldMacApp::start()
{
    m_settings = std::make_unique<Settings>();
    m_cloud = std::make_unique<CloudChoice>(*m_settings);
    TalkAgent::Dependencies dependencies;
    dependencies.chooseCloud = [cloud = m_cloud.get()] { return cloud->current(); };
    m_agent = std::make_unique<TalkAgent>(*m_settings, std::move(dependencies));
    m_agent->start();
    m_actions = std::make_unique<HelperActions>(*m_settings);
    m_actions->setCloudChoice(m_cloud.get());
    // Brings installed tools up to this version's texts; the outcome is of no concern here.
    m_actions->refreshInstalledTools();

    // Every window carries the program's icon for the window manager and the task switcher.
    QApplication::setWindowIcon(Symbols::appIcon());
    m_tray = std::make_unique<TrayItem>(m_agent->state(), *m_actions);
    // 退出 in the menu and in the panel ends the program as SIGTERM does: the question in hand is
    // finished and the settings are written.
    m_tray->setQuitAction([this] { quit(); });
    m_delegate = std::make_unique<HelperAppDelegate>(*m_settings);
    m_commands = std::make_unique<SocketCommandHandler>(m_agent->state(), *m_actions,
                                                        SocketCommandHandler::Application{
                                                            [this] { reopen(); },
                                                            [this] { return isWelcomeVisible(); },
                                                            // Once the reply is on its way.
                                                            [this] { QTimer::singleShot(0, this, [this] { quit(); }); },
                                                            [] { return hasDisplay(); },
                                                            // systemd names every unit's run.
                                                            [] { return qEnvironmentVariableIsSet("INVOCATION_ID"); },
                                                        });
    m_commands->setCloud(m_cloud.get());
    m_tray->show();
    m_delegate->applicationDidFinishLaunching();
    // Without the socket the program still runs; later launches then report that it does not
    // answer, so the user is told here why.
    if (!m_instance.listen([this](const QJsonObject &request) { return m_commands->handle(request); })) {
        SystemLog::write(u"LumafoldMac control socket error: "_s + m_instance.errorString());
        m_tray->panel()->setControlProblem(m_instance.errorString());
    }
}

void LumafoldMacApp::reopen()
{
    bool hasVisibleWindows = false;
    for (const QWidget *widget : QApplication::topLevelWidgets())
        hasVisibleWindows = hasVisibleWindows || widget->isVisible();
    // Without a tray, opening the program again is the only way back to a closed panel; the
    // welcome window still comes out on top.
    if (!m_tray->hasTray())
        m_tray->showPanel();
    m_delegate->applicationShouldHandleReopen(hasVisibleWindows);
}

bool LumafoldMacApp::isWelcomeVisible() const
{
    const QWidget *window = m_delegate->welcomeWindow();
    return window && window->isVisible();
}
