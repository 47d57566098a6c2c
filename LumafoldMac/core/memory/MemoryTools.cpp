#include "memory/MemoryTools.h"

#include "platform/Error.h"
#include "platform/Paths.h"
#include "settings/Settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <filesystem>
#include <system_error>

using namespace Qt::StringLiterals;

namespace MemoryTools {

namespace {

QString resourceText(const QString &name)
{
    QFile file(u":/memory/"_s + name);
    // Compiled into the program; failing to open it is a build fault, not a run-time condition.
    const bool opened = file.open(QIODevice::ReadOnly);
    Q_ASSERT(opened);
    Q_UNUSED(opened);
    return QString::fromUtf8(file.readAll());
}

PlatformError fileError(const QFileDevice &file, const QString &path)
{
    return PlatformError(u"QFileDevice"_s, file.error(), u"%1: %2"_s.arg(path, file.errorString()));
}

void createFolder(const QString &path)
{
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(QFile::encodeName(path).toStdString()), error);
    if (error)
        throw PlatformError::fromErrno(error.value(), path);
}

// Written beside the target and renamed over it, so a reader never sees half a file.
void writeAtomically(const QString &path, const QString &text)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw fileError(file, path);
    const QByteArray bytes = text.toUtf8();
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw fileError(file, path);
}

void makeExecutable(const QString &path)
{
    QFile file(path);
    const auto mode = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
                    | QFile::ReadOther | QFile::ExeOther;
    if (!file.setPermissions(mode))
        throw fileError(file, path);
}

} // namespace

QString scriptPath()
{
    return Paths::home() + u"/.local/bin/lumafold"_s;
}

const QList<Agent> &agents()
{
    static const QList<Agent> table{
        {u"Claude Code"_s, u".claude"_s, u".claude/skills"_s},
        {u"Codex"_s, u".codex"_s, u".codex/skills"_s},
        {u"Pi"_s, u".pi/agent"_s, u".pi/agent/skills"_s},
        {QString(), u".agents"_s, u".agents/skills"_s},
    };
    return table;
}

QString readerScript()
{
    static const QString text = resourceText(u"lumafold"_s);
    return text;
}

QString skillDocument()
{
    static const QString text = resourceText(u"SKILL.md"_s);
    return text;
}

QStringList install(Settings &settings)
{
    const QString home = Paths::home();
    const QString script = scriptPath();
    createFolder(QFileInfo(script).path());
    writeAtomically(script, readerScript());
    makeExecutable(script);

    QStringList installed;
    for (const Agent &agent : agents()) {
        if (!QFileInfo::exists(home + u'/' + agent.detectionPath))
            continue;
        const QString skillFolder = home + u'/' + agent.skillsPath + u"/lumafold"_s;
        createFolder(skillFolder);
        writeAtomically(skillFolder + u"/SKILL.md"_s, skillDocument());
        if (!agent.displayName.isEmpty())
            installed << agent.displayName;
    }

    // Only a complete installation is recorded; a failure above leaves both keys as they were.
    settings.setMemoryToolsInstalled(installed);
    return installed;
}

namespace {

// Whether the file holds one of the program's texts, of this or an earlier version: each begins
// with lines that every version keeps.
bool isOurs(const QString &path, const QString &text)
{
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return false;
    const QStringList lines = text.split(u'\n');
    const QByteArray opening = (lines.value(0) + u'\n' + lines.value(1) + u'\n').toUtf8();
    return file.read(opening.size()) == opening;
}

void removeFile(const QString &path)
{
    QFile file(path);
    if (!file.remove())
        throw fileError(file, path);
}

QStringList skillDocumentPaths()
{
    QStringList paths;
    for (const Agent &agent : agents())
        paths << Paths::home() + u'/' + agent.skillsPath + u"/lumafold/SKILL.md"_s;
    return paths;
}

} // namespace

Files installedFiles()
{
    Files files;
    if (QFileInfo::exists(scriptPath()))
        files.script = scriptPath();
    for (const QString &path : skillDocumentPaths()) {
        if (QFileInfo::exists(path))
            files.skillDocuments << path;
    }
    return files;
}

std::optional<QString> pathLine(const QString &searchPath)
{
    const QString folder = QFileInfo(scriptPath()).absolutePath();
    for (const QString &entry : searchPath.split(u':', Qt::SkipEmptyParts)) {
        if (QDir::cleanPath(entry) == folder || QFileInfo(entry).canonicalFilePath() == folder)
            return std::nullopt;
    }
    const QString home = Paths::home();
    const QString shown = folder.startsWith(home + u'/') ? u"$HOME"_s + folder.mid(home.size()) : folder;
    return u"export PATH=\"%1:$PATH\""_s.arg(shown);
}

Removal uninstall(Settings &settings)
{
    Removal removal;
    const auto remove = [&](const QString &path, const QString &text) {
        if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
            return;
        if (!isOurs(path, text)) {
            removal.kept << path;
            return;
        }
        removeFile(path);
        removal.removed << path;
    };
    remove(scriptPath(), readerScript());
    for (const QString &path : skillDocumentPaths()) {
        remove(path, skillDocument());
        // The folder install made for it, when nothing of anyone else's is in it.
        const QString folder = QFileInfo(path).absolutePath();
        if (QFileInfo(folder).isDir() && QDir(folder).isEmpty() && QDir().rmdir(folder))
            removal.removed << folder;
    }
    settings.setMemoryToolsRemoved();
    return removal;
}

bool isInstalled(const Settings &settings)
{
    if (!settings.memoryToolsInstalled())
        return false;
    return QFileInfo::exists(scriptPath());
}

} // namespace MemoryTools
