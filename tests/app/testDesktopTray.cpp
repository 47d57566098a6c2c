#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <optional>

using namespace Qt::StringLiterals;

// The real program on a real X server (Xvfb) with a real tray host (trayer), as a person meets it:
// the icon shows in the tray, a click on it opens the panel beside it and wholly on the screen,
// the panel stays there as it grows, and a click elsewhere closes it. Without a tray host the panel
// is a window. Screenshots of each desktop land in build/screenshots/desktop-*.png.

namespace {

constexpr QSize screenSize(1024, 768);
// Starting an X server, a tray and the program takes a moment on a busy machine.
constexpr int patience = 30000;

struct Window
{
    QString id;
    QString name;
    QString className;
    QRect geometry; // absolute
};

QString output(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Every window below the root, from `xwininfo -root -tree`:
//      0x400006 "name": ("instance" "class")  22x22+0+0  +1001+1
QList<Window> windowTree(const QProcessEnvironment &environment)
{
    static const QRegularExpression line(
        uR"re(^\s*(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)): \((?:"[^"]*" "([^"]*)")?\)\s+(\d+)x(\d+)\S*\s+\+(-?\d+)\+(-?\d+)\s*$)re"_s);
    QList<Window> windows;
    const QString tree = output(u"xwininfo"_s, {u"-root"_s, u"-tree"_s}, environment);
    for (const QString &text : tree.split(u'\n')) {
        const QRegularExpressionMatch match = line.match(text);
        if (!match.hasMatch())
            continue;
        windows.append({match.captured(1), match.captured(2), match.captured(3),
                        QRect(match.captured(6).toInt(), match.captured(7).toInt(), match.captured(4).toInt(),
                              match.captured(5).toInt())});
    }
    return windows;
}

bool isViewable(const QString &id, const QProcessEnvironment &environment)
{
    return output(u"xwininfo"_s, {u"-id"_s, id}, environment).contains(u"Map State: IsViewable"_s);
}

// A popup places itself; any other window is the window manager's to frame and move.
bool isPopup(const QString &id, const QProcessEnvironment &environment)
{
    return output(u"xwininfo"_s, {u"-id"_s, id}, environment).contains(u"Override Redirect State: yes"_s);
}

void saveScreenshot(const QImage &image, const QString &name)
{
    const QString folder = QStringLiteral(LUMAFOLD_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    image.save(folder + u'/' + name);
}

// An X server, a tray host on it and the program in it, each started here and ended with the object.
class Desktop
{
public:
    ~Desktop()
    {
        // The program first, then the tray it sits in, then the server they draw on.
        for (QProcess *process : {&m_program, &m_tray, &m_server}) {
            if (process->state() == QProcess::NotRunning)
                continue;
            process->terminate();
            if (!process->waitForFinished(5000)) {
                process->kill();
                process->waitForFinished();
            }
        }
    }

    const QProcessEnvironment &environment() const { return m_environment; }

    // An X server of its own: -displayfd writes the display it chose once it accepts clients.
    bool startServer()
    {
        m_server.start(u"Xvfb"_s,
                       {u"-displayfd"_s, u"1"_s, u"-screen"_s, u"0"_s,
                        u"%1x%2x24"_s.arg(screenSize.width()).arg(screenSize.height()), u"-nolisten"_s, u"tcp"_s});
        if (!QTest::qWaitFor([this] { return m_server.canReadLine() || m_server.state() == QProcess::NotRunning; },
                             patience)
            || !m_server.canReadLine())
            return false;
        const QString display = u":"_s + QString::fromLatin1(m_server.readLine()).trimmed();
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert(u"DISPLAY"_s, display);
        m_environment.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
        m_environment.remove(u"WAYLAND_DISPLAY"_s);
        // Without a session bus Qt embeds its icon in the X tray, instead of offering it to a
        // StatusNotifierItem host that may run on the developer's own desktop.
        m_environment.remove(u"DBUS_SESSION_BUS_ADDRESS"_s);
        return true;
    }

    // trayer's arguments: the edge it sits on and where on that edge its icons go.
    bool startTray(const QStringList &arguments)
    {
        m_tray.setProcessEnvironment(m_environment);
        m_tray.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_tray.start(u"trayer"_s, arguments + QStringList{u"--widthtype"_s, u"request"_s, u"--height"_s, u"24"_s});
        return QTest::qWaitFor([this] { return trayWindow().has_value(); }, patience);
    }

    void startProgram(const QString &home)
    {
        QProcessEnvironment environment = m_environment;
        environment.insert(u"HOME"_s, home);
        environment.insert(u"XDG_CONFIG_HOME"_s, home + u"/.config"_s);
        m_program.setProcessEnvironment(environment);
        m_program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_program.start(QStringLiteral(LUMAFOLD_BIN_DIR "/lumafold-mac"), QStringList{});
    }

    std::optional<Window> trayWindow() const
    {
        for (const Window &window : windowTree(m_environment)) {
            if (window.name == u"panel"_s && window.className == u"trayer"_s)
                return window;
        }
        return std::nullopt;
    }

    // The program's window embedded in the tray: its icon.
    std::optional<Window> icon() const
    {
        const std::optional<Window> tray = trayWindow();
        if (!tray)
            return std::nullopt;
        for (const Window &window : windowTree(m_environment)) {
            if (window.className == u"lumafold-mac"_s && tray->geometry.contains(window.geometry)
                && !window.geometry.isEmpty())
                return window;
        }
        return std::nullopt;
    }

    // The program's shown windows of a given width: the welcome window is 440 wide, the panel 360.
    std::optional<Window> shownWindow(int width) const
    {
        for (const Window &window : windowTree(m_environment)) {
            if (window.className == u"lumafold-mac"_s && window.geometry.width() == width
                && isViewable(window.id, m_environment))
                return window;
        }
        return std::nullopt;
    }

    void click(const QPoint &point) const { click(point, 1, 1); }

    // A click with a button, or several clicks in a row. `mousemove --sync` waits for the pointer
    // to move, and so for its own time-out when it is already there: then the pointer stays.
    void click(const QPoint &point, int button, int repeat) const
    {
        const QString location = output(u"xdotool"_s, {u"getmouselocation"_s, u"--shell"_s}, m_environment);
        const bool there = location.contains(u"X=%1\n"_s.arg(point.x()))
                        && location.contains(u"Y=%1\n"_s.arg(point.y()));
        QStringList arguments;
        if (!there)
            arguments << u"mousemove"_s << u"--sync"_s << QString::number(point.x()) << QString::number(point.y());
        arguments << u"click"_s << u"--repeat"_s << QString::number(repeat) << u"--delay"_s << u"80"_s
                  << QString::number(button);
        output(u"xdotool"_s, arguments, m_environment);
    }

    // A lumafold-mac subcommand for the copy running in that home; its exit code.
    int command(const QString &home, const QStringList &arguments) const
    {
        QProcess process;
        QProcessEnvironment environment = m_environment;
        environment.insert(u"HOME"_s, home);
        environment.insert(u"XDG_CONFIG_HOME"_s, home + u"/.config"_s);
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(LUMAFOLD_BIN_DIR "/lumafold-mac"), arguments);
        if (!process.waitForFinished(patience) || process.exitStatus() != QProcess::NormalExit)
            return -1;
        return process.exitCode();
    }

    QProcess &program() { return m_program; }

    // The program's shown popups other than the panel: its menu.
    std::optional<Window> shownMenu() const
    {
        for (const Window &window : windowTree(m_environment)) {
            if (window.className == u"lumafold-mac"_s && window.geometry.width() != 360 && window.geometry.width() > 40
                && window.geometry.height() > 20 && isViewable(window.id, m_environment)
                && isPopup(window.id, m_environment))
                return window;
        }
        return std::nullopt;
    }

    QString property(const QString &id, const QString &name) const
    {
        return output(u"xprop"_s, {u"-id"_s, id, name}, m_environment).trimmed();
    }

    // The whole screen as a person would see it; none while the area to check is still unpainted.
    QImage screenshot(const QRect &painted) const
    {
        const QString file = QDir::temp().filePath(
            u"lumafold-desktop-%1.png"_s.arg(QCoreApplication::applicationPid()));
        output(u"ffmpeg"_s,
               {u"-loglevel"_s, u"error"_s, u"-y"_s, u"-f"_s, u"x11grab"_s, u"-video_size"_s,
                u"%1x%2"_s.arg(screenSize.width()).arg(screenSize.height()), u"-i"_s, m_environment.value(u"DISPLAY"_s),
                u"-frames:v"_s, u"1"_s, file},
               m_environment);
        QImage image(file);
        QFile::remove(file);
        if (image.isNull() || image.pixelColor(painted.center()) == QColor(Qt::black))
            return {};
        return image;
    }

private:
    QProcessEnvironment m_environment;
    QProcess m_server;
    QProcess m_tray;
    QProcess m_program;
};

// The contrast ratio of two colours, 1 to 21, after their relative luminance.
double contrast(const QColor &one, const QColor &other)
{
    const auto luminance = [](const QColor &color) {
        const auto channel = [](double value) {
            return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
    };
    const double a = luminance(one) + 0.05;
    const double b = luminance(other) + 0.05;
    return std::max(a, b) / std::min(a, b);
}

// Whether a copy runs in the home the environment names.
bool isRunning(const QProcessEnvironment &environment)
{
    QProcess status;
    status.setProcessEnvironment(environment);
    status.start(QStringLiteral(LUMAFOLD_BIN_DIR "/lumafold-mac"), {u"status"_s, u"--json"_s});
    return status.waitForFinished(10000) && status.exitCode() == 0
        && QString::fromUtf8(status.readAllStandardOutput()).contains(u"\"running\": true"_s);
}

QString describe(const QRect &rect)
{
    return u"%1x%2+%3+%4"_s.arg(rect.width()).arg(rect.height()).arg(rect.x()).arg(rect.y());
}

} // namespace

class TestDesktopTray : public QObject
{
    Q_OBJECT

private:
    // Wholly on the screen, clear of the tray, and beside the icon: at most a few pixels away on
    // the side facing away from the screen's edge, and reaching past the icon's middle along it.
    static void verifyBeside(const QRect &at, const QRect &icon, const QRect &tray, Qt::Edge side)
    {
        QVERIFY2(QRect(QPoint(), screenSize).contains(at), qPrintable(describe(at)));
        QVERIFY2(!at.intersects(tray), qPrintable(describe(at)));
        constexpr int nearEnough = 8;
        switch (side) {
        case Qt::BottomEdge:
            QVERIFY(at.top() > icon.bottom() && at.top() - icon.bottom() <= nearEnough);
            break;
        case Qt::TopEdge:
            QVERIFY(at.bottom() < icon.top() && icon.top() - at.bottom() <= nearEnough);
            break;
        case Qt::RightEdge:
            QVERIFY(at.left() > icon.right() && at.left() - icon.right() <= nearEnough);
            break;
        case Qt::LeftEdge:
            QVERIFY(at.right() < icon.left() && icon.left() - at.right() <= nearEnough);
            break;
        }
        if (side == Qt::BottomEdge || side == Qt::TopEdge)
            QVERIFY(at.left() <= icon.center().x() && icon.center().x() <= at.right());
        else
            QVERIFY(at.top() <= icon.center().y() && icon.center().y() <= at.bottom());
    }

