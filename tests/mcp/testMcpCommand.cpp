#include "memory/MemoryStore.h"
#include "memory/MemoryTools.h"

#include "platform/BuildInfo.h"
#include "platform/Paths.h"

#include "McpMessages.h"
#include "SegmentFixtures.h"
#include "TestHome.h"
#include "TestMain.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <memory>
#include <optional>

using namespace Qt::StringLiterals;
using namespace McpMessages;
using namespace SegmentFixtures;

namespace {

constexpr int lineLimit = 1024 * 1024;

struct ToolResult
{
    QString text;
    bool isError = true;
};

// An agent's side of the pipes: starts lumafold-mac mcp in the given home, as an agent would,
// without a display.
class McpSession
{
public:
    explicit McpSession(const QString &home)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"HOME"_s, home);
        environment.insert(u"TZ"_s, QString::fromLatin1(localZone));
        environment.insert(u"LC_ALL"_s, u"C.UTF-8"_s);
        for (const QString &name : {u"DISPLAY"_s, u"WAYLAND_DISPLAY"_s, u"QT_QPA_PLATFORM"_s})
            environment.remove(name);
        m_process.setProcessEnvironment(environment);
        m_process.start(QStringLiteral(LUMAFOLD_BIN_DIR "/lumafold-mac"), {u"mcp"_s});
    }

    ~McpSession()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    bool isRunning() { return m_process.waitForStarted(10000); }

    void write(const QByteArray &bytes) { m_process.write(bytes); }
    void send(const QJsonValue &message) { write(compact(message) + '\n'); }

    // The next reply, or nothing when none came in time.
    std::optional<QJsonValue> next(int timeout = 30000)
    {
        while (!m_pending.contains('\n')) {
            if (m_process.state() == QProcess::NotRunning || !m_process.waitForReadyRead(timeout))
                return std::nullopt;
            m_pending += m_process.readAllStandardOutput();
        }
        const qsizetype end = m_pending.indexOf('\n');
        const QByteArray line = m_pending.first(end);
        m_pending.remove(0, end + 1);
        const QJsonDocument document = QJsonDocument::fromJson(line);
        if (document.isNull())
            return QJsonValue(QString::fromUtf8(line)); // not JSON: fails any comparison
        return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
    }

    QJsonObject ask(const QString &method, const QJsonObject &params = {})
    {
        const int id = ++m_lastId;
        send(request(id, method, params));
        const std::optional<QJsonValue> reply = next();
        if (!reply)
            return {};
        return reply->toObject();
    }

    QJsonObject initialize(const QString &version = latestVersion)
    {
        const int id = ++m_lastId;
        send(initializeRequest(id, version));
        const QJsonObject reply = next().value_or(QJsonValue()).toObject();
        send(notification(u"notifications/initialized"_s));
        return reply;
    }

    ToolResult call(const QString &name, const QJsonObject &arguments)
    {
        const QJsonObject result =
            ask(u"tools/call"_s, {{u"name"_s, name}, {u"arguments"_s, arguments}}).value(u"result"_s).toObject();
        const QJsonArray content = result.value(u"content"_s).toArray();
        if (content.size() != 1 || content.first()[u"type"_s] != u"text"_s)
            return {u"unexpected content: "_s + QString::fromUtf8(compact(result)), true};
        return {content.first()[u"text"_s].toString(), result.value(u"isError"_s).toBool(true)};
    }

    // Ends the input and waits for the server to go: its exit code (-1 when it crashed or hung),
    // with every reply it still wrote.
    int finish(QList<QJsonValue> *replies = nullptr)
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(60000) || m_process.exitStatus() != QProcess::NormalExit)
            return -1;
        m_pending += m_process.readAllStandardOutput();
        while (const std::optional<QJsonValue> reply = next(0)) {
            if (replies)
                replies->append(*reply);
        }
        if (replies && !m_pending.isEmpty())
            replies->append(QString::fromUtf8(m_pending));
        return m_process.exitCode();
    }

