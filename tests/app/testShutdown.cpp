#include "RunningCopy.h"
#include "TestMain.h"

#include "settings/Settings.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <signal.h>

using namespace Qt::StringLiterals;
using namespace LumafoldMacProcess;

namespace {

// A stand-in claude that never answers: it notes its process group (it leads one of its own)
// and waits on a child, so the group has two members.
const char hangingClaude[] = R"SH(#!/bin/bash
echo $$ > "$HOME/claude-group"
sleep 600 &
wait
)SH";

// The same, but it shrugs off SIGTERM and keeps a child alive whatever happens to the last one.
const char stubbornClaude[] = R"SH(#!/bin/bash
trap 'echo TERM >> "$HOME/claude-signals"' TERM
echo $$ > "$HOME/claude-group"
while :; do sleep 1 & wait $!; done
)SH";

void writeClaude(const char *script)
{
    const QString path = QDir::homePath() + u"/.local/bin/claude"_s;
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(script);
    file.close();
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

QString readFile(const QString &relative)
{
    QFile file(QDir::homePath() + u'/' + relative);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

// The processes of a group that are still running (a zombie has ended; it only waits to be
// reaped by whoever adopted it).
QList<qint64> liveMembers(qint64 group)
{
    QList<qint64> members;
    for (const QString &entry : QDir(u"/proc"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isNumber = false;
        const qint64 pid = entry.toLongLong(&isNumber);
        if (!isNumber)
            continue;
        QFile stat(u"/proc/%1/stat"_s.arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // pid (comm) state ppid pgrp ...: the name may hold spaces and parentheses.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 2 && fields.at(2).toLongLong() == group && fields.at(0) != "Z")
            members << pid;
    }
    return members;
}

// The program past its first launch, with one project for the questions to go to.
void arrangeSettings()
{
    const QString folder = QDir::homePath() + u"/Notes"_s;
    QDir().mkpath(folder);
    Settings settings;
    settings.setProjects({{u"notes"_s, u"Notes"_s, folder}});
    settings.setDidShowWelcome(true);
}

// The watch asks and waits for the final status, as long as it takes.
std::unique_ptr<QProcess> ask(const QString &question)
{
    auto process = std::make_unique<QProcess>();
    process->start(QStringLiteral(LUMAFOLD_BIN_DIR "/lumafold-cloud"), {u"ask"_s, u"--timeout"_s, u"120"_s, question});
    return process;
}

// A signal, or with none `lumafold-mac quit`, which ends the copy the same way and returns once
// it has gone.
constexpr int quitCommand = 0;

void terminate(RunningCopy &copy, int signalNumber)
{
    if (signalNumber != quitCommand) {
        QCOMPARE(::kill(pid_t(copy.pid()), signalNumber), 0);
        return;
    }
    const LumafoldMacProcess::Result result = LumafoldMacProcess::run({u"quit"_s}, {}, 60000);
    QVERIFY2(result.finished && result.exitCode == 0, qPrintable(result.err));
    QCOMPARE(result.out, u"岚屿 Mac 助手已退出。\n"_s);
}

} // namespace

class TestShutdown : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void anIdleCopyEndsCleanly_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
        QTest::newRow("lumafold-mac quit") << quitCommand;
    }

    void anIdleCopyEndsCleanly()
    {
        QFETCH(int, signalNumber);
        TestHome home;
        arrangeSettings();
        RunningCopy copy;
        QVERIFY(copy.waitUntilAnswering());

        terminate(copy, signalNumber);

        QVERIFY(copy.process().waitForFinished(10000));
        QCOMPARE(copy.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(copy.process().exitCode(), 0);
        // Nothing left listening: the next command finds no copy.
        QCOMPARE(status().value(u"running"_s).toBool(), false);
    }

    // The question in hand is answered with the error, its Claude Code group is gone, and the
    // program ends with 0.
    void aQuestionInHandIsAnsweredBeforeTheEnd_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("lumafold-mac quit") << quitCommand;
    }

    void aQuestionInHandIsAnsweredBeforeTheEnd()
    {
        QFETCH(int, signalNumber);
        TestHome home;
        arrangeSettings();
        writeClaude(hangingClaude);
        RunningCopy copy;
        QVERIFY(copy.waitUntilAnswering());

        const auto watch = ask(u"还在吗？"_s);
        QTRY_VERIFY_WITH_TIMEOUT(!readFile(u"claude-group"_s).isEmpty(), 30000);
        const qint64 group = readFile(u"claude-group"_s).toLongLong();
        QTRY_COMPARE_WITH_TIMEOUT(liveMembers(group).size(), 2, 10000);

        terminate(copy, signalNumber);

        QVERIFY(copy.process().waitForFinished(30000));
        QCOMPARE(copy.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(copy.process().exitCode(), 0);
        QCOMPARE(liveMembers(group), QList<qint64>());

        // The watch got its answer: the error, as a reply and as the final status.
        QVERIFY(watch->waitForFinished(30000));
        QCOMPARE(watch->exitCode(), 1);
        const QString reply = QString::fromUtf8(watch->readAllStandardOutput()).trimmed();
        const QString error = QString::fromUtf8(watch->readAllStandardError()).trimmed();
        QVERIFY2(reply.startsWith(u"出错了："_s), qPrintable(reply));
        QVERIFY2(error.startsWith(u"error: "_s), qPrintable(error));
        QCOMPARE(u"出错了："_s + error.mid(u"error: "_s.size()), reply);
    }

    // Asked again while it waits for a Claude Code that will not stop, it does not wait.
    void aSecondSignalEndsTheWaitAtOnce()
    {
        TestHome home;
        arrangeSettings();
        writeClaude(stubbornClaude);
        RunningCopy copy;
        QVERIFY(copy.waitUntilAnswering());

        const auto watch = ask(u"还在吗？"_s);
        QTRY_VERIFY_WITH_TIMEOUT(!readFile(u"claude-group"_s).isEmpty(), 30000);
        const qint64 group = readFile(u"claude-group"_s).toLongLong();

        terminate(copy, SIGTERM);
        // Stopping has begun: the group was asked to end, and ignores it.
        QTRY_VERIFY_WITH_TIMEOUT(!readFile(u"claude-signals"_s).isEmpty(), 10000);
        terminate(copy, SIGTERM);

        QVERIFY(copy.process().waitForFinished(30000));
        QCOMPARE(copy.process().exitStatus(), QProcess::NormalExit);
        // Not 0: it did not wait for the stop to finish.
        QCOMPARE(copy.process().exitCode(), 128 + SIGTERM);

        ::kill(pid_t(-group), SIGKILL);
        watch->kill();
        watch->waitForFinished();
    }
};

LUMAFOLD_TEST_MAIN(TestShutdown)
#include "testShutdown.moc"
