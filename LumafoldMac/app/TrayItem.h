#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QString>

#include <memory>

class AgentState;
class HelperActions;
class HelperPanel;
class QSystemTrayIcon;

// The program's place on the desktop: a tray icon whose symbol shows whether a question is being
// worked on, opening the panel as a popup beside it (PanelPlacement). A desktop without a tray
// gets the panel as an ordinary small window instead.
class TrayItem : public QObject
{
    Q_OBJECT

public:
    static inline const QString idleSymbol = QStringLiteral("applewatch.radiowaves.left.and.right");
    static inline const QString workingSymbol = QStringLiteral("ellipsis.bubble.fill");

    // Whether the desktop has a tray is decided here, once.
    TrayItem(const AgentState &agent, HelperActions &actions, QObject *parent = nullptr);
    ~TrayItem() override;

    bool hasTray() const { return m_tray != nullptr; }

    // Puts the icon into the tray, or opens the panel window.
    void show();

    // Beside the icon, or as the window.
    void showPanel();
    void togglePanel();

    HelperPanel *panel() const { return m_panel.get(); }
    const QString &symbolName() const { return m_symbolName; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void createPanel();
    void updateSymbol();
    void placeBesideIcon();

    const AgentState &m_agent;
    HelperActions &m_actions;
    std::unique_ptr<QSystemTrayIcon> m_tray;
    std::unique_ptr<HelperPanel> m_panel;
    QString m_symbolName;
    // When the popup last closed: the click on the icon that closed it must not open it again.
    QElapsedTimer m_sinceHidden;
    // Where the tray said the icon was and where the pointer was as the popup opened: a popup that
    // grows while open is placed again against the same spot, not against a pointer moved since.
    QRect m_iconAtOpen;
    QPoint m_pointerAtOpen;
    bool m_isPlacing = false;
};
