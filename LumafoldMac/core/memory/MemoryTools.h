#pragma once

#include <QList>
#include <QString>
#include <QStringList>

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

} // namespace MemoryTools
