/*
 * Builds the Debian package once with cpack from the build tree, then reads it back with dpkg-deb.
 * initTestCase keeps the contents listing, the Depends field and an extracted copy, and each test
 * checks one of these: file names, modes and owners, the desktop entry and icons, the user
 * service, the dependencies, whether the unpacked programs start, and lintian's verdict. Every
 * test relies on the state that initTestCase fills in.
 */
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

// The Debian package as scripts/package makes it (cpack on the built tree), read back with dpkg-deb:
// what it installs where, what it depends on, and that what it installs runs.

namespace {

// The build's version string, which must appear in both the file name and the Version field.
const QString version = QStringLiteral(LUMAFOLD_VERSION);

// exitCode stays -1 when the program crashed, timed out or could not start.
struct Run
{
    int exitCode = -1;
    QString out;
    QString err;
};

// An empty environment means the child inherits this process's environment.
Run run(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment = {})
{
    QProcess process;
    if (!environment.isEmpty())
        process.setProcessEnvironment(environment);
    process.start(program, arguments);
    Run result;
    // The limit is 240000 ms, four minutes, since building the package can take a while. On
    // timeout the process is killed and reaped.
    if (!process.waitForFinished(240000)) {
        process.kill();
        process.waitForFinished();
        result.err = u"timed out"_s;
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    // An unreadable file gives empty bytes, so callers check for emptiness to catch a missing
    // file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestDebianPackage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void isNamedAfterItsVersionAndArchitecture();
    void installsEachFileWhereTheDesktopLooks_data();
    void installsEachFileWhereTheDesktopLooks();
    void holdsNothingElse();
    void carriesTheDesktopEntryAsItIsInTheTree();
    void iconsAreRenderingsOfTheirSize_data();
    void iconsAreRenderingsOfTheirSize();
    void theServiceRunsTheInstalledProgram();
    void dependsOnTheLibrariesAndWhatTheProgramRuns_data();
    void dependsOnTheLibrariesAndWhatTheProgramRuns();
    void theInstalledProgramsRun_data();
    void theInstalledProgramsRun();
    void passesLintian();

private:
    // Holds the package and its extracted tree for the whole test class; it is deleted when the
    // object is destroyed.
    QTemporaryDir m_output;
    QString m_package;
    // path (as "./usr/bin/x") → mode string ("-rwxr-xr-x")
    QHash<QString, QString> m_listing;
    // The raw Depends field, with entries separated by commas.
    QString m_depends;
    // The root of the package extracted with dpkg-deb, used to read the installed files and run
    // them.
    QString m_unpacked;
};

void TestDebianPackage::initTestCase()
{
    QVERIFY(m_output.isValid());
    const Run cpack = run(QStringLiteral(LUMAFOLD_CPACK),
                          {u"-G"_s, u"DEB"_s, u"--config"_s, QStringLiteral(LUMAFOLD_BUILD_DIR "/CPackConfig.cmake"),
                           u"-B"_s, m_output.path()});
    QVERIFY2(cpack.exitCode == 0, qPrintable(cpack.out + cpack.err));
    const QStringList packages = QDir(m_output.path()).entryList({u"*.deb"_s}, QDir::Files);
    // Exactly one .deb is allowed, so m_package is never ambiguous.
    QCOMPARE(packages.size(), 1);
    m_package = m_output.filePath(packages.first());

    const Run listing = run(u"dpkg-deb"_s, {u"--contents"_s, m_package});
    QCOMPARE(listing.exitCode, 0);
    // -rwxr-xr-x root/root    945008 2026-12-17 03:53 ./usr/bin/lumafold-mac
    static const QRegularExpression line(uR"(^(\S+)\s+(\S+)\s+\d+\s+\S+\s+\S+\s+(\S+)$)"_s);
    // Groups capture the mode, the owner and the path; size, date and time are skipped. A line
    // with extra fields, such as a symbolic link's " -> target", fails the match.
    for (const QString &text : listing.out.split(u'\n', Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch match = line.match(text);
        QVERIFY2(match.hasMatch(), qPrintable(text));
        // Every entry, files and folders alike, must belong to root/root.
        QCOMPARE(match.captured(2), u"root/root"_s);
        m_listing.insert(match.captured(3), match.captured(1));
    }

    const Run depends = run(u"dpkg-deb"_s, {u"--field"_s, m_package, u"Depends"_s});
    QCOMPARE(depends.exitCode, 0);
    m_depends = depends.out.trimmed();
    qInfo("Depends: %s", qPrintable(m_depends));

    m_unpacked = m_output.filePath(u"root"_s);
    QCOMPARE(run(u"dpkg-deb"_s, {u"--extract"_s, m_package, m_unpacked}).exitCode, 0);
}

void TestDebianPackage::isNamedAfterItsVersionAndArchitecture()
{
    // The architecture of this machine, which is the one the package was built for.
    const QString architecture = run(u"dpkg"_s, {u"--print-architecture"_s}).out.trimmed();
    QVERIFY(!architecture.isEmpty());
    QCOMPARE(QFileInfo(m_package).fileName(), u"lumafold-mac_%1_%2.deb"_s.arg(version, architecture));

    const Run fields = run(u"dpkg-deb"_s, {u"--field"_s, m_package, u"Package"_s, u"Version"_s, u"Architecture"_s});
    QCOMPARE(fields.out.trimmed().split(u'\n'),
             (QStringList{u"Package: lumafold-mac"_s, u"Version: "_s + version, u"Architecture: "_s + architecture}));
}

void TestDebianPackage::installsEachFileWhereTheDesktopLooks_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("mode");

    QTest::newRow("the program") << u"./usr/bin/lumafold-mac"_s << u"-rwxr-xr-x"_s;
    QTest::newRow("the watch and phone tool") << u"./usr/bin/lumafold-cloud"_s << u"-rwxr-xr-x"_s;
    QTest::newRow("launcher entry") << u"./usr/share/applications/lumafold-mac.desktop"_s << u"-rw-r--r--"_s;
    QTest::newRow("scalable icon") << u"./usr/share/icons/hicolor/scalable/apps/lumafold-mac.svg"_s << u"-rw-r--r--"_s;
    QTest::newRow("user service") << u"./usr/lib/systemd/user/lumafold-mac.service"_s << u"-rw-r--r--"_s;
    QTest::newRow("copyright") << u"./usr/share/doc/lumafold-mac/copyright"_s << u"-rw-r--r--"_s;
    QTest::newRow("changelog") << u"./usr/share/doc/lumafold-mac/changelog.gz"_s << u"-rw-r--r--"_s;
}

void TestDebianPackage::installsEachFileWhereTheDesktopLooks()
{
    QFETCH(QString, path);
    QFETCH(QString, mode);
    QVERIFY2(m_listing.contains(path), qPrintable(QStringList(m_listing.keys()).join(u'\n')));
    QCOMPARE(m_listing.value(path), mode);
}

// Allowed are folders with mode 755, the listed files, and icons of any NxN size or scalable, as
// PNG or SVG.
void TestDebianPackage::holdsNothingElse()
{
    static const QRegularExpression icon(
        uR"(^\./usr/share/icons/hicolor/(\d+x\d+|scalable)/apps/lumafold-mac\.(png|svg)$)"_s);
    const QStringList files{u"./usr/bin/lumafold-mac"_s,
                            u"./usr/bin/lumafold-cloud"_s,
                            u"./usr/share/applications/lumafold-mac.desktop"_s,
                            u"./usr/lib/systemd/user/lumafold-mac.service"_s,
                            u"./usr/share/doc/lumafold-mac/copyright"_s,
                            u"./usr/share/doc/lumafold-mac/changelog.gz"_s};
    for (auto entry = m_listing.cbegin(); entry != m_listing.cend(); ++entry) {
        if (entry.value().startsWith(u'd'))
            QCOMPARE(entry.value(), u"drwxr-xr-x"_s);
        else
            QVERIFY2(files.contains(entry.key()) || icon.match(entry.key()).hasMatch(), qPrintable(entry.key()));
    }
}

// Others add to the entry (URL schemes, actions); the package must carry whatever it holds.
void TestDebianPackage::carriesTheDesktopEntryAsItIsInTheTree()
{
    // Compared byte for byte with the source tree's desktop entry, so nothing added there can go
    // missing from the package.
    const QByteArray packaged = contents(m_unpacked + u"/usr/share/applications/lumafold-mac.desktop"_s);
    QVERIFY(!packaged.isEmpty());
    QCOMPARE(packaged, contents(QStringLiteral(LUMAFOLD_SOURCE_DIR "/LumafoldMac/app/lumafold-mac.desktop")));
    // The Icon value must match the base name of the icon files.
    QVERIFY(packaged.contains("Icon=lumafold-mac\n"));
}

void TestDebianPackage::iconsAreRenderingsOfTheirSize_data()
{
    QTest::addColumn<int>("size");
    // Each row is named like "16x16".
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256})
        QTest::addRow("%dx%d", size, size) << size;
}

