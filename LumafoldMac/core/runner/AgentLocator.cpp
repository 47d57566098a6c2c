/*
 * Finds an agent's executable without starting any process. It builds a search list from the
 * absolute PATH entries, ~/.local/bin, the bin of npm's global prefix, several per-user package
 * folders and nvm's node versions (newest first), then appends the agent's fixed places.
 * npmGlobalPrefix follows npm's order of variables and npmrc files before falling back to the node
 * it finds. find tests each file in order, records every file tried and stops at the first
 * executable one.
 */
#include "runner/AgentLocator.h"

#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVersionNumber>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace AgentLocator {

namespace {

// Only a bare "~" or a leading "~/" is expanded; "~user" and a tilde anywhere else stay as
// written. Example: "~/x" with home /h becomes /h/x, since mid(1) keeps the slash.
QString expandHome(const QString &path, const QString &home)
{
    if (path == u"~"_s)
        return home;
    if (path.startsWith(u"~/"_s))
        return home + path.mid(1);
    return path;
}

// The value of "prefix" in an npmrc file ("prefix=/x", "prefix = ~/y"), if it sets one.
std::optional<QString> prefixInNpmrc(const QString &file, const QString &home)
{
    QFile npmrc(file);
    if (!npmrc.open(QIODevice::ReadOnly))
        return std::nullopt;
    std::optional<QString> prefix;
    // The last setting wins, as in npm.
    while (!npmrc.atEnd()) {
        const QString line = QString::fromUtf8(npmrc.readLine()).trimmed();
        const qsizetype equals = line.indexOf(u'=');
        // equals <= 0 skips lines with no '=' (index -1) and lines with an empty key ('=' at 0);
        // lines starting with # or ; are skipped as comments.
        if (equals <= 0 || line.startsWith(u'#') || line.startsWith(u';'))
            continue;
        if (line.left(equals).trimmed() != u"prefix"_s)
            continue;
        QString value = line.mid(equals + 1).trimmed();
        // Strips one pair of matching quotes, so "'~/y'" becomes ~/y and is then expanded; a lone
        // quote or a mismatched pair stays as it is.
        if (value.size() >= 2 && (value.startsWith(u'"') || value.startsWith(u'\'')) && value.endsWith(value.front()))
            value = value.mid(1, value.size() - 2);
        if (!value.isEmpty())
            prefix = expandHome(value, home);
    }
    return prefix;
}

QStringList pathEntries(const QProcessEnvironment &environment)
{
    QStringList entries;
    // Empty and relative entries name the working folder, which is the project: never a place to
    // take a program from.
    for (const QString &entry : environment.value(u"PATH"_s).split(u':', Qt::SkipEmptyParts)) {
        if (QDir::isAbsolutePath(entry))
            entries << QDir::cleanPath(entry);
    }
    return entries;
}

// node as the user's shell would find it: the search path first, then where nvm keeps it.
std::optional<QString> findNode(const QProcessEnvironment &environment, const QString &home)
{
    QStringList folders = pathEntries(environment);
    // After PATH's own folders, three fixed folders are tried, and the first executable node wins.
    folders << home + u"/.local/bin"_s << u"/usr/local/bin"_s << u"/usr/bin"_s;
    for (const QString &folder : folders) {
        const QString node = folder + u"/node"_s;
        if (isExecutableFile(node))
            return node;
    }
    return std::nullopt;
}

// ~/.nvm/versions/node/*/bin, the newest version first.
QStringList nvmFolders(const QString &home)
{
    const QString root = home + u"/.nvm/versions/node"_s;
    QStringList versions = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // "v20.3.1" before "v9.1.0".
    std::sort(versions.begin(), versions.end(), [](const QString &left, const QString &right) {
        // mid(1) drops the leading "v" so the versions compare numerically: 20.3.1 sorts before
        // 9.1.0, where a plain string sort would put it after.
        return QVersionNumber::fromString(QStringView(left).mid(1))
             > QVersionNumber::fromString(QStringView(right).mid(1));
    });
    QStringList folders;
    for (const QString &version : versions)
        folders << root + u'/' + version + u"/bin"_s;
    return folders;
}

// Keeps an item at its first position, so the earlier, higher-priority place stays ahead of a
// repeat.
void appendOnce(QStringList &list, const QString &item)
{
    if (!list.contains(item))
        list << item;
}

} // namespace

