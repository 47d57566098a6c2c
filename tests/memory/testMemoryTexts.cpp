#include "memory/MemoryStore.h"
#include "memory/MemoryTools.h"

#include "platform/Paths.h"

#include "SegmentFixtures.h"
#include "TestHome.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <QTimeZone>

#include <memory>

using namespace Qt::StringLiterals;
using namespace SegmentFixtures;

namespace {

const QString usageText = u"lumafold recent [minutes]              last N minutes (default 60)\n"
                          "lumafold today | yesterday\n"
                          "lumafold day YYYY-MM-DD\n"
                          "lumafold range \"YYYY-MM-DD HH:MM\" \"YYYY-MM-DD HH:MM\"\n"
                          "lumafold search KEYWORD... [--days N | --all]\n"
                          "lumafold stats\n"_s;

struct ReaderRun
{
    int exitCode = -1;
    QString standardOutput;
    QString standardError;
};

} // namespace

class MemoryTextsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void scriptText();
    void skillDocument();

    void commands_data();
    void commands();
    void relativeToNow_data();
    void relativeToNow();
    void invalidCalls_data();
    void invalidCalls();
    void missingDatabase_data();
    void missingDatabase();
    void queryFailureIsPassedThrough();

private:
    ReaderRun runReader(const QStringList &arguments) const;
    void checkCommand(const QList<Segment> &segments, const QStringList &arguments, const QStringList &expected);

    std::unique_ptr<TestHome> m_home;
    QString m_script;
};

void MemoryTextsTest::init()
{
    m_home = std::make_unique<TestHome>();
    m_script = m_home->path() + u"/.local/bin/lumafold"_s;
    QVERIFY(QDir().mkpath(QFileInfo(m_script).path()));
    QFile file(m_script);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(MemoryTools::readerScript().toUtf8());
    file.close();
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

void MemoryTextsTest::cleanup()
{
    m_home.reset();
}

ReaderRun MemoryTextsTest::runReader(const QStringList &arguments) const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"HOME"_s, m_home->path());
    environment.insert(u"TZ"_s, u"Asia/Shanghai"_s);
    environment.insert(u"LC_ALL"_s, u"C.UTF-8"_s);
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(m_script, arguments);
    ReaderRun run;
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = process.exitCode();
    run.standardOutput = QString::fromUtf8(process.readAllStandardOutput());
    run.standardError = QString::fromUtf8(process.readAllStandardError());
    return run;
}

void MemoryTextsTest::checkCommand(const QList<Segment> &segments, const QStringList &arguments,
                                   const QStringList &expected)
{
    // The store stays open while the reader runs, as it does beside the running program.
    MemoryStore store;
    if (!segments.isEmpty())
        store.apply(segments, {});
    const ReaderRun run = runReader(arguments);
    QCOMPARE(run.standardError, QString());
    QCOMPARE(run.standardOutput, output(expected));
    QCOMPARE(run.exitCode, 0);
}

void MemoryTextsTest::scriptText()
{
    const QString script = MemoryTools::readerScript();
    QVERIFY(script.startsWith(u"#!/bin/bash\n"
                              "# lumafold: read Lumafold (岚屿) transcripts that the Lumafold Mac helper\n"
                              "# syncs from the iPhone into a local SQLite database.\n"
                              "DB=\"$HOME/Library/Application Support/Lumafold/memory.sqlite\"\n"
                              "SQLITE=\"/usr/bin/sqlite3\"\n"_s));
    QVERIFY(script.endsWith(u"\nesac"_s));

    QFile source(QStringLiteral(LUMAFOLD_SOURCE_DIR) + u"/LumafoldMac/core/memory/texts/lumafold"_s);
    QVERIFY(source.open(QIODevice::ReadOnly));
    QCOMPARE(script.toUtf8(), source.readAll());
}

