#include "mcp/McpServer.h"
#include "mcp/MemoryMcpTools.h"
#include "memory/MemoryReader.h"
#include "memory/MemoryStore.h"
#include "memory/MemoryTools.h"

#include "platform/Paths.h"

#include "ManualClock.h"
#include "McpMessages.h"
#include "SegmentFixtures.h"
#include "TestHome.h"
#include "TestMain.h"

#include <QHash>
#include <QSignalSpy>
#include <QTest>

#include <ctime>
#include <memory>

using namespace Qt::StringLiterals;
using namespace McpMessages;
using namespace SegmentFixtures;

namespace {

QDateTime fixedNow()
{
    return at(u"2026-10-25T04:00:00Z"_s);
}

QJsonValue parsed(const QByteArray &message)
{
    const QJsonDocument document = QJsonDocument::fromJson(message);
    if (document.isNull())
        return QString::fromUtf8(message); // not JSON: fails any comparison
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

struct ToolResult
{
    QString text;
    bool isError = true;
};

// The server as the standard streams drive it: lines in, messages out, then the end of the input.
// Its tools read the database in the test's home, on a clock that stands still.
class Harness
{
public:
    Harness()
        : m_tools(
            std::make_shared<const MemoryReader>(Paths::memoryDatabase(), std::make_shared<ManualClock>(fixedNow())))
        , m_server(m_tools, {u"lumafold-mac"_s, u"岚屿 Mac 助手"_s, u"1.0.0"_s})
    {
        QObject::connect(&m_server, &McpServer::send, &m_server,
                         [this](const QByteArray &message) { m_replies << parsed(message); });
    }

    void receive(const QByteArray &line) { m_server.receive(line); }
    void receive(const QJsonValue &message) { m_server.receive(compact(message)); }
    McpServer &server() { return m_server; }

    // Sends one request and waits for the next message.
    QJsonObject ask(const QJsonValue &message)
    {
        const qsizetype before = m_replies.size();
        receive(message);
        if (m_replies.size() == before && !QSignalSpy(&m_server, &McpServer::send).wait(30000))
            return {};
        return m_replies.value(before).toObject();
    }

    QJsonObject initialize(const QString &version = latestVersion)
    {
        const QJsonObject reply = ask(initializeRequest(u"init"_s, version));
        receive(notification(u"notifications/initialized"_s));
        return reply;
    }

    ToolResult call(const QString &name, const QJsonObject &arguments)
    {
        const QJsonObject result = ask(toolCall(++m_lastId, name, arguments)).value(u"result"_s).toObject();
        const QJsonArray content = result.value(u"content"_s).toArray();
        if (content.size() != 1 || content.first()[u"type"_s] != u"text"_s)
            return {u"unexpected content: "_s + QString::fromUtf8(compact(result)), true};
        return {content.first()[u"text"_s].toString(), result.value(u"isError"_s).toBool(true)};
    }

    // Ends the input and waits until everything received is answered: every message sent so far.
    std::optional<QList<QJsonValue>> finish()
    {
        QSignalSpy finished(&m_server, &McpServer::finished);
        m_server.endInput();
        if (finished.isEmpty() && !finished.wait(30000))
            return std::nullopt;
        return m_replies;
    }

private:
    MemoryMcpTools m_tools;
    McpServer m_server;
    QList<QJsonValue> m_replies;
    int m_lastId = 0;
};

} // namespace

// The protocol and the tools in the process: the handshake, each tool's results and every kind of
// input that is not a usable request. The same server over real pipes, beside the lumafold reader,
// is tested in testMcpCommand.
class McpServerTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void handshake_data();
    void handshake();
    void toolSchemas();
    void tools_data();
    void tools();
    void badInput_data();
    void badInput();
    void argumentErrorsSayWhatToFix_data();
    void argumentErrorsSayWhatToFix();
    void oversizedLine();
    void answersInOrderAndFinishesLast();

private:
    std::unique_ptr<TestHome> m_home;
};

void McpServerTest::initTestCase()
{
    // SQLite's 'localtime' goes through the C library, which reads TZ when told to.
    qputenv("TZ", localZone);
    tzset();
}

void McpServerTest::init()
{
    m_home = std::make_unique<TestHome>();
}

void McpServerTest::cleanup()
{
    m_home.reset();
}

