#include "TrayItem.h"

#include "HelperPanel.h"
#include "Symbols.h"
#include "agent/TalkAgent.h"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// A click on the icon closes an open popup before the icon hears of it.
constexpr auto reopenGuard = 300ms;
constexpr int gapToIcon = 4;

} // namespace

TrayItem::TrayItem(TalkAgent &agent, HelperActions &actions, QObject *parent)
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
    connect(&m_agent, &TalkAgent::isWorkingChanged, this, &TrayItem::updateSymbol);
}

TrayItem::~TrayItem() = default;

void TrayItem::createPanel()
{
    m_panel = std::make_unique<HelperPanel>(m_agent, m_actions);
    if (m_tray) {
        m_panel->setWindowFlags(Qt::Popup);
        m_panel->installEventFilter(this);
    } else {
        m_panel->setWindowFlags(Qt::Window);
        m_panel->setWindowTitle(u"岚屿 Mac 助手"_s);
    }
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
    if (m_tray)
        placeUnderIcon();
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

void TrayItem::placeUnderIcon()
{
    m_panel->adjustSize();
    const QSize size = m_panel->sizeHint().expandedTo(m_panel->minimumSizeHint());
    // Some trays do not say where the icon is; the click was on it.
    QRect icon = m_tray->geometry();
    if (!icon.isValid() || icon.isEmpty())
        icon = QRect(QCursor::pos(), QSize(1, 1));
    const QScreen *screen = QGuiApplication::screenAt(icon.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(QPoint(), size);

    QPoint topLeft(icon.center().x() - size.width() / 2, icon.bottom() + gapToIcon);
    // A tray at the bottom of the screen: the panel opens above it.
    if (topLeft.y() + size.height() > available.bottom())
        topLeft.setY(icon.top() - gapToIcon - size.height());
    topLeft.setX(
        std::clamp(topLeft.x(), available.left(), std::max(available.left(), available.right() - size.width())));
    topLeft.setY(
        std::clamp(topLeft.y(), available.top(), std::max(available.top(), available.bottom() - size.height())));
    m_panel->move(topLeft);
}

bool TrayItem::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_panel.get() && event->type() == QEvent::Hide)
        m_sinceHidden.start();
    return QObject::eventFilter(watched, event);
}
