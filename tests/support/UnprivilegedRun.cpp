#include "UnprivilegedRun.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <algorithm>

using namespace Qt::StringLiterals;

std::optional<UnprivilegedRun> UnprivilegedRun::rerunAsNobody(const char *testFunction, const char *dataTag)
{
    const QString setpriv = QStandardPaths::findExecutable(u"setpriv"_s);
    if (setpriv.isEmpty())
        return std::nullopt;
    const QString function = QString::fromLatin1(testFunction);
    const QString tag = dataTag ? QString::fromUtf8(dataTag) : QString();
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setWorkingDirectory(QDir::tempPath());
    process.start(setpriv, {u"--reuid=65534"_s, u"--regid=65534"_s, u"--clear-groups"_s, u"--"_s,
                            QCoreApplication::applicationFilePath(), tag.isEmpty() ? function : function + u':' + tag});
    const bool finished = process.waitForFinished(60'000) && process.exitStatus() == QProcess::NormalExit
                       && process.exitCode() == 0;
    const QString output = QString::fromLocal8Bit(process.readAll());
    // A function that skips or was not found also exits with 0: only its PASS line counts.
    const QString passLine = u"::%1(%2)"_s.arg(function, tag);
    const QStringList lines = output.split(u'\n');
    const bool passed = std::any_of(lines.cbegin(), lines.cend(), [&](const QString &line) {
        return line.startsWith(u"PASS"_s) && line.trimmed().endsWith(passLine);
    });
    return UnprivilegedRun{finished && passed, output};
}
