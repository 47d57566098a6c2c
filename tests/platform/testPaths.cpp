#include "CoroTest.h"
#include "TestHome.h"
#include "TestMain.h"

#include "cloud/LocalCloudDatabase.h"
#include "cloud/TalkSchema.h"
#include "memory/MemoryStore.h"
#include "platform/FileSecretStore.h"
#include "platform/Paths.h"
#include "platform/SingleInstance.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// The rights of a folder, as stat gives them: 0700, 0755, ...
int modeOf(const QString &path)
{
    struct stat status
    {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    return int(status.st_mode & 07777);
}

// Sets the process's umask for a scope: the folders' rights must not depend on it.
class Umask
{
public:
    explicit Umask(mode_t mask)
        : m_previous(::umask(mask))
    {
    }
    ~Umask() { ::umask(m_previous); }
    Umask(const Umask &) = delete;
    Umask &operator=(const Umask &) = delete;

private:
    mode_t m_previous;
};

// Each way the program or the tool comes to make a folder in the application-support folder; the
// folder it makes, relative to the application-support folder.
enum class Creator { MemoryStore, EmbeddedCloud, SingleInstance, SecretStore, CloudTool };

QString createThrough(Creator creator)
{
    switch (creator) {
    case Creator::MemoryStore:
        MemoryStore();
        return QString();
    case Creator::EmbeddedCloud: {
        LocalCloudDatabase cloud(LocalCloudDatabase::defaultDirectory(TalkSchema::containerIdentifier()));
        CoroTest::await(cloud.saveZone(TalkSchema::talkZoneID()));
        return u"LocalCloud/%1/assets"_s.arg(TalkSchema::containerIdentifier());
    }
    case Creator::SingleInstance: {
        SingleInstance instance;
        if (!instance.tryLock())
            throw std::runtime_error("the lock was not taken");
        return QString();
    }
    case Creator::SecretStore:
        FileSecretStore(FileSecretStore::defaultDirectory()).writeNow(u"key"_s, u"secret"_s);
        return u"Secrets"_s;
    case Creator::CloudTool: {
        QProcess tool;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"HOME"_s, QDir::homePath());
        tool.setProcessEnvironment(environment);
        tool.start(QStringLiteral(LUMAFOLD_BIN_DIR "/lumafold-cloud"),
                   {u"memory"_s, u"put"_s, u"--id"_s, u"a"_s, u"--start"_s, u"1714550400"_s, u"--text"_s, u"x"_s});
        if (!tool.waitForFinished(30000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
            throw std::runtime_error(tool.readAllStandardError().toStdString());
        return u"LocalCloud/%1/assets"_s.arg(TalkSchema::containerIdentifier());
    }
    }
    return QString();
}

} // namespace

Q_DECLARE_METATYPE(Creator)

class TestPaths : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everyCreatorKeepsTheFolderPrivate_data()
    {
        QTest::addColumn<Creator>("creator");
        QTest::addColumn<bool>("existsOpen");
        const QList<std::pair<const char *, Creator>> creators = {
            {"the segment store", Creator::MemoryStore},
            {"the embedded cloud", Creator::EmbeddedCloud},
            {"the single-instance lock", Creator::SingleInstance},
            {"the secret file", Creator::SecretStore},
            {"lumafold-cloud", Creator::CloudTool},
        };
        for (const auto &[name, creator] : creators) {
            QTest::addRow("%s makes it", name) << creator << false;
            QTest::addRow("%s tightens it", name) << creator << true;
        }
    }

    void everyCreatorKeepsTheFolderPrivate()
    {
        QFETCH(Creator, creator);
        QFETCH(bool, existsOpen);
        TestHome home;
        const Umask usual(022);
        const QString support = Paths::applicationSupport();
        if (existsOpen) {
            // As an earlier version or another program left it: open to everyone.
            QVERIFY(QDir().mkpath(support + u"/LocalCloud"_s));
            QVERIFY(QFile::setPermissions(support, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                       | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
                                                       | QFile::ExeOther));
            QCOMPARE(modeOf(support), 0755);
            QCOMPARE(modeOf(support + u"/LocalCloud"_s), 0755);
        }

        const QString made = createThrough(creator);

        QCOMPARE(modeOf(support), 0700);
        QString folder = support;
        for (const QString &part : made.split(u'/', Qt::SkipEmptyParts)) {
            folder += u'/' + part;
            QVERIFY2(modeOf(folder) == 0700, qPrintable(u"%1 has mode %2"_s.arg(folder).arg(modeOf(folder), 0, 8)));
        }
    }

    void anUnusualUmaskStillLeavesTheOwnerIn()
    {
        TestHome home;
        const Umask strict(0277);
        const QString folder = Paths::applicationSupport() + u"/LocalCloud/x"_s;
        Paths::makePrivateFolder(folder);
        for (QString path = folder; path != QDir::homePath(); path = QFileInfo(path).path())
            QCOMPARE(modeOf(path), 0700);
    }

    void foldersOutsideItAreLeftAsTheyAre()
    {
        TestHome home;
        const Umask usual(022);
        const QString outside = home.path() + u"/elsewhere"_s;
        QVERIFY(QDir().mkpath(outside));
        QCOMPARE(modeOf(outside), 0755);

        // The target and what is made for it are private; an existing folder above it is not ours
        // to change.
        Paths::makePrivateFolder(outside + u"/new/store"_s);
        QCOMPARE(modeOf(outside), 0755);
        QCOMPARE(modeOf(outside + u"/new"_s), 0700);
        QCOMPARE(modeOf(outside + u"/new/store"_s), 0700);
    }

    void anotherOwnersFolderIsNotChanged()
    {
        if (::geteuid() != 0)
            QSKIP("only root can give a folder to another user");
        TestHome home;
        const QString support = Paths::applicationSupport();
        QVERIFY(QDir().mkpath(support));
        QVERIFY(::chmod(QFile::encodeName(support).constData(), 0755) == 0);
        QVERIFY(::chown(QFile::encodeName(support).constData(), 65534, 65534) == 0);

        Paths::makePrivateFolder(support + u"/Secrets"_s);
        QCOMPARE(modeOf(support), 0755);
        QCOMPARE(modeOf(support + u"/Secrets"_s), 0700);
    }

    void noSecretGoesIntoAnotherOwnersFolder()
    {
        if (::geteuid() != 0)
            QSKIP("only root can give a folder to another user");
        TestHome home;
        const QString folder = FileSecretStore::defaultDirectory();
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0777) == 0);
        QVERIFY(::chown(QFile::encodeName(folder).constData(), 65534, 65534) == 0);

        const FileSecretStore store(folder);
        QVERIFY_THROWS_EXCEPTION(SecretStoreError, store.writeNow(u"key"_s, u"secret"_s));
        QVERIFY(!QFileInfo::exists(store.filePath()));
        QCOMPARE(modeOf(folder), 0777);
    }

    void aFileInThePlaceOfAFolderFails()
    {
        TestHome home;
        QVERIFY(QDir().mkpath(QFileInfo(Paths::applicationSupport()).path()));
        QFile file(Paths::applicationSupport());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        try {
            Paths::makePrivateFolder(Paths::applicationSupport() + u"/LocalCloud"_s);
            QFAIL("a folder was made under a file");
        } catch (const PlatformError &error) {
            QVERIFY2(error.localizedDescription().contains(Paths::applicationSupport()),
                     qPrintable(error.localizedDescription()));
        }
    }
};

LUMAFOLD_TEST_MAIN(TestPaths)
#include "testPaths.moc"
