#include "CoroTest.h"
#include "TestMain.h"

#include "cloud/LocalCloudDatabase.h"
#include "cloud/TalkSchema.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

using namespace Qt::StringLiterals;

namespace {

const QString toolPath = QStringLiteral(LUMAFOLD_BIN_DIR "/lumafold-cloud");

struct ToolResult
{
    int exitCode = -1;
    QString out;
    QString err;

    QStringList outLines() const { return out.split(u'\n', Qt::SkipEmptyParts); }
};

void startTool(QProcess &process, const QStringList &arguments)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"HOME"_s, QDir::homePath());
    process.setProcessEnvironment(environment);
    process.start(toolPath, arguments);
}

ToolResult finish(QProcess &process)
{
    if (process.state() != QProcess::NotRunning && !process.waitForFinished(30000))
        throw std::runtime_error("lumafold-cloud did not finish");
    if (process.exitStatus() != QProcess::NormalExit)
        throw std::runtime_error("lumafold-cloud crashed");
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

ToolResult runTool(const QStringList &arguments)
{
    QProcess process;
    startTool(process, arguments);
    return finish(process);
}

QString cloudFolder()
{
    return LocalCloudDatabase::defaultDirectory(TalkSchema::containerIdentifier());
}

QDateTime utc(const QString &iso)
{
    return QDateTime::fromString(iso, Qt::ISODateWithMs).toUTC();
}

QString writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write a test file");
    file.write(contents);
    return path;
}

} // namespace

class LumafoldCloudToolTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<LocalCloudDatabase> m_database;

    // The same database the tool writes, as the program would open it.
    LocalCloudDatabase &database()
    {
        if (!m_database)
            m_database = std::make_unique<LocalCloudDatabase>(cloudFolder());
        return *m_database;
    }

    QList<CloudRecord> records(const CloudZoneID &zone) { return CoroTest::await(database().records(zone)); }

    // The one TalkRequest the tool has saved, once it is there.
    std::optional<CloudRecord> savedRequest()
    {
        if (!QFile::exists(cloudFolder() + u"/private.sqlite"_s))
            return std::nullopt;
        for (const CloudRecord &record : records(TalkSchema::talkZoneID())) {
            if (record.recordType() == TalkSchema::RecordType::request)
                return record;
        }
        return std::nullopt;
    }

    // What the Mac writes when it has finished a request.
    void answer(const CloudRecord &request, const QString &status, const std::optional<QString> &reply,
                const std::optional<QString> &error)
    {
        QList<CloudRecord> saving;
        if (reply) {
            CloudRecord replyRecord(TalkSchema::RecordType::reply,
                                    {u"reply-"_s + request.recordID().recordName, TalkSchema::talkZoneID()});
            replyRecord.setValue(TalkSchema::Field::requestName, request.recordID().recordName);
            replyRecord.setValue(TalkSchema::Field::reply, *reply);
            replyRecord.setValue(TalkSchema::Field::targetName, u"Notes"_s);
            replyRecord.setValue(TalkSchema::Field::createdAt, QDateTime::currentDateTimeUtc());
            CoroTest::await(database().modifyRecords({replyRecord}, {}, SavePolicy::AllKeys, true));
        }
        CloudRecord update(TalkSchema::RecordType::request, request.recordID());
        update.setValue(TalkSchema::Field::status, status);
        update.setValue(TalkSchema::Field::finishedAt, QDateTime::currentDateTimeUtc());
        update.setValue(TalkSchema::Field::error, error ? CloudValue(*error) : CloudValue());
        CoroTest::await(database().modifyRecords({update}, {}, SavePolicy::ChangedKeys, true));
    }