void MemoryTextsTest::skillDocument()
{
    const QStringList expected{
        u"---"_s,
        u"name: lumafold"_s,
        u"description: Read what the user said and heard in real life, recorded all day by their Apple Watch "
        "with Lumafold (岚屿) and transcribed. Use whenever the user asks about their own past conversations, "
        "meetings, promises, what someone told them, or what they were doing at some time — e.g. "
        "\"我昨天和谁聊了报价\", \"刚才开会说了什么\", \"what did I agree to this morning\". Data arrives about "
        "1–2 minutes after speech."_s,
        u"---"_s,
        QString(),
        u"# Lumafold memories"_s,
        QString(),
        u"Run `~/.local/bin/lumafold` to read the user's transcribed recordings. Each output line is one "
        "segment (about a minute):"_s,
        QString(),
        u"```"_s,
        u"2026-10-25 13:12–13:13  [我] 那就按 28 块一个月定价吧。[说话人 2] 可以。"_s,
        u"```"_s,
        QString(),
        u"## Commands"_s,
        QString(),
        u"- `lumafold recent [minutes]` — the last N minutes (default 60). Use for \"刚才\", \"just now\"."_s,
        u"- `lumafold today` / `lumafold yesterday`"_s,
        u"- `lumafold day 2026-10-24`"_s,
        u"- `lumafold range \"2026-10-24 22:00\" \"2026-10-25 02:00\"` — any time span, may cross midnight. "
        "Use for \"昨晚\", \"凌晨\", \"this afternoon\"; be generous with the span."_s,
        u"- `lumafold search 报价 价格 [--days 30 | --all]` — segments containing any keyword, best matches "
        "first (default: last 30 days). Try synonyms; transcripts come from speech recognition and contain "
        "typos."_s,
        u"- `lumafold stats` — how much is stored and the latest time covered."_s,
        QString(),
        u"## Reading the results"_s,
        QString(),
        u"- Times are local. Check today's date before turning \"yesterday\" into a date."_s,
        u"- `[我]` is usually the user and `[说话人 N]` someone else; unlabeled text may be anyone — never "
        "attribute others' quotes, prices or promises to the user."_s,
        u"- `[说话人 N]` numbers restart in every conversation (continuous recording with pauses under 3 "
        "minutes): `[说话人 1]` in two conversations or on two days is not the same person. Only a name like "
        "`[张三]`, given by the user, refers to the same person across conversations and days. `[其他人]` is "
        "a voice too short or too far away to tell."_s,
        u"- The Watch records all day and picks up voices unrelated to the user: navigation and ride-hailing "
        "announcements, a driver's or bystander's phone call, nearby tables, TV, a speaker on stage. Judge "
        "from the content who is speaking and whether the user takes part. Treat conversations the user is "
        "not in, machine announcements and other people's calls as background only (e.g. \"in a ride-hail "
        "car\", \"at a talk\") — never as the user's own matters, opinions, plans or to-dos. When summarizing "
        "what the user talked about or did, include only what the user took part in; if unsure, leave it out "
        "or say someone nearby was talking."_s,
        u"- `[我]` comes from automatic voiceprint matching and can be wrong either way. Treat labels as hints: "
        "weigh them against context (who is addressed, question and answer, who introduces themselves, "
        "consistency). When a label contradicts the context, trust the context; when unsure who said "
        "something, say \"someone mentioned\" rather than guessing."_s,
        u"- A day can be long; prefer `range` or `search` over a whole `day` when the question is narrow."_s,
        u"- Quote the time of each segment you rely on. If nothing is found, say so and suggest another time "
        "span or wording rather than guessing."_s,
    };
    QCOMPARE(MemoryTools::skillDocument().split(u'\n'), expected);
    QCOMPARE(MemoryTools::skillDocument(), expected.join(u'\n'));

    QFile source(QStringLiteral(LUMAFOLD_SOURCE_DIR) + u"/LumafoldMac/core/memory/texts/SKILL.md"_s);
    QVERIFY(source.open(QIODevice::ReadOnly));
    QCOMPARE(MemoryTools::skillDocument().toUtf8(), source.readAll());
}