    // The icon on the tray's own background: a good part of it contrasts 3:1 or more with the
    // tray's colour, read just beside the icon.
    static void verifyStandsOut(const QImage &picture, const QRect &icon)
    {
        const QColor tray = picture.pixelColor(icon.right() + 2 < picture.width() ? icon.right() + 2 : icon.left() - 3,
                                               icon.center().y());
        int standingOut = 0;
        for (int y = icon.top(); y <= icon.bottom(); ++y) {
            for (int x = icon.left(); x <= icon.right(); ++x)
                standingOut += contrast(picture.pixelColor(x, y), tray) >= 3.0 ? 1 : 0;
        }
        const int area = icon.width() * icon.height();
        QVERIFY2(standingOut * 100 >= area * 15,
                 qPrintable(u"on %1: %2 of %3 pixels stand out"_s.arg(tray.name()).arg(standingOut).arg(area)));
    }

private Q_SLOTS:
    void initTestCase();
    void thePanelOpensBesideTheIconOnTheScreen_data();
    void thePanelOpensBesideTheIconOnTheScreen();
    void withoutATrayThePanelIsAWindow();
    void aTrayThatStartsLaterGetsTheIcon();
    void theIconsMenuOpensThePanelAndQuits();
    void aLaunchBesideACopyWithoutADisplaySaysSo();
    void aDisplayThatCannotBeOpenedMeansRunningWithoutOne();
};

void TestDesktopTray::initTestCase()
{
    for (const QString &tool : {u"Xvfb"_s, u"trayer"_s, u"xdotool"_s, u"xwininfo"_s, u"xprop"_s, u"ffmpeg"_s}) {
        if (QStandardPaths::findExecutable(tool).isEmpty())
            QFAIL(qPrintable(u"%1 is missing; scripts/bootstrap installs it"_s.arg(tool)));
    }
}

void TestDesktopTray::thePanelOpensBesideTheIconOnTheScreen_data()
{
    QTest::addColumn<QStringList>("trayArguments");
    // Where the panel must be, seen from the icon.
    QTest::addColumn<Qt::Edge>("side");

    // A dark tray and a light one: the icon must stand out from both.
    const QStringList dark{u"--tint"_s, u"0x000000"_s, u"--transparent"_s, u"true"_s, u"--alpha"_s, u"0"_s};
    const QStringList light{u"--tint"_s, u"0xeeeeee"_s, u"--transparent"_s, u"true"_s, u"--alpha"_s, u"0"_s};
    QTest::newRow("top-right") << QStringList{u"--edge"_s, u"top"_s, u"--align"_s, u"right"_s} + dark << Qt::BottomEdge;
    QTest::newRow("bottom-left") << QStringList{u"--edge"_s, u"bottom"_s, u"--align"_s, u"left"_s} + light
                                 << Qt::TopEdge;
    QTest::newRow("left") << QStringList{u"--edge"_s, u"left"_s, u"--align"_s, u"center"_s} << Qt::RightEdge;
    QTest::newRow("right") << QStringList{u"--edge"_s, u"right"_s, u"--align"_s, u"center"_s} << Qt::LeftEdge;
}

void TestDesktopTray::thePanelOpensBesideTheIconOnTheScreen()
{
    QFETCH(QStringList, trayArguments);
    QFETCH(Qt::Edge, side);
    const QString name = QString::fromLatin1(QTest::currentDataTag());

    Desktop desktop;
    QVERIFY2(desktop.startServer(), "Xvfb did not start");
    QVERIFY2(desktop.startTray(trayArguments), "trayer did not show");
    // A home of its own: every case is a first launch, with the welcome window.
    const QTemporaryDir home;
    desktop.startProgram(home.path());

    std::optional<Window> icon;
    QVERIFY2(QTest::qWaitFor([&] { return (icon = desktop.icon()).has_value(); }, patience),
             "the icon never showed in the tray");
    // The first launch: the welcome window, named after the program for the window manager.
    std::optional<Window> welcome;
    QVERIFY(QTest::qWaitFor([&] { return (welcome = desktop.shownWindow(440)).has_value(); }, patience));
    QCOMPARE(desktop.property(welcome->id, u"_NET_WM_NAME"_s), u"_NET_WM_NAME(UTF8_STRING) = \"岚屿 Mac 助手\""_s);

    desktop.click(icon->geometry.center());
    std::optional<Window> panel;
    QVERIFY2(QTest::qWaitFor([&] { return (panel = desktop.shownWindow(360)).has_value(); }, patience),
             "a click on the icon opened no panel");
    const QRect tray = desktop.trayWindow()->geometry;
    const QRect at = panel->geometry;
    const QRect near = icon->geometry;
    qInfo("%s: tray %s, icon %s, panel %s", qPrintable(name), qPrintable(describe(tray)), qPrintable(describe(near)),
          qPrintable(describe(at)));

    QImage picture;
    QVERIFY(QTest::qWaitFor([&] { return !(picture = desktop.screenshot(at)).isNull(); }, patience));
    saveScreenshot(picture, u"desktop-tray-%1.png"_s.arg(name));
    QVERIFY(isPopup(panel->id, desktop.environment()));
    verifyStandsOut(picture, near);

    verifyBeside(at, near, tray, side);
    if (QTest::currentTestFailed())
        return;

    // Rows arriving while it is open make it taller; it stays beside the icon and on the screen.
    for (const QString &folder : {u"Garden"_s, u"Kitchen"_s}) {
        QVERIFY(QDir(home.path()).mkpath(folder));
        QCOMPARE(desktop.command(home.path(), {u"projects"_s, u"add"_s, home.filePath(folder)}), 0);
    }
    std::optional<Window> grown;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     grown = desktop.shownWindow(360);
                     return grown && grown->geometry.height() > at.height();
                 },
                 patience),
             "the panel did not grow");
    qInfo("%s: grown panel %s", qPrintable(name), qPrintable(describe(grown->geometry)));
    verifyBeside(grown->geometry, near, tray, side);
    if (QTest::currentTestFailed())
        return;

    // A click elsewhere, across the screen from the icon and off the welcome window, closes it.
    const QPoint elsewhere(screenSize.width() - 1 - near.center().x(), screenSize.height() - 1 - near.center().y());
    QVERIFY(!grown->geometry.contains(elsewhere) && !welcome->geometry.contains(elsewhere));
    desktop.click(elsewhere);
    QVERIFY2(QTest::qWaitFor([&] { return !desktop.shownWindow(360).has_value(); }, patience),
             "a click elsewhere left the panel open");
}

