#pragma once

#include <QObject>
#include <QRect>
#include <QSize>

#include <memory>

class Settings;
class QWidget;

// Shows the welcome window on the very first launch and whenever the running program is opened
// again, so a user who cannot find the tray icon learns where it lives.
class HelperAppDelegate : public QObject
{
    Q_OBJECT

public:
    static constexpr QSize welcomeSize{440, 420};

    // settings: where "didShowWelcome" is kept.
    explicit HelperAppDelegate(Settings &settings, QObject *parent = nullptr);
    ~HelperAppDelegate() override;

    // The first launch records "didShowWelcome" and then shows the window; later launches show nothing.
    void applicationDidFinishLaunching();

    // The program was opened again while it runs: the welcome window, whatever else is visible.
    // Answers false: nothing further is to happen.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);

    // Brings the one welcome window to the front, creating it when there is none.
    void showWelcome();

    // The welcome view's "知道了": closes the window and forgets it, so the next showing builds
    // a fresh one. Closing it by its title-bar button keeps it.
    void finishWelcome();

    // Where the welcome window goes on a screen with this available area, and its size: the
    // intended size and centred where it fits; smaller (its texts scroll) and with its title bar
    // on the screen where it does not.
    static QRect welcomePlacement(const QRect &available);

    // The kept window, or none.
    QWidget *welcomeWindow() const { return m_welcomeWindow.get(); }

private:
    Settings &m_settings;
    std::unique_ptr<QWidget> m_welcomeWindow;
};
