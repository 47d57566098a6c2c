#include "TestMain.h"

#include "settings/Settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include <sys/stat.h>

#include <functional>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

using Write = std::function<void(Settings &)>;
using Read = std::function<QVariant(const Settings &)>;

const QList<QByteArray> changeSignals{
    "allowsEditsChanged()",    "projectsChanged()",       "changeTokenChanged()", "memoryChangeTokenChanged()",
    "sessionChanged(QString)", "didShowWelcomeChanged()", "memoryToolsChanged()", "speechCommandsChanged()",
};

// Counts every change signal of one Settings object.
class ChangeSpies
{
public:
    explicit ChangeSpies(Settings &settings)
    {
        for (const QByteArray &signature : changeSignals)
            m_spies.emplace_back(signature, std::make_unique<QSignalSpy>(&settings, ("2" + signature).constData()));
    }

    // "signature×count" for every signal that fired, so a failure shows what did.
    QStringList fired() const
    {
        QStringList result;
        for (const auto &[signature, spy] : m_spies) {
            if (!spy->isEmpty())
                result << u"%1×%2"_s.arg(QString::fromLatin1(signature)).arg(spy->size());
        }
        return result;
    }

private:
    std::vector<std::pair<QByteArray, std::unique_ptr<QSignalSpy>>> m_spies;
};

