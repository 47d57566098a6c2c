#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>

#include <optional>

// What /proc tells about processes, for tests that check nothing was left running. A zombie
// counts as gone: it has ended and only waits for whoever adopted it, and in a container whose
// first process never reaps it waits for ever.
namespace ProcessProbe {

struct Status
{
    qint64 id = 0;
    QByteArray name;
    QByteArray state;
    qint64 group = 0;
    // In clock ticks since boot: with the identifier, it tells a process from a later one that
    // was given the same identifier.
    qint64 startTime = 0;
};

inline std::optional<Status> status(qint64 id)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(id));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray line = file.readAll();
    // "pid (name) state ppid pgrp ...": the name may hold spaces and parentheses.
    const qsizetype open = line.indexOf('(');
    const qsizetype close = line.lastIndexOf(')');
    if (open < 0 || close < open)
        return std::nullopt;
    // From the state on; the start time is the 22nd field of the line.
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    if (fields.size() < 20)
        return std::nullopt;
    return Status{id, line.mid(open + 1, close - open - 1), fields.at(0), fields.at(2).toLongLong(),
                  fields.at(19).toLongLong()};
}

inline QList<Status> running()
{
    QList<Status> result;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isNumber = false;
        const qint64 id = entry.toLongLong(&isNumber);
        if (!isNumber)
            continue;
        if (const std::optional<Status> found = status(id); found && found->state != "Z")
            result << *found;
    }
    return result;
}

inline bool isAlive(qint64 id)
{
    const std::optional<Status> found = status(id);
    return found && found->state != "Z";
}

// Whether the process seen as `seen` still runs: a process that took its identifier since does not
// count (identifiers come round again quickly on a busy machine with a small pid_max).
inline bool isAlive(const Status &seen)
{
    const std::optional<Status> found = status(seen.id);
    return found && found->state != "Z" && found->startTime == seen.startTime;
}

// The processes of a group that are still running.
inline QList<qint64> liveMembers(qint64 group)
{
    QList<qint64> result;
    for (const Status &process : running()) {
        if (process.group == group)
            result << process.id;
    }
    return result;
}

// The group guards forked from runs of the given program that are still running.
inline QList<qint64> liveGuards(const QString &program)
{
    const QString wanted = QFileInfo(program).canonicalFilePath();
    QList<qint64> result;
    for (const Status &process : running()) {
        if (process.name == "lumafold-guard"
            && QFileInfo(QStringLiteral("/proc/%1/exe").arg(process.id)).canonicalFilePath() == wanted)
            result << process.id;
    }
    return result;
}

} // namespace ProcessProbe