private:
    QProcess m_process;
    QByteArray m_pending;
    int m_lastId = 0;
};

// The lumafold reader, installed into the home as the panel installs it.
QString installReader(const QString &home)
{
    const QString script = home + u"/.local/bin/lumafold"_s;
    QDir().mkpath(QFileInfo(script).path());
    QFile file(script);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(MemoryTools::readerScript().toUtf8());
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return script;
}

QString runReader(const QString &script, const QString &home, const QStringList &arguments)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"HOME"_s, home);
    environment.insert(u"TZ"_s, QString::fromLatin1(localZone));
    environment.insert(u"LC_ALL"_s, u"C.UTF-8"_s);
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(script, arguments);
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return u"reader failed: "_s + QString::fromUtf8(process.readAllStandardError());
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Every file and folder below path, so a test can tell that nothing was made.
QStringList tree(const QString &path)
{
    QStringList entries;
    QDirIterator it(path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << it.next();
    entries.sort();
    return entries;
}

} // namespace

class McpCommandTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void handshake();
    void matchesReader_data();
    void matchesReader();
    void readsWhileTheProgramWrites();
    void nothingIsCreated_data();
    void nothingIsCreated();
    void framing_data();
    void framing();
    void repliesKeepTheirOrder();

private:
    std::unique_ptr<TestHome> m_home;
};

void McpCommandTest::init()
{
    m_home = std::make_unique<TestHome>();
}

void McpCommandTest::cleanup()
{
    m_home.reset();
}

void McpCommandTest::handshake()
{
    McpSession session(m_home->path());
    QVERIFY(session.isRunning());
    const QJsonObject reply = session.initialize(u"2025-06-18"_s);
    QCOMPARE(reply.value(u"id"_s).toInt(), 1);
    const QJsonObject result = reply.value(u"result"_s).toObject();
    QCOMPARE(result.value(u"protocolVersion"_s).toString(), u"2025-06-18"_s);
    QCOMPARE(result.value(u"serverInfo"_s)[u"name"_s].toString(), u"lumafold-mac"_s);
    QCOMPARE(result.value(u"serverInfo"_s)[u"version"_s].toString(), BuildInfo::shortVersion().value_or(QString()));
    QVERIFY(result.value(u"instructions"_s).toString().contains(u"Reading the results:"_s));

    // The initialized notification got no reply: the next one is the ping's.
    QCOMPARE(session.ask(u"ping"_s),
             (QJsonObject{{u"jsonrpc"_s, u"2.0"_s}, {u"id"_s, 2}, {u"result"_s, QJsonObject()}}));
    QStringList names;
    for (const QJsonValue &tool :
         session.ask(u"tools/list"_s).value(u"result"_s).toObject().value(u"tools"_s).toArray())
        names << tool[u"name"_s].toString();
    QCOMPARE(names, (QStringList{u"recent"_s, u"day"_s, u"range"_s, u"search"_s, u"stats"_s}));

    QList<QJsonValue> rest;
    QCOMPARE(session.finish(&rest), 0);
    QCOMPARE(rest, QList<QJsonValue>());
}

void McpCommandTest::matchesReader_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("arguments");
    QTest::addColumn<QStringList>("readerArguments");

    QTest::newRow("recent") << u"recent"_s << QJsonObject() << QStringList{u"recent"_s};
    QTest::newRow("recent 90") << u"recent"_s << QJsonObject{{u"minutes"_s, 90}} << QStringList{u"recent"_s, u"90"_s};
    QTest::newRow("day") << u"day"_s << QJsonObject{{u"date"_s, u"2026-10-24"_s}}
                         << QStringList{u"day"_s, u"2026-10-24"_s};
    QTest::newRow("range") << u"range"_s
                           << QJsonObject{{u"from"_s, u"2026-10-24 22:00"_s}, {u"to"_s, u"2026-10-25 02:00"_s}}
                           << QStringList{u"range"_s, u"2026-10-24 22:00"_s, u"2026-10-25 02:00"_s};
    QTest::newRow("search everything") << u"search"_s
                                       << QJsonObject{{u"keywords"_s, QJsonArray{u"报价"_s, u"价格"_s, u"PRICE"_s}},
                                                      {u"all"_s, true}}
                                       << QStringList{u"search"_s, u"报价"_s, u"价格"_s, u"PRICE"_s, u"--all"_s};
    QTest::newRow("search 10 days") << u"search"_s
                                    << QJsonObject{{u"keywords"_s, QJsonArray{u"hit"_s}}, {u"days"_s, 10}}
                                    << QStringList{u"search"_s, u"hit"_s, u"--days"_s, u"10"_s};
    QTest::newRow("stats") << u"stats"_s << QJsonObject() << QStringList{u"stats"_s};
}