bool isExecutableFile(const QString &path)
{
    const QByteArray nativePath = QFile::encodeName(path);
    struct stat status
    {};
    // stat follows symlinks, so a link to an executable regular file counts; access checks execute
    // permission for the real user.
    return ::stat(nativePath.constData(), &status) == 0 && S_ISREG(status.st_mode)
        && ::access(nativePath.constData(), X_OK) == 0;
}

std::optional<QString> npmGlobalPrefix(const QProcessEnvironment &environment, const QString &home)
{
    // Environment variables win over every npmrc file; both spellings are checked, lower case
    // first.
    for (const QString &variable : {u"npm_config_prefix"_s, u"NPM_CONFIG_PREFIX"_s}) {
        const QString value = environment.value(variable);
        if (!value.isEmpty())
            return expandHome(value, home);
    }
    // NPM_CONFIG_USERCONFIG can name another user npmrc, with ~/.npmrc as the default; a leading ~
    // is expanded either way.
    const QString userConfig = environment.value(u"NPM_CONFIG_USERCONFIG"_s, home + u"/.npmrc"_s);
    if (const std::optional<QString> prefix = prefixInNpmrc(expandHome(userConfig, home), home))
        return prefix;
    const std::optional<QString> node = findNode(environment, home);
    if (!node)
        return std::nullopt;
    // npm's default is the prefix of the node that runs it: the folder above its bin.
    const QString nodePrefix = QFileInfo(QFileInfo(QFileInfo(*node).canonicalFilePath()).path()).path();
    if (const std::optional<QString> prefix = prefixInNpmrc(nodePrefix + u"/etc/npmrc"_s, home))
        return prefix;
    return nodePrefix;
}

QStringList searchFolders(const QProcessEnvironment &environment, const QString &home)
{
    QStringList folders;
    for (const QString &entry : pathEntries(environment))
        appendOnce(folders, entry);
    // A service gets a short PATH of the system's; these are where the user's own shell finds
    // what npm and the installers put in place.
    appendOnce(folders, home + u"/.local/bin"_s);
    // The bin folder is cleaned so that it matches an equal PATH entry and is not listed twice.
    if (const std::optional<QString> prefix = npmGlobalPrefix(environment, home))
        appendOnce(folders, QDir::cleanPath(*prefix + u"/bin"_s));
    for (const QString &folder :
         {u"/.npm-global/bin"_s, u"/.npm-packages/bin"_s, u"/.local/share/npm/bin"_s, u"/.volta/bin"_s, u"/.bun/bin"_s})
        appendOnce(folders, home + folder);
    for (const QString &folder : nvmFolders(home))
        appendOnce(folders, folder);
    return folders;
}

QStringList candidates(const CodingAgent &agent, const QProcessEnvironment &environment, const QString &home)
{
    const QString command = agent.name().command;
    QStringList files;
    for (const QString &folder : searchFolders(environment, home))
        appendOnce(files, folder + u'/' + command);
    // Fixed places come last and are deduplicated against the files the search folders already
    // produced.
    for (const QString &file : agent.fixedCandidates(home))
        appendOnce(files, file);
    return files;
}

AgentSearch find(const CodingAgent &agent, const std::optional<QString> &explicitPath,
                 const QProcessEnvironment &environment, const QString &home)
{
    AgentSearch search;
    // With an explicit path, that one file is tried alone and the search lists are never built.
    const QStringList files = explicitPath ? QStringList{expandHome(*explicitPath, home)}
                                           : candidates(agent, environment, home);
    for (const QString &file : files) {
        search.searched << file;
        if (isExecutableFile(file)) {
            search.path = file;
            // searched ends at the found file; with no hit it holds every candidate and path stays
            // empty.
            break;
        }
    }
    return search;
}

AgentSearch find(const CodingAgent &agent, const std::optional<QString> &explicitPath)
{
    return find(agent, explicitPath, QProcessEnvironment::systemEnvironment(), Paths::home());
}

} // namespace AgentLocator