// No tray host, as on GNOME without a status-icon extension: the icon cannot show, so the panel
// comes up as an ordinary window named after the program, with the welcome window.
void TestDesktopTray::withoutATrayThePanelIsAWindow()
{
    Desktop desktop;
    QVERIFY2(desktop.startServer(), "Xvfb did not start");
    const QTemporaryDir home;
    desktop.startProgram(home.path());

    std::optional<Window> panel;
    QVERIFY2(QTest::qWaitFor([&] { return (panel = desktop.shownWindow(360)).has_value(); }, patience),
             "no panel window");
    // The welcome window of the first launch maps on its own time, not necessarily before the panel.
    QVERIFY2(QTest::qWaitFor([&] { return desktop.shownWindow(440).has_value(); }, patience), "no welcome window");
    QVERIFY(!isPopup(panel->id, desktop.environment()));
    QCOMPARE(desktop.property(panel->id, u"_NET_WM_NAME"_s), u"_NET_WM_NAME(UTF8_STRING) = \"岚屿 Mac 助手\""_s);

    QImage picture;
    QVERIFY(QTest::qWaitFor([&] { return !(picture = desktop.screenshot(panel->geometry)).isNull(); }, patience));
    saveScreenshot(picture, u"desktop-no-tray.png"_s);
}