void TestDebianPackage::iconsAreRenderingsOfTheirSize()
{
    QFETCH(int, size);
    const QString path = u"/usr/share/icons/hicolor/%1x%1/apps/lumafold-mac.png"_s.arg(size);
    QCOMPARE(m_listing.value(u"."_s + path), u"-rw-r--r--"_s);
    const QImage image(m_unpacked + path);
    QCOMPARE(image.size(), QSize(size, size));
    // The drawing: transparent at its rounded corner, the tile's colour below the watch.
    QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
    // At size 16 this samples the pixel at (8, 14); it must be opaque and clearly more red than
    // blue.
    const QColor middle = image.pixelColor(size / 2, size * 7 / 8);
    QVERIFY2(middle.alpha() == 255 && middle.red() > middle.blue() + 60, qPrintable(middle.name()));
}

void TestDebianPackage::theServiceRunsTheInstalledProgram()
{
    const QString unit = QString::fromUtf8(contents(m_unpacked + u"/usr/lib/systemd/user/lumafold-mac.service"_s));
    // ExecStart must name the quoted absolute path where the package installs the program.
    QVERIFY(unit.contains(u"\nExecStart=\"/usr/bin/lumafold-mac\"\n"_s));
    // The offscreen platform lets the service start without a display.
    QVERIFY(unit.contains(u"\nEnvironment=QT_QPA_PLATFORM=offscreen\n"_s));
    // No '@' anywhere in the text, which also rules out an unreplaced placeholder of the form
    // @NAME@.
    QVERIFY(!unit.contains(u'@'));
}

