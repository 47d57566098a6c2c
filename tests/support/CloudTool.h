#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// lumafold-cloud, run to its end in the test's HOME: the watch and the phone of the end-to-end tests.
struct ToolResult
{
    int exitCode = -1; // -1: it did not finish in time and was killed
    QString out;
    QString err;
};

inline ToolResult cloudTool(const QStringList &arguments, int timeout = 60000)
{
    QProcess process;
    process.start(QStringLiteral(LUMAFOLD_BIN_DIR "/lumafold-cloud"), arguments);
    if (!process.waitForFinished(timeout)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}
