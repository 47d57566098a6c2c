#include "agent/TalkAgent.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    // Without a display the companion still answers the watch and mirrors memory.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);
    TalkAgent::shared().start();
    return application.exec();
}
