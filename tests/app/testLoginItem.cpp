/*
 * Tests the login item, which registers this program to start with the desktop session by writing,
 * reading and removing a desktop entry file in an autostart folder under the config directory.
 * Each test builds a TestHome first, so that entryPath and the environment resolve inside it.
 * entryPath is then used both to plant fixture files and to check results. setEnabled returns the
 * state read back after the change, and its optional log sink collects error lines: none on
 * success, exactly one on failure.
 */
#include "TestMain.h"
#include "UnprivilegedRun.h"

#include "platform/LoginItem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

using namespace Qt::StringLiterals;

class TestLoginItem : public QObject
{
    Q_OBJECT

private:
    // Creates any missing parent folders first, so a fixture can be planted in an autostart folder
    // that does not exist yet.
    static void writeFile(const QString &path, const QByteArray &content)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

    // Returns the rest of the first line that starts with key, for example "x" from "Exec=x". It
    // returns an empty string if the file cannot be opened or no line matches. Lines are split on
    // newlines only and groups are ignored.
    static QString execLine(const QString &path, const QByteArray &key = "Exec=")
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.startsWith(key))
                return QString::fromUtf8(line.mid(key.size()));
        }
        return {};
    }

    // The sink lambda captures this, so the LogCapture must outlive every call that is given the
    // sink.
    struct LogCapture
    {
        QStringList lines;
        LogSink sink()
        {
            return [this](const QString &line) { lines << line; };
        }
    };

