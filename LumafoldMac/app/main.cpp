#include "CommandLine.h"
#include "LumafoldMacApp.h"
#include "UiLanguage.h"
#include "agent/StatusTexts.h"
#include "mcp/McpServer.h"
#include "mcp/MemoryMcpTools.h"
#include "mcp/StdioChannel.h"
#include "memory/MemoryReader.h"
#include "platform/BuildInfo.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

void write(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// Qt's words about a display it could not open, while it tries the next platform: the program
// says it in one line of its own instead.
QtMessageHandler previousHandler = nullptr;
void quietPlatformMessages(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QLatin1StringView category(context.category ? context.category : "");
    if (category.startsWith(QLatin1StringView("qt.qpa.")))
        return;
    if (previousHandler)
        previousHandler(type, context, message);
}

// The offscreen platform says this on every change of a window's size limits: noise in a
// service's journal, about windows nobody sees.
void quietOffscreenMessages(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message == QLatin1StringView("This plugin does not support propagateSizeHints()"))
        return;
    if (previousHandler)
        previousHandler(type, context, message);
}

int runApplication(int argc, char *argv[])
{
    // Without a display the companion still answers the watch and mirrors memory. With one that
    // cannot be opened (a stale DISPLAY after the session ended) it does the same, rather than
    // letting Qt abort; a platform the user chose is left to Qt.
    const bool platformChosen = !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
    const QString display = qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ? qEnvironmentVariable("DISPLAY")
                                                                           : qEnvironmentVariable("WAYLAND_DISPLAY");
    if (!platformChosen) {
        if (display.isEmpty())
            qputenv("QT_QPA_PLATFORM", "offscreen");
        else if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
            qputenv("QT_QPA_PLATFORM", "xcb;offscreen");
        else
            qputenv("QT_QPA_PLATFORM", "wayland;xcb;offscreen");
        previousHandler = qInstallMessageHandler(quietPlatformMessages);
    }

    QApplication application(argc, argv);
    if (!platformChosen) {
        qInstallMessageHandler(previousHandler);
        if (!display.isEmpty() && QGuiApplication::platformName() == u"offscreen"_s)
            write(stderr, u"lumafold-mac: 打不开显示器 %1，改为没有界面运行（照常回答手表、同步转写；"
                          "查看：lumafold-mac status，退出：lumafold-mac quit）。\n"_s.arg(display));
    }
    if (QGuiApplication::platformName() == u"offscreen"_s)
        previousHandler = qInstallMessageHandler(quietOffscreenMessages);
    application.setQuitOnLastWindowClosed(false);
    // Qt's own dialogs and buttons in the program's language, whatever the session's locale.
    UiLanguage::install(application);
    // How the window manager, the task switcher and a Wayland compositor name the program's windows.
    QGuiApplication::setApplicationDisplayName(StatusTexts::title());
    QGuiApplication::setDesktopFileName(u"lumafold-mac"_s);
    LumafoldMacApp app;
    // Started from inside the event loop, so that a later copy's exit code reaches exec().
    QTimer::singleShot(0, &app, [&app] { app.launch(); });
    return application.exec();
}

int runCommand(int argc, char *argv[], const CommandLine::Invocation &invocation)
{
    QCoreApplication application(argc, argv);
    const CommandLine::Output output{
        [](const QString &text) { write(stdout, text); },
        [](const QString &text) { write(stderr, text); },
    };
    CommandLine::Options options;
    options.colors = ::isatty(STDOUT_FILENO) == 1;
    QTimer::singleShot(0, &application, [&] {
        QCoro::connect(CommandLine::execute(invocation, output, options), &application,
                       [](int exitCode) { QCoreApplication::exit(exitCode); });
    });
    return application.exec();
}

// Serves the memory to an agent that started this process: no display, no settings, no running
// copy, and nothing written but the replies on standard output.
int runMcpServer(int argc, char *argv[])
{
    // An agent that goes away closes the pipe; the failed write is handled, not a reason to die.
    std::signal(SIGPIPE, SIG_IGN);
    // With a standard stream closed, the next file opened (the database, Qt's own) would take its
    // number and be read as requests or written with replies. /dev/null holds the number instead.
    if (::fcntl(STDIN_FILENO, F_GETFD) < 0)
        ::open("/dev/null", O_RDONLY);
    if (::fcntl(STDOUT_FILENO, F_GETFD) < 0)
        ::open("/dev/null", O_WRONLY);
    QCoreApplication application(argc, argv);

    const MemoryMcpTools tools(std::make_shared<const MemoryReader>());
    McpServer server(tools, {u"lumafold-mac"_s, StatusTexts::title(), BuildInfo::shortVersion().value_or(u"0"_s)});
    StdioChannel channel(STDIN_FILENO, STDOUT_FILENO);
    QObject::connect(&channel, &StdioChannel::lineReceived, &server, &McpServer::receive);
    QObject::connect(&channel, &StdioChannel::lineTooLong, &server,
                     [&] { server.receiveOversizedLine(channel.lineLimit()); });
    QObject::connect(&channel, &StdioChannel::inputEnded, &server, &McpServer::endInput);
    QObject::connect(&server, &McpServer::send, &channel, &StdioChannel::send);
    QObject::connect(&server, &McpServer::finished, &channel, &StdioChannel::close);
    QObject::connect(&channel, &StdioChannel::closed, &application, [] { QCoreApplication::exit(0); });
    channel.start();
    return application.exec();
}

} // namespace

int main(int argc, char *argv[])
{
    QStringList arguments;
    for (int index = 1; index < argc; ++index)
        arguments << QString::fromLocal8Bit(argv[index]);

    const CommandLine::Parsed parsed = CommandLine::parse(arguments, QDir::currentPath());
    if (!parsed.invocation) {
        write(stderr, QStringLiteral("lumafold-mac: ") + parsed.problem + u'\n' + CommandLine::usage());
        return CommandLine::exitUsage;
    }
    switch (parsed.invocation->action) {
    case CommandLine::Action::Launch:
        return runApplication(argc, argv);
    case CommandLine::Action::Help:
        write(stdout, CommandLine::usage());
        return CommandLine::exitSuccess;
    case CommandLine::Action::Version:
        write(stdout, CommandLine::versionText());
        return CommandLine::exitSuccess;
    case CommandLine::Action::Mcp:
        return runMcpServer(argc, argv);
    default:
        return runCommand(argc, argv, *parsed.invocation);
    }
}