void McpServerTest::handshake_data()
{
    QTest::addColumn<QString>("requested");
    QTest::addColumn<QString>("agreed");

    QTest::newRow("2024-11-05") << u"2024-11-05"_s << u"2024-11-05"_s;
    QTest::newRow("2025-03-26") << u"2025-03-26"_s << u"2025-03-26"_s;
    QTest::newRow("2025-06-18") << u"2025-06-18"_s << u"2025-06-18"_s;
    QTest::newRow("2025-11-25") << u"2025-11-25"_s << u"2025-11-25"_s;
    // A client of the era without initialize falls back to it; it gets the newest spoken here.
    QTest::newRow("a later version") << u"2026-07-28"_s << latestVersion;
    QTest::newRow("not a version") << u"1.0"_s << latestVersion;
}

void McpServerTest::handshake()
{
    QFETCH(QString, requested);
    QFETCH(QString, agreed);

    Harness harness;
    const QJsonObject reply = harness.initialize(requested);
    QCOMPARE(reply.value(u"jsonrpc"_s).toString(), u"2.0"_s);
    QCOMPARE(reply.value(u"id"_s).toString(), u"init"_s);
    const QJsonObject result = reply.value(u"result"_s).toObject();
    QCOMPARE(result.value(u"protocolVersion"_s).toString(), agreed);
    QCOMPARE(harness.server().protocolVersion(), agreed);
    QCOMPARE(result.value(u"capabilities"_s).toObject(),
             (QJsonObject{{u"tools"_s, QJsonObject{{u"listChanged"_s, false}}}}));
    const bool hasTitles = agreed >= u"2025-06-18"_s;
    const bool hasAnnotations = agreed >= u"2025-03-26"_s;
    QJsonObject serverInfo{{u"name"_s, u"lumafold-mac"_s}, {u"version"_s, u"1.0.0"_s}};
    if (hasTitles)
        serverInfo.insert(u"title"_s, u"岚屿 Mac 助手"_s);
    QCOMPARE(result.value(u"serverInfo"_s).toObject(), serverInfo);

    // The instructions carry the skill document's description, its example line and every rule
    // for reading results.
    const QString instructions = result.value(u"instructions"_s).toString();
    const QString skill = MemoryTools::skillDocument();
    const QString description = skill.section(u'\n', 2, 2).mid(u"description: "_s.size());
    QVERIFY(description.startsWith(u"Read what the user said and heard"_s));
    QVERIFY(instructions.startsWith(description + u"\n\n"_s));
    QVERIFY(instructions.contains(u"\n2026-10-25 13:12–13:13  [我] 那就按 28 块一个月定价吧。[说话人 2] 可以。\n"_s));
    QVERIFY(instructions.endsWith(u"Reading the results:\n"_s + skill.mid(skill.indexOf(u"- Times are local."_s))));

    const QJsonArray tools =
        harness.ask(request(1, u"tools/list"_s)).value(u"result"_s).toObject().value(u"tools"_s).toArray();
    QStringList names;
    for (const QJsonValue &value : tools) {
        const QJsonObject tool = value.toObject();
        names << tool.value(u"name"_s).toString();
        QVERIFY(tool.value(u"description"_s).toString().size() > 80);
        QCOMPARE(tool.value(u"inputSchema"_s).toObject().value(u"type"_s).toString(), u"object"_s);
        QCOMPARE(tool.contains(u"title"_s), hasTitles);
        QCOMPARE(tool.contains(u"annotations"_s), hasAnnotations);
        if (hasAnnotations) {
            QCOMPARE(tool.value(u"annotations"_s).toObject(), (QJsonObject{{u"readOnlyHint"_s, true},
                                                                           {u"destructiveHint"_s, false},
                                                                           {u"idempotentHint"_s, true},
                                                                           {u"openWorldHint"_s, false}}));
        }
    }
    QCOMPARE(names, (QStringList{u"recent"_s, u"day"_s, u"range"_s, u"search"_s, u"stats"_s}));

    // The initialized notification got no reply of its own.
    const std::optional<QList<QJsonValue>> replies = harness.finish();
    QVERIFY(replies);
    QCOMPARE(replies->size(), 2);
}

