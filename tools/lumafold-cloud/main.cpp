#include "CloudTool.h"

#include <QCoreApplication>
#include <QTimer>

namespace {

QCoro::Task<> runAndExit(CloudTool &tool, QStringList arguments)
{
    const int exitCode = co_await tool.run(std::move(arguments));
    QCoreApplication::exit(exitCode);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    CloudTool tool;
    // Started from the event loop: exit() before exec() would be lost.
    QTimer::singleShot(0, &application,
                       [&tool, arguments = application.arguments().mid(1)] { runAndExit(tool, arguments); });
    return application.exec();
}