// The usual race at login: the program starts before the panel that holds the tray. It opens its
// window, and when the tray appears the icon goes into it and the window gives way.
void TestDesktopTray::aTrayThatStartsLaterGetsTheIcon()
{
    Desktop desktop;
    QVERIFY2(desktop.startServer(), "Xvfb did not start");
    const QTemporaryDir home;
    desktop.startProgram(home.path());
    std::optional<Window> window;
    QVERIFY2(QTest::qWaitFor([&] { return (window = desktop.shownWindow(360)).has_value(); }, patience),
             "no panel window without a tray");
    QVERIFY(!isPopup(window->id, desktop.environment()));

    QVERIFY2(desktop.startTray({u"--edge"_s, u"top"_s, u"--align"_s, u"right"_s}), "trayer did not show");
    std::optional<Window> icon;
    QVERIFY2(QTest::qWaitFor([&] { return (icon = desktop.icon()).has_value(); }, patience),
             "the icon never moved into the tray that started later");
    QVERIFY2(QTest::qWaitFor([&] { return !desktop.shownWindow(360).has_value(); }, patience),
             "the panel window stayed open beside the icon");

    // From now on the icon opens the panel as a popup beside it.
    desktop.click(icon->geometry.center());
    std::optional<Window> panel;
    QVERIFY2(QTest::qWaitFor([&] { return (panel = desktop.shownWindow(360)).has_value(); }, patience),
             "a click on the icon opened no panel");
    QVERIFY(isPopup(panel->id, desktop.environment()));
    QImage picture;
    QVERIFY(QTest::qWaitFor([&] { return !(picture = desktop.screenshot(panel->geometry)).isNull(); }, patience));
    saveScreenshot(picture, u"desktop-tray-started-later.png"_s);
}