QString fileMode(const QString &path)
{
    struct stat status
    {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return u"missing"_s;
    return QString::number(status.st_mode & 07777, 8);
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// The file as the next launch reads it. Settings objects of one process share what they wrote
// through Qt's cache; a copy under a name of its own can only be read from the disk.
std::unique_ptr<Settings> fromDisk(const QString &path)
{
    static int copies = 0;
    const QString copy = QFileInfo(path).absolutePath() + u"/../readback-%1.conf"_s.arg(++copies);
    QFile::remove(copy);
    if (QFileInfo::exists(path) && !QFile::copy(path, copy))
        qWarning("could not copy %s", qPrintable(path));
    return std::make_unique<Settings>(copy);
}

Project project(const QString &key)
{
    return {key, key.toUpper(), u"/srv/"_s + key};
}

using Commands = QMap<QString, QString>;

} // namespace

Q_DECLARE_METATYPE(Write)
Q_DECLARE_METATYPE(Commands)
Q_DECLARE_METATYPE(Read)

class TestSettings : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        m_home = std::make_unique<TestHome>();
        m_path = m_home->path() + u"/settings/Lumafold/LumafoldMac.conf"_s;
    }
    void cleanup() { m_home.reset(); }

    void everyKeyRoundTrips_data()
    {
        QTest::addColumn<Write>("write");
        QTest::addColumn<Read>("read");
        QTest::addColumn<QVariant>("expected");
        QTest::addColumn<QByteArray>("signal");
        QTest::addColumn<int>("announcements");

        const QList<Project> projects{project(u"notes"_s), {u"笔记2024"_s, u"笔记 2024"_s, u"/home/me/笔记 2024"_s}};
        QTest::newRow("allowsEdits") << Write([](Settings &s) { s.setAllowsEdits(true); })
                                     << Read([](const Settings &s) { return QVariant(s.allowsEdits()); })
                                     << QVariant(true) << QByteArray("allowsEditsChanged()") << 1;
        QTest::newRow("projects, in order") << Write([projects](Settings &s) { s.setProjects(projects); })
                                            << Read([](const Settings &s) { return QVariant::fromValue(s.projects()); })
                                            << QVariant::fromValue(projects) << QByteArray("projectsChanged()") << 1;
        QTest::newRow("changeToken, any bytes")
            << Write([](Settings &s) { s.setChangeToken(QByteArray("\0\x01zone-token\xff", 14)); })
            << Read([](const Settings &s) { return QVariant(s.changeToken().value_or("<none>")); })
            << QVariant(QByteArray("\0\x01zone-token\xff", 14)) << QByteArray("changeTokenChanged()") << 1;
        QTest::newRow("memoryChangeToken")
            << Write([](Settings &s) { s.setMemoryChangeToken(QByteArray("memory-7")); })
            << Read([](const Settings &s) { return QVariant(s.memoryChangeToken().value_or("<none>")); })
            << QVariant(QByteArray("memory-7")) << QByteArray("memoryChangeTokenChanged()") << 1;
        QTest::newRow("session with a comma")
            << Write([](Settings &s) { s.setSession(u"notes"_s, u"sess-1,2"_s); })
            << Read([](const Settings &s) { return QVariant(s.session(u"notes"_s).value_or(u"<none>"_s)); })
            << QVariant(u"sess-1,2"_s) << QByteArray("sessionChanged(QString)") << 1;
        QTest::newRow("session removed") << Write([](Settings &s) {
            s.setSession(u"notes"_s, u"sess-1"_s);
            s.removeSession(u"notes"_s);
        }) << Read([](const Settings &s) { return QVariant(s.session(u"notes"_s).value_or(u"<none>"_s)); })
                                         << QVariant(u"<none>"_s) << QByteArray("sessionChanged(QString)") << 2;
        QTest::newRow("didShowWelcome") << Write([](Settings &s) { s.setDidShowWelcome(true); })
                                        << Read([](const Settings &s) { return QVariant(s.didShowWelcome()); })
                                        << QVariant(true) << QByteArray("didShowWelcomeChanged()") << 1;
        QTest::newRow("memory tools for two agents") << Write([](Settings &s) {
            s.setMemoryToolsInstalled({u"Claude Code"_s, u"Codex"_s});
        }) << Read([](const Settings &s) {
            return QVariant(QStringList{QVariant(s.memoryToolsInstalled()).toString()} + s.memoryToolsAgents());
        }) << QVariant(QStringList{u"true"_s, u"Claude Code"_s, u"Codex"_s})
                                                     << QByteArray("memoryToolsChanged()") << 1;
        QTest::newRow("memory tools for one agent")
            << Write([](Settings &s) { s.setMemoryToolsInstalled({u"Pi"_s}); })
            << Read([](const Settings &s) { return QVariant(s.memoryToolsAgents()); }) << QVariant(QStringList{u"Pi"_s})
            << QByteArray("memoryToolsChanged()") << 1;
        QTest::newRow("memory tools for no named agent")
            << Write([](Settings &s) { s.setMemoryToolsInstalled({}); }) << Read([](const Settings &s) {
                   return QVariant(QStringList{QVariant(s.memoryToolsInstalled()).toString()} + s.memoryToolsAgents());
               })
            << QVariant(QStringList{u"true"_s}) << QByteArray("memoryToolsChanged()") << 1;
        const Commands commands{{u"zh-CN"_s, u"~/whisper.cpp/build/bin/whisper-cli -l {language} -f '{wav}'"_s},
                                {u"en-US"_s, u"\"/opt/语音 识别/run\" {wav}"_s}};
        QTest::newRow("speech commands, quotes and all")
            << Write([commands](Settings &s) { s.setSpeechCommands(commands); })
            << Read([](const Settings &s) { return QVariant::fromValue(s.speechCommands()); })
            << QVariant::fromValue(commands) << QByteArray("speechCommandsChanged()") << 1;
        QTest::newRow("speech commands removed") << Write([commands](Settings &s) {
            s.setSpeechCommands(commands);
            s.setSpeechCommands({});
        }) << Read([](const Settings &s) { return QVariant::fromValue(s.speechCommands()); })
                                                 << QVariant::fromValue(Commands{})
                                                 << QByteArray("speechCommandsChanged()") << 2;
    }

    void everyKeyRoundTrips()
    {
        QFETCH(Write, write);
        QFETCH(Read, read);
        QFETCH(QVariant, expected);
        QFETCH(QByteArray, signal);
        QFETCH(int, announcements);

        Settings settings(m_path);
        ChangeSpies spies(settings);
        write(settings);

        QCOMPARE(read(settings), expected);
        // What the agent keeps for itself goes to the disk in the background.
        settings.waitForBackgroundWrites();
        QCOMPARE(read(*fromDisk(m_path)), expected);
        QCOMPARE(spies.fired(), QStringList{u"%1×%2"_s.arg(QString::fromLatin1(signal)).arg(announcements)});
    }

    void anUnchangedValueIsNotWritten_data()
    {
        QTest::addColumn<Write>("write");
        QTest::newRow("allowsEdits") << Write([](Settings &s) { s.setAllowsEdits(true); });
        QTest::newRow("projects") << Write([](Settings &s) { s.setProjects({project(u"a"_s), project(u"b"_s)}); });
        QTest::newRow("changeToken") << Write([](Settings &s) { s.setChangeToken(QByteArray("t-1")); });
        QTest::newRow("memoryChangeToken") << Write([](Settings &s) { s.setMemoryChangeToken(QByteArray("m-1")); });
        QTest::newRow("session") << Write([](Settings &s) { s.setSession(u"a"_s, u"sess"_s); });
        QTest::newRow("didShowWelcome") << Write([](Settings &s) { s.setDidShowWelcome(true); });
        QTest::newRow("memory tools") << Write([](Settings &s) { s.setMemoryToolsInstalled({u"Codex"_s}); });
        QTest::newRow("speech commands") << Write([](Settings &s) {
            s.setSpeechCommands({{u"zh-CN"_s, u"recognise {wav}"_s}});
        });
    }

    void anUnchangedValueIsNotWritten()
    {
        QFETCH(Write, write);
        Settings settings(m_path);
        write(settings);
        // The agent's own keys land in the background; the file is compared once they have.
        settings.waitForBackgroundWrites();
        const QByteArray saved = contents(m_path);
        struct stat before
        {};
        QCOMPARE(::stat(QFile::encodeName(m_path).constData(), &before), 0);

        ChangeSpies spies(settings);
        write(settings);
        settings.waitForBackgroundWrites();

        QCOMPARE(spies.fired(), QStringList());
        struct stat after
        {};
        QCOMPARE(::stat(QFile::encodeName(m_path).constData(), &after), 0);
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        QCOMPARE(contents(m_path), saved);
    }

    // The values an absent key reads as are not changes either: nothing is created on disk.
    void settingWhatAnAbsentKeyReadsWritesNothing()
    {
        Settings settings(m_path);
        ChangeSpies spies(settings);
        settings.setAllowsEdits(false);
        settings.setDidShowWelcome(false);
        settings.setProjects({});
        settings.setChangeToken(std::nullopt);
        settings.setMemoryChangeToken(std::nullopt);
        settings.removeSession(u"nothing"_s);
        settings.setSpeechCommands({});

        QCOMPARE(spies.fired(), QStringList());
        QVERIFY(!QFileInfo::exists(m_path));
    }

    // What the agent set and the writer thread has not written yet goes to the disk with the
    // next setting the user changes, and a later value of the agent's is not undone by it.
    void theNextForegroundWriteTakesTheAgentsValuesAlong()
    {
        Settings settings(m_path);
        settings.setMemoryChangeToken(QByteArray("m-1"));
        settings.setSession(u"notes"_s, u"sess-1"_s);
        settings.setAllowsEdits(true);
        {
            const auto onDisk = fromDisk(m_path);
            QCOMPARE(onDisk->memoryChangeToken(), QByteArray("m-1"));
            QCOMPARE(onDisk->session(u"notes"_s), u"sess-1"_s);
            QCOMPARE(onDisk->allowsEdits(), true);
        }

        settings.setMemoryChangeToken(QByteArray("m-2"));
        settings.removeSession(u"notes"_s);
        settings.setDidShowWelcome(true);
        settings.setMemoryChangeToken(QByteArray("m-3"));
        QCOMPARE(settings.memoryChangeToken(), QByteArray("m-3"));
        QCOMPARE(settings.session(u"notes"_s), std::nullopt);
        settings.waitForBackgroundWrites();
        const auto onDisk = fromDisk(m_path);
        QCOMPARE(onDisk->memoryChangeToken(), QByteArray("m-3"));
        QCOMPARE(onDisk->session(u"notes"_s), std::nullopt);
        QCOMPARE(onDisk->didShowWelcome(), true);
    }

    void aFailedWriteThrowsAndIsForgotten_data()
    {
        QTest::addColumn<bool>("savedBefore");
        QTest::newRow("the folder is a regular file") << false;
        QTest::newRow("the file is a folder after a value was saved") << true;
    }

    void aFailedWriteThrowsAndIsForgotten()
    {
        QFETCH(bool, savedBefore);
        const QString folder = QFileInfo(m_path).absolutePath();
        const QString blocker = savedBefore ? m_path : folder;
        const QString aside = m_path + u".aside"_s;
        const QList<Project> old = savedBefore ? QList<Project>{project(u"old"_s)} : QList<Project>{};

        Settings settings(m_path);
        if (savedBefore) {
            settings.setProjects(old);
            QVERIFY(QFile::rename(m_path, aside));
            QVERIFY(QDir().mkpath(blocker));
        } else {
            QVERIFY(QDir().mkpath(QFileInfo(folder).absolutePath()));
            QFile file(blocker);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.close();
            QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        }

        ChangeSpies spies(settings);
        try {
            settings.setProjects({project(u"new"_s)});
            QFAIL("the write went through");
        } catch (const Settings::WriteError &error) {
            QVERIFY2(error.localizedDescription().startsWith(u"无法保存设置："_s),
                     qPrintable(error.localizedDescription()));
            QVERIFY(error.localizedDescription().contains(m_path));
        }
        QCOMPARE(settings.projects(), old);
        QCOMPARE(spies.fired(), QStringList());
        if (!savedBefore)
            QCOMPARE(fileMode(blocker), u"644"_s); // someone else's file keeps its mode

        // Unblocked, the next write succeeds, and the value that failed is not saved with it.
        if (savedBefore) {
            QVERIFY(QDir().rmdir(blocker));
            QVERIFY(QFile::rename(aside, m_path));
        } else {
            QVERIFY(QFile::remove(blocker));
        }
        settings.setAllowsEdits(true);
        QCOMPARE(settings.projects(), old);
        const auto onDisk = fromDisk(m_path);
        QCOMPARE(onDisk->allowsEdits(), true);
        QCOMPARE(onDisk->projects(), old);
        QVERIFY(!contents(m_path).contains("new"));
    }

    void folderAndFileArePrivateFromTheFirstWrite_data()
    {
        QTest::addColumn<bool>("existedWide");
        QTest::newRow("created by the first write") << false;
        QTest::newRow("existed with wider modes") << true;
    }

    void folderAndFileArePrivateFromTheFirstWrite()
    {
        QFETCH(bool, existedWide);
        // The standard store, where the program keeps its settings.
        Settings settings;
        const QString path = settings.filePath();
        QCOMPARE(path, m_home->settingsFile());
        const QString folder = QFileInfo(path).absolutePath();
        if (existedWide) {
            QVERIFY(QDir().mkpath(folder));
            QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("[General]\ndidShowWelcome=true\n");
            file.close();
            QVERIFY(::chmod(QFile::encodeName(path).constData(), 0644) == 0);
        }

        settings.setAllowsEdits(true);
        QCOMPARE(fileMode(folder), u"700"_s);
        QCOMPARE(fileMode(path), u"600"_s);
        // The file is replaced as a whole on every write; the copy keeps the mode.
        settings.setSession(u"notes"_s, u"sess-1"_s);
        QCOMPARE(fileMode(path), u"600"_s);
        QCOMPARE(fromDisk(path)->didShowWelcome(), existedWide);
    }

    void anUnreadableProjectListReadsEmptyUntilTheNextChange_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::newRow("not JSON") << QVariant(QByteArray("not json"));
        QTest::newRow("not an array") << QVariant(QByteArray(R"({"key":"a","name":"A","path":"/a"})"));
        QTest::newRow("one object lacks its path")
            << QVariant(QByteArray(R"([{"key":"a","name":"A","path":"/a"},{"key":"b","name":"B"}])"));
        QTest::newRow("a key that is a number") << QVariant(QByteArray(R"([{"key":1,"name":"A","path":"/a"}])"));
        QTest::newRow("text rather than data") << QVariant(u"[]"_s);
    }

    void anUnreadableProjectListReadsEmptyUntilTheNextChange()
    {
        QFETCH(QVariant, stored);
        {
            QSettings raw(m_path, QSettings::NativeFormat);
            raw.setValue(u"projects"_s, stored);
        }
        const QByteArray written = contents(m_path);

        Settings settings(m_path);
        QVERIFY(settings.projects().isEmpty());
        // Reading leaves the value alone.
        settings.setAllowsEdits(true);
        QVERIFY(contents(m_path).contains(written.mid(written.indexOf("projects="), 16)));

        QSignalSpy changed(&settings, &Settings::projectsChanged);
        settings.setProjects({project(u"fresh"_s)});
        QCOMPARE(changed.size(), 1);
        QCOMPARE(fromDisk(m_path)->projects(), QList<Project>{project(u"fresh"_s)});
    }

    void anUnreadableSpeechCommandMapReadsEmptyUntilTheNextChange_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::newRow("not JSON") << QVariant(QByteArray("whisper {wav}"));
        QTest::newRow("an array") << QVariant(QByteArray(R"(["whisper {wav}"])"));
        QTest::newRow("a command that is a number") << QVariant(QByteArray(R"({"zh-CN":"a {wav}","en-US":7})"));
        QTest::newRow("text rather than data") << QVariant(uR"({"zh-CN":"a {wav}"})"_s);
    }

    void anUnreadableSpeechCommandMapReadsEmptyUntilTheNextChange()
    {
        QFETCH(QVariant, stored);
        {
            QSettings raw(m_path, QSettings::NativeFormat);
            raw.setValue(u"speechCommands"_s, stored);
        }

        Settings settings(m_path);
        QVERIFY(settings.speechCommands().isEmpty());
        // Empty is what it reads, but the unreadable value is still there to replace.
        QSignalSpy changed(&settings, &Settings::speechCommandsChanged);
        settings.setSpeechCommands({});
        QCOMPARE(changed.size(), 1);
        QVERIFY(!contents(m_path).contains("speechCommands"));
    }

private:
    std::unique_ptr<TestHome> m_home;
    QString m_path;
};

LUMAFOLD_TEST_MAIN(TestSettings)
#include "testSettings.moc"