private Q_SLOTS:
    void entryFollowsTheConfigFolder()
    {
        TestHome home;
        // With the environment as TestHome leaves it, the entry lives under home.configPath().
        QCOMPARE(LoginItem::entryPath(), home.configPath() + u"/autostart/lumafold-mac.desktop"_s);

        // Unset, or relative as the base-directory rules forbid: the home's .config.
        qunsetenv("XDG_CONFIG_HOME");
        QCOMPARE(LoginItem::entryPath(), home.path() + u"/.config/autostart/lumafold-mac.desktop"_s);
        qputenv("XDG_CONFIG_HOME", "relative/config");
        QCOMPARE(LoginItem::entryPath(), home.path() + u"/.config/autostart/lumafold-mac.desktop"_s);
    }

    void stateReadsTheEntry_data()
    {
        // std::optional separates "no file at all" (nullopt) from "an empty file".
        QTest::addColumn<std::optional<QByteArray>>("content");
        QTest::addColumn<bool>("enabled");

        QTest::newRow("absent") << std::optional<QByteArray>() << false;
        QTest::newRow("plain entry") << std::optional<QByteArray>("[Desktop Entry]\nType=Application\nExec=x\n")
                                     << true;
        QTest::newRow("hidden") << std::optional<QByteArray>("[Desktop Entry]\nExec=x\nHidden=true\n") << false;
        QTest::newRow("not hidden") << std::optional<QByteArray>("[Desktop Entry]\nExec=x\nHidden=false\n") << true;
        QTest::newRow("autostart disabled")
            << std::optional<QByteArray>("[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n") << false;
        QTest::newRow("autostart enabled")
            << std::optional<QByteArray>("[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=true\n") << true;
        // Only keys in the [Desktop Entry] group count, so Hidden under an action group leaves the
        // entry enabled.
        QTest::newRow("hidden in another group only")
            << std::optional<QByteArray>("[Desktop Entry]\nExec=x\n[Desktop Action quit]\nHidden=true\n") << true;
        // Without a [Desktop Entry] group the file reads as disabled, even though it has an Exec
        // line.
        QTest::newRow("no desktop entry group") << std::optional<QByteArray>("Exec=x\n") << false;
        QTest::newRow("empty file") << std::optional<QByteArray>("") << false;
    }

    void stateReadsTheEntry()
    {
        QFETCH(std::optional<QByteArray>, content);
        QFETCH(bool, enabled);
        TestHome home;
        // For nullopt rows nothing is written, so the entry is absent.
        if (content)
            writeFile(LoginItem::entryPath(), *content);
        QCOMPARE(LoginItem::isEnabled(), enabled);
    }

    void switchingOnWritesAnEntryThatStartsThisProgram()
    {
        TestHome home;
        LogCapture log;
        QVERIFY(LoginItem::setEnabled(true, log.sink()));
        QVERIFY(log.lines.isEmpty());
        QVERIFY(QFileInfo(LoginItem::entryPath()).isFile());
        // Exec must hold the full path of the running binary.
        QCOMPARE(execLine(LoginItem::entryPath()), QCoreApplication::applicationFilePath());
        // A session skips the entry once the program is gone (the package removed).
        QCOMPARE(execLine(LoginItem::entryPath(), "TryExec="), QCoreApplication::applicationFilePath());
        QVERIFY(LoginItem::isEnabled());
    }

    void switchingOnReplacesAnEntryTheDesktopHid()
    {
        TestHome home;
        // The hidden entry is overwritten rather than kept, so Exec changes and Hidden no longer
        // applies.
        writeFile(LoginItem::entryPath(), "[Desktop Entry]\nExec=old\nHidden=true\n");
        LogCapture log;
        QVERIFY(LoginItem::setEnabled(true, log.sink()));
        QCOMPARE(execLine(LoginItem::entryPath()), QCoreApplication::applicationFilePath());
        QVERIFY(log.lines.isEmpty());
    }

    void switchingOffRemovesTheEntry_data()
    {
        QTest::addColumn<bool>("entryExists");
        QTest::newRow("registered") << true;
        QTest::newRow("not registered") << false;
    }

    void switchingOffRemovesTheEntry()
    {
        QFETCH(bool, entryExists);
        TestHome home;
        if (entryExists)
            QVERIFY(LoginItem::setEnabled(true));
        LogCapture log;
        // The return is the read-back state, false here. Switching off succeeds silently even when
        // no entry existed.
        QVERIFY(!LoginItem::setEnabled(false, log.sink()));
        QVERIFY(!QFileInfo::exists(LoginItem::entryPath()));
        QVERIFY(log.lines.isEmpty());
    }

    void aFailedChangeIsLoggedAndReadBack_data()
    {
        QTest::addColumn<QString>("obstacle");
        QTest::addColumn<bool>("enabledBefore");
        QTest::addColumn<bool>("requested");
        QTest::addColumn<bool>("readBack");

        QTest::newRow("on, autostart is a file") << u"file"_s << false << true << false;
        QTest::newRow("on, autostart folder read-only") << u"read-only"_s << false << true << false;
        QTest::newRow("off, autostart folder read-only") << u"read-only"_s << true << false << true;
    }

    void aFailedChangeIsLoggedAndReadBack()
    {
        QFETCH(QString, obstacle);
        QFETCH(bool, enabledBefore);
        QFETCH(bool, requested);
        QFETCH(bool, readBack);
        // Read-only rows go through LUMAFOLD_RUN_UNPRIVILEGED, because permission bits are not
        // enforced for a privileged user.
        if (obstacle == u"read-only"_s)
            LUMAFOLD_RUN_UNPRIVILEGED();

        TestHome home;
        const QString folder = QFileInfo(LoginItem::entryPath()).absolutePath();
        if (enabledBefore)
            QVERIFY(LoginItem::setEnabled(true));
        // A plain file where the autostart folder belongs makes it impossible to create the entry
        // inside it.
        if (obstacle == u"file"_s) {
            writeFile(folder, "not a folder");
        } else {
            QDir().mkpath(folder);
            // With owner read and execute only, the entry can be read but not created or deleted.
            // So in the "off" row the existing entry survives and still reads as enabled.
            QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
        }

        LogCapture log;
        // In every row readBack equals enabledBefore: a failed change leaves the earlier state in
        // place.
        QCOMPARE(LoginItem::setEnabled(requested, log.sink()), readBack);
        QCOMPARE(log.lines.size(), 1);
        QVERIFY2(log.lines.first().startsWith(u"LumafoldMac login item error: <NSCocoaErrorDomain error "_s),
                 qPrintable(log.lines.first()));
        QCOMPARE(LoginItem::isEnabled(), readBack);

        // Restores owner write permission on the folder. A failed QCOMPARE above returns early, so
        // this line runs only when every check passed.
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
};

LUMAFOLD_TEST_MAIN(TestLoginItem)
#include "testLoginItem.moc"