private Q_SLOTS:
    void init() { m_home = std::make_unique<TestHome>(); }

    void cleanup()
    {
        m_database.reset();
        m_home.reset();
    }

    void badArgumentsShowUsage_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("no command") << QStringList{};
        QTest::newRow("unknown command") << QStringList{u"send"_s};
        QTest::newRow("ask with an unknown option") << QStringList{u"ask"_s, u"--loud"_s, u"hi"_s};
        QTest::newRow("ask with a single-dash option") << QStringList{u"ask"_s, u"-x"_s, u"hi"_s};
        QTest::newRow("ask without text or audio") << QStringList{u"ask"_s, u"--new"_s};
        QTest::newRow("ask --target without its value") << QStringList{u"ask"_s, u"hi"_s, u"--target"_s};
        QTest::newRow("ask --timeout that is not a number")
            << QStringList{u"ask"_s, u"--timeout"_s, u"soon"_s, u"hi"_s};
        QTest::newRow("ask --timeout of zero") << QStringList{u"ask"_s, u"--timeout"_s, u"0"_s, u"hi"_s};
        QTest::newRow("ask --new=yes") << QStringList{u"ask"_s, u"--new=yes"_s, u"hi"_s};
        QTest::newRow("request without a name") << QStringList{u"request"_s};
        QTest::newRow("request with two names") << QStringList{u"request"_s, u"a"_s, u"b"_s};
        QTest::newRow("heartbeat with an argument") << QStringList{u"heartbeat"_s, u"now"_s};
        QTest::newRow("memory without an action") << QStringList{u"memory"_s};
        QTest::newRow("memory with an unknown action") << QStringList{u"memory"_s, u"list"_s};
        QTest::newRow("memory put without --id")
            << QStringList{u"memory"_s, u"put"_s, u"--start"_s, u"0"_s, u"--text"_s, u"t"_s};
        QTest::newRow("memory put without --start")
            << QStringList{u"memory"_s, u"put"_s, u"--id"_s, u"a"_s, u"--text"_s, u"t"_s};
        QTest::newRow("memory put without --text")
            << QStringList{u"memory"_s, u"put"_s, u"--id"_s, u"a"_s, u"--start"_s, u"0"_s};
        QTest::newRow("memory put with an empty --id")
            << QStringList{u"memory"_s, u"put"_s, u"--id"_s, u""_s, u"--start"_s, u"0"_s, u"--text"_s, u"t"_s};
        QTest::newRow("memory delete without an ID") << QStringList{u"memory"_s, u"delete"_s};
        QTest::newRow("memory import without a file") << QStringList{u"memory"_s, u"import"_s};
        QTest::newRow("dump of another zone") << QStringList{u"dump"_s, u"--zone"_s, u"Other"_s};
        QTest::newRow("dump with an argument") << QStringList{u"dump"_s, u"all"_s};
    }

    void badArgumentsShowUsage()
    {
        QFETCH(QStringList, arguments);
        const ToolResult result = runTool(arguments);
        QCOMPARE(result.exitCode, 2);
        QVERIFY2(result.err.startsWith(u"lumafold-cloud: "_s), qPrintable(result.err));
        QVERIFY2(result.err.contains(u"\nusage: lumafold-cloud "_s), qPrintable(result.err));
        QCOMPARE(result.out, QString());
        QVERIFY(!QDir(cloudFolder()).exists());
    }

    void badTimesWriteNothing_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("shown");
        QTest::newRow("ask --created-at in words")
            << QStringList{u"ask"_s, u"--created-at"_s, u"yesterday"_s, u"hi"_s} << u"\"yesterday\""_s;
        QTest::newRow("ask --created-at without an offset")
            << QStringList{u"ask"_s, u"--created-at"_s, u"2024-05-01T10:00:00"_s, u"hi"_s} << u"2024-05-01T10:00:00"_s;
        QTest::newRow("ask --created-at a date only")
            << QStringList{u"ask"_s, u"--created-at"_s, u"2024-05-01"_s, u"hi"_s} << u"2024-05-01"_s;
        QTest::newRow("memory put --start with a month 13")
            << QStringList{u"memory"_s, u"put"_s, u"--id"_s, u"a"_s, u"--start"_s, u"2024-13-01T00:00:00Z"_s,
                           u"--text"_s, u"t"_s}
            << u"2024-13-01T00:00:00Z"_s;
        QTest::newRow("memory put --end with a comma")
            << QStringList{u"memory"_s, u"put"_s,   u"--id"_s, u"a"_s,      u"--start"_s,
                           u"0"_s,      u"--end"_s, u"12,5"_s, u"--text"_s, u"t"_s}
            << u"12,5"_s;
        QTest::newRow("memory put --updated-at with letters")
            << QStringList{u"memory"_s, u"put"_s, u"--id"_s,         u"a"_s,          u"--start"_s, u"0"_s,
                           u"--text"_s, u"t"_s,   u"--updated-at"_s, u"1714550400s"_s}
            << u"1714550400s"_s;
    }

    void badTimesWriteNothing()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, shown);
        const ToolResult result = runTool(arguments);
        QCOMPARE(result.exitCode, 2);
        QVERIFY2(result.err.contains(shown) && result.err.contains(u"not a time"_s), qPrintable(result.err));
        QVERIFY(!QDir(cloudFolder()).exists());
    }

    void askNoWaitSavesARequest()
    {
        const QString audio = writeFile(m_home->path() + u"/question.m4a"_s, "recorded");
        const ToolResult asked = runTool({u"ask"_s, u"--no-wait"_s, u"--target"_s, u"notes"_s, u"--new"_s,
                                          u"--locale"_s, u"zh-CN"_s, u"--created-at"_s, u"2024-05-01T10:00:00+02:00"_s,
                                          u"--audio"_s, audio, u"这是什么？"_s});
        QCOMPARE(asked.exitCode, 0);
        const QStringList printed = asked.outLines();
        QCOMPARE(printed.size(), 1);
        const QString name = printed.first();

        // The record as the program reads it: real dates, an asset with the file's bytes.
        const CloudRecord request = *CoroTest::await(database().fetchRecord({name, TalkSchema::talkZoneID()}));
        QCOMPARE(request.recordType(), u"TalkRequest"_s);
        QCOMPARE(request.string(u"status"_s), std::optional(u"pending"_s));
        QCOMPARE(request.date(u"createdAt"_s), std::optional(utc(u"2024-05-01T08:00:00Z"_s)));
        QCOMPARE(request.string(u"target"_s), std::optional(u"notes"_s));
        QCOMPARE(request.string(u"mode"_s), std::optional(u"new"_s));
        QCOMPARE(request.string(u"locale"_s), std::optional(u"zh-CN"_s));
        QCOMPARE(request.string(u"text"_s), std::optional(u"这是什么？"_s));
        QFile stored(request.asset(u"audio"_s)->filePath);
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QCOMPARE(stored.readAll(), QByteArray("recorded"));

        const ToolResult shown = runTool({u"request"_s, name});
        QCOMPARE(shown.exitCode, 0);
        QCOMPARE(shown.outLines(), (QStringList{
                                       u"audio: "_s + stored.fileName(),
                                       u"createdAt: 2024-05-01T08:00:00.000Z"_s,
                                       u"locale: zh-CN"_s,
                                       u"mode: new"_s,
                                       u"status: pending"_s,
                                       u"target: notes"_s,
                                       u"text: 这是什么？"_s,
                                   }));
    }

    void askWithoutOptionsSavesOnlyWhatWasGiven()
    {
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
        const ToolResult asked = runTool({u"ask"_s, u"--no-wait"_s, u"two"_s, u"words"_s});
        QCOMPARE(asked.exitCode, 0);
        const CloudRecord request = *CoroTest::await(
            database().fetchRecord({asked.outLines().first(), TalkSchema::talkZoneID()}));
        QCOMPARE(request.fields().keys(), (QStringList{u"createdAt"_s, u"status"_s, u"text"_s}));
        QCOMPARE(request.string(u"text"_s), std::optional(u"two words"_s));
        QVERIFY(*request.date(u"createdAt"_s) >= before);

        // Each ask is a new request.
        QCOMPARE(runTool({u"ask"_s, u"--no-wait"_s, u"again"_s}).exitCode, 0);
        QCOMPARE(records(TalkSchema::talkZoneID()).size(), 2);
    }

    void requestOfAnUnknownName()
    {
        const ToolResult result = runTool({u"request"_s, u"nobody"_s});
        QCOMPARE(result.exitCode, 1);
        QVERIFY(result.err.contains(u"nobody"_s));
    }

    void askTimesOutWhenNobodyAnswers()
    {
        const ToolResult result = runTool({u"ask"_s, u"--timeout"_s, u"1"_s, u"anyone?"_s});
        QCOMPARE(result.exitCode, 3);
        QCOMPARE(result.out, QString());
        QVERIFY2(result.err.contains(u"pending"_s), qPrintable(result.err));
    }

    void askWaitsForTheFinalStatus_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("stderrText");

        QTest::newRow("done prints the reply")
            << u"done"_s << u"这个项目是一个笔记应用。\n第二行"_s << QString() << 0 << QString();
        QTest::newRow("done without a reply prints nothing") << u"done"_s << QString() << QString() << 0 << QString();
        QTest::newRow("error prints the reply and the error")
            << u"error"_s << u"出错了：claude failed"_s << u"claude failed"_s << 1 << u"error: claude failed"_s;
        QTest::newRow("expired") << u"expired"_s << QString() << u"too late"_s << 1 << u"expired: too late"_s;
    }

    void askWaitsForTheFinalStatus()
    {
        QFETCH(QString, status);
        QFETCH(QString, reply);
        QFETCH(QString, error);
        QFETCH(int, exitCode);
        QFETCH(QString, stderrText);

        QProcess tool;
        startTool(tool, {u"ask"_s, u"--timeout"_s, u"20"_s, u"what is this?"_s});
        QTRY_VERIFY_WITH_TIMEOUT(savedRequest().has_value(), 10000);
        const CloudRecord request = *savedRequest();

        // A status on the way is no final status: the tool is still waiting after a few polls.
        CloudRecord claim(TalkSchema::RecordType::request, request.recordID());
        claim.setValue(u"status"_s, u"processing"_s);
        CoroTest::await(database().modifyRecords({claim}, {}, SavePolicy::ChangedKeys, true));
        QTest::qWait(600);
        QCOMPARE(tool.state(), QProcess::Running);

        answer(request, status, reply.isNull() ? std::nullopt : std::optional(reply),
               error.isNull() ? std::nullopt : std::optional(error));
        const ToolResult result = finish(tool);
        QCOMPARE(result.exitCode, exitCode);
        QCOMPARE(result.out, reply.isNull() ? QString() : reply + u'\n');
        if (stderrText.isEmpty())
            QCOMPARE(result.err, QString());
        else
            QVERIFY2(result.err.contains(stderrText), qPrintable(result.err));
    }

    void heartbeatShowsTheMacsRecord()
    {
        const ToolResult none = runTool({u"heartbeat"_s});
        QCOMPARE(none.exitCode, 1);
        QCOMPARE(none.out, QString());
        QVERIFY(!none.err.isEmpty());

        CoroTest::await(TalkSchema::ensureTalkZone(database()));
        const ToolResult stillNone = runTool({u"heartbeat"_s});
        QCOMPARE(stillNone.exitCode, 1);

        CloudRecord heartbeat(TalkSchema::RecordType::heartbeat, TalkSchema::heartbeatRecordID());
        heartbeat.setValue(u"deviceName"_s, u"Studio Mac"_s);
        heartbeat.setValue(u"lastSeen"_s, utc(u"2024-05-01T08:00:00.250Z"_s));
        heartbeat.setValue(u"targets"_s,
                           TalkSchema::encodeTargets({{u"notes"_s, u"Notes"_s}, {u"web-site"_s, u"Web Site"_s}}));
        CoroTest::await(database().modifyRecords({heartbeat}, {}, SavePolicy::AllKeys, true));

        const ToolResult shown = runTool({u"heartbeat"_s});
        QCOMPARE(shown.exitCode, 0);
        QCOMPARE(shown.out, u"deviceName: Studio Mac\n"
                            "lastSeen: 2024-05-01T08:00:00.250Z\n"
                            "targets: notes\\tNotes\\nweb-site\\tWeb Site\n"_s);
    }

    void memoryPutAndDeleteWriteRecords()
    {
        const ToolResult put = runTool({u"memory"_s, u"put"_s, u"--id"_s, u"seg-1"_s, u"--start"_s,
                                        u"2024-05-01T10:00:00+02:00"_s, u"--end"_s, u"1714550405.5"_s, u"--text"_s,
                                        u"早上好"_s, u"--updated-at"_s, u"1714550500"_s});
        QCOMPARE(put.exitCode, 0);
        const QDateTime beforeDelete = QDateTime::currentDateTimeUtc().addSecs(-1);
        const ToolResult deleted = runTool({u"memory"_s, u"delete"_s, u"seg-1"_s});
        QCOMPARE(deleted.exitCode, 0);
        const ToolResult bare = runTool({u"memory"_s, u"put"_s, u"--id=seg-2"_s, u"--start=0"_s, u"--text="_s});
        QCOMPARE(bare.exitCode, 0);

        const QList<CloudRecord> stored = records(TalkSchema::memoryZoneID());
        QCOMPARE(stored.size(), 3);
        const CloudRecord &segment = stored[0];
        QCOMPARE(segment.recordID().recordName, put.outLines().first());
        QCOMPARE(segment.recordType(), u"MemorySegment"_s);
        QCOMPARE(segment.string(u"segmentID"_s), std::optional(u"seg-1"_s));
        QCOMPARE(segment.date(u"start"_s), std::optional(utc(u"2024-05-01T08:00:00Z"_s)));
        QCOMPARE(segment.date(u"end"_s), std::optional(utc(u"2024-05-01T08:00:05.500Z"_s)));
        QCOMPARE(segment.string(u"text"_s), std::optional(u"早上好"_s));
        QCOMPARE(segment.date(u"updatedAt"_s), std::optional(QDateTime::fromSecsSinceEpoch(1714550500, Qt::UTC)));

        const CloudRecord &deletion = stored[1];
        QCOMPARE(deletion.recordID().recordName, deleted.outLines().first());
        QCOMPARE(deletion.recordType(), u"MemoryDeletion"_s);
        QCOMPARE(deletion.fields().keys(), (QStringList{u"segmentID"_s, u"updatedAt"_s}));
        QCOMPARE(deletion.string(u"segmentID"_s), std::optional(u"seg-1"_s));
        QVERIFY(*deletion.date(u"updatedAt"_s) >= beforeDelete);

        // Without --end there is no end; --updated-at defaults to now.
        const CloudRecord &minimal = stored[2];
        QCOMPARE(minimal.fields().keys(), (QStringList{u"segmentID"_s, u"start"_s, u"text"_s, u"updatedAt"_s}));
        QCOMPARE(minimal.date(u"start"_s), std::optional(QDateTime::fromSecsSinceEpoch(0, Qt::UTC)));
        QCOMPARE(minimal.string(u"text"_s), std::optional(QString()));
    }

    void memoryImportSavesEveryLine()
    {
        QByteArray lines = "{\"segmentID\":\"iso\",\"start\":\"2024-05-01T10:00:00+02:00\","
                           "\"end\":\"2024-05-01T08:00:03Z\",\"text\":\"第一段\",\"updatedAt\":1714550600}\n"
                           "\n"
                           "{\"segmentID\":\"unix\",\"start\":1714550400.25,\"text\":\"second\",\"end\":null}\n";
        // Enough lines for several batches.
        for (int index = 0; index < 450; ++index)
            lines += u"{\"segmentID\":\"bulk-%1\",\"start\":%2,\"text\":\"t\"}\n"_s.arg(index).arg(index).toUtf8();
        const QString file = writeFile(m_home->path() + u"/segments.jsonl"_s, lines);

        const ToolResult result = runTool({u"memory"_s, u"import"_s, file});
        QCOMPARE(result.exitCode, 0);
        QVERIFY(result.out.contains(u"452"_s));

        QHash<QString, CloudRecord> bySegment;
        for (const CloudRecord &record : records(TalkSchema::memoryZoneID()))
            bySegment.insert(*record.string(u"segmentID"_s), record);
        QCOMPARE(bySegment.size(), 452);
        const CloudRecord &iso = bySegment[u"iso"_s];
        QCOMPARE(iso.recordType(), u"MemorySegment"_s);
        QCOMPARE(iso.date(u"start"_s), std::optional(utc(u"2024-05-01T08:00:00Z"_s)));
        QCOMPARE(iso.date(u"end"_s), std::optional(utc(u"2024-05-01T08:00:03Z"_s)));
        QCOMPARE(iso.string(u"text"_s), std::optional(u"第一段"_s));
        QCOMPARE(iso.date(u"updatedAt"_s), std::optional(QDateTime::fromSecsSinceEpoch(1714550600, Qt::UTC)));
        const CloudRecord &fromUnix = bySegment[u"unix"_s];
        QCOMPARE(fromUnix.date(u"start"_s)->toMSecsSinceEpoch(), 1714550400250);
        QCOMPARE(fromUnix.date(u"end"_s), std::nullopt);
        QVERIFY(fromUnix.date(u"updatedAt"_s));
        QCOMPARE(bySegment[u"bulk-449"_s].date(u"start"_s), std::optional(QDateTime::fromSecsSinceEpoch(449, Qt::UTC)));
    }

    void memoryImportRefusesABadLine_data()
    {
        QTest::addColumn<QByteArray>("badLine");
        QTest::addColumn<QString>("shown");
        QTest::newRow("a bad time") << QByteArray(R"({"segmentID":"b","start":"noon","text":"t"})") << u"\"noon\""_s;
        QTest::newRow("a time without an offset")
            << QByteArray(R"({"segmentID":"b","start":"2024-05-01T10:00:00","text":"t"})") << u"start"_s;
        QTest::newRow("no start") << QByteArray(R"({"segmentID":"b","text":"t"})") << u"start"_s;
        QTest::newRow("no segmentID") << QByteArray(R"({"start":0,"text":"t"})") << u"segmentID"_s;
        QTest::newRow("text that is not a string")
            << QByteArray(R"({"segmentID":"b","start":0,"text":5})") << u"text"_s;
        QTest::newRow("not JSON") << QByteArray("segmentID=b") << u":2:"_s;
        QTest::newRow("a JSON array") << QByteArray("[1,2]") << u"object"_s;
    }

    void memoryImportRefusesABadLine()
    {
        QFETCH(QByteArray, badLine);
        QFETCH(QString, shown);
        const QString file = writeFile(m_home->path() + u"/bad.jsonl"_s,
                                       "{\"segmentID\":\"good\",\"start\":0,\"text\":\"t\"}\n" + badLine + "\n");
        const ToolResult result = runTool({u"memory"_s, u"import"_s, file});
        QCOMPARE(result.exitCode, 2);
        QVERIFY2(result.err.contains(u"bad.jsonl:2:"_s) && result.err.contains(shown), qPrintable(result.err));
        // Not even the good first line was written.
        QVERIFY(!QDir(cloudFolder()).exists());
    }

    void memoryImportOfAMissingFile()
    {
        const ToolResult result = runTool({u"memory"_s, u"import"_s, m_home->path() + u"/none.jsonl"_s});
        QCOMPARE(result.exitCode, 2);
        QVERIFY(result.err.contains(u"none.jsonl"_s));
        QVERIFY(!QDir(cloudFolder()).exists());
    }

    void dumpPrintsOneObjectPerRecord()
    {
        const ToolResult empty = runTool({u"dump"_s});
        QCOMPARE(empty.exitCode, 0);
        QCOMPARE(empty.out, QString());

        QCOMPARE(runTool({u"ask"_s, u"--no-wait"_s, u"--created-at"_s, u"1714550400"_s, u"hi"_s}).exitCode, 0);
        QCOMPARE(
            runTool({u"memory"_s, u"put"_s, u"--id"_s, u"s"_s, u"--start"_s, u"0"_s, u"--text"_s, u"x"_s}).exitCode, 0);
        CoroTest::await(database().saveZone(TalkSchema::talkZoneID()));
        CloudRecord numbers(u"Numbers"_s, {u"n"_s, TalkSchema::talkZoneID()});
        numbers.setValue(u"count"_s, 42ll);
        numbers.setValue(u"ratio"_s, 0.5);
        CoroTest::await(database().modifyRecords({numbers}, {}, SavePolicy::AllKeys, true));

        const ToolResult all = runTool({u"dump"_s});
        QCOMPARE(all.exitCode, 0);
        QHash<QString, QJsonObject> byType;
        for (const QString &line : all.outLines()) {
            QJsonParseError error;
            const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8(), &error);
            QVERIFY2(error.error == QJsonParseError::NoError && document.isObject(), qPrintable(line));
            byType.insert(document.object().value(u"type"_s).toString(), document.object());
        }
        QCOMPARE(byType.size(), 3);

        const QJsonObject request = byType[u"TalkRequest"_s];
        QCOMPARE(request.value(u"zone"_s).toString(), u"Talk"_s);
        QVERIFY(!request.value(u"name"_s).toString().isEmpty());
        QVERIFY(utc(request.value(u"created"_s).toString()).isValid());
        const QJsonObject fields = request.value(u"fields"_s).toObject();
        QCOMPARE(fields.value(u"createdAt"_s).toObject(),
                 (QJsonObject{{u"type"_s, u"date"_s}, {u"value"_s, u"2024-05-01T08:00:00.000Z"_s}}));
        QCOMPARE(fields.value(u"status"_s).toObject(),
                 (QJsonObject{{u"type"_s, u"string"_s}, {u"value"_s, u"pending"_s}}));
        const QJsonObject numberFields = byType[u"Numbers"_s].value(u"fields"_s).toObject();
        QCOMPARE(numberFields.value(u"count"_s).toObject(), (QJsonObject{{u"type"_s, u"int64"_s}, {u"value"_s, 42}}));
        QCOMPARE(numberFields.value(u"ratio"_s).toObject(), (QJsonObject{{u"type"_s, u"double"_s}, {u"value"_s, 0.5}}));
        QCOMPARE(byType[u"MemorySegment"_s].value(u"zone"_s).toString(), u"Memory"_s);

        const ToolResult memoryOnly = runTool({u"dump"_s, u"--zone"_s, u"Memory"_s});
        QCOMPARE(memoryOnly.exitCode, 0);
        QCOMPARE(memoryOnly.outLines().size(), 1);
        QVERIFY(memoryOnly.out.contains(u"\"MemorySegment\""_s));
    }
};

LUMAFOLD_TEST_MAIN(LumafoldCloudToolTest)
#include "testLumafoldCloudTool.moc"
