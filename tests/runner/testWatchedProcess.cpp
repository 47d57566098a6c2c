#include "runner/WatchedProcess.h"

#include "TestMain.h"

#include <QDir>
#include <QSignalSpy>

#include <csignal>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

WatchedProcess::Settings bash(const QString &script)
{
    return {
        .program = u"/bin/bash"_s,
        .arguments = {u"-c"_s, script},
        .workingDirectory = QDir::tempPath(),
        .environment = QProcessEnvironment::systemEnvironment(),
        .timeout = 30s,
        .killGrace = 300ms,
    };
}

bool awaitEnd(WatchedProcess &process)
{
    QSignalSpy ended(&process, &WatchedProcess::ended);
    return process.hasEnded() || ended.wait(10000);
}

} // namespace

class TestWatchedProcess : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void reportsTheTerminationStatus_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("exitStatus");
        QTest::addColumn<bool>("endedBySignal");

        QTest::newRow("success") << u"exit 0"_s << 0 << false;
        QTest::newRow("a failure status") << u"exit 3"_s << 3 << false;
        QTest::newRow("a status that looks like a signal") << u"exit 137"_s << 137 << false;
        QTest::newRow("SIGKILL") << u"kill -KILL $$"_s << SIGKILL << true;
        QTest::newRow("SIGTERM") << u"kill -TERM $$"_s << SIGTERM << true;
    }

    void reportsTheTerminationStatus()
    {
        QFETCH(QString, script);
        QFETCH(int, exitStatus);
        QFETCH(bool, endedBySignal);
        WatchedProcess process(bash(script));

        process.start();

        QVERIFY(awaitEnd(process));
        const WatchedProcess::Outcome &outcome = process.outcome();
        QCOMPARE(outcome.launchError, std::nullopt);
        QCOMPARE(outcome.exitStatus, exitStatus);
        QCOMPARE(outcome.endedBySignal, endedBySignal);
        QVERIFY(!outcome.timedOut && !outcome.stopped);
    }
};

LUMAFOLD_TEST_MAIN(TestWatchedProcess)
#include "testWatchedProcess.moc"
