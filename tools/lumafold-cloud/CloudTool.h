#pragma once

#include "cloud/CloudRecord.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

class LocalCloudDatabase;

// lumafold-cloud: plays the watch and the phone on the embedded cloud, in the same folder the
// program uses (under $HOME, for the build's container identifier).
class CloudTool
{
public:
    enum ExitCode : int {
        Success = 0,
        // No heartbeat, a request that ended in "error" or "expired", a failing cloud call.
        Failure = 1,
        // Bad arguments or a bad time; nothing was written.
        BadUsage = 2,
        TimedOut = 3,
    };

    CloudTool();
    ~CloudTool();

    // Never throws: every failure becomes a message on standard error and an exit code.
    QCoro::Task<int> run(QStringList arguments);

    // Every command's usage line, or those of one command.
    static QStringList usageLines(const QString &command = {});

private:
    QCoro::Task<int> dispatch(QStringList arguments);

    QCoro::Task<int> ask(QStringList arguments);
    QCoro::Task<int> waitForAnswer(CloudRecordID requestID, std::chrono::milliseconds timeout);
    QCoro::Task<int> request(QStringList arguments);
    QCoro::Task<int> heartbeat(QStringList arguments);

    QCoro::Task<int> memory(QStringList arguments);
    QCoro::Task<int> memoryPut(QStringList arguments);
    QCoro::Task<int> memoryDelete(QStringList arguments);
    QCoro::Task<int> memoryImport(QStringList arguments);

    QCoro::Task<int> dump(QStringList arguments);
    QCoro::Task<int> serve(QStringList arguments);

    // Opened on first use, so that bad arguments never create the database.
    LocalCloudDatabase &database();

    std::unique_ptr<LocalCloudDatabase> m_database;
};

// Output helpers shared by the commands: UTF-8 lines, flushed at once.
namespace ToolOutput {

void printLine(const QString &line);
void printError(const QString &line);
// "key: value" lines of a record's fields, in key order; strings with \\, \t, \n, \r escaped so
// that every field stays on one line.
void printFields(const CloudRecord &record);
QString escaped(const QString &text);

} // namespace ToolOutput