// A right-click on the icon shows 打开面板 and 退出; a double-click leaves the panel open; 退出
// ends the program as SIGTERM does, with exit code 0.
void TestDesktopTray::theIconsMenuOpensThePanelAndQuits()
{
    Desktop desktop;
    QVERIFY2(desktop.startServer(), "Xvfb did not start");
    QVERIFY2(desktop.startTray({u"--edge"_s, u"top"_s, u"--align"_s, u"right"_s}), "trayer did not show");
    const QTemporaryDir home;
    desktop.startProgram(home.path());
    std::optional<Window> icon;
    QVERIFY2(QTest::qWaitFor([&] { return (icon = desktop.icon()).has_value(); }, patience), "no icon");
    QVERIFY(QTest::qWaitFor([&] { return desktop.shownWindow(440).has_value(); }, patience));

    // A double-click opens the panel, and its second click does not close it again.
    desktop.click(icon->geometry.center(), 1, 2);
    QVERIFY2(QTest::qWaitFor([&] { return desktop.shownWindow(360).has_value(); }, patience),
             "a double-click opened no panel");
    // Whether it stays open can only be seen once the double-click is over (Qt's interval is 400 ms).
    QTest::qWait(800);
    QVERIFY2(desktop.shownWindow(360).has_value(), "the second click of the double-click closed the panel");
    // A single click on the icon, once the double-click is over, closes it.
    desktop.click(icon->geometry.center());
    QVERIFY2(QTest::qWaitFor([&] { return !desktop.shownWindow(360).has_value(); }, patience),
             "a click on the icon left the panel open");

    desktop.click(icon->geometry.center(), 3, 1);
    std::optional<Window> menu;
    QVERIFY2(QTest::qWaitFor([&] { return (menu = desktop.shownMenu()).has_value(); }, patience),
             "a right-click on the icon showed no menu");
    QImage picture;
    QVERIFY(QTest::qWaitFor([&] { return !(picture = desktop.screenshot(menu->geometry)).isNull(); }, patience));
    saveScreenshot(picture, u"desktop-tray-menu.png"_s);

    // Its first entry opens the panel.
    desktop.click(QPoint(menu->geometry.center().x(), menu->geometry.top() + 12));
    QVERIFY2(QTest::qWaitFor([&] { return desktop.shownWindow(360).has_value(); }, patience),
             "打开面板 opened no panel");
    desktop.click(icon->geometry.center());
    QVERIFY(QTest::qWaitFor([&] { return !desktop.shownWindow(360).has_value(); }, patience));

    // Its last entry ends the program.
    desktop.click(icon->geometry.center(), 3, 1);
    QVERIFY(QTest::qWaitFor([&] { return (menu = desktop.shownMenu()).has_value(); }, patience));
    desktop.click(QPoint(menu->geometry.center().x(), menu->geometry.bottom() - 12));
    QVERIFY2(desktop.program().waitForFinished(patience), "退出 left the program running");
    QCOMPARE(desktop.program().exitStatus(), QProcess::NormalExit);
    QCOMPARE(desktop.program().exitCode(), 0);
}

