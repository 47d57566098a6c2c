#include "TrayItem.h"

#include "HelperPanel.h"
#include "PanelPlacement.h"
#include "Symbols.h"
#include "agent/AgentState.h"
#include "agent/StatusTexts.h"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QScopedValueRollback>
#include <QScreen>
#include <QSystemTrayIcon>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// A click on the icon closes an open popup before the icon hears of it.
constexpr auto reopenGuard = 300ms;

} // namespace

TrayItem::TrayItem(const AgentState &agent, HelperActions &actions, QObject *parent)
    : QObject(parent)
    , m_agent(agent)
    , m_actions(actions)
{
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        m_tray = std::make_unique<QSystemTrayIcon>();
        connect(m_tray.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                togglePanel();
        });
    }
    createPanel();
    updateSymbol();
    connect(&m_agent, &AgentState::isWorkingChanged, this, &TrayItem::updateSymbol);
}

TrayItem::~TrayItem() = default;

void TrayItem::createPanel()
{
    m_panel = std::make_unique<HelperPanel>(m_agent, m_actions);
    m_panel->setWindowFlags(m_tray ? Qt::Popup : Qt::Window);
    // The task switcher and the window manager show it; a popup's name only helps those who look.
    m_panel->setWindowTitle(StatusTexts::title());
    if (m_tray)
        m_panel->installEventFilter(this);
    m_panel->setWindowIcon(Symbols::icon(m_symbolName));
}

void TrayItem::updateSymbol()
{
    m_symbolName = m_agent.isWorking() ? workingSymbol : idleSymbol;
    const QIcon icon = Symbols::icon(m_symbolName);
    if (m_tray)
        m_tray->setIcon(icon);
    m_panel->setWindowIcon(icon);
}

void TrayItem::show()
{
    if (m_tray)
        m_tray->show();
    else
        showPanel();
}

void TrayItem::showPanel()
{
    if (m_tray) {
        m_iconAtOpen = m_tray->geometry();
        m_pointerAtOpen = QCursor::pos();
        // The size it will show at: the fixed width, and the height its content asks for now.
        m_panel->adjustSize();
        placeBesideIcon();
    }
    m_panel->show();
    // Without a display there is no stacking, and asking for it only fills the log.
    if (QGuiApplication::platformName() == u"offscreen"_s)
        return;
    m_panel->raise();
    m_panel->activateWindow();
}

void TrayItem::togglePanel()
{
    if (m_panel->isVisible()) {
        m_panel->hide();
        return;
    }
    if (m_sinceHidden.isValid() && m_sinceHidden.elapsed() < reopenGuard.count())
        return;
    showPanel();
}

void TrayItem::placeBesideIcon()
{
    QList<PanelPlacement::Screen> screens;
    for (const QScreen *screen : QGuiApplication::screens())
        screens.append({screen->geometry(), screen->availableGeometry()});
    const QRect geometry = PanelPlacement::place(m_iconAtOpen, m_pointerAtOpen, screens, m_panel->size()).geometry;

    const QScopedValueRollback placing(m_isPlacing, true);
    if (QScreen *screen = QGuiApplication::screenAt(geometry.center()))
        m_panel->setScreen(screen);
    m_panel->move(geometry.topLeft());
}

bool TrayItem::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_panel.get())
        return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::Hide)
        m_sinceHidden.start();
    // New rows make the open popup taller: it must stay beside the icon and on the screen.
    if (event->type() == QEvent::Resize && m_panel->isVisible() && !m_isPlacing)
        placeBesideIcon();
    return QObject::eventFilter(watched, event);
}
