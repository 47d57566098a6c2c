#include "TrayItem.h"

#include "HelperPanel.h"
#include "PanelPlacement.h"
#include "Symbols.h"
#include "agent/AgentState.h"
#include "agent/StatusTexts.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QScopedValueRollback>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWindow>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// A click on the icon closes an open popup before the icon hears of it.
constexpr auto reopenGuard = 300ms;
// Where the tray does not say where its icon is, a press this close to the pointer that opened
// the popup counts as one on the icon.
constexpr int pointerSlack = 12;

bool isOffscreen()
{
    return QGuiApplication::platformName() == u"offscreen"_s;
}

} // namespace

TrayItem::TrayItem(const AgentState &agent, HelperActions &actions, QObject *parent)
    : QObject(parent)
    , m_agent(agent)
    , m_actions(actions)
    , m_quit([] { QCoreApplication::quit(); })
{
    // The icon exists whether or not a tray runs now: Qt puts it into a tray that appears later.
    m_tray = std::make_unique<QSystemTrayIcon>();
    m_tray->setToolTip(StatusTexts::title());
    connect(m_tray.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A double-click arrives after the click that opened the panel: it leaves the panel open.
        if (reason == QSystemTrayIcon::Trigger)
            togglePanel();
    });
    createMenu();
    m_hasTray = QSystemTrayIcon::isSystemTrayAvailable();
    m_panel = std::make_unique<HelperPanel>(m_agent, m_actions);
    m_panel->setQuitAction([this] { m_quit(); });
    // The task switcher and the window manager show it; a popup's name only helps those who look.
    m_panel->setWindowTitle(StatusTexts::title());
    m_panel->installEventFilter(this);
    usePanelAs(m_hasTray);
    updateSymbol();
    connect(&m_agent, &AgentState::isWorkingChanged, this, &TrayItem::updateSymbol);

    // Without a display there is no tray to wait for.
    m_trayWatch.setInterval(trayWatchInterval);
    connect(&m_trayWatch, &QTimer::timeout, this, &TrayItem::checkForTray);
    if (!m_hasTray && !isOffscreen())
        m_trayWatch.start();
}

TrayItem::~TrayItem() = default;

void TrayItem::createMenu()
{
    m_menu = std::make_unique<QMenu>();
    m_menu->setObjectName(u"trayMenu"_s);
    QAction *open = m_menu->addAction(u"打开面板"_s);
    open->setObjectName(u"openPanelAction"_s);
    // Queued: the menu closes first, so the popup it opens is not closed with it.
    connect(
        open, &QAction::triggered, this, [this] { showPanel(); }, Qt::QueuedConnection);
    m_menu->addSeparator();
    QAction *quit = m_menu->addAction(u"退出"_s);
    quit->setObjectName(u"quitAction"_s);
    connect(quit, &QAction::triggered, this, [this] { m_quit(); });
    m_tray->setContextMenu(m_menu.get());
}

void TrayItem::setQuitAction(std::function<void()> quit)
{
    m_quit = quit ? std::move(quit) : [] { QCoreApplication::quit(); };
}

void TrayItem::usePanelAs(bool popup)
{
    const bool wasVisible = m_panel->isVisible();
    // Changing the kind of window hides it; a window that gives way to the icon stays closed.
    m_panel->setWindowFlags(popup ? Qt::Popup : Qt::Window);
    if (!popup) {
        m_panel->setHeightLimit(std::nullopt);
        if (wasVisible)
            showPanel();
    }
}

void TrayItem::checkForTray()
{
    if (m_hasTray || !QSystemTrayIcon::isSystemTrayAvailable())
        return;
    m_trayWatch.stop();
    m_hasTray = true;
    // Qt itself embeds the shown icon into the tray that appeared; the window gives way to it.
    usePanelAs(true);
    // Closing the window for the icon is not a click on the icon: the next click opens the panel.
    m_sinceHidden.invalidate();
    Q_EMIT trayAppeared();
}

void TrayItem::updateSymbol()
{
    m_symbolName = m_agent.isWorking() ? workingSymbol : idleSymbol;
    m_tray->setIcon(Symbols::trayIcon(m_symbolName));
}

void TrayItem::show()
{
    // The offscreen platform has no tray to watch for, and Qt only warns when asked to.
    if (!isOffscreen())
        m_tray->show();
    if (!m_hasTray)
        showPanel();
}

