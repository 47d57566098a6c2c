/*
 * Checks what the memory tools write into a temporary home folder, what they record in the
 * settings, and what uninstalling removes or keeps. Each test function starts with a fresh
 * TestHome and a fresh Settings object. The tests create agent folders or blocking files, call
 * install, uninstall or isInstalled, and then compare against three things: a snapshot of every
 * file's mode and bytes, a read-back copy of the settings file, and the in-memory settings values.
 * Failure cases check that the installation stops and that the previous record stays both on disk
 * and in memory.
 */
#include "memory/MemoryTools.h"

#include "platform/Error.h"
#include "settings/Settings.h"

#include "TestHome.h"
#include "TestMain.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTest>

#include <sys/stat.h>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

// Relative to the home folder. The install tests expect this file with mode 755 and the reader
// script's exact bytes.
const QString scriptFile = u".local/bin/lumafold"_s;

// The two stored values an installation sets: whether it counts as installed, and the display
// names of the agents it wrote skills for.
struct Keys
{
    bool installed = false;
    QStringList agents;
};

// Compared as text so that a failure shows both values.
QString describe(const Keys &keys)
{
    return u"installed=%1 agents=[%2]"_s.arg(keys.installed).arg(keys.agents.join(u", "_s));
}

// Read from a copy of the settings file: settings objects of one process share what they wrote
// without parsing it again, and the next launch sees only what the file says.
Keys storedKeys(const TestHome &home)
{
    // Each read-back gets a new file name because QFile::copy will not overwrite an existing file,
    // and secondRunChangesNothing reads back twice.
    static int copies = 0;
    const QString copy = home.configPath() + u"/readback-%1.conf"_s.arg(++copies);
    // A missing settings file gives an agent list holding a marker, so it never compares equal to
    // an expected empty record.
    if (!QFile::copy(home.settingsFile(), copy))
        return {false, {u"<no settings file>"_s}};
    const Settings stored(copy);
    return {stored.memoryToolsInstalled(), stored.memoryToolsAgents()};
}

int mode(const QString &path)
{
    struct stat status
    {};
    // Uses stat rather than QFileInfo so the mode is compared as plain octal bits. A path that
    // cannot be read gives -1.
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    // The mask drops the file-type bits and keeps the permission bits along with setuid, setgid
    // and sticky.
    return int(status.st_mode & 07777);
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    // A missing or unreadable file gives a marker, so it never compares equal to an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

} // namespace

class MemoryToolsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Settings is created after TestHome and destroyed before it, so it never outlives the folder
    // whose settings file the tests read.
    void init()
    {
        m_home = std::make_unique<TestHome>();
        m_settings = std::make_unique<Settings>();
    }
    void cleanup()
    {
        m_settings.reset();
        m_home.reset();
    }

    void install_data();
    void install();
    void secondRunChangesNothing();
    void replacesExistingFiles();
    void failureKeepsKeys_data();
    void failureKeepsKeys();
    void isInstalled();
    void aRecordThatCannotBeSavedFailsTheInstallation();
    void installedFilesAreListed();
    void pathLine_data();
    void pathLine();
    void uninstallRemovesWhatInstallWrote();
    void uninstallKeepsFilesThatAreNotItsOwn();

private:
    // The absolute path of a relative path under the temporary home.
    QString home(const QString &relative) const { return m_home->path() + u'/' + relative; }
    // Every file below the home folder apart from the settings store, with its mode and contents.
    QMap<QString, QString> files() const;
    // Creates each folder along with its parents. A failed QVERIFY here returns only from this
    // helper: the test is marked failed, but the caller goes on running.
    void makeFolders(const QStringList &folders) const;

    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<Settings> m_settings;
};

void MemoryToolsTest::installedFilesAreListed()
{
    makeFolders({u".claude"_s, u".agents"_s});
    // With nothing installed, the script path is empty.
    QCOMPARE(MemoryTools::installedFiles().script, QString());
    MemoryTools::install(*m_settings);
    const MemoryTools::Files files = MemoryTools::installedFiles();
    QCOMPARE(files.script, home(scriptFile));
    // The expected skill paths come in the order the agent folders were given.
    QCOMPARE(files.skillDocuments,
             (QStringList{home(u".claude/skills/lumafold/SKILL.md"_s), home(u".agents/skills/lumafold/SKILL.md"_s)}));
}