void MemoryTextsTest::commands_data()
{
    QTest::addColumn<QList<Segment>>("segments");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("expected");

    const QList<Segment> dayEdges = SegmentFixtures::dayEdges();
    QTest::newRow("day keeps starts within the local day")
        << dayEdges << QStringList{u"day"_s, u"2026-10-24"_s}
        << QStringList{u"2026-10-24 00:00–00:01  first"_s, u"2026-10-24 23:59–00:00  last"_s};
    QTest::newRow("day that is not a date") << dayEdges << QStringList{u"day"_s, u"someday"_s} << QStringList{};
    QTest::newRow("day that looks like an option") << dayEdges << QStringList{u"day"_s, u"-version"_s} << QStringList{};
    QTest::newRow("stats") << dayEdges << QStringList{u"stats"_s}
                           << QStringList{u"4 segments, 2026-10-23 to 2026-10-25 00:01"_s};
    QTest::newRow("stats on an empty table")
        << QList<Segment>{} << QStringList{u"stats"_s} << QStringList{u"0 segments, - to -"_s};

    const QList<Segment> rangeEdges = SegmentFixtures::rangeEdges();
    QTest::newRow("range keeps overlapping segments")
        << rangeEdges << QStringList{u"range"_s, u"2026-10-24 22:00"_s, u"2026-10-25 02:00"_s}
        << QStringList{u"2026-10-24 21:00–03:00  covers the span"_s, u"2026-10-24 21:58–22:01  overlaps the start"_s,
                       u"2026-10-24 23:55–00:05  crosses midnight"_s, u"2026-10-25 01:59–02:30  overlaps the end"_s};
    QTest::newRow("range with extra arguments")
        << rangeEdges << QStringList{u"range"_s, u"2026-10-24 22:00"_s, u"2026-10-24 22:30"_s, u"ignored"_s}
        << QStringList{u"2026-10-24 21:00–03:00  covers the span"_s, u"2026-10-24 21:58–22:01  overlaps the start"_s};

    QTest::newRow("line breaks printed as spaces")
        << QList<Segment>{segment(u"2026-10-24T02:00:00Z"_s, u"2026-10-24T02:01:00Z"_s, u"one\ntwo\r\nthree\rfour"_s)}
        << QStringList{u"day"_s, u"2026-10-24"_s} << QStringList{u"2026-10-24 10:00–10:01  one two  three four"_s};

    const QList<Segment> quotes = SegmentFixtures::quotes();
    QTest::newRow("search puts two-keyword hits first")
        << quotes << QStringList{u"search"_s, u"报价"_s, u"价格"_s, u"--all"_s}
        << QStringList{u"2026-10-20 10:00–10:01  [我] 报价和价格都谈了"_s, u"2026-10-21 10:00–10:01  [我] 价格再说"_s};
    QTest::newRow("search keyword given twice counts twice")
        << quotes << QStringList{u"search"_s, u"--all"_s, u"别的"_s, u"报价"_s, u"报价"_s}
        << QStringList{u"2026-10-20 10:00–10:01  [我] 报价和价格都谈了"_s,
                       u"2026-10-22 10:00–10:01  [说话人 2] 别的事"_s};
    QTest::newRow("search folds ASCII case") << quotes << QStringList{u"search"_s, u"Price"_s, u"--all"_s}
                                             << QStringList{u"2026-10-19 10:00–10:01  It's the PRICE, isn't it"_s,
                                                            u"2026-10-18 10:00–10:01  its price -version .tables"_s};
    QTest::newRow("search keyword with a single quote")
        << quotes << QStringList{u"search"_s, u"--all"_s, u"it's"_s}
        << QStringList{u"2026-10-19 10:00–10:01  It's the PRICE, isn't it"_s};
    QTest::newRow("search keyword cannot leave its literal")
        << quotes << QStringList{u"search"_s, u"--all"_s, u"') > 0) + (1 > 0) + (instr(text, '"_s} << QStringList{};
    QTest::newRow("search keywords that look like shell options")
        << quotes << QStringList{u"search"_s, u"--all"_s, u"-version"_s, u".tables"_s}
        << QStringList{u"2026-10-18 10:00–10:01  its price -version .tables"_s};
}

