#include "HelperAppDelegate.h"

#include "WelcomeView.h"
#include "agent/StatusTexts.h"
#include "platform/Error.h"
#include "settings/Settings.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

using namespace Qt::StringLiterals;

namespace {

void bringToFront(QWidget &window)
{
    if (window.isMinimized())
        window.showNormal();
    else
        window.show();
    // Without a display there is no stacking, and asking for it only fills the log.
    if (QGuiApplication::platformName() == u"offscreen"_s)
        return;
    window.raise();
    window.activateWindow();
}

} // namespace

HelperAppDelegate::HelperAppDelegate(Settings &settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
{
}

HelperAppDelegate::~HelperAppDelegate() = default;

void HelperAppDelegate::applicationDidFinishLaunching()
{
    if (m_settings.didShowWelcome())
        return;
    // Recorded before the window appears, so a crash while it shows never brings it back.
    try {
        m_settings.setDidShowWelcome(true);
    } catch (const Error &) {
        // Shown all the same; it comes again at the next launch.
    }
    showWelcome();
}

bool HelperAppDelegate::applicationShouldHandleReopen(bool)
{
    showWelcome();
    return false;
}

void HelperAppDelegate::showWelcome()
{
    if (m_welcomeWindow) {
        bringToFront(*m_welcomeWindow);
        return;
    }

    // Titled and closable; neither resizable nor minimisable. The title is the program's name, for
    // the window manager's title bar and the task switcher.
    auto window = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                                                         | Qt::WindowCloseButtonHint);
    window->setWindowTitle(StatusTexts::title());
    window->setFixedSize(welcomeSize);
    auto *layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new WelcomeView([this] { finishWelcome(); }, window.get()));
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(), welcomeSize);
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }

    m_welcomeWindow = std::move(window);
    bringToFront(*m_welcomeWindow);
}

void HelperAppDelegate::finishWelcome()
{
    if (!m_welcomeWindow)
        return;
    m_welcomeWindow->close();
    // The press that got here is still being delivered inside the window.
    m_welcomeWindow.release()->deleteLater();
}
