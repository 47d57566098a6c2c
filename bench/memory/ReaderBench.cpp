// The lumafold reader's recent and range over a year of transcripts (350,000 segments of a minute,
// one every 90 seconds, up to now), each figure beside the same rows fetched by index, measured in
// the same iterations.
//
// ReaderCommand runs the installed script as the agents do: bash, then the SQLite shell on the
// store's file. Its reference is the same script with the query told to search segments_end
// (INDEXED BY), which is what an index can do for it. Two asides: the same script with a query
// that reads nothing (what starting bash, its helpers and the shell costs on this machine), and
// the script held to segments_start, the plan SQLite chose before the store kept its planner
// statistics.
//
// ReaderQuery runs the script's exact SQL (as the script hands it to the shell) in this process,
// on a fresh read-only connection each time as the shell opens one, against the same references.
//
// Counters: the figure in seconds (command_s, query_s), reference_s and ratio; the summary at the
// end prints the medians. Five repetitions unless --benchmark_repetitions says otherwise.

#include "FigureSummary.h"

#include "memory/MemoryStore.h"
#include "memory/MemoryTools.h"
#include "platform/Paths.h"
#include "platform/Sqlite.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <stdexcept>

using namespace Qt::StringLiterals;

namespace {

constexpr int segmentCount = 350'000;

// The text the reader's time queries share up to their bound on end.
const QString boundOnEnd = u"FROM segments WHERE end "_s;

void writeExecutable(const QString &path, const QString &text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text.toUtf8()) < 0)
        throw std::runtime_error("cannot write " + path.toStdString());
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// A home with the store's database, filled once, and the reader script in four forms: as it is
// installed, told to use segments_end, held to segments_start, and with a query of nothing.
class ReaderHome
{
public:
    static ReaderHome &shared()
    {
        static ReaderHome home;
        return home;
    }

    QString database() const { return m_database; }
    QString script(const QString &name) const { return m_folder.filePath(name); }

    // What the script runs its query with: HOME pointing here.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"HOME"_s, m_folder.path());
        return environment;
    }

private:
    ReaderHome()
    {
        if (!m_folder.isValid())
            throw std::runtime_error("no temporary folder");
        const QByteArray previousHome = qgetenv("HOME");
        qputenv("HOME", m_folder.path().toLocal8Bit());
        m_database = Paths::memoryDatabase();
        fill();
        qputenv("HOME", previousHome);

        const QString script = MemoryTools::readerScript();
        if (script.count(boundOnEnd) != 2)
            throw std::runtime_error("the reader's queries are not where this benchmark looks for them");
        writeExecutable(m_folder.filePath(u"lumafold"_s), script);
        writeExecutable(m_folder.filePath(u"lumafold-by-end"_s),
                        QString(script).replace(boundOnEnd, u"FROM segments INDEXED BY segments_end WHERE end "_s));
        writeExecutable(m_folder.filePath(u"lumafold-by-start"_s),
                        QString(script).replace(boundOnEnd, u"FROM segments INDEXED BY segments_start WHERE end "_s));
        const QString call = u"\"$DB\" \"$1\""_s;
        if (script.count(call) != 1)
            throw std::runtime_error("the reader's call of the SQLite shell is not where this benchmark looks for it");
        writeExecutable(m_folder.filePath(u"lumafold-no-query"_s),
                        QString(script).replace(call, u"\"$DB\" \"SELECT 0 WHERE 0;\""_s));
    }

    void fill()
    {
        MemoryStore store(m_database);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        constexpr int batch = 10'000;
        for (int first = 0; first < segmentCount; first += batch) {
            QList<MemoryStore::Segment> segments;
            for (int index = first; index < first + batch; ++index) {
                const QDateTime end = now.addSecs(-qint64(segmentCount - 1 - index) * 90);
                segments.append({u"segment-%1"_s.arg(index), end.addSecs(-60), end,
                                 u"[我] 第 %1 段：下午和设计组过了一遍交互稿，下周二之前要定下来。"_s.arg(index), end});
            }
            store.apply(segments, {});
        }
        if (store.count() != segmentCount)
            throw std::runtime_error("the store lost rows");
    }

    QTemporaryDir m_folder;
    QString m_database;
};

// The arguments of each command measured: the last hour, and a span of two hours that ended an
// hour ago, in local time as a user would type it.
QStringList commandArguments(int command)
{
    if (command == 0)
        return {u"recent"_s, u"60"_s};
    const QDateTime now = QDateTime::currentDateTime();
    const QString form = u"yyyy-MM-dd HH:mm"_s;
    return {u"range"_s, now.addSecs(-3 * 3600).toString(form), now.addSecs(-3600).toString(form)};
}

std::string commandName(int command)
{
    return command == 0 ? "lumafold recent 60" : "lumafold range (2 h)";
}

struct Run
{
    double seconds = 0;
    QByteArray output;
};