void McpCommandTest::matchesReader()
{
    QFETCH(QString, tool);
    QFETCH(QJsonObject, arguments);
    QFETCH(QStringList, readerArguments);

    const QDateTime now = QDateTime::currentDateTimeUtc();
    QList<Segment> segments = dayEdges() + rangeEdges() + quotes();
    for (int index = 0; index < 40; ++index) {
        const QDateTime start = now.addSecs(-qint64(index) * 7 * 3600 - 1800);
        segments << segment(start, start.addSecs(50), index % 3 ? u"hit %1"_s.arg(index) : u"Hit, hit"_s);
    }
    MemoryStore store;
    store.apply(segments, {});
    const QString reader = installReader(m_home->path());

    McpSession session(m_home->path());
    QVERIFY(session.isRunning());
    session.initialize();
    const ToolResult result = session.call(tool, arguments);
    QVERIFY(!result.isError);
    QVERIFY(!result.text.isEmpty());
    QCOMPARE(result.text, runReader(reader, m_home->path(), readerArguments));
    QCOMPARE(session.finish(), 0);
}

void McpCommandTest::readsWhileTheProgramWrites()
{
    MemoryStore store;
    McpSession session(m_home->path());
    QVERIFY(session.isRunning());
    session.initialize();
    QCOMPARE(session.call(u"stats"_s, {}).text, u"0 segments, - to -\n"_s);

    const QList<Segment> days = dayEdges();
    store.apply(days, {});
    QCOMPARE(session.call(u"day"_s, {{u"date"_s, u"2026-10-24"_s}}).text, output(lines({days[1], days[2]})));
    store.apply({}, {days[2].id});
    QCOMPARE(session.call(u"day"_s, {{u"date"_s, u"2026-10-24"_s}}).text, output(lines({days[1]})));
    QCOMPARE(session.finish(), 0);
}

void McpCommandTest::nothingIsCreated_data()
{
    QTest::addColumn<bool>("folderExists");
    QTest::addColumn<bool>("folderInPlaceOfFile");

    QTest::newRow("no folder") << false << false;
    QTest::newRow("folder without the file") << true << false;
    QTest::newRow("a folder where the file belongs") << true << true;
}

void McpCommandTest::nothingIsCreated()
{
    QFETCH(bool, folderExists);
    QFETCH(bool, folderInPlaceOfFile);
    if (folderExists)
        QVERIFY(QDir().mkpath(Paths::applicationSupport()));
    if (folderInPlaceOfFile)
        QVERIFY(QDir().mkpath(Paths::memoryDatabase()));
    const QStringList before = tree(m_home->path());

    McpSession session(m_home->path());
    QVERIFY(session.isRunning());
    QCOMPARE(session.initialize().value(u"result"_s)[u"protocolVersion"_s].toString(), latestVersion);
    const QList<std::pair<QString, QJsonObject>> calls{
        {u"recent"_s, {}},
        {u"day"_s, {{u"date"_s, u"2026-10-24"_s}}},
        {u"range"_s, {{u"from"_s, u"2026-10-24 22:00"_s}, {u"to"_s, u"2026-10-25 02:00"_s}}},
        {u"search"_s, {{u"keywords"_s, QJsonArray{u"hit"_s}}}},
        {u"stats"_s, {}},
    };
    for (const auto &[tool, arguments] : calls) {
        const ToolResult result = session.call(tool, arguments);
        QVERIFY2(result.isError, qPrintable(tool));
        QCOMPARE(result.text, missingDataMessage);
    }
    QCOMPARE(session.finish(), 0);

    // Neither the database nor its folder, nor settings or anything else.
    QCOMPARE(tree(m_home->path()), before);
}