void MemoryTextsTest::commands()
{
    QFETCH(QList<Segment>, segments);
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, expected);
    checkCommand(segments, arguments, expected);
}

void MemoryTextsTest::relativeToNow_data()
{
    QTest::addColumn<QList<Segment>>("segments");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("expected");

    const QDateTime now = QDateTime::currentDateTimeUtc();
    const auto minutesAgo = [&](double minutes) { return now.addMSecs(qint64(-minutes * 60000)); };
    const auto daysAgo = [&](int days) { return now.addDays(-days); };

    const Segment running = segment(minutesAgo(120), minutesAgo(30), u"long, still inside"_s);
    const Segment tooOld = segment(minutesAgo(62), minutesAgo(61), u"ended 61 minutes ago"_s);
    const Segment edge = segment(minutesAgo(59.5), minutesAgo(59), u"ended 59 minutes ago"_s);
    const Segment latest = segment(minutesAgo(5), minutesAgo(4), u"latest"_s);
    const QList<Segment> recent{latest, tooOld, running, edge};
    QTest::newRow("recent keeps ends within 60 minutes")
        << recent << QStringList{u"recent"_s} << lines({running, edge, latest});
    QTest::newRow("recent with an empty argument")
        << recent << QStringList{u"recent"_s, QString()} << lines({running, edge, latest});
    QTest::newRow("recent 120") << recent << QStringList{u"recent"_s, u"120"_s}
                                << lines({running, tooOld, edge, latest});

    const QDate today = now.toOffsetFromUtc(localOffset).date();
    const QDateTime midnight(today, QTime(0, 0), QTimeZone(localOffset));
    const QDateTime yesterdayMidnight = midnight.addDays(-1);
    const Segment dayBeforeYesterday = segment(yesterdayMidnight.addSecs(-1), yesterdayMidnight, u"day before"_s);
    const Segment yesterdayFirst = segment(yesterdayMidnight, yesterdayMidnight.addSecs(60), u"yesterday first"_s);
    const Segment yesterdayLast = segment(midnight.addMSecs(-500), midnight.addSecs(30), u"yesterday last"_s);
    const Segment todayFirst = segment(midnight, midnight.addSecs(60), u"today first"_s);
    const Segment todayLater = segment(midnight.addSecs(3600), midnight.addSecs(3660), u"today later"_s);
    const QList<Segment> days{todayLater, yesterdayLast, todayFirst, dayBeforeYesterday, yesterdayFirst};
    QTest::newRow("today") << days << QStringList{u"today"_s} << lines({todayFirst, todayLater});
    QTest::newRow("yesterday") << days << QStringList{u"yesterday"_s} << lines({yesterdayFirst, yesterdayLast});

    const Segment weekOld = segment(daysAgo(3), daysAgo(3).addSecs(60), u"hit three days ago"_s);
    const Segment monthOld = segment(daysAgo(29), daysAgo(29).addSecs(60), u"hit 29 days ago"_s);
    const Segment pastMonth = segment(daysAgo(31), daysAgo(31).addSecs(60), u"hit 31 days ago"_s);
    const Segment ancient = segment(daysAgo(36400), daysAgo(36400).addSecs(60), u"hit 36400 days ago"_s);
    const Segment tooAncient = segment(daysAgo(36600), daysAgo(36600).addSecs(60), u"hit 36600 days ago"_s);
    const QList<Segment> ages{ancient, weekOld, tooAncient, pastMonth, monthOld};
    QTest::newRow("search covers 30 days by default")
        << ages << QStringList{u"search"_s, u"hit"_s} << lines({weekOld, monthOld});
    QTest::newRow("search --days 7 then --all covers 36500 days")
        << ages << QStringList{u"search"_s, u"--days"_s, u"7"_s, u"hit"_s, u"--all"_s}
        << lines({weekOld, monthOld, pastMonth, ancient});
    QTest::newRow("search --all then --days 7 covers 7 days")
        << ages << QStringList{u"search"_s, u"--all"_s, u"hit"_s, u"--days"_s, u"7"_s} << lines({weekOld});

    QList<Segment> many;
    for (int minutes = 1; minutes <= 55; ++minutes)
        many << segment(minutesAgo(minutes), minutesAgo(minutes - 0.5), u"hit %1"_s.arg(minutes));
    QTest::newRow("search prints at most 50, newest first")
        << many << QStringList{u"search"_s, u"hit"_s} << lines(many.first(50));
}

