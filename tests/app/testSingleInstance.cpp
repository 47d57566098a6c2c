#include "CoroTest.h"
#include "RunningCopy.h"
#include "TestMain.h"

#include "platform/Paths.h"
#include "platform/SingleInstance.h"
#include "settings/Settings.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace LumafoldMacProcess;

class TestSingleInstance : public QObject
{
    Q_OBJECT

private:
    // Answers every request with what it was asked, and counts.
    struct EchoHandler
    {
        int calls = 0;
        SingleInstance::Handler handler()
        {
            return [this](const QJsonObject &request) {
                ++calls;
                return QJsonObject{{u"echo"_s, request.value(u"command"_s)}};
            };
        }
    };

    static void markWelcomeShown() { Settings().setDidShowWelcome(true); }

private Q_SLOTS:
    void oneHolderOfTheLockAtATime()
    {
        TestHome home;
        auto first = std::make_unique<SingleInstance>();
        SingleInstance second;
        QVERIFY(first->tryLock());
        QVERIFY(!second.tryLock());
        first.reset();
        QVERIFY(second.tryLock());
    }

    void theFolderAndSocketArePrivate()
    {
        TestHome home;
        SingleInstance instance;
        QVERIFY(instance.tryLock());
        EchoHandler echo;
        QVERIFY2(instance.listen(echo.handler()), qPrintable(instance.errorString()));

        QCOMPARE(QFileInfo(instance.directory()).permissions()
                     & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther
                        | QFile::ExeOther),
                 QFile::Permissions());
        const QFileInfo socket(instance.socketPath());
        QVERIFY(socket.exists());
        QCOMPARE(socket.permissions() & (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup | QFile::WriteGroup),
                 QFile::Permissions());
    }

    void listeningNeedsTheLock()
    {
        TestHome home;
        SingleInstance holder;
        QVERIFY(holder.tryLock());
        SingleInstance other;
        EchoHandler echo;
        QVERIFY(!other.listen(echo.handler()));
    }

    void socketNamesFollowTheFolder()
    {
        const SingleInstance near(u"/home/someone/Library/Application Support/Lumafold"_s);
        QCOMPARE(near.socketPath(), u"/home/someone/Library/Application Support/Lumafold/lumafold-mac.socket"_s);

        // Too long for a socket address: elsewhere, but still one name per folder.
        const QString deep = u"/home/"_s + QString(120, u'd') + u"/Library/Application Support/Lumafold"_s;
        const SingleInstance deepOne(deep);
        const SingleInstance deepTwo(deep + u"2"_s);
        QVERIFY(!deepOne.socketPath().startsWith(deep));
        QVERIFY(QFile::encodeName(deepOne.socketPath()).size() < 100);
        QVERIFY(deepOne.socketPath() != deepTwo.socketPath());
        QCOMPARE(SingleInstance(deep).socketPath(), deepOne.socketPath());
    }

    // A home too deep for a socket address and a session without a runtime folder: the socket goes
    // to a folder of the user's own in the temporary folder, which must stay the user's alone.
    void aDeepHomeWithoutRuntimeFolderListensInAPrivateFolder_data()
    {
        QTest::addColumn<QString>("prepared"); // what is at the folder's place before
        QTest::addColumn<bool>("listens");

        QTest::newRow("nothing yet: made private") << u"nothing"_s << true;
        QTest::newRow("private folder of the user") << u"private"_s << true;
        QTest::newRow("folder others may enter") << u"open"_s << false;
        QTest::newRow("link to a private folder") << u"link"_s << false;
        QTest::newRow("folder of another user") << u"foreign"_s << false;
    }

    void aDeepHomeWithoutRuntimeFolderListensInAPrivateFolder()
    {
        QFETCH(QString, prepared);
        QFETCH(bool, listens);
        if (prepared == u"foreign"_s && ::geteuid() != 0)
            QSKIP("giving a folder to another user needs root");

        QTemporaryDir temporary;
        const QByteArray previousTemporary = qgetenv("TMPDIR");
        const QByteArray previousRuntime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("TMPDIR", QFile::encodeName(temporary.path()));
        qunsetenv("XDG_RUNTIME_DIR");
        const auto restore = qScopeGuard([&] {
            qputenv("TMPDIR", previousTemporary);
            if (!previousRuntime.isEmpty())
                qputenv("XDG_RUNTIME_DIR", previousRuntime);
        });

        const QString deep = temporary.path() + u'/' + QString(120, u'd') + u"/Lumafold"_s;
        SingleInstance instance(deep);
        const QString folder = QFileInfo(instance.socketPath()).path();
        QCOMPARE(folder, temporary.path() + u"/lumafold-%1"_s.arg(::geteuid()));
        const QByteArray native = QFile::encodeName(folder);
        if (prepared == u"private"_s || prepared == u"open"_s || prepared == u"foreign"_s)
            QVERIFY(QDir().mkpath(folder));
        if (prepared == u"private"_s)
            QCOMPARE(::chmod(native.constData(), 0700), 0);
        if (prepared == u"open"_s)
            QCOMPARE(::chmod(native.constData(), 0777), 0);
        if (prepared == u"foreign"_s)
            QCOMPARE(::chown(native.constData(), 65534, 65534), 0);
        if (prepared == u"link"_s) {
            QVERIFY(QDir().mkpath(temporary.path() + u"/elsewhere"_s));
            QCOMPARE(::chmod(QFile::encodeName(temporary.path() + u"/elsewhere"_s).constData(), 0700), 0);
            QVERIFY(QFile::link(temporary.path() + u"/elsewhere"_s, folder));
        }

        QVERIFY(instance.tryLock());
        EchoHandler echo;
        QCOMPARE(instance.listen(echo.handler()), listens);
        if (!listens) {
            QVERIFY2(instance.errorString().contains(folder), qPrintable(instance.errorString()));
            return;
        }
        struct stat status
        {};
        QCOMPARE(::lstat(native.constData(), &status), 0);
        QVERIFY(S_ISDIR(status.st_mode));
        QCOMPARE(status.st_mode & 07777, mode_t(0700));
        // And the command line finds it there.
        SingleInstance caller(deep);
        const SingleInstance::Contact contact = CoroTest::await(caller.contact(std::chrono::seconds(5)));
        QVERIFY(contact.socket);
    }

    void aRequestIsAnswered()
    {
        TestHome home;
        SingleInstance server;
        QVERIFY(server.tryLock());
        EchoHandler echo;
        QVERIFY(server.listen(echo.handler()));

        SingleInstance client;
        SingleInstance::Contact contact = CoroTest::await(client.contact(2s));
        QVERIFY(!contact.holdsLock);
        QVERIFY(contact.socket);
        const std::optional<QJsonObject> reply = CoroTest::await(
            SingleInstance::exchange(*contact.socket, {{u"command"_s, u"hello"_s}}, 2s));
        QVERIFY(reply);
        QCOMPARE(reply->value(u"echo"_s).toString(), u"hello"_s);
        QCOMPARE(echo.calls, 1);
    }

    void contactTakesTheLockWhenNobodyHoldsIt()
    {
        TestHome home;
        SingleInstance instance;
        const SingleInstance::Contact contact = CoroTest::await(instance.contact(2s));
        QVERIFY(contact.holdsLock);
        QVERIFY(!contact.socket);
        QVERIFY(instance.holdsLock());
    }

    void contactWaitsForAHolderThatIsStillStarting()
    {
        TestHome home;
        SingleInstance server;
        QVERIFY(server.tryLock());
        EchoHandler echo;
        QTimer::singleShot(300ms, &server, [&] { server.listen(echo.handler()); });

        SingleInstance client;
        const SingleInstance::Contact contact = CoroTest::await(client.contact(5s));
        QVERIFY(contact.socket);
    }

    void contactGivesUpOnAHolderThatNeverListens()
    {
        TestHome home;
        SingleInstance holder;
        QVERIFY(holder.tryLock());

        SingleInstance client;
        QElapsedTimer timer;
        timer.start();
        const SingleInstance::Contact contact = CoroTest::await(client.contact(400ms));
        QVERIFY(!contact.holdsLock);
        QVERIFY(!contact.socket);
        QVERIFY(timer.elapsed() >= 400);
    }

    void contactTakesOverFromAHolderThatLeaves()
    {
        TestHome home;
        auto holder = std::make_unique<SingleInstance>();
        QVERIFY(holder->tryLock());
        QTimer::singleShot(300ms, this, [&] { holder.reset(); });

        SingleInstance client;
        const SingleInstance::Contact contact = CoroTest::await(client.contact(5s));
        QVERIFY(contact.holdsLock);
    }

    // A request that arrives after its sender stopped waiting, or that is not a request at all, is
    // dropped without an answer and without reaching the handler.
    void unusableRequestsAreDropped_data()
    {
        QTest::addColumn<QByteArray>("line");
        const qint64 past = QDateTime::currentMSecsSinceEpoch() - 1000;
        QTest::newRow("deadline passed") << u"{\"command\":\"status\",\"deadline\":%1}\n"_s.arg(past).toUtf8();
        QTest::newRow("no deadline") << QByteArray("{\"command\":\"status\"}\n");
        QTest::newRow("not JSON") << QByteArray("status please\n");
        QTest::newRow("JSON array") << QByteArray("[1,2]\n");
    }

    void unusableRequestsAreDropped()
    {
        QFETCH(QByteArray, line);
        TestHome home;
        SingleInstance server;
        QVERIFY(server.tryLock());
        EchoHandler echo;
        QVERIFY(server.listen(echo.handler()));

        QLocalSocket socket;
        QSignalSpy disconnected(&socket, &QLocalSocket::disconnected);
        socket.connectToServer(server.socketPath());
        QVERIFY(socket.waitForConnected(2000));
        socket.write(line);
        QVERIFY(disconnected.wait(5000));
        QCOMPARE(socket.readAll(), QByteArray());
        QCOMPARE(echo.calls, 0);
    }

    void aCopyThatDoesNotAnswerGivesNoReply()
    {
        TestHome home;
        SingleInstance holder;
        QVERIFY(holder.tryLock());
        QLocalServer silent;
        QVERIFY(silent.listen(holder.socketPath()));

        SingleInstance client;
        SingleInstance::Contact contact = CoroTest::await(client.contact(2s));
        QVERIFY(contact.socket);
        QElapsedTimer timer;
        timer.start();
        const std::optional<QJsonObject> reply = CoroTest::await(
            SingleInstance::exchange(*contact.socket, {{u"command"_s, u"status"_s}}, 500ms));
        QVERIFY(!reply);
        QVERIFY(timer.elapsed() >= 500);
        QVERIFY(timer.elapsed() < 5000);
    }

    // The program itself, as two processes.

    void firstLaunchShowsTheWelcomeWindow()
    {
        TestHome home;
        RunningCopy copy;
        QVERIFY(copy.waitUntilAnswering());
        QCOMPARE(status().value(u"welcomeVisible"_s).toBool(), true);
        QCOMPARE(Settings().didShowWelcome(), true);
    }

    void aLaterLaunchReopensTheRunningCopyAndLeaves()
    {
        TestHome home;
        markWelcomeShown();
        RunningCopy first;
        QVERIFY(first.waitUntilAnswering());
        QCOMPARE(status().value(u"welcomeVisible"_s).toBool(), false);

        const Result later = run({});
        QVERIFY(later.finished);
        QCOMPARE(later.exitCode, 0);
        QVERIFY2(later.milliseconds < 5000, qPrintable(QString::number(later.milliseconds)));

        const QJsonObject afterwards = status();
        QCOMPARE(afterwards.value(u"welcomeVisible"_s).toBool(), true);
        QCOMPARE(qint64(afterwards.value(u"pid"_s).toDouble()), first.pid());
        QCOMPARE(first.process().state(), QProcess::Running);
    }

    void aCrashedCopyDoesNotBlockTheNextLaunch()
    {
        TestHome home;
        markWelcomeShown();
        {
            RunningCopy crashed;
            QVERIFY(crashed.waitUntilAnswering());
            crashed.crash();
        }
        const SingleInstance paths;
        QVERIFY(QFileInfo::exists(paths.lockPath()));
        QVERIFY(QFileInfo::exists(paths.socketPath()));

        RunningCopy next;
        QVERIFY(next.waitUntilAnswering());
        QCOMPARE(next.process().state(), QProcess::Running);
    }
};

LUMAFOLD_TEST_MAIN(TestSingleInstance)
#include "testSingleInstance.moc"
