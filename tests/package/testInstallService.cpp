#include "TestMain.h"

#include <QDirIterator>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

// scripts/install-service on a machine whose user has no systemd instance to reach (a container,
// a shell reached with su): it says what is missing and how to get it, exits 1, and writes
// nothing, neither the unit nor a build. An empty runtime folder and no session bus stand for
// that machine whatever the one running the test has.
class TestInstallService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void withoutAUserInstanceNothingIsInstalled_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("install") << QStringList{};
        QTest::newRow("uninstall") << QStringList{u"--uninstall"_s};
    }

    void withoutAUserInstanceNothingIsInstalled()
    {
        QFETCH(QStringList, arguments);
        if (QStandardPaths::findExecutable(u"systemctl"_s).isEmpty())
            QSKIP("systemctl is not installed: the script stops before it looks for the instance");
        const QTemporaryDir home;
        const QTemporaryDir runtime;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"HOME"_s, home.path());
        environment.remove(u"XDG_CONFIG_HOME"_s);
        environment.insert(u"XDG_RUNTIME_DIR"_s, runtime.path());
        environment.remove(u"DBUS_SESSION_BUS_ADDRESS"_s);

        QProcess script;
        script.setProcessEnvironment(environment);
        script.start(u"bash"_s,
                     QStringList{QStringLiteral(LUMAFOLD_SOURCE_DIR "/scripts/install-service")} + arguments);
        QVERIFY(script.waitForFinished(60000));
        const QString err = QString::fromUtf8(script.readAllStandardError());
        QCOMPARE(script.exitCode(), 1);
        QVERIFY2(err.contains(u"no systemd user instance"_s), qPrintable(err));
        QVERIFY2(err.contains(u"loginctl enable-linger"_s), qPrintable(err));
        QVERIFY2(!err.contains(u"Failed to connect to bus"_s) || err.contains(u"systemctl --user:"_s), qPrintable(err));

        QDirIterator left(home.path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                          QDirIterator::Subdirectories);
        QVERIFY2(!left.hasNext(), qPrintable(left.hasNext() ? left.next() : QString()));
    }
};

LUMAFOLD_TEST_MAIN(TestInstallService)
#include "testInstallService.moc"
