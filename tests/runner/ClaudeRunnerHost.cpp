#include "runner/ClaudeRunner.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>

using namespace Qt::StringLiterals;

// Runs one question through ClaudeRunner in the given folder and prints how it ended: a program
// of its own, so that a test can kill it outright while claude runs.
//   claude-runner-host FOLDER KILL_GRACE_MILLISECONDS
int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 3) {
        std::fputs("usage: claude-runner-host FOLDER KILL_GRACE_MILLISECONDS\n", stderr);
        return 2;
    }
    ClaudeRunner::RunOptions options;
    options.killGrace = std::chrono::milliseconds(arguments.at(2).toLongLong());

    int status = 1;
    const auto runOnce = [&]() -> QCoro::Task<> {
        try {
            const ClaudeRunner::Reply reply = co_await ClaudeRunner::run(u"hi"_s, arguments.at(1), std::nullopt, false,
                                                                         options);
            std::fputs(reply.text.toUtf8().constData(), stdout);
            status = 0;
        } catch (const std::exception &error) {
            std::fputs(describeError(error).toUtf8().constData(), stderr);
        }
        QCoreApplication::quit();
    };
    const QCoro::Task<> running = runOnce();
    QCoreApplication::exec();
    return status;
}
