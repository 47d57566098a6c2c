#include "HelperAppDelegate.h"

#include "WelcomeView.h"
#include "agent/StatusTexts.h"
#include "platform/Error.h"
#include "settings/Settings.h"

#include <QGuiApplication>
#include <QMargins>

#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>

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
    auto *layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new WelcomeView([this] { finishWelcome(); }, window.get()));
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect placed = welcomePlacement(screen->availableGeometry());
        window->setFixedSize(placed.size());
        window->move(placed.topLeft());
    } else {
        window->setFixedSize(welcomeSize);
    }

    m_welcomeWindow = std::move(window);
    bringToFront(*m_welcomeWindow);
}

QRect HelperAppDelegate::welcomePlacement(const QRect &available)
{
    // The window manager's frame is known only once the window is shown: room for a usual one
    // (a title bar and thin borders) is kept where the screen is too small for window and frame.
    constexpr QMargins frame(4, 32, 4, 4);
    const QSize frameSize(frame.left() + frame.right(), frame.top() + frame.bottom());
    const QSize size =
        welcomeSize.boundedTo(available.size() - frameSize).expandedTo(QSize(WelcomeView::minimumWidth, 0));
    QRect placed(QPoint(), size);
    placed.moveCenter(available.center());
    // A window's position is its frame's: the frame's top left on the screen, and its far edges too.
    placed.moveLeft(std::clamp(placed.left(), available.left(),
                               std::max(available.left(), available.right() + 1 - size.width() - frameSize.width())));
    placed.moveTop(std::clamp(placed.top(), available.top(),
                              std::max(available.top(), available.bottom() + 1 - size.height() - frameSize.height())));
    return placed;
}

void HelperAppDelegate::finishWelcome()
{
    if (!m_welcomeWindow)
        return;
    m_welcomeWindow->close();
    // The press that got here is still being delivered inside the window.
    m_welcomeWindow.release()->deleteLater();
}
