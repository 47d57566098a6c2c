// What a running companion costs while nothing happens: the real program (build/bin/lumafold-mac)
// in a scratch home with two projects, on the embedded cloud, polling every three seconds with no
// question and no transcript arriving. After its first passes it is watched for a fixed time
// (120 s unless given in seconds as the first argument): CPU time, write calls and bytes written,
// fsync-type calls (counted with strace when it is installed), resident memory.
//
// The reference is nothing at all: an idle pass has nothing to write and nothing to redraw.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <optional>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

const QString bin = QStringLiteral(LUMAFOLD_BIN_DIR);

struct Sample
{
    double cpuSeconds = 0;
    qint64 writeCalls = 0;
    qint64 bytesWritten = 0;
    qint64 residentKilobytes = 0;
};

// /proc/<pid>/stat, io and status of the program.
std::optional<Sample> sample(qint64 pid)
{
    Sample result;
    QFile stat(u"/proc/%1/stat"_s.arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The command name may hold spaces; the fields after it are plain.
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    const double ticks = double(::sysconf(_SC_CLK_TCK));
    result.cpuSeconds = (fields.value(11).toDouble() + fields.value(12).toDouble()) / ticks;

    QFile io(u"/proc/%1/io"_s.arg(pid));
    if (io.open(QIODevice::ReadOnly)) {
        for (const QByteArray &entry : io.readAll().split('\n')) {
            if (entry.startsWith("syscw:"))
                result.writeCalls = entry.mid(6).trimmed().toLongLong();
            else if (entry.startsWith("write_bytes:"))
                result.bytesWritten = entry.mid(12).trimmed().toLongLong();
        }
    }
    QFile status(u"/proc/%1/status"_s.arg(pid));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &entry : status.readAll().split('\n')) {
            if (entry.startsWith("VmRSS:"))
                result.residentKilobytes = entry.mid(6).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return result;
}

QJsonObject status(const QProcessEnvironment &environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(bin + u"/lumafold-mac"_s, {u"status"_s, u"--json"_s});
    process.waitForFinished(10000);
    return QJsonDocument::fromJson(process.readAllStandardOutput()).object();
}

void run(const QProcessEnvironment &environment, const QStringList &arguments)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(bin + u"/lumafold-mac"_s, arguments);
    process.waitForFinished(10000);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const int seconds = argc > 1 ? QByteArray(argv[1]).toInt() : 120;

    QTemporaryDir home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"HOME"_s, home.path());
    environment.insert(u"XDG_CONFIG_HOME"_s, home.path() + u"/.config"_s);
    environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    environment.remove(u"XDG_RUNTIME_DIR"_s);
    for (const QString &name : {u"notes"_s, u"web"_s}) {
        QDir().mkpath(home.path() + u'/' + name);
        run(environment, {u"projects"_s, u"add"_s, home.path() + u'/' + name});
    }

    QProcess program;
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(bin + u"/lumafold-mac"_s, {});
    if (!program.waitForStarted()) {
        std::fprintf(stderr, "IdleBench: the program did not start\n");
        return 1;
    }
    // Warm: connected, the heartbeat out, the memory zone read, a few quiet passes behind it.
    QElapsedTimer warming;
    warming.start();
    while (!status(environment).value(u"isConnected"_s).toBool()) {
        if (warming.hasExpired(60000)) {
            std::fprintf(stderr, "IdleBench: the program did not connect\n");
            return 1;
        }
        QThread::msleep(200);
    }
    QThread::sleep(10);

    const qint64 pid = program.processId();
    QProcess strace;
    const QString straceProgram = QStandardPaths::findExecutable(u"strace"_s);
    const QString straceSummary = home.path() + u"/strace.txt"_s;
    if (!straceProgram.isEmpty()) {
        strace.start(straceProgram, {u"-f"_s, u"-c"_s, u"-o"_s, straceSummary, u"-e"_s,
                                     u"trace=fsync,fdatasync,sync_file_range,msync"_s, u"-p"_s, QString::number(pid)});
        strace.waitForStarted();
        QThread::msleep(500);
    }

    const std::optional<Sample> before = sample(pid);
    QThread::sleep(seconds);
    const std::optional<Sample> after = sample(pid);
    if (!before || !after) {
        std::fprintf(stderr, "IdleBench: the program ended early\n");
        return 1;
    }

    QString fsyncs = u"n/a (install strace)"_s;
    if (!straceProgram.isEmpty()) {
        strace.terminate();
        strace.waitForFinished(5000);
        QFile summary(straceSummary);
        qint64 calls = 0;
        if (summary.open(QIODevice::ReadOnly)) {
            for (const QByteArray &entry : summary.readAll().split('\n')) {
                const QList<QByteArray> columns = entry.simplified().split(' ');
                if (columns.size() >= 5 && columns.last() != "total" && columns.first() != "%"
                    && !columns.first().startsWith('-'))
                    calls += columns.value(3).toLongLong();
            }
        }
        fsyncs = QString::number(calls);
    }

    program.terminate();
    program.waitForFinished(10000);

    const double cpu = after->cpuSeconds - before->cpuSeconds;
    std::printf("Idle companion over %d s (2 projects, embedded cloud, nothing arriving)\n", seconds);
    std::printf("  %-22s %12s %12s\n", "measure", "idle", "reference");
    std::printf("  %-22s %11.3f%% %11.3f%%\n", "CPU of one core", 100.0 * cpu / seconds, 0.0);
    std::printf("  %-22s %12lld %12d\n", "write calls", qlonglong(after->writeCalls - before->writeCalls), 0);
    std::printf("  %-22s %12lld %12d\n", "bytes to disk", qlonglong(after->bytesWritten - before->bytesWritten), 0);
    std::printf("  %-22s %12s %12d\n", "fsync calls", qPrintable(fsyncs), 0);
    std::printf("  %-22s %9lld kB %12s\n", "resident memory", qlonglong(after->residentKilobytes), "-");
    return 0;
}
