#include "platform/Paths.h"

#include "platform/Error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace Paths {

namespace {

constexpr mode_t ownerOnly = S_IRWXU;

// Takes away what others may do in a folder of this user's; leaves another owner's folder alone.
void tighten(const QString &path, const struct stat &status)
{
    if (status.st_uid != ::geteuid() || (status.st_mode & (S_IRWXG | S_IRWXO)) == 0)
        return;
    if (::chmod(QFile::encodeName(path).constData(), status.st_mode & ownerOnly) != 0)
        throw PlatformError::fromErrno(errno, path);
}

// The folder at `path`, made when missing. True when this call made it.
bool ensureFolder(const QString &path, struct stat &status)
{
    const QByteArray encoded = QFile::encodeName(path);
    bool made = false;
    if (::stat(encoded.constData(), &status) != 0) {
        if (errno != ENOENT)
            throw PlatformError::fromErrno(errno, path);
        // Another process may make it in between: then it is there all the same.
        if (::mkdir(encoded.constData(), ownerOnly) != 0 && errno != EEXIST)
            throw PlatformError::fromErrno(errno, path);
        if (::stat(encoded.constData(), &status) != 0)
            throw PlatformError::fromErrno(errno, path);
        made = true;
    }
    if (!S_ISDIR(status.st_mode))
        throw PlatformError::fromErrno(ENOTDIR, path);
    // The umask may have taken the owner's own rights away.
    if (made && (status.st_mode & 07777) != ownerOnly && status.st_uid == ::geteuid()
        && ::chmod(encoded.constData(), ownerOnly) != 0)
        throw PlatformError::fromErrno(errno, path);
    return made;
}

} // namespace

QString home()
{
    return QDir::homePath();
}

QString applicationSupport()
{
    return home() + u"/Library/Application Support/Lumafold"_s;
}

QString memoryDatabase()
{
    return applicationSupport() + u"/memory.sqlite"_s;
}

void makePrivateFolder(const QString &folder)
{
    const QString target = QDir::cleanPath(QDir::current().absoluteFilePath(folder));
    const QString support = QDir::cleanPath(applicationSupport());
    const auto inSupport = [&](const QString &path) { return path == support || path.startsWith(support + u'/'); };

    // Top down: every missing folder, the target, and the application-support folder with all
    // between it and the target. Existing folders above it are the home folder's business.
    QStringList chain;
    for (QString path = target;; path = QFileInfo(path).path()) {
        if (path != target && !inSupport(path) && QFileInfo::exists(path))
            break;
        chain.prepend(path);
        if (QFileInfo(path).path() == path)
            break;
    }

    for (const QString &path : std::as_const(chain)) {
        struct stat status
        {};
        if (!ensureFolder(path, status))
            tighten(path, status);
    }
}

} // namespace Paths
