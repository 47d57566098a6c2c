#include "process/WatchedProcess.h"

#include "ProcessProbe.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <csignal>
#include <memory>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using ProcessProbe::liveGuards;
using ProcessProbe::liveMembers;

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
        .exitGrace = 300ms,
    };
}

bool awaitEnd(WatchedProcess &process)
{
    QSignalSpy ended(&process, &WatchedProcess::ended);
    return process.hasEnded() || ended.wait(10000);
}

QList<qint64> liveGuardsOfThisTest()
{
    return liveGuards(QCoreApplication::applicationFilePath());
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
        QVERIFY(!outcome.timedOut && !outcome.stopped && !outcome.outputTooLarge);
    }

    void boundsEachStream_data()
    {
        QTest::addColumn<int>("outputBytes");
        QTest::addColumn<int>("errorBytes");
        QTest::addColumn<bool>("tooLarge");

        QTest::newRow("both streams at the limit") << 1000 << 1000 << false;
        QTest::newRow("output one byte past") << 1001 << 0 << true;
        QTest::newRow("error one byte past") << 0 << 1001 << true;
        QTest::newRow("output far past") << 5'000'000 << 10 << true;
    }

    void boundsEachStream()
    {
        QFETCH(int, outputBytes);
        QFETCH(int, errorBytes);
        QFETCH(bool, tooLarge);
        WatchedProcess::Settings settings = bash(
            u"head -c %1 /dev/zero | tr '\\0' o; head -c %2 /dev/zero | tr '\\0' e >&2"_s.arg(outputBytes)
                .arg(errorBytes));
        settings.outputLimit = 1000;
        WatchedProcess process(settings);

        process.start();

        QVERIFY(awaitEnd(process));
        const WatchedProcess::Outcome &outcome = process.outcome();
        QCOMPARE(outcome.outputTooLarge, tooLarge);
        // What fits is kept, the first bytes of each stream.
        QCOMPARE(outcome.output, QByteArray(std::min(outputBytes, 1000), 'o'));
        if (!tooLarge || errorBytes > 1000)
            QCOMPARE(outcome.errorOutput, QByteArray(std::min(errorBytes, 1000), 'e'));
    }

    void destroyingARunningProcessLeavesNothing()
    {
        QTemporaryDir folder;
        const QString note = folder.filePath(u"group"_s);
        auto process = std::make_unique<WatchedProcess>(
            bash(u"( trap '' TERM; exec sleep 300 ) & echo $$ > '%1'; exec sleep 300"_s.arg(note)));
        process->start();
        QTRY_VERIFY_WITH_TIMEOUT(QFile(note).size() > 0, 10000);
        QFile file(note);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const qint64 group = file.readAll().trimmed().toLongLong();
        QTRY_COMPARE_WITH_TIMEOUT(liveMembers(group).size(), 2, 5000);
        QCOMPARE(liveGuardsOfThisTest().size(), 1);

        process.reset();

        QTRY_COMPARE_WITH_TIMEOUT(liveMembers(group), QList<qint64>(), 2000);
        QTRY_COMPARE_WITH_TIMEOUT(liveGuardsOfThisTest(), QList<qint64>(), 2000);
    }

    // Asked to stop before the child has made its group or run its program.
    void stopWhileStartingEndsTheRun()
    {
        QTemporaryDir folder;
        const QString note = folder.filePath(u"group"_s);
        WatchedProcess process(bash(u"echo $$ > '%1'; ( exec sleep 300 ) & exec sleep 300"_s.arg(note)));

        process.start();
        process.stop();

        QVERIFY(awaitEnd(process));
        QVERIFY(process.outcome().stopped);
        QFile file(note);
        if (file.open(QIODevice::ReadOnly))
            QTRY_COMPARE_WITH_TIMEOUT(liveMembers(file.readAll().trimmed().toLongLong()), QList<qint64>(), 2000);
        QTRY_COMPARE_WITH_TIMEOUT(liveGuardsOfThisTest(), QList<qint64>(), 2000);
    }

    void aFailedLaunchLeavesNoGuard_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<bool>("folderExists");

        QTest::newRow("interpreter missing") << u"script"_s << true;
        QTest::newRow("program missing") << u"missing"_s << true;
        QTest::newRow("working folder missing") << u"/bin/true"_s << false;
    }

    void aFailedLaunchLeavesNoGuard()
    {
        QFETCH(QString, program);
        QFETCH(bool, folderExists);
        QTemporaryDir folder;
        QFile script(folder.filePath(u"script"_s));
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/nonexistent/interpreter\n");
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::ExeOwner));
        WatchedProcess::Settings settings = bash(QString());
        settings.program = program.startsWith(u'/') ? program : folder.filePath(program);
        settings.arguments = {};
        settings.workingDirectory = folderExists ? folder.path() : folder.filePath(u"gone"_s);
        WatchedProcess process(settings);

        process.start();

        QVERIFY(awaitEnd(process));
        QVERIFY(process.outcome().launchError);
        QVERIFY(!process.outcome().launchError->isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(liveGuardsOfThisTest(), QList<qint64>(), 2000);
    }
};

LUMAFOLD_TEST_MAIN(TestWatchedProcess)
#include "testWatchedProcess.moc"
