#include "platform/LoginItem.h"

#include "platform/Error.h"
#include "platform/Paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

using namespace Qt::StringLiterals;

namespace {

const QString errorFormat = u"LumafoldMac login item error: %@"_s;

QString configHome()
{
    // A relative or empty XDG_CONFIG_HOME is to be ignored, as the base-directory rules say.
    const QString configured = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!configured.isEmpty() && QDir::isAbsolutePath(configured))
        return QDir::cleanPath(configured);
    return Paths::home() + u"/.config"_s;
}

// One argument of an Exec line: quoted when it holds anything the launcher would split or expand,
// with the characters that stay special inside quotes escaped.
QString quoteExecArgument(const QString &argument)
{
    static const QString reserved = u" \t\n\"'\\><~|&;$*?#()`"_s;
    QString quoted;
    bool needsQuotes = argument.isEmpty();
    for (const QChar character : argument) {
        if (reserved.contains(character))
            needsQuotes = true;
        if (character == u'"' || character == u'`' || character == u'$' || character == u'\\')
            quoted += u'\\';
        quoted += character;
    }
    // A literal percent sign is written twice; otherwise it would start a field code.
    quoted.replace(u"%"_s, u"%%"_s);
    if (needsQuotes)
        quoted = u'"' + quoted + u'"';
    return quoted;
}

// The Exec value as stored: the key file format escapes backslashes once more.
QString execValue(const QString &executable)
{
    return quoteExecArgument(executable).replace(u"\\"_s, u"\\\\"_s);
}

// A path as a key file stores it. With TryExec, a session skips an entry whose program has gone
// (the package removed, the build folder deleted) instead of failing to start it at every login.
QString tryExecValue(const QString &executable)
{
    QString value = executable;
    return value.replace(u"\\"_s, u"\\\\"_s).replace(u"\n"_s, u"\\n"_s);
}

QByteArray entryText()
{
    const QString text =
        u"[Desktop Entry]\n"
        "Type=Application\n"
        "Name=岚屿 Mac 助手\n"
        "Comment=手表对讲和读取记忆\n"
        "Exec=%1\n"
        "TryExec=%2\n"
        "Icon=lumafold-mac\n"
        "Terminal=false\n"
        "NoDisplay=true\n"
        "X-GNOME-Autostart-enabled=true\n"_s.arg(execValue(QCoreApplication::applicationFilePath()),
                                                 tryExecValue(QCoreApplication::applicationFilePath()));
    return text.toUtf8();
}

// The values of the [Desktop Entry] group that decide whether a session starts the entry; nullopt
// when the file cannot be read or has no such group.
struct EntryFlags
{
    bool hidden = false;
    bool autostartDisabled = false;
};

bool isTrue(const QString &value)
{
    return value == u"true"_s || value == u"1"_s;
}

bool isFalse(const QString &value)
{
    return value == u"false"_s || value == u"0"_s;
}

std::optional<EntryFlags> readEntry(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    bool hasGroup = false;
    bool inEntryGroup = false;
    EntryFlags flags;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &rawLine : lines) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            inEntryGroup = line == u"[Desktop Entry]"_s;
            hasGroup = hasGroup || inEntryGroup;
            continue;
        }
        if (!inEntryGroup)
            continue;
        const qsizetype equals = line.indexOf(u'=');
        if (equals < 0)
            continue;
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        if (key == u"Hidden"_s)
            flags.hidden = isTrue(value);
        else if (key == u"X-GNOME-Autostart-enabled"_s)
            flags.autostartDisabled = isFalse(value);
    }
    if (!hasGroup)
        return std::nullopt;
    return flags;
}

// Cocoa's file-write codes, so the log line reads like the platform's own failures.
PlatformError writeFailure(const QString &message, QFileDevice::FileError error = QFileDevice::WriteError)
{
    const qint64 code = error == QFileDevice::PermissionsError ? 513 : 512;
    return PlatformError(u"NSCocoaErrorDomain"_s, code, message);
}

void writeEntry()
{
    const QString path = LoginItem::entryPath();
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir())
        throw writeFailure(u"无法创建文件夹“%1”。"_s.arg(folder));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw writeFailure(u"无法写入“%1”：%2"_s.arg(path, file.errorString()), file.error());
    file.write(entryText());
    if (!file.commit())
        throw writeFailure(u"无法写入“%1”：%2"_s.arg(path, file.errorString()), file.error());
}

void removeEntry()
{
    const QString path = LoginItem::entryPath();
    QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return;
    QFile file(path);
    if (!file.remove())
        throw writeFailure(u"无法删除“%1”：%2"_s.arg(path, file.errorString()), file.error());
}

} // namespace

namespace LoginItem {

QString entryPath()
{
    return configHome() + u"/autostart/lumafold-mac.desktop"_s;
}

bool isEnabled()
{
    const std::optional<EntryFlags> flags = readEntry(entryPath());
    return flags && !flags->hidden && !flags->autostartDisabled;
}

bool setEnabled(bool enabled, const LogSink &log)
{
    try {
        if (enabled)
            writeEntry();
        else
            removeEntry();
    } catch (const Error &error) {
        if (log)
            log(QString(errorFormat).replace(u"%@"_s, error.fullDescription()));
    }
    return isEnabled();
}

} // namespace LoginItem