void McpServerTest::toolSchemas()
{
    Harness harness;
    harness.initialize();
    QHash<QString, QJsonObject> schemas;
    for (const QJsonValue &tool :
         harness.ask(request(1, u"tools/list"_s)).value(u"result"_s).toObject().value(u"tools"_s).toArray())
        schemas.insert(tool[u"name"_s].toString(), tool[u"inputSchema"_s].toObject());

    const auto properties = [&](const QString &tool) { return schemas[tool].value(u"properties"_s).toObject(); };
    const auto required = [&](const QString &tool) { return schemas[tool].value(u"required"_s).toArray(); };
    for (const QJsonObject &schema : schemas)
        QCOMPARE(schema.value(u"additionalProperties"_s), QJsonValue(false));

    QCOMPARE(properties(u"recent"_s).keys(), QStringList{u"minutes"_s});
    QCOMPARE(properties(u"recent"_s)[u"minutes"_s][u"type"_s].toString(), u"integer"_s);
    QCOMPARE(properties(u"recent"_s)[u"minutes"_s][u"default"_s].toInt(), 60);
    QCOMPARE(required(u"recent"_s), QJsonArray());

    QCOMPARE(properties(u"day"_s)[u"date"_s][u"type"_s].toString(), u"string"_s);
    QCOMPARE(required(u"day"_s), QJsonArray{u"date"_s});

    QCOMPARE(properties(u"range"_s).keys(), (QStringList{u"from"_s, u"to"_s}));
    QCOMPARE(required(u"range"_s), (QJsonArray{u"from"_s, u"to"_s}));

    const QJsonObject search = properties(u"search"_s);
    QCOMPARE(search[u"keywords"_s][u"type"_s].toString(), u"array"_s);
    QCOMPARE(search[u"keywords"_s][u"items"_s][u"type"_s].toString(), u"string"_s);
    QCOMPARE(search[u"days"_s][u"type"_s].toString(), u"integer"_s);
    QCOMPARE(search[u"days"_s][u"default"_s].toInt(), 30);
    QCOMPARE(search[u"all"_s][u"type"_s].toString(), u"boolean"_s);
    QCOMPARE(required(u"search"_s), QJsonArray{u"keywords"_s});

    QCOMPARE(properties(u"stats"_s), QJsonObject());
}