void McpCommandTest::framing_data()
{
    QTest::addColumn<bool>("handshake");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QJsonArray>("expected");

    const QJsonObject ping = request(1, u"ping"_s);
    QTest::newRow("malformed JSON, then a ping") << true << "{\"jsonrpc\":\"2.0\",\"id\":1,\n" + compact(ping) + '\n'
                                                 << QJsonArray{failed(noId, -32700), answered(1)};
    // Framing: long lines, and input that ends inside a message.
    const QByteArray padded = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}";
    QTest::newRow("a line of exactly the limit") << true << padded + QByteArray(lineLimit - padded.size(), ' ') + '\n'
                                                 << QJsonArray{answered(1)};
    QTest::newRow("a line over the limit, then a ping")
        << true
        << padded + QByteArray(lineLimit - padded.size() + 1, ' ') + '\n' + compact(request(2, u"ping"_s)) + '\n'
        << QJsonArray{failed(noId, -32600), answered(2)};
    QTest::newRow("a line of several megabytes, then a ping")
        << true
        << "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"pad\":\"" + QByteArray(5 * lineLimit, 'x')
               + "\"}}\n" + compact(request(2, u"ping"_s)) + '\n'
        << QJsonArray{failed(noId, -32600), answered(2)};
    QTest::newRow("input ends in a line over the limit")
        << true << QByteArray(lineLimit + 10, 'x') << QJsonArray{failed(noId, -32600)};
    QTest::newRow("input ends inside a message")
        << true << compact(ping) + "\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"pi" << QJsonArray{answered(1)};
    QTest::newRow("no input at all") << false << QByteArray() << QJsonArray{};
}

void McpCommandTest::framing()
{
    QFETCH(bool, handshake);
    QFETCH(QByteArray, input);
    QFETCH(QJsonArray, expected);

    // A database, so that the valid calls among these succeed.
    MemoryStore store;
    McpSession session(m_home->path());
    QVERIFY(session.isRunning());
    if (handshake) {
        session.send(initializeRequest(u"init"_s, latestVersion));
        session.send(notification(u"notifications/initialized"_s));
    }
    session.write(input);

    QList<QJsonValue> replies;
    QCOMPARE(session.finish(&replies), 0);
    if (handshake) {
        QVERIFY(!replies.isEmpty());
        QCOMPARE(shape(replies.takeFirst()), answered(u"init"_s));
    }
    QJsonArray shapes;
    for (const QJsonValue &reply : replies)
        shapes.append(shape(reply));
    QCOMPARE(shapes, expected);
}

void McpCommandTest::repliesKeepTheirOrder()
{
    MemoryStore store;
    store.apply(quotes(), {});
    McpSession session(m_home->path());
    QVERIFY(session.isRunning());
    session.initialize();

    // Sent at once, without waiting: tool calls (which run off the main thread) between pings.
    QByteArray burst;
    for (int id = 100; id < 130; ++id) {
        const QJsonObject message = id % 2
                                      ? request(id, u"ping"_s)
                                      : toolCall(id, u"search"_s,
                                                 QJsonObject{{u"keywords"_s, QJsonArray{u"价格"_s}}, {u"all"_s, true}});
        burst += compact(message) + '\n';
    }
    session.write(burst);
    for (int id = 100; id < 130; ++id) {
        const std::optional<QJsonValue> reply = session.next();
        QVERIFY(reply);
        QCOMPARE(shape(*reply), id % 2 ? answered(id) : toolResult(id, false));
    }
    QCOMPARE(session.finish(), 0);
}

LUMAFOLD_TEST_MAIN(McpCommandTest)
#include "testMcpCommand.moc"