void TrayItem::showPanel()
{
    if (!m_hasTray && QSystemTrayIcon::isSystemTrayAvailable())
        checkForTray();
    if (m_hasTray) {
        m_iconAtOpen = m_tray->geometry();
        m_pointerAtOpen = QCursor::pos();
        // The size it will show at: the fixed width, and the height its content asks for now.
        m_panel->adjustSize();
        placeBesideIcon();
    } else {
        fitWindowPanel();
    }
    m_panel->show();
    m_sinceClickOpened.invalidate();
    // Without a display there is no stacking, and asking for it only fills the log.
    if (isOffscreen())
        return;
    m_panel->raise();
    m_panel->activateWindow();
}

void TrayItem::togglePanel()
{
    if (m_panel->isVisible()) {
        // The second click of a double-click: the panel the first one opened stays.
        if (m_sinceClickOpened.isValid() && m_sinceClickOpened.elapsed() < QApplication::doubleClickInterval())
            return;
        m_panel->hide();
        return;
    }
    if (m_sinceHidden.isValid() && m_sinceHidden.elapsed() < reopenGuard.count())
        return;
    showPanel();
    m_sinceClickOpened.start();
}

void TrayItem::placeBesideIcon()
{
    QList<PanelPlacement::Screen> screens;
    for (const QScreen *screen : QGuiApplication::screens())
        screens.append({screen->geometry(), screen->availableGeometry()});

    const QScopedValueRollback placing(m_isPlacing, true);
    // First the room beside the icon, which bounds the height; then the place for that height.
    const int room = PanelPlacement::place(m_iconAtOpen, m_pointerAtOpen, screens, m_panel->size()).room;
    m_panel->setHeightLimit(room > 0 ? std::optional(room) : std::nullopt);
    const QRect geometry = PanelPlacement::place(m_iconAtOpen, m_pointerAtOpen, screens, m_panel->size()).geometry;
    if (QScreen *screen = QGuiApplication::screenAt(geometry.center()))
        m_panel->setScreen(screen);
    m_panel->move(geometry.topLeft());
}

void TrayItem::fitWindowPanel()
{
    // An ordinary window: the window manager places it, but it must fit the screen with its frame.
    const QScreen *screen = m_panel->screen() ? m_panel->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QMargins frame(0, 0, 0, 0);
    if (const QWindow *window = m_panel->windowHandle())
        frame = window->frameMargins();
    // Before the first showing the frame is unknown: room for a usual title bar.
    if (frame.isNull())
        frame = QMargins(0, 32, 0, 0);
    m_panel->setHeightLimit(screen->availableGeometry().height() - frame.top() - frame.bottom());
}

bool TrayItem::isOnIcon(const QPoint &globalPosition) const
{
    if (m_iconAtOpen.isValid() && !m_iconAtOpen.isEmpty())
        return m_iconAtOpen.contains(globalPosition);
    return (globalPosition - m_pointerAtOpen).manhattanLength() <= pointerSlack;
}

bool TrayItem::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_panel.get())
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::Hide:
        m_sinceHidden.start();
        if (m_reopenAfterDoubleClick) {
            // Opened again before anything is drawn: the panel stays up.
            m_reopenAfterDoubleClick = false;
            QTimer::singleShot(0, this, [this] {
                showPanel();
                m_sinceClickOpened.start();
            });
        }
        break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        // The popup sees every press while open, and one outside closes it: the second press of a
        // double-click on the icon would close what the first opened. Swallowing it would leave
        // Qt's popup handling without the press; the popup closes as usual and comes straight back.
        if (m_hasTray && m_panel->isVisible()) {
            const auto *mouse = static_cast<QMouseEvent *>(event);
            const QPoint global = mouse->globalPosition().toPoint();
            m_reopenAfterDoubleClick = !m_panel->rect().contains(m_panel->mapFromGlobal(global)) && isOnIcon(global)
                                    && m_sinceClickOpened.isValid()
                                    && m_sinceClickOpened.elapsed() < QApplication::doubleClickInterval();
        }
        break;
    case QEvent::Resize:
        // New rows make the open popup taller: it must stay beside the icon and on the screen.
        if (m_hasTray && m_panel->isVisible() && !m_isPlacing)
            placeBesideIcon();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