void McpServerTest::tools_data()
{
    QTest::addColumn<QList<Segment>>("segments");
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("arguments");
    QTest::addColumn<QStringList>("expected");

    const QList<Segment> days = dayEdges();
    QTest::newRow("day keeps starts within the local day")
        << days << u"day"_s << QJsonObject{{u"date"_s, u"2026-10-24"_s}}
        << QStringList{u"2026-10-24 00:00–00:01  first"_s, u"2026-10-24 23:59–00:00  last"_s};
    QTest::newRow("day without segments")
        << days << u"day"_s << QJsonObject{{u"date"_s, u"2026-10-26"_s}} << QStringList{};
    QTest::newRow("stats") << days << u"stats"_s << QJsonObject()
                           << QStringList{u"4 segments, 2026-10-23 to 2026-10-25 00:01"_s};
    QTest::newRow("stats on an empty table")
        << QList<Segment>{} << u"stats"_s << QJsonObject() << QStringList{u"0 segments, - to -"_s};

    QTest::newRow("range keeps overlapping segments")
        << rangeEdges() << u"range"_s
        << QJsonObject{{u"from"_s, u"2026-10-24 22:00"_s}, {u"to"_s, u"2026-10-25 02:00"_s}}
        << QStringList{u"2026-10-24 21:00–03:00  covers the span"_s, u"2026-10-24 21:58–22:01  overlaps the start"_s,
                       u"2026-10-24 23:55–00:05  crosses midnight"_s, u"2026-10-25 01:59–02:30  overlaps the end"_s};
    QTest::newRow("range of one minute") << rangeEdges() << u"range"_s
                                         << QJsonObject{{u"from"_s, u"2026-10-24 22:00"_s},
                                                        {u"to"_s, u"2026-10-24 22:00"_s}}
                                         << QStringList{u"2026-10-24 21:00–03:00  covers the span"_s,
                                                        u"2026-10-24 21:58–22:01  overlaps the start"_s};
    QTest::newRow("line breaks printed as spaces")
        << QList<Segment>{segment(u"2026-10-24T02:00:00Z"_s, u"2026-10-24T02:01:00Z"_s, u"one\ntwo\r\nthree\rfour"_s)}
        << u"day"_s << QJsonObject{{u"date"_s, u"2026-10-24"_s}}
        << QStringList{u"2026-10-24 10:00–10:01  one two  three four"_s};

    const QList<Segment> said = quotes();
    const auto search = [](const QStringList &keywords) {
        return QJsonObject{{u"keywords"_s, QJsonArray::fromStringList(keywords)}, {u"all"_s, true}};
    };
    QTest::newRow("search puts two-keyword hits first")
        << said << u"search"_s << search({u"报价"_s, u"价格"_s})
        << QStringList{u"2026-10-20 10:00–10:01  [我] 报价和价格都谈了"_s, u"2026-10-21 10:00–10:01  [我] 价格再说"_s};
    QTest::newRow("search keyword given twice counts twice")
        << said << u"search"_s << search({u"别的"_s, u"报价"_s, u"报价"_s})
        << QStringList{u"2026-10-20 10:00–10:01  [我] 报价和价格都谈了"_s,
                       u"2026-10-22 10:00–10:01  [说话人 2] 别的事"_s};
    QTest::newRow("search folds ASCII case") << said << u"search"_s << search({u"Price"_s})
                                             << QStringList{u"2026-10-19 10:00–10:01  It's the PRICE, isn't it"_s,
                                                            u"2026-10-18 10:00–10:01  its price -version .tables"_s};
    QTest::newRow("search keyword with a single quote")
        << said << u"search"_s << search({u"it's"_s})
        << QStringList{u"2026-10-19 10:00–10:01  It's the PRICE, isn't it"_s};
    QTest::newRow("search keyword cannot leave its value")
        << said << u"search"_s << search({u"') > 0) + (1 > 0) + (instr(text, '"_s, u"%"_s}) << QStringList{};
    QTest::newRow("search keywords that are the reader's options")
        << said << u"search"_s << search({u"--all"_s, u"-version"_s, u".tables"_s})
        << QStringList{u"2026-10-18 10:00–10:01  its price -version .tables"_s};

    const QDateTime now = fixedNow();
    const auto minutesAgo = [&](double minutes) { return now.addMSecs(qint64(-minutes * 60000)); };
    const Segment running = segment(minutesAgo(120), minutesAgo(30), u"long, still inside"_s);
    const Segment tooOld = segment(minutesAgo(62), minutesAgo(61), u"ended 61 minutes ago"_s);
    const Segment edge = segment(minutesAgo(59.5), minutesAgo(59), u"ended 59 minutes ago"_s);
    const Segment latest = segment(minutesAgo(5), minutesAgo(4), u"latest"_s);
    const QList<Segment> recent{latest, tooOld, running, edge};
    QTest::newRow("recent keeps ends within 60 minutes")
        << recent << u"recent"_s << QJsonObject() << lines({running, edge, latest});
    QTest::newRow("recent 120") << recent << u"recent"_s << QJsonObject{{u"minutes"_s, 120}}
                                << lines({running, tooOld, edge, latest});
    QTest::newRow("recent with minutes null")
        << recent << u"recent"_s << QJsonObject{{u"minutes"_s, QJsonValue::Null}} << lines({running, edge, latest});

    const auto daysAgo = [&](int days) { return now.addDays(-days); };
    const Segment weekOld = segment(daysAgo(3), daysAgo(3).addSecs(60), u"hit three days ago"_s);
    const Segment monthOld = segment(daysAgo(29), daysAgo(29).addSecs(60), u"hit 29 days ago"_s);
    const Segment pastMonth = segment(daysAgo(31), daysAgo(31).addSecs(60), u"hit 31 days ago"_s);
    const Segment ancient = segment(daysAgo(36400), daysAgo(36400).addSecs(60), u"hit 36400 days ago"_s);
    const Segment tooAncient = segment(daysAgo(36600), daysAgo(36600).addSecs(60), u"hit 36600 days ago"_s);
    const QList<Segment> ages{ancient, weekOld, tooAncient, pastMonth, monthOld};
    const QJsonArray hit{u"hit"_s};
    QTest::newRow("search covers 30 days by default")
        << ages << u"search"_s << QJsonObject{{u"keywords"_s, hit}} << lines({weekOld, monthOld});
    QTest::newRow("search 7 days") << ages << u"search"_s << QJsonObject{{u"keywords"_s, hit}, {u"days"_s, 7}}
                                   << lines({weekOld});
    QTest::newRow("search all over 7 days")
        << ages << u"search"_s << QJsonObject{{u"keywords"_s, hit}, {u"days"_s, 7}, {u"all"_s, true}}
        << lines({weekOld, monthOld, pastMonth, ancient});
    QTest::newRow("search all false keeps days")
        << ages << u"search"_s << QJsonObject{{u"keywords"_s, hit}, {u"days"_s, 7}, {u"all"_s, false}}
        << lines({weekOld});

    QList<Segment> many;
    for (int minutes = 1; minutes <= 55; ++minutes)
        many << segment(minutesAgo(minutes), minutesAgo(minutes - 0.5), u"hit %1"_s.arg(minutes));
    QTest::newRow("search gives at most 50, newest first")
        << many << u"search"_s << QJsonObject{{u"keywords"_s, hit}} << lines(many.first(50));
}