Run runScript(const QString &script, const QStringList &arguments)
{
    QProcess process;
    process.setProcessEnvironment(ReaderHome::shared().environment());
    QElapsedTimer timer;
    timer.start();
    process.start(script, arguments);
    if (!process.waitForFinished(60'000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw std::runtime_error("the reader failed: " + process.readAllStandardError().toStdString());
    Run run{double(timer.nsecsElapsed()) / 1e9, process.readAllStandardOutput()};
    return run;
}

void ReaderCommand(benchmark::State &state)
{
    const ReaderHome &home = ReaderHome::shared();
    const int command = int(state.range(0));
    const QStringList arguments = commandArguments(command);
    double total = 0;
    double reference = 0;
    double before = 0;
    double startUp = 0;
    qsizetype lines = 0;
    bool referenceFirst = false;
    for (auto _ : state) {
        // Taking turns at going first, as in ReaderQuery.
        referenceFirst = !referenceFirst;
        std::optional<Run> byEnd;
        if (referenceFirst)
            byEnd = runScript(home.script(u"lumafold-by-end"_s), arguments);
        const Run figure = runScript(home.script(u"lumafold"_s), arguments);
        if (!referenceFirst)
            byEnd = runScript(home.script(u"lumafold-by-end"_s), arguments);
        const Run byStart = runScript(home.script(u"lumafold-by-start"_s), arguments);
        startUp += runScript(home.script(u"lumafold-no-query"_s), arguments).seconds;
        if (figure.output != byEnd->output || figure.output != byStart.output) {
            state.SkipWithError("the three forms of the script printed different rows");
            break;
        }
        lines = figure.output.count('\n');
        state.SetIterationTime(figure.seconds);
        total += figure.seconds;
        reference += byEnd->seconds;
        before += byStart.seconds;
    }
    const double runs = double(state.iterations());
    state.counters["command_s"] = total / runs;
    state.counters["reference_s"] = reference / runs;
    state.counters["ratio"] = total / reference;
    state.counters["lines"] = double(lines);
    FigureSummary::add(commandName(command) + ", 350000 segments", total / runs, "by segments_end", reference / runs,
                       {{"the same without a query", startUp / runs}, {"before, by segments_start", before / runs}});
}
// Fixed iterations: the summary takes one figure per repetition, and calibration runs would add more.
BENCHMARK(ReaderCommand)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The SQL the script hands to the SQLite shell for these arguments, caught by a stand-in shell
// that prints it.
QByteArray scriptQuery(const QStringList &arguments)
{
    const ReaderHome &home = ReaderHome::shared();
    const QString echo = home.script(u"echo-query"_s);
    writeExecutable(echo, u"#!/bin/bash\nprintf '%s' \"${!#}\"\n"_s);
    const QString script = home.script(u"lumafold-echo"_s);
    writeExecutable(script, MemoryTools::readerScript().replace(u"SQLITE=\"/usr/bin/sqlite3\""_s,
                                                                u"SQLITE=\"%1\""_s.arg(echo)));
    return runScript(script, arguments).output;
}

double querySeconds(const QByteArray &sql, qsizetype *rows = nullptr)
{
    QElapsedTimer timer;
    timer.start();
    SqliteConnection connection;
    connection.open(ReaderHome::shared().database(), SqliteConnection::ReadOnly);
    SqliteStatement statement = connection.prepare(sql);
    qsizetype count = 0;
    while (statement.step()) {
        benchmark::DoNotOptimize(statement.columnText(0));
        benchmark::DoNotOptimize(statement.columnText(1));
        ++count;
    }
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    if (rows)
        *rows = count;
    return seconds;
}

void ReaderQuery(benchmark::State &state)
{
    const int command = int(state.range(0));
    const QByteArray sql = scriptQuery(commandArguments(command));
    const QByteArray bound = boundOnEnd.toUtf8();
    if (sql.count(bound) != 1) {
        state.SkipWithError("the script's query has no bound on end");
        return;
    }
    const QByteArray byEnd = QByteArray(sql).replace(bound, "FROM segments INDEXED BY segments_end WHERE end ");
    const QByteArray byStart = QByteArray(sql).replace(bound, "FROM segments INDEXED BY segments_start WHERE end ");
    double total = 0;
    double reference = 0;
    double before = 0;
    qsizetype rows = 0;
    bool referenceFirst = false;
    for (auto _ : state) {
        qsizetype referenceRows = 0;
        // Taking turns at going first, so that neither pays alone for whatever the first opening
        // of an iteration costs.
        referenceFirst = !referenceFirst;
        if (referenceFirst)
            reference += querySeconds(byEnd, &referenceRows);
        const double seconds = querySeconds(sql, &rows);
        if (!referenceFirst)
            reference += querySeconds(byEnd, &referenceRows);
        before += querySeconds(byStart);
        if (rows != referenceRows) {
            state.SkipWithError("the query and its reference read different rows");
            break;
        }
        state.SetIterationTime(seconds);
        total += seconds;
    }
    const double runs = double(state.iterations());
    state.counters["query_s"] = total / runs;
    state.counters["reference_s"] = reference / runs;
    state.counters["ratio"] = total / reference;
    state.counters["rows"] = double(rows);
    FigureSummary::add(commandName(command) + ", its query alone", total / runs, "by segments_end", reference / runs,
                       {{"before, by segments_start", before / runs}});
}
BENCHMARK(ReaderQuery)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    return FigureSummary::run(argc, argv);
}
