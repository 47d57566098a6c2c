#pragma once

#include "platform/Clock.h"
#include "platform/Error.h"
#include "platform/Paths.h"

#include <QString>
#include <QStringList>

#include <memory>

// The transcripts as the lumafold reader prints them, for callers that cannot run a shell (the
// MCP server): the same rows, order, local times and lines, from the same SQL with the arguments
// bound instead of spliced in. Each query opens the database read-only beside the program that
// writes it and closes it again, so a database that appears later is found and none is created.
//
// Local time is the process's, as it is for the reader. Const and without shared state: queries may
// run on any thread, several at once.
class MemoryReader
{
public:
    // The database file does not exist yet (or something else stands in its place).
    class MissingDataError : public Error
    {
    public:
        MissingDataError();
    };

    static constexpr qint64 defaultMinutes = 60;
    static constexpr qint64 defaultDays = 30;
    // What the reader searches with --all.
    static constexpr qint64 allDays = 36500;
    static constexpr int searchLimit = 50;

    explicit MemoryReader(QString databasePath = Paths::memoryDatabase(),
                          std::shared_ptr<const Clock> clock = Clock::system());

    // Every query answers one line per segment, "YYYY-MM-DD HH:MM–HH:MM  text" in local time with
    // the text's line feeds and carriage returns as spaces, or throws MissingDataError, or
    // MemoryStore::StoreError with SQLite's message.

    // Segments whose end lies within the last minutes, by start.
    QStringList recent(qint64 minutes) const;
    // Segments starting on the local day date ("YYYY-MM-DD"), by start.
    QStringList day(const QString &date) const;
    // Segments overlapping the local span from..to ("YYYY-MM-DD HH:MM"), by start.
    QStringList range(const QString &from, const QString &to) const;
    // Segments of the last days that contain any keyword (compared after SQLite's lower()), most
    // keywords first, then newest first, at most searchLimit. A keyword given twice counts twice.
    QStringList search(const QStringList &keywords, qint64 days) const;
    // "N segments, FIRST-DAY to LAST-DAY LAST-TIME", or "0 segments, - to -".
    QString stats() const;

    // Times that SQLite cannot read give no rows, as they do for the reader; callers that want to
    // tell a typo apart check the form first.
    static bool isDate(const QString &text);
    static bool isMinute(const QString &text);

    const QString &databasePath() const { return m_databasePath; }

private:
    QString m_databasePath;
    std::shared_ptr<const Clock> m_clock;
};