// The companion runs as a service, on no display. Started from the launcher, a second copy finds
// it: the running copy can show nothing, so this one says in a window what runs and how to stop
// it, and leaves once the window is done with.
void TestDesktopTray::aLaunchBesideACopyWithoutADisplaySaysSo()
{
    Desktop desktop;
    QVERIFY2(desktop.startServer(), "Xvfb did not start");
    const QTemporaryDir home;
    QProcessEnvironment environment = desktop.environment();
    environment.insert(u"HOME"_s, home.path());
    environment.insert(u"XDG_CONFIG_HOME"_s, home.path() + u"/.config"_s);
    QProcessEnvironment service = environment;
    service.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    service.insert(u"INVOCATION_ID"_s, u"0123456789abcdef0123456789abcdef"_s);
    QProcess background;
    background.setProcessEnvironment(service);
    background.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    background.start(QStringLiteral(LUMAFOLD_BIN_DIR "/lumafold-mac"), QStringList{});
    QVERIFY(background.waitForStarted());
    QVERIFY(QTest::qWaitFor([&] { return isRunning(environment); }, patience));

    desktop.startProgram(home.path());
    std::optional<Window> notice;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     for (const Window &window : windowTree(desktop.environment())) {
                         if (window.className == u"lumafold-mac"_s && window.geometry.width() > 200
                             && isViewable(window.id, desktop.environment()))
                             notice = window;
                     }
                     return notice.has_value();
                 },
                 patience),
             "the launch showed no window");
    QCOMPARE(desktop.property(notice->id, u"_NET_WM_NAME"_s), u"_NET_WM_NAME(UTF8_STRING) = \"岚屿 Mac 助手\""_s);
    // The program's icon for the window manager.
    QVERIFY(desktop.property(notice->id, u"_NET_WM_ICON"_s).startsWith(u"_NET_WM_ICON(CARDINAL) ="_s));
    QImage picture;
    QVERIFY(QTest::qWaitFor([&] { return !(picture = desktop.screenshot(notice->geometry)).isNull(); }, patience));
    saveScreenshot(picture, u"desktop-service-runs.png"_s);

    // 知道了, at the bottom right: the launch ends with 0 and the service copy goes on.
    desktop.click(QPoint(notice->geometry.right() - 24 - 20, notice->geometry.bottom() - 20 - 12));
    QVERIFY2(desktop.program().waitForFinished(patience), "the launch did not end");
    QCOMPARE(desktop.program().exitCode(), 0);
    QCOMPARE(background.state(), QProcess::Running);
    QCOMPARE(desktop.command(home.path(), {u"quit"_s}), 0);
    QVERIFY(background.waitForFinished(patience));
    QCOMPARE(background.exitCode(), 0);
}