void McpServerTest::tools()
{
    QFETCH(QList<Segment>, segments);
    QFETCH(QString, tool);
    QFETCH(QJsonObject, arguments);
    QFETCH(QStringList, expected);

    // The store stays open while the server reads, as it does beside the running program.
    MemoryStore store;
    if (!segments.isEmpty())
        store.apply(segments, {});
    Harness harness;
    harness.initialize();
    const ToolResult result = harness.call(tool, arguments);
    QCOMPARE(result.text, output(expected));
    QVERIFY(!result.isError);
}

void McpServerTest::badInput_data()
{
    QTest::addColumn<bool>("handshake");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QJsonArray>("expected");

    const auto lines = [](const QList<QJsonValue> &messages) {
        QByteArray bytes;
        for (const QJsonValue &message : messages)
            bytes += compact(message) + '\n';
        return bytes;
    };
    const QJsonObject ping = request(1, u"ping"_s);

    // Not JSON-RPC.
    QTest::newRow("malformed JSON") << true << QByteArray("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\n")
                                    << QJsonArray{failed(noId, -32700)};
    QTest::newRow("two messages on one line") << true << compact(ping) + ' ' + compact(ping) + '\n'
                                              << QJsonArray{failed(noId, -32700)};
    QTest::newRow("invalid UTF-8") << true << QByteArray("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xff\xfe\"}\n")
                                   << QJsonArray{failed(noId, -32700)};
    QTest::newRow("nested beyond the parser's depth") << true << QByteArray(5000, '[') + QByteArray(5000, ']') + '\n'
                                                      << QJsonArray{failed(noId, -32700)};
    QTest::newRow("a number") << true << QByteArray("42\n") << QJsonArray{failed(noId, -32600)};
    QTest::newRow("a string") << true << QByteArray("\"ping\"\n") << QJsonArray{failed(noId, -32600)};
    QTest::newRow("null") << true << QByteArray("null\n") << QJsonArray{failed(noId, -32600)};
    QTest::newRow("empty batch") << true << QByteArray("[]\n") << QJsonArray{failed(noId, -32600)};
    QTest::newRow("batch of non-requests")
        << true << QByteArray("[1, \"x\"]\n") << QJsonArray{QJsonArray{failed(noId, -32600), failed(noId, -32600)}};
    QTest::newRow("batch of a request, a notification and an unknown method")
        << true << lines({QJsonArray{ping, notification(u"notifications/progress"_s), request(2, u"resources/list"_s)}})
        << QJsonArray{QJsonArray{answered(1), failed(2, -32601)}};
    QTest::newRow("batch of notifications only")
        << true
        << lines({QJsonArray{notification(u"notifications/initialized"_s), notification(u"notifications/cancelled"_s)}})
        << QJsonArray{};

    // Requests that are not valid requests.
    QJsonObject oldVersion = ping;
    oldVersion.insert(u"jsonrpc"_s, u"1.0"_s);
    QJsonObject noVersion = ping;
    noVersion.remove(u"jsonrpc"_s);
    QJsonObject numberMethod = ping;
    numberMethod.insert(u"method"_s, 7);
    QJsonObject objectId = ping;
    objectId.insert(u"id"_s, QJsonObject{{u"n"_s, 1}});
    QJsonObject nullId = ping;
    nullId.insert(u"id"_s, QJsonValue::Null);
    QJsonObject numberParams = ping;
    numberParams.insert(u"params"_s, 3);
    QJsonObject arrayParams = ping;
    arrayParams.insert(u"params"_s, QJsonArray{1});
    QTest::newRow("jsonrpc 1.0") << true << lines({oldVersion}) << QJsonArray{failed(1, -32600)};
    QTest::newRow("no jsonrpc") << true << lines({noVersion}) << QJsonArray{failed(1, -32600)};
    QTest::newRow("method not a string") << true << lines({numberMethod}) << QJsonArray{failed(1, -32600)};
    QTest::newRow("no method") << true << QByteArray("{\"jsonrpc\":\"2.0\",\"id\":1}\n")
                               << QJsonArray{failed(1, -32600)};
    QTest::newRow("id an object") << true << lines({objectId}) << QJsonArray{failed(noId, -32600)};
    QTest::newRow("id null") << true << lines({nullId}) << QJsonArray{failed(noId, -32600)};
    QTest::newRow("params a number") << true << lines({numberParams}) << QJsonArray{failed(1, -32600)};
    QTest::newRow("params an array") << true << lines({arrayParams}) << QJsonArray{failed(1, -32602)};
    QTest::newRow("string id echoed") << true << lines({request(u"a-1"_s, u"ping"_s)})
                                      << QJsonArray{answered(u"a-1"_s)};
    QTest::newRow("unknown method") << true << lines({request(7, u"resources/list"_s)})
                                    << QJsonArray{failed(7, -32601)};
    QTest::newRow("unknown notification")
        << true << lines({notification(u"notifications/roots/list_changed"_s)}) << QJsonArray{};
    QTest::newRow("a reply from the client")
        << true << QByteArray("{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{}}\n") << QJsonArray{};
    QTest::newRow("blank lines and CR LF") << true << "\n \r\n" + compact(ping) + "\r\n" << QJsonArray{answered(1)};

    // Requests of the protocol with unusable parameters.
    QTest::newRow("initialize without protocolVersion")
        << true << lines({request(1, u"initialize"_s, {{u"capabilities"_s, QJsonObject()}})})
        << QJsonArray{failed(1, -32602)};
    QTest::newRow("tools/list with a cursor")
        << true << lines({request(1, u"tools/list"_s, {{u"cursor"_s, u"2"_s}})}) << QJsonArray{failed(1, -32602)};
    QTest::newRow("tools/call without a name")
        << true << lines({request(1, u"tools/call"_s, {{u"arguments"_s, QJsonObject()}})})
        << QJsonArray{failed(1, -32602)};
    QTest::newRow("tools/call of an unknown tool")
        << true << lines({toolCall(1, u"delete"_s, QJsonObject())}) << QJsonArray{failed(1, -32602)};
    QTest::newRow("tools/call with arguments that are not an object")
        << true << lines({toolCall(1, u"stats"_s, QJsonArray{u"x"_s})}) << QJsonArray{failed(1, -32602)};
    QTest::newRow("tools/call without arguments")
        << true << lines({toolCall(1, u"stats"_s, QJsonValue::Undefined)}) << QJsonArray{toolResult(1, false)};
    QTest::newRow("tools/call with arguments null")
        << true << lines({toolCall(1, u"stats"_s, QJsonValue::Null)}) << QJsonArray{toolResult(1, false)};

    // A tool's arguments that cannot be used: a tool error the agent reads and corrects.
    const QList<std::pair<const char *, QJsonObject>> wrongArguments{
        {"recent: minutes a string", {{u"name"_s, u"recent"_s}, {u"arguments"_s, QJsonObject{{u"minutes"_s, u"5"_s}}}}},
        {"recent: minutes negative", {{u"name"_s, u"recent"_s}, {u"arguments"_s, QJsonObject{{u"minutes"_s, -5}}}}},
        {"recent: minutes a fraction", {{u"name"_s, u"recent"_s}, {u"arguments"_s, QJsonObject{{u"minutes"_s, 1.5}}}}},
        {"recent: minutes beyond 100 years",
         {{u"name"_s, u"recent"_s}, {u"arguments"_s, QJsonObject{{u"minutes"_s, 1e12}}}}},
        {"recent: a misspelt argument", {{u"name"_s, u"recent"_s}, {u"arguments"_s, QJsonObject{{u"minute"_s, 5}}}}},
        {"day: no date", {{u"name"_s, u"day"_s}, {u"arguments"_s, QJsonObject()}}},
        {"day: a word", {{u"name"_s, u"day"_s}, {u"arguments"_s, QJsonObject{{u"date"_s, u"yesterday"_s}}}}},
        {"day: no such day", {{u"name"_s, u"day"_s}, {u"arguments"_s, QJsonObject{{u"date"_s, u"2026-02-30"_s}}}}},
        {"day: a time", {{u"name"_s, u"day"_s}, {u"arguments"_s, QJsonObject{{u"date"_s, u"2026-10-24 10:00"_s}}}}},
        {"day: a number", {{u"name"_s, u"day"_s}, {u"arguments"_s, QJsonObject{{u"date"_s, 20261024}}}}},
        {"range: from after to",
         {{u"name"_s, u"range"_s},
          {u"arguments"_s, QJsonObject{{u"from"_s, u"2026-10-25 02:00"_s}, {u"to"_s, u"2026-10-24 22:00"_s}}}}},
        {"range: no from", {{u"name"_s, u"range"_s}, {u"arguments"_s, QJsonObject{{u"to"_s, u"2026-10-24 22:00"_s}}}}},
        {"range: ISO T",
         {{u"name"_s, u"range"_s},
          {u"arguments"_s, QJsonObject{{u"from"_s, u"2026-10-24T22:00"_s}, {u"to"_s, u"2026-10-25 02:00"_s}}}}},
        {"range: hour 24",
         {{u"name"_s, u"range"_s},
          {u"arguments"_s, QJsonObject{{u"from"_s, u"2026-10-24 22:00"_s}, {u"to"_s, u"2026-10-24 24:00"_s}}}}},
        {"search: no keywords", {{u"name"_s, u"search"_s}, {u"arguments"_s, QJsonObject{{u"days"_s, 7}}}}},
        {"search: keywords a string",
         {{u"name"_s, u"search"_s}, {u"arguments"_s, QJsonObject{{u"keywords"_s, u"报价"_s}}}}},
        {"search: keywords empty",
         {{u"name"_s, u"search"_s}, {u"arguments"_s, QJsonObject{{u"keywords"_s, QJsonArray()}}}}},
        {"search: an empty keyword",
         {{u"name"_s, u"search"_s}, {u"arguments"_s, QJsonObject{{u"keywords"_s, QJsonArray{u"报价"_s, u""_s}}}}}},
        {"search: a number as keyword",
         {{u"name"_s, u"search"_s}, {u"arguments"_s, QJsonObject{{u"keywords"_s, QJsonArray{1}}}}}},
        {"search: all a string",
         {{u"name"_s, u"search"_s},
          {u"arguments"_s, QJsonObject{{u"keywords"_s, QJsonArray{u"hit"_s}}, {u"all"_s, u"yes"_s}}}}},
        {"search: days negative",
         {{u"name"_s, u"search"_s},
          {u"arguments"_s, QJsonObject{{u"keywords"_s, QJsonArray{u"hit"_s}}, {u"days"_s, -1}}}}},
        {"stats: an argument", {{u"name"_s, u"stats"_s}, {u"arguments"_s, QJsonObject{{u"verbose"_s, true}}}}},
    };
    for (const auto &[name, params] : wrongArguments) {
        QTest::newRow(name) << true << lines({request(1, u"tools/call"_s, params)}) << QJsonArray{toolResult(1, true)};
    }
    QJsonArray manyKeywords;
    for (int index = 0; index < 101; ++index)
        manyKeywords.append(u"word %1"_s.arg(index));
    QTest::newRow("search: more than 100 keywords")
        << true << lines({toolCall(1, u"search"_s, QJsonObject{{u"keywords"_s, manyKeywords}})})
        << QJsonArray{toolResult(1, true)};

    // Before initialize: served, and a newer client's probe falls back to initialize.
    QTest::newRow("ping and tools/list before initialize")
        << false << lines({ping, request(2, u"tools/list"_s)}) << QJsonArray{answered(1), answered(2)};
    QTest::newRow("server/discover, then initialize")
        << false << lines({request(1, u"server/discover"_s), initializeRequest(2, u"2025-11-25"_s)})
        << QJsonArray{failed(1, -32601), answered(2)};
}