// %HOME% stands for the test's home path and is replaced in pathLine. A trailing slash still
// counts as listed; a folder whose name only begins the same way does not.
void MemoryToolsTest::pathLine_data()
{
    QTest::addColumn<QString>("searchPath");
    QTest::addColumn<bool>("needed");
    QTest::newRow("a fresh login's path, without ~/.local/bin") << u"/usr/local/bin:/usr/bin:/bin"_s << true;
    QTest::newRow("empty") << QString() << true;
    QTest::newRow("listed") << u"/usr/bin:%HOME%/.local/bin:/bin"_s << false;
    QTest::newRow("listed with a trailing slash") << u"%HOME%/.local/bin/:/usr/bin"_s << false;
    QTest::newRow("a folder that only starts alike") << u"%HOME%/.local/bin2:/usr/bin"_s << true;
}

void MemoryToolsTest::pathLine()
{
    QFETCH(QString, searchPath);
    QFETCH(bool, needed);
    // QString::replace changes the fetched string in place. Rows without the placeholder pass
    // through unchanged.
    const std::optional<QString> line = MemoryTools::pathLine(searchPath.replace(u"%HOME%"_s, m_home->path()));
    QCOMPARE(line.has_value(), needed);
    if (needed)
        QCOMPARE(*line, u"export PATH=\"$HOME/.local/bin:$PATH\""_s);
}

void MemoryToolsTest::uninstallRemovesWhatInstallWrote()
{
    // Only these two agent folders exist, so uninstall should remove exactly the script plus two
    // skill files and their folders.
    makeFolders({u".claude"_s, u".codex"_s});
    // Something of the user's beside what install writes stays.
    QVERIFY(QDir().mkpath(home(u".claude/skills/other"_s)));
    QVERIFY(QDir().mkpath(home(u".local/bin"_s)));
    QFile own(home(u".local/bin/mine"_s));
    QVERIFY(own.open(QIODevice::WriteOnly));
    own.close();
    MemoryTools::install(*m_settings);
    QVERIFY(MemoryTools::isInstalled(*m_settings));

    const MemoryTools::Removal removal = MemoryTools::uninstall(*m_settings);
    // Each skill file is listed before the folder holding it, because a folder can only go once it
    // is empty.
    QCOMPARE(removal.removed,
             (QStringList{home(scriptFile), home(u".claude/skills/lumafold/SKILL.md"_s),
                          home(u".claude/skills/lumafold"_s), home(u".codex/skills/lumafold/SKILL.md"_s),
                          home(u".codex/skills/lumafold"_s)}));
    QVERIFY(removal.kept.isEmpty());
    // Only the user's file is left. .config is left out by files(), and empty folders are not
    // listed.
    QCOMPARE(files().keys(), QStringList{u".local/bin/mine"_s});
    QVERIFY(QFileInfo(home(u".claude/skills/other"_s)).isDir());
    // No later start writes them again.
    QVERIFY(!MemoryTools::isInstalled(*m_settings));
    // The record on disk must be cleared to not-installed with no agents, not just the in-memory
    // value.
    QCOMPARE(describe(storedKeys(*m_home)), describe({false, {}}));

    // Nothing left to remove: nothing happens.
    const MemoryTools::Removal again = MemoryTools::uninstall(*m_settings);
    QVERIFY(again.removed.isEmpty() && again.kept.isEmpty());
}

void MemoryToolsTest::uninstallKeepsFilesThatAreNotItsOwn()
{
    // These are the paths install would write, but filled with text that is not the program's.
    makeFolders({u".claude/skills/lumafold"_s, u".local/bin"_s});
    for (const QString &path : {home(scriptFile), home(u".claude/skills/lumafold/SKILL.md"_s)}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The file is closed when it goes out of scope at the end of each pass, so its bytes are
        // on disk before uninstall reads them.
        file.write("#!/bin/sh\necho my own lumafold\n");
    }
    const MemoryTools::Removal removal = MemoryTools::uninstall(*m_settings);
    QVERIFY(removal.removed.isEmpty());
    // Foreign files are reported as kept and are left byte for byte as they were.
    QCOMPARE(removal.kept, (QStringList{home(scriptFile), home(u".claude/skills/lumafold/SKILL.md"_s)}));
    QCOMPARE(contents(home(scriptFile)), QByteArray("#!/bin/sh\necho my own lumafold\n"));

    // An earlier version's texts are the program's own: they begin alike.
    QFile older(home(scriptFile));
    QVERIFY(older.open(QIODevice::WriteOnly));
    const QStringList lines = MemoryTools::readerScript().split(u'\n');
    // Only the first two lines match the current script; the rest differs.
    older.write((lines.at(0) + u'\n' + lines.at(1) + u"\necho an older reader\n"_s).toUtf8());
    older.close();
    // The skill document still holds foreign text and stays, so only the script is removed this
    // time.
    QCOMPARE(MemoryTools::uninstall(*m_settings).removed, QStringList{home(scriptFile)});
}