// A DISPLAY left over from a session that ended: the companion runs without a display, saying so
// in one line, instead of letting Qt abort.
void TestDesktopTray::aDisplayThatCannotBeOpenedMeansRunningWithoutOne()
{
    const QTemporaryDir home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"HOME"_s, home.path());
    environment.insert(u"XDG_CONFIG_HOME"_s, home.path() + u"/.config"_s);
    environment.insert(u"DISPLAY"_s, u":97"_s);
    environment.remove(u"WAYLAND_DISPLAY"_s);
    environment.remove(u"QT_QPA_PLATFORM"_s);
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(LUMAFOLD_BIN_DIR "/lumafold-mac"), QStringList{});
    QVERIFY(program.waitForStarted());
    QVERIFY(QTest::qWaitFor([&] { return isRunning(environment); }, patience));
    QCOMPARE(program.state(), QProcess::Running);
    QString err;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     err += QString::fromUtf8(program.readAllStandardError());
                     return err.contains(u"lumafold-mac: 打不开显示器 :97，改为没有界面运行"_s);
                 },
                 patience),
             qPrintable(err));
    QVERIFY2(!err.contains(u"Reinstalling"_s) && !err.contains(u"qt.qpa"_s), qPrintable(err));
    program.terminate();
    QVERIFY(program.waitForFinished(patience));
    QCOMPARE(program.exitCode(), 0);
}

LUMAFOLD_TEST_MAIN(TestDesktopTray)
#include "testDesktopTray.moc"