void McpServerTest::badInput()
{
    QFETCH(bool, handshake);
    QFETCH(QByteArray, input);
    QFETCH(QJsonArray, expected);

    // A database, so that the valid calls among these succeed.
    MemoryStore store;
    Harness harness;
    if (handshake)
        harness.initialize();
    // As the channel hands them over: each line without its line feed.
    QList<QByteArray> lines = input.split('\n');
    lines.removeLast();
    for (const QByteArray &line : lines)
        harness.receive(line);

    std::optional<QList<QJsonValue>> replies = harness.finish();
    QVERIFY(replies);
    if (handshake) {
        QVERIFY(!replies->isEmpty());
        QCOMPARE(shape(replies->takeFirst()), answered(u"init"_s));
    }
    QJsonArray shapes;
    for (const QJsonValue &reply : *replies)
        shapes.append(shape(reply));
    QCOMPARE(shapes, expected);
}

void McpServerTest::argumentErrorsSayWhatToFix_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QJsonObject>("arguments");
    QTest::addColumn<QString>("text");

    QTest::newRow("a word for a date")
        << u"day"_s << QJsonObject{{u"date"_s, u"yesterday"_s}}
        << u"参数不对：date 要是真实存在的本地时间，写成 YYYY-MM-DD，比如 2026-10-24；收到的是 \"yesterday\""_s;
    QTest::newRow("a span across midnight written backwards")
        << u"range"_s << QJsonObject{{u"from"_s, u"2026-10-25 22:00"_s}, {u"to"_s, u"2026-10-25 02:00"_s}}
        << u"参数不对：from（2026-10-25 22:00）晚于 to（2026-10-25 02:00）；跨过午夜的时间段，to 要写第二天的日期"_s;
    QTest::newRow("a missing end") << u"range"_s << QJsonObject{{u"from"_s, u"2026-10-25 22:00"_s}}
                                   << u"参数不对：缺少 to（本地时间 YYYY-MM-DD HH:MM，比如 2026-10-25 02:00）"_s;
    QTest::newRow("minutes as text") << u"recent"_s << QJsonObject{{u"minutes"_s, u"5"_s}}
                                     << u"参数不对：minutes 要是 0 到 52560000 之间的整数，收到的是 \"5\""_s;
    QTest::newRow("a misspelt name") << u"recent"_s << QJsonObject{{u"minute"_s, 5}}
                                     << u"参数不对：不认识的参数 minute：recent 只接受 minutes"_s;
}

