#include "memory/MemoryTools.h"

#include "platform/Error.h"

using namespace Qt::StringLiterals;

// Placeholder until the installer is built.
namespace MemoryTools {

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
    return {};
}

QString skillDocument()
{
    return {};
}

QStringList install()
{
    throw PlatformError(u"NSCocoaErrorDomain"_s, 4, u"not built yet"_s);
}

bool isInstalled()
{
    return false;
}

} // namespace MemoryTools
