#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

class AgentState;
class HelperActions;
class HelperPanel;
class QMenu;
class QSystemTrayIcon;

// The program's place on the desktop: a tray icon whose symbol shows whether a question is being
// worked on, opening the panel as a popup beside it (PanelPlacement), with a menu to open the
// panel or quit where the tray shows menus. A desktop without a tray gets the panel as an
// ordinary small window instead; a tray that starts later (a panel started after the program at
// login) gets the icon, and the window gives way to it.
class TrayItem : public QObject
{
    Q_OBJECT

public:
    static inline const QString idleSymbol = QStringLiteral("applewatch.radiowaves.left.and.right");
    static inline const QString workingSymbol = QStringLiteral("ellipsis.bubble.fill");
    // How often a desktop without a tray is asked again whether one has started.
    static constexpr std::chrono::milliseconds trayWatchInterval{1000};

    TrayItem(const AgentState &agent, HelperActions &actions, QObject *parent = nullptr);
    ~TrayItem() override;

    // Whether the icon sits in a tray now.
    bool hasTray() const { return m_hasTray; }

    // Puts the icon into the tray, or opens the panel window while there is none.
    void show();

    // Beside the icon, or as the window.
    void showPanel();
    void togglePanel();

    // What 退出 in the menu and in the panel does; the default ends the event loop.
    void setQuitAction(std::function<void()> quit);

    HelperPanel *panel() const { return m_panel.get(); }
    QMenu *contextMenu() const { return m_menu.get(); }
    const QString &symbolName() const { return m_symbolName; }

    // The question whether a tray has appeared: the watch timer asks it, and so may a test.
    void checkForTray();

Q_SIGNALS:
    // The icon moved into a tray that appeared after the start.
    void trayAppeared();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void createMenu();
    void usePanelAs(bool popup);
    void updateSymbol();
    void placeBesideIcon();
    void fitWindowPanel();
    bool isOnIcon(const QPoint &globalPosition) const;

    const AgentState &m_agent;
    HelperActions &m_actions;
    std::unique_ptr<QSystemTrayIcon> m_tray;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<HelperPanel> m_panel;
    std::function<void()> m_quit;
    bool m_hasTray = false;
    QTimer m_trayWatch;
    QString m_symbolName;
    // When a click on the icon last opened the popup, and when the popup last closed: the second
    // click of a double-click must not close what the first opened, and the click on the icon that
    // closed it must not open it again.
    QElapsedTimer m_sinceClickOpened;
    QElapsedTimer m_sinceHidden;
    // Where the tray said the icon was and where the pointer was as the popup opened: a popup that
    // grows while open is placed again against the same spot, not against a pointer moved since.
    QRect m_iconAtOpen;
    QPoint m_pointerAtOpen;
    bool m_isPlacing = false;
    bool m_reopenAfterDoubleClick = false;
};