void McpServerTest::argumentErrorsSayWhatToFix()
{
    QFETCH(QString, tool);
    QFETCH(QJsonObject, arguments);
    QFETCH(QString, text);

    MemoryStore store;
    Harness harness;
    harness.initialize();
    const ToolResult result = harness.call(tool, arguments);
    QCOMPARE(result.text, text);
    QVERIFY(result.isError);
}

void McpServerTest::oversizedLine()
{
    Harness harness;
    harness.server().receiveOversizedLine(1024);
    harness.receive(request(2, u"ping"_s));
    const std::optional<QList<QJsonValue>> replies = harness.finish();
    QVERIFY(replies);
    QCOMPARE(replies->size(), 2);
    QCOMPARE(shape(replies->at(0)), failed(noId, -32600));
    QVERIFY(replies->at(0)[u"error"_s][u"message"_s].toString().contains(u"1024"_s));
    QCOMPARE(shape(replies->at(1)), answered(2));
}

void McpServerTest::answersInOrderAndFinishesLast()
{
    MemoryStore store;
    store.apply(quotes(), {});
    Harness harness;
    harness.initialize();

    // All at once, and the input ends while the first query is still running on its worker.
    const QJsonObject search{{u"keywords"_s, QJsonArray{u"价格"_s}}, {u"all"_s, true}};
    harness.receive(toolCall(1, u"search"_s, search));
    harness.receive(request(2, u"ping"_s));
    harness.receive(toolCall(3, u"stats"_s, QJsonObject()));
    harness.receive(QJsonArray{request(4, u"ping"_s), toolCall(5, u"day"_s, QJsonObject{{u"date"_s, u"x"_s}})});
    harness.receive(request(6, u"ping"_s));
    std::optional<QList<QJsonValue>> replies = harness.finish();
    QVERIFY(replies);
    replies->removeFirst(); // initialize

    QJsonArray shapes;
    for (const QJsonValue &reply : *replies)
        shapes.append(shape(reply));
    QCOMPARE(shapes, (QJsonArray{toolResult(1, false), answered(2), toolResult(3, false),
                                 QJsonArray{answered(4), toolResult(5, true)}, answered(6)}));
    QCOMPARE(replies->at(0)[u"result"_s][u"content"_s][0][u"text"_s].toString(),
             u"2026-10-21 10:00–10:01  [我] 价格再说\n2026-10-20 10:00–10:01  [我] 报价和价格都谈了\n"_s);
}

LUMAFOLD_TEST_MAIN(McpServerTest)
#include "testMcpServer.moc"