// Keys are paths relative to home; values are the octal mode, then the contents in hex. Comparing
// two maps checks names, permissions and bytes all at once. For example, a 0755 file holding "ab"
// gives "755 6162".
QMap<QString, QString> MemoryToolsTest::files() const
{
    QMap<QString, QString> result;
    // QDir::Files leaves folders out, so an empty folder never shows up in a snapshot.
    QDirIterator iterator(m_home->path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    const QDir root(m_home->path());
    while (iterator.hasNext()) {
        const QString path = iterator.next();
        const QString relative = root.relativeFilePath(path);
        // The settings store is read through storedKeys instead.
        if (relative.startsWith(u".config/"_s))
            continue;
        result.insert(relative, u"%1 %2"_s.arg(mode(path), 0, 8).arg(QString::fromUtf8(contents(path).toHex())));
    }
    return result;
}

void MemoryToolsTest::makeFolders(const QStringList &folders) const
{
    for (const QString &folder : folders)
        QVERIFY(QDir().mkpath(home(folder)));
}

// The columns are: folders made beforehand, the agent names install should return, and the skill
// files it should write. Rows show that .agents gets a skill without an agent name, that .pi alone
// is not enough without .pi/agent, and that the returned names follow their own order, not the
// order the folders were made in.
void MemoryToolsTest::install_data()
{
    QTest::addColumn<QStringList>("folders");
    QTest::addColumn<QStringList>("agents");
    QTest::addColumn<QStringList>("skills");

    QTest::newRow("Claude Code and Codex")
        << QStringList{u".claude"_s, u".codex"_s} << QStringList{u"Claude Code"_s, u"Codex"_s}
        << QStringList{u".claude/skills/lumafold/SKILL.md"_s, u".codex/skills/lumafold/SKILL.md"_s};
    QTest::newRow("only .agents") << QStringList{u".agents"_s} << QStringList{}
                                  << QStringList{u".agents/skills/lumafold/SKILL.md"_s};
    QTest::newRow("no agent folders") << QStringList{} << QStringList{} << QStringList{};
    QTest::newRow(".pi without agent") << QStringList{u".pi"_s} << QStringList{} << QStringList{};
    QTest::newRow("only Pi") << QStringList{u".pi/agent"_s} << QStringList{u"Pi"_s}
                             << QStringList{u".pi/agent/skills/lumafold/SKILL.md"_s};
    QTest::newRow("all four") << QStringList{u".agents"_s, u".pi/agent"_s, u".codex"_s, u".claude/skills"_s}
                              << QStringList{u"Claude Code"_s, u"Codex"_s, u"Pi"_s}
                              << QStringList{u".agents/skills/lumafold/SKILL.md"_s,
                                             u".claude/skills/lumafold/SKILL.md"_s,
                                             u".codex/skills/lumafold/SKILL.md"_s,
                                             u".pi/agent/skills/lumafold/SKILL.md"_s};
}

void MemoryToolsTest::install()
{
    QFETCH(QStringList, folders);
    QFETCH(QStringList, agents);
    QFETCH(QStringList, skills);
    makeFolders(folders);

    QCOMPARE(MemoryTools::install(*m_settings), agents);

    QMap<QString, QString> expected;
    // The script's mode is fixed at 755. A skill's mode is read from the file itself (next lines),
    // so only its contents are pinned down.
    expected.insert(scriptFile, u"755 "_s + QString::fromUtf8(MemoryTools::readerScript().toUtf8().toHex()));
    for (const QString &skill : skills)
        expected.insert(skill, u"%1 %2"_s.arg(mode(home(skill)), 0, 8)
                                   .arg(QString::fromUtf8(MemoryTools::skillDocument().toUtf8().toHex())));
    // Equal maps also prove that nothing else was written outside .config.
    QCOMPARE(files(), expected);
    QCOMPARE(describe(storedKeys(*m_home)), describe({true, agents}));
    QVERIFY(MemoryTools::isInstalled(*m_settings));
}

void MemoryToolsTest::secondRunChangesNothing()
{
    makeFolders({u".claude"_s, u".codex"_s});
    const QStringList first = MemoryTools::install(*m_settings);
    const QMap<QString, QString> before = files();
    const Keys keys = storedKeys(*m_home);

    // A second install returns the same names and leaves every file's mode, every file's bytes and
    // the stored record unchanged.
    QCOMPARE(MemoryTools::install(*m_settings), first);
    QCOMPARE(files(), before);
    QCOMPARE(describe(storedKeys(*m_home)), describe(keys));
}

void MemoryToolsTest::replacesExistingFiles()
{
    // Making .codex/skills/lumafold also makes .codex, so that agent is found.
    makeFolders({u".local/bin"_s, u".codex/skills/lumafold"_s});
    for (const QString &path : {scriptFile, u".codex/skills/lumafold/SKILL.md"_s}) {
        QFile file(home(path));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("an older text that is longer than nothing\n");
        file.close();
        // The old files are owner read/write only, so the script's 0755 must be set again, not
        // inherited.
        QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    }

    QCOMPARE(MemoryTools::install(*m_settings), QStringList{u"Codex"_s});
    QCOMPARE(contents(home(scriptFile)), MemoryTools::readerScript().toUtf8());
    QCOMPARE(mode(home(scriptFile)), 0755);
    QCOMPARE(contents(home(u".codex/skills/lumafold/SKILL.md"_s)), MemoryTools::skillDocument().toUtf8());
}

// blockingFile is made as an empty file and blockingFolder as a folder, each where install needs
// the other kind. written is the sorted list of files expected to be new afterwards. The rows show
// the script is written before any skill, and the .claude skill is written before the .codex one.
void MemoryToolsTest::failureKeepsKeys_data()
{
    QTest::addColumn<QString>("blockingFile");
    QTest::addColumn<QString>("blockingFolder");
    QTest::addColumn<QStringList>("written");

    QTest::newRow(".local is a file") << u".local"_s << QString() << QStringList{};
    QTest::newRow("script path is a folder") << QString() << scriptFile << QStringList{};
    QTest::newRow("second agent's skills path is a file")
        << u".codex/skills"_s << QString() << QStringList{u".claude/skills/lumafold/SKILL.md"_s, scriptFile};
    QTest::newRow("first agent's SKILL.md is a folder")
        << QString() << u".claude/skills/lumafold/SKILL.md"_s << QStringList{scriptFile};
}

void MemoryToolsTest::failureKeepsKeys()
{
    QFETCH(QString, blockingFile);
    QFETCH(QString, blockingFolder);
    QFETCH(QStringList, written);

    // All three agent folders exist, so a skill written after a failure would show up in created.
    makeFolders({u".claude"_s, u".codex"_s, u".agents"_s});
    if (!blockingFolder.isEmpty())
        makeFolders({blockingFolder});
    if (!blockingFile.isEmpty()) {
        QFile file(home(blockingFile));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // Installed before, for other agents: a failed reinstallation keeps that record.
    const Keys previous{true, {u"Pi"_s, u"Codex"_s}};
    // Recorded before the snapshot, so the failed install must leave this record in the file and
    // in memory.
    m_settings->setMemoryToolsInstalled(previous.agents);
    const QMap<QString, QString> before = files();

    try {
        MemoryTools::install(*m_settings);
        QFAIL("the installation went through");
    } catch (const PlatformError &error) {
        const QString blocked = blockingFile.isEmpty() ? blockingFolder : blockingFile;
        // The error text must name the relative path that blocked the installation.
        QVERIFY2(error.localizedDescription().contains(blocked), qPrintable(error.localizedDescription()));
    }

    // The blocking file was already in the snapshot, so only files written by install remain. They
    // come out sorted, as QMap keys.
    QStringList created = files().keys();
    for (const QString &path : before.keys())
        created.removeOne(path);
    QCOMPARE(created, written);
    QCOMPARE(describe(storedKeys(*m_home)), describe(previous));
    QCOMPARE(m_settings->memoryToolsAgents(), previous.agents);
}

void MemoryToolsTest::isInstalled()
{
    QVERIFY(!MemoryTools::isInstalled(*m_settings));

    // A script without the recorded installation does not count.
    QVERIFY(QDir().mkpath(home(u".local/bin"_s)));
    QFile script(home(scriptFile));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.close();
    QVERIFY(!MemoryTools::isInstalled(*m_settings));

    MemoryTools::install(*m_settings);
    QVERIFY(MemoryTools::isInstalled(*m_settings));

    // Removing the script is enough for isInstalled to fail, even though the record on disk still
    // says installed.
    QVERIFY(QFile::remove(home(scriptFile)));
    QVERIFY(!MemoryTools::isInstalled(*m_settings));
    QCOMPARE(storedKeys(*m_home).installed, true);
}

void MemoryToolsTest::aRecordThatCannotBeSavedFailsTheInstallation()
{
    makeFolders({u".claude"_s});
    // A file where the settings folder belongs.
    QFile blocker(QFileInfo(m_home->settingsFile()).absolutePath());
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    // The error comes after the files were written: the script exists, but the in-memory record
    // stays unset.
    QVERIFY_THROWS_EXCEPTION(Settings::WriteError, MemoryTools::install(*m_settings));
    // The files are in place, but an installation not recorded does not count.
    QVERIFY(QFileInfo(home(scriptFile)).isExecutable());
    QVERIFY(!m_settings->memoryToolsInstalled());
    QVERIFY(!MemoryTools::isInstalled(*m_settings));
}

LUMAFOLD_TEST_MAIN(MemoryToolsTest)
#include "testMemoryTools.moc"
