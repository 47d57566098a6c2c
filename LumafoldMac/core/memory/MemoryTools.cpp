#include "memory/MemoryTools.h"

#include "platform/Error.h"
#include "platform/Paths.h"
#include "settings/Settings.h"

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

bool isInstalled(const Settings &settings)
{
    if (!settings.memoryToolsInstalled())
        return false;
    return QFileInfo::exists(scriptPath());
}

} // namespace MemoryTools
