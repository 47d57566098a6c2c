#include "LumafoldMacApp.h"

#include "HelperAppDelegate.h"
#include "TrayItem.h"
#include "agent/RemoteControl.h"
#include "agent/TalkAgent.h"
#include "memory/MemoryTools.h"
#include "platform/Error.h"
#include "platform/UserDefaults.h"

#include <QApplication>
#include <QLocalSocket>
#include <QWidget>

#include <cstdio>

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
            co_await SingleInstance::exchange(*contact.socket, RemoteControl::reopenRequest(), replyTimeout);
        if (reply && reply->value(u"ok"_s).toBool()) {
            QCoreApplication::exit(0);
            co_return;
        }
    }
    std::fputs("lumafold-mac: 岚屿 Mac 助手已经在运行，但没有回应。\n", stderr);
    QCoreApplication::exit(1);
}

void LumafoldMacApp::start()
{
    TalkAgent &agent = TalkAgent::shared();
    agent.start();
    // Brings installed tools up to this version's texts; the outcome is of no concern here.
    if (UserDefaults::boolValue(agent.defaults(), u"memoryToolsInstalled"_s)) {
        try {
            MemoryTools::install();
        } catch (const Error &) {
        }
    }

    m_tray = std::make_unique<TrayItem>(agent);
    m_delegate = std::make_unique<HelperAppDelegate>(agent.defaults());
    m_remote = std::make_unique<RemoteControl>(agent, RemoteControl::Operations{},
                                               RemoteControl::Application{
                                                   [this] { reopen(); },
                                                   [this] { return isWelcomeVisible(); },
                                                   [this] { m_tray->rebuildPanel(); },
                                               });
    m_tray->show();
    m_delegate->applicationDidFinishLaunching();
    // Without the socket the program still runs; later launches then report that it does not answer.
    m_instance.listen([this](const QJsonObject &request) { return m_remote->handle(request); });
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
