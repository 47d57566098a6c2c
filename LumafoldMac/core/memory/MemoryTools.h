#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

class Settings;

// Installs the lumafold reader and the skill document for the coding agents found in the home folder.
namespace MemoryTools {

struct Agent
{
    QString displayName;
    QString detectionPath;
    QString skillsPath;
};

// Claude Code, Codex, Pi and the unnamed ".agents" entry, in that order.
const QList<Agent> &agents();

// The two fixed texts, as carried by the program.
QString readerScript();
QString skillDocument();

// ~/.local/bin/lumafold
QString scriptPath();

// Writes ~/.local/bin/lumafold (mode 0755) and SKILL.md for every detected agent, then records
// "memoryToolsInstalled" and "memoryToolsAgents". Returns the display names installed for.
// Throws PlatformError with the file system's error (the keys are then left unchanged), or
// Settings::WriteError when the record could not be saved.
QStringList install(Settings &settings);

// "memoryToolsInstalled" is true and something exists at ~/.local/bin/lumafold.
bool isInstalled(const Settings &settings);

// The files an installation writes that exist now: the reader, and SKILL.md of each agent.
struct Files
{
    QString script; // empty when there is none
    QStringList skillDocuments;
};
Files installedFiles();

// The shell line that puts the reader's folder on PATH, when the search path given does not
// list it yet (on a fresh system the login profile adds ~/.local/bin only once it exists, that
// is from the next login on); none when it does.
std::optional<QString> pathLine(const QString &searchPath);

// What uninstall did: the files and folders it removed, and those it left because they are not
// the program's own texts (a file of the user's by the same name).
struct Removal
{
    QStringList removed;
    QStringList kept;
};

// Removes what install wrote: the reader, each agent's SKILL.md and the "lumafold" folder that
// held it (when nothing else is in it), and records the tools as not installed, so no later start
// writes them again. Throws PlatformError with the file system's error.
Removal uninstall(Settings &settings);

} // namespace MemoryTools