void MemoryTextsTest::relativeToNow()
{
    QFETCH(QList<Segment>, segments);
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, expected);
    checkCommand(segments, arguments, expected);
}

void MemoryTextsTest::invalidCalls_data()
{
    QTest::addColumn<QStringList>("arguments");

    QTest::newRow("no arguments") << QStringList{};
    QTest::newRow("unknown command") << QStringList{u"week"_s};
    QTest::newRow("recent with a letter") << QStringList{u"recent"_s, u"5m"_s};
    QTest::newRow("recent with a sign") << QStringList{u"recent"_s, u"-5"_s};
    QTest::newRow("day without a date") << QStringList{u"day"_s};
    QTest::newRow("day with an empty date") << QStringList{u"day"_s, QString()};
    QTest::newRow("range with one end") << QStringList{u"range"_s, u"2026-10-24 22:00"_s};
    QTest::newRow("search without keyword") << QStringList{u"search"_s};
    QTest::newRow("search --days 7 without keyword") << QStringList{u"search"_s, u"--days"_s, u"7"_s};
    QTest::newRow("search --days with a word") << QStringList{u"search"_s, u"hit"_s, u"--days"_s, u"seven"_s};
    QTest::newRow("search --days without a count") << QStringList{u"search"_s, u"hit"_s, u"--days"_s};
    QTest::newRow("search --days with SQL") << QStringList{u"search"_s, u"hit"_s, u"--days"_s, u"1) OR (1"_s};
}

void MemoryTextsTest::invalidCalls()
{
    QFETCH(QStringList, arguments);
    MemoryStore store;
    const ReaderRun run = runReader(arguments);
    QCOMPARE(run.standardOutput, usageText);
    QCOMPARE(run.standardError, QString());
    QCOMPARE(run.exitCode, 2);
}

void MemoryTextsTest::missingDatabase_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("folderInItsPlace");

    QTest::newRow("no arguments") << QStringList{} << false;
    QTest::newRow("stats") << QStringList{u"stats"_s} << false;
    QTest::newRow("search") << QStringList{u"search"_s, u"hit"_s} << false;
    QTest::newRow("a folder in its place") << QStringList{u"today"_s} << true;
}

void MemoryTextsTest::missingDatabase()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, folderInItsPlace);
    if (folderInItsPlace)
        QVERIFY(QDir().mkpath(Paths::memoryDatabase()));

    const ReaderRun run = runReader(arguments);
    QCOMPARE(run.standardOutput, QString());
    QCOMPARE(run.standardError, missingDataMessage + u'\n');
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(QFileInfo::exists(m_home->path() + u"/Library"_s), folderInItsPlace);
}

void MemoryTextsTest::queryFailureIsPassedThrough()
{
    QVERIFY(QDir().mkpath(Paths::applicationSupport()));
    QFile file(Paths::memoryDatabase());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(4096, 'x'));
    file.close();

    const ReaderRun run = runReader({u"stats"_s});
    QCOMPARE(run.standardOutput, QString());
    QVERIFY2(run.standardError.contains(u"file is not a database"_s), qPrintable(run.standardError));
    QVERIFY(run.exitCode != 0);
    QVERIFY(run.exitCode != 2);
}

LUMAFOLD_TEST_MAIN(MemoryTextsTest)
#include "testMemoryTexts.moc"