void TestDebianPackage::dependsOnTheLibrariesAndWhatTheProgramRuns_data()
{
    QTest::addColumn<QString>("package");

    // Run by the program, invisible to dpkg-shlibdeps.
    QTest::newRow("SQLite shell of the lumafold reader") << u"sqlite3"_s;
    QTest::newRow("English speech model") << u"pocketsphinx-en-us"_s;
    // Needed to read anything the program shows, also where recommended packages are left out.
    QTest::newRow("a font with Chinese characters") << u"fonts-noto-cjk"_s;
    QTest::newRow("Qt's translations for its own dialogs") << u"qt6-translations-l10n"_s;
    // Read off the binaries.
    QTest::newRow("C library") << u"libc6"_s;
    QTest::newRow("Qt widgets") << u"libqt6widgets6"_s;
    QTest::newRow("Qt SVG") << u"libqt6svg6"_s;
    QTest::newRow("SQLite library") << u"libsqlite3-0"_s;
    QTest::newRow("speech recogniser") << u"libpocketsphinx3"_s;
}

void TestDebianPackage::dependsOnTheLibrariesAndWhatTheProgramRuns()
{
    QFETCH(QString, package);
    QStringList names;
    // Only the first word of each entry is kept, dropping any version condition: "libc6 (>= 2.34)"
    // gives "libc6". For an "a | b" alternative, only the first name is kept.
    for (const QString &dependency : m_depends.split(u',', Qt::SkipEmptyParts))
        names << dependency.trimmed().section(u' ', 0, 0);
    QVERIFY2(names.contains(package), qPrintable(m_depends));
}

void TestDebianPackage::theInstalledProgramsRun_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expected");

    QTest::newRow("lumafold-mac status") << u"lumafold-mac"_s << QStringList{u"status"_s} << u"岚屿 Mac 助手\n"_s;
    // An empty expected prefix matches any output, so only the exit code is checked for this row.
    QTest::newRow("lumafold-cloud dump") << u"lumafold-cloud"_s << QStringList{u"dump"_s} << QString();
}

// Stripped and installed, the programs still start, on this machine's libraries, in a fresh home.
void TestDebianPackage::theInstalledProgramsRun()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QString, expected);
    // A fresh home and config folder keep the programs from reading or writing the user's own
    // files.
    const QTemporaryDir home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"HOME"_s, home.path());
    environment.insert(u"XDG_CONFIG_HOME"_s, home.path() + u"/.config"_s);
    const Run result = run(m_unpacked + u"/usr/bin/"_s + program, arguments, environment);
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    QVERIFY2(result.out.startsWith(expected), qPrintable(result.out));
}

// Debian's own checks of the control data, the file modes and the documents; errors fail, warnings
// (no manual pages yet) are shown.
void TestDebianPackage::passesLintian()
{
    const QString lintian = QStandardPaths::findExecutable(u"lintian"_s);
    if (lintian.isEmpty())
        QSKIP("lintian is not installed (scripts/bootstrap installs it)");
    // With --fail-on error only errors give a non-zero exit; warnings appear in the output, which
    // is logged below.
    const Run result = run(lintian, {u"--fail-on"_s, u"error"_s, m_package});
    QVERIFY2(result.exitCode == 0, qPrintable(result.out + result.err));
    if (!result.out.trimmed().isEmpty())
        qInfo("%s", qPrintable(result.out.trimmed()));
}

LUMAFOLD_TEST_MAIN(TestDebianPackage)
#include "testDebianPackage.moc"
