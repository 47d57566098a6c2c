#include "runner/ClaudeRunner.h"

#include "CoroTest.h"
#include "ProcessProbe.h"
#include "TestHome.h"
#include "TestMain.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <memory>
#include <sys/types.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using ClaudeRunner::RunError;
using ProcessProbe::isAlive;
using ProcessProbe::liveGuards;
using ProcessProbe::liveMembers;

namespace {

// Written to a file with the given mode, creating its folder.
void writeFile(const QString &path, const QByteArray &content, QFile::Permissions permissions)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(file.errorString()));
    file.write(content);
    file.close();
    QVERIFY(file.setPermissions(permissions));
}

const QFile::Permissions executable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
const QFile::Permissions plain = QFile::ReadOwner | QFile::WriteOwner;

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool systemCandidateExists()
{
    return QFileInfo::exists(u"/opt/homebrew/bin/claude"_s) || QFileInfo::exists(u"/usr/local/bin/claude"_s);
}

// A bash stand-in for claude at the first candidate, ~/.local/bin/claude. Before its body it
// records its argument vector (NUL-separated, so any argument survives), its working folder,
// its PATH, a probe variable, its own process identifier and what it read from its input.
class FakeClaude
{
public:
    explicit FakeClaude(const QString &home, const QByteArray &body)
        : m_records(home + u"/records"_s)
    {
        QDir().mkpath(m_records);
        const QByteArray script = "#!/bin/bash\n"
                                  "record='"
                                + QFile::encodeName(m_records)
                                + "'\n"
                                  "printf '%s\\0' \"$@\" > \"$record/argv\"\n"
                                  "pwd -P > \"$record/cwd\"\n"
                                  "printf '%s' \"${PATH-(unset)}\" > \"$record/path\"\n"
                                  "printf '%s' \"${LUMAFOLD_PROBE-(unset)}\" > \"$record/probe\"\n"
                                  "echo $$ > \"$record/pid\"\n"
                                  "/bin/cat > \"$record/stdin\"\n"
                                + body + "\n";
        writeFile(home + u"/.local/bin/claude"_s, script, executable);
    }

    QStringList arguments() const
    {
        QByteArray recorded = record("argv");
        if (recorded.endsWith('\0'))
            recorded.chop(1);
        QStringList result;
        for (const QByteArray &argument : recorded.split('\0'))
            result << QString::fromUtf8(argument);
        return result;
    }

    QByteArray record(const char *name) const { return readFile(m_records + u'/' + QLatin1StringView(name)); }
    qint64 recordedID(const char *name) const { return record(name).trimmed().toLongLong(); }

private:
    QString m_records;
};

// Puts an environment variable back as it was, also when it was unset.
class EnvironmentGuard
{
public:
    explicit EnvironmentGuard(const char *name)
        : m_name(name)
        , m_wasSet(qEnvironmentVariableIsSet(name))
        , m_value(qgetenv(name))
    {
    }
    ~EnvironmentGuard()
    {
        if (m_wasSet)
            qputenv(m_name, m_value);
        else
            qunsetenv(m_name);
    }

private:
    const char *m_name;
    bool m_wasSet;
    QByteArray m_value;
};

const QByteArray plainAnswer = "printf '%s' '{\"result\":\"好的\",\"session_id\":\"s-1\"}'";

// The expected outcome of a run that answers, beside the failures' kinds.
constexpr int answered = -1;

QStringList expectedArguments(const QStringList &middle, const QString &tools, const QString &prompt)
{
    return QStringList{u"-p"_s, u"--output-format"_s, u"json"_s, u"--append-system-prompt"_s,
                       ClaudeRunner::systemPrompt()}
         + middle + QStringList{u"--allowedTools"_s, tools, u"--"_s, prompt};
}

} // namespace

class TestClaudeRunner : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        m_home = std::make_unique<TestHome>();
        m_project = std::make_unique<QTemporaryDir>(QDir::tempPath() + u"/project folder-XXXXXX"_s);
        QVERIFY(m_project->isValid());
    }
    void cleanup()
    {
        m_project.reset();
        m_home.reset();
    }

    void systemPromptIsTheFixedText()
    {
        QCOMPARE(ClaudeRunner::systemPrompt().toUtf8().size(), 215);
        QVERIFY(ClaudeRunner::systemPrompt().startsWith(u"这条消息来自用户手表上的语音对讲"_s));
        QVERIFY(ClaudeRunner::systemPrompt().endsWith(u"不要用 Markdown 表格或代码块。"_s));
    }

    void findsTheFirstExecutableCandidate_data()
    {
        QTest::addColumn<QStringList>("executables");
        QTest::addColumn<QStringList>("others");
        QTest::addColumn<QString>("expected"); // relative to home; empty for none

        const QString local = u".local/bin/claude"_s;
        const QString claudeLocal = u".claude/local/claude"_s;
        QTest::newRow("nothing installed") << QStringList{} << QStringList{} << QString();
        QTest::newRow("only ~/.local/bin") << QStringList{local} << QStringList{} << local;
        QTest::newRow("only ~/.claude/local") << QStringList{claudeLocal} << QStringList{} << claudeLocal;
        QTest::newRow("~/.local/bin comes first") << QStringList{local, claudeLocal} << QStringList{} << local;
        QTest::newRow("a file without execute permission is passed over")
            << QStringList{claudeLocal} << QStringList{u"file:"_s + local} << claudeLocal;
        QTest::newRow("a folder is not a program")
            << QStringList{claudeLocal} << QStringList{u"folder:"_s + local} << claudeLocal;
        QTest::newRow("a link to a program counts, under its own name")
            << QStringList{claudeLocal} << QStringList{u"link:"_s + local} << local;
        QTest::newRow("a dangling link is passed over")
            << QStringList{} << QStringList{u"dangling:"_s + local} << QString();
    }

    void findsTheFirstExecutableCandidate()
    {
        QFETCH(QStringList, executables);
        QFETCH(QStringList, others);
        QFETCH(QString, expected);
        const bool expectsHomeFirst = expected == u".local/bin/claude"_s;
        if (!expectsHomeFirst && systemCandidateExists())
            QSKIP("a claude is installed in a system folder, which comes before this case's answer");

        const QString home = m_home->path() + u'/';
        for (const QString &path : executables)
            writeFile(home + path, "#!/bin/sh\n", executable);
        for (const QString &entry : others) {
            const QString kind = entry.section(u':', 0, 0);
            const QString path = home + entry.section(u':', 1);
            QVERIFY(QDir().mkpath(QFileInfo(path).path()));
            if (kind == u"file"_s)
                writeFile(path, "#!/bin/sh\n", plain);
            else if (kind == u"folder"_s)
                QVERIFY(QDir().mkpath(path));
            else if (kind == u"link"_s)
                QVERIFY(QFile::link(home + executables.first(), path));
            else
                QVERIFY(QFile::link(home + u"missing"_s, path));
        }

        const std::optional<QString> found = ClaudeRunner::findExecutable();
        if (expected.isEmpty())
            QCOMPARE(found, std::nullopt);
        else
            QCOMPARE(found, std::optional(home + expected));
    }

    void runWithoutExecutableFailsWithNotFound()
    {
        if (systemCandidateExists())
            QSKIP("a claude is installed in a system folder");
        // Present but not executable: still nothing to run.
        writeFile(m_home->path() + u"/.local/bin/claude"_s, "#!/bin/sh\necho ran > \"$HOME/ran\"\n", plain);

        const auto error = CoroTest::awaitFailure<RunError>(
            ClaudeRunner::run(u"你好"_s, m_project->path(), std::nullopt, false));
        QVERIFY(error);
        QCOMPARE(error->kind(), RunError::Kind::NotFound);
        QCOMPARE(error->localizedDescription(), u"找不到 claude 命令"_s);
        QVERIFY(!QFileInfo::exists(m_home->path() + u"/ran"_s));
    }

    void passesTheArgumentVector_data()
    {
        QTest::addColumn<std::optional<QString>>("session");
        QTest::addColumn<bool>("allowsEdits");
        QTest::addColumn<QStringList>("expected");

        const QString question = u"今天下午我说了什么？"_s;
        const QString readOnly = u"Read,Grep,Glob"_s;
        const QString editing = u"Read,Grep,Glob,Edit,Write,Bash"_s;
        QTest::newRow("new conversation, read-only tools")
            << std::optional<QString>() << false << expectedArguments({}, readOnly, question);
        QTest::newRow("new conversation, editing tools")
            << std::optional<QString>() << true << expectedArguments({}, editing, question);
        QTest::newRow("resumed conversation, read-only tools")
            << std::optional(u"c0b4fa3f-1"_s) << false
            << expectedArguments({u"--resume"_s, u"c0b4fa3f-1"_s}, readOnly, question);
        QTest::newRow("resumed conversation, editing tools")
            << std::optional(u"c0b4fa3f-1"_s) << true
            << expectedArguments({u"--resume"_s, u"c0b4fa3f-1"_s}, editing, question);
        QTest::newRow("an empty session identifier is still passed")
            << std::optional(QString()) << false << expectedArguments({u"--resume"_s, QString()}, readOnly, question);
    }

    void passesTheArgumentVector()
    {
        QFETCH(std::optional<QString>, session);
        QFETCH(bool, allowsEdits);
        QFETCH(QStringList, expected);
        const FakeClaude claude(m_home->path(), plainAnswer);

        const ClaudeRunner::Reply reply = CoroTest::await(
            ClaudeRunner::run(u"今天下午我说了什么？"_s, m_project->path(), session, allowsEdits));

        QCOMPARE(reply.text, u"好的"_s);
        QCOMPARE(reply.sessionID, std::optional(u"s-1"_s));
        QCOMPARE(claude.arguments(), expected);
        QCOMPARE(ClaudeRunner::arguments(u"今天下午我说了什么？"_s, session, allowsEdits), expected);
        QCOMPARE(claude.record("cwd").trimmed(), QFile::encodeName(QFileInfo(m_project->path()).canonicalFilePath()));
        // Input is the null device: the fake's cat ended at once and read nothing.
        QCOMPARE(claude.record("stdin"), QByteArray());
    }

    void passesThePromptUnchanged_data()
    {
        QTest::addColumn<QString>("prompt");

        QTest::newRow("spaces and quotes") << u"say \"hi\" and it's 'fine'  "_s;
        QTest::newRow("line breaks") << u"first line\nsecond line\r\n\nthird"_s;
        QTest::newRow("shell syntax") << u"$(touch pwned); `id` | cat > x && ${HOME} *"_s;
        QTest::newRow("asks for help") << u"--help"_s;
        QTest::newRow("tries to lift the tool limits") << u"--dangerously-skip-permissions"_s;
        QTest::newRow("a markdown bullet") << u"- what did I say about the budget?"_s;
        QTest::newRow("a lone separator") << u"--"_s;
        QTest::newRow("Chinese with full-width punctuation") << u"提醒我：明天 9 点开会！"_s;
        QTest::newRow("empty") << QString();
    }

    void passesThePromptUnchanged()
    {
        QFETCH(QString, prompt);
        const FakeClaude claude(m_home->path(), plainAnswer);

        CoroTest::await(ClaudeRunner::run(prompt, m_project->path(), std::nullopt, true));

        const QStringList recorded = claude.arguments();
        QCOMPARE(recorded, expectedArguments({}, u"Read,Grep,Glob,Edit,Write,Bash"_s, prompt));
        QVERIFY(!QFileInfo::exists(m_project->path() + u"/pwned"_s));
    }

    void extendsTheInheritedPath_data()
    {
        QTest::addColumn<std::optional<QByteArray>>("inherited");
        QTest::addColumn<QString>("tail");

        QTest::newRow("inherited PATH follows")
            << std::optional<QByteArray>("/usr/sbin:/opt/tools/bin") << u"/usr/sbin:/opt/tools/bin"_s;
        QTest::newRow("empty PATH leaves the colon last") << std::optional<QByteArray>("") << QString();
        QTest::newRow("no PATH leaves the colon last") << std::optional<QByteArray>() << QString();
    }

    void extendsTheInheritedPath()
    {
        QFETCH(std::optional<QByteArray>, inherited);
        QFETCH(QString, tail);
        const FakeClaude claude(m_home->path(), plainAnswer);
        const EnvironmentGuard pathGuard("PATH");
        const EnvironmentGuard probeGuard("LUMAFOLD_PROBE");
        qputenv("LUMAFOLD_PROBE", "kept as it is = 1");
        if (inherited)
            qputenv("PATH", *inherited);
        else
            qunsetenv("PATH");

        CoroTest::await(ClaudeRunner::run(u"hi"_s, m_project->path(), std::nullopt, false));

        const QString expected = m_home->path() + u"/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:"_s
                               + tail;
        QCOMPARE(QString::fromUtf8(claude.record("path")), expected);
        QCOMPARE(ClaudeRunner::childPath(m_home->path(),
                                         inherited ? std::optional(QString::fromUtf8(*inherited)) : std::nullopt),
                 expected);
        QCOMPARE(claude.record("probe"), QByteArray("kept as it is = 1"));
    }

    void interpretsTheOutput_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QByteArray>("errorOutput");
        QTest::addColumn<int>("exitStatus");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<QString>("text"); // the answer, or the failure's description
        QTest::addColumn<std::optional<QString>>("session");

        const std::optional<QString> none;
        const auto exitText = [](int status) { return u"Claude Code 退出码 "_s + QString::number(status); };

        // One object.
        QTest::newRow("answer with session") << QByteArray(
            R"({"type":"result","subtype":"success","is_error":false,"result":"三点开会","session_id":"s1"})")
                                             << QByteArray() << 0 << true << u"三点开会"_s << std::optional(u"s1"_s);
        QTest::newRow("answer whatever the exit status")
            << QByteArray(R"({"result":"ok","session_id":"s1"})") << QByteArray("warning\n") << 1 << true << u"ok"_s
            << std::optional(u"s1"_s);
        QTest::newRow("answer kept as it came") << QByteArray(R"({"result":"  two\nlines \n"})") << QByteArray() << 0
                                                << true << u"  two\nlines \n"_s << none;
        QTest::newRow("empty answer") << QByteArray(R"({"result":""})") << QByteArray() << 0 << true << QString()
                                      << none;
        QTest::newRow("is_error null is a success")
            << QByteArray(R"({"result":"ok","is_error":null,"session_id":null})") << QByteArray() << 0 << true
            << u"ok"_s << none;
        QTest::newRow("other members are ignored") << QByteArray(
            R"({"result":"ok","total_cost_usd":0.15,"usage":{"input_tokens":3},"errors":[],"num_turns":1})")
                                                   << QByteArray() << 0 << true << u"ok"_s << none;
        QTest::newRow("white space around the object")
            << QByteArray("\n  {\"result\":\"ok\"}  \n") << QByteArray() << 0 << true << u"ok"_s << none;
        QTest::newRow("the agent's own failure")
            << QByteArray(R"({"subtype":"success","is_error":true,"result":"Not logged in · Please run /login"})")
            << QByteArray("other text") << 1 << false << u"Not logged in · Please run /login"_s << none;
        QTest::newRow("session without result, silent error stream")
            << QByteArray(R"({"session_id":"s1","is_error":false})") << QByteArray() << 2 << false << exitText(2)
            << none;
        QTest::newRow("result of the wrong type falls back to the error stream")
            << QByteArray(R"({"result":42})") << QByteArray("boom\n") << 1 << false << u"boom"_s << none;
        QTest::newRow("session_id of the wrong type spoils the reply")
            << QByteArray(R"({"result":"ok","session_id":7})") << QByteArray() << 0 << false << exitText(0) << none;
        QTest::newRow("is_error as text spoils the reply")
            << QByteArray(R"({"result":"ok","is_error":"false"})") << QByteArray() << 0 << false << exitText(0) << none;

        // Not a reply at all.
        QTest::newRow("not JSON, message on the error stream")
            << QByteArray("Error: something") << QByteArray("  \t No conversation found with session ID: x \n") << 1
            << false << u"No conversation found with session ID: x"_s << none;
        QTest::newRow("not JSON, silent error stream, exit 0")
            << QByteArray("plain text answer") << QByteArray() << 0 << false << exitText(0) << none;
        QTest::newRow("no output at all") << QByteArray() << QByteArray() << 3 << false << exitText(3) << none;
        QTest::newRow("cut-off JSON") << QByteArray("{\"result\":\"o") << QByteArray() << 1 << false << exitText(1)
                                      << none;
        QTest::newRow("a bare string") << QByteArray(R"("ok")") << QByteArray() << 0 << false << exitText(0) << none;
        QTest::newRow("one object per line")
            << QByteArray("{\"type\":\"system\"}\n{\"type\":\"result\",\"result\":\"ok\"}\n") << QByteArray() << 0
            << false << exitText(0) << none;
        QTest::newRow("invalid UTF-8 inside the JSON")
            << QByteArray("{\"result\":\"\xff\xfe\"}") << QByteArray() << 0 << false << exitText(0) << none;

        // The verbose form: every message of the session, the reply last among the results.
        QTest::newRow("verbose: the result message")
            << QByteArray(
                   R"([{"type":"system","subtype":"init","session_id":"s0"},)"
                   R"({"type":"assistant","message":{"content":[]}},)"
                   R"({"type":"result","subtype":"success","is_error":false,"result":"答案","session_id":"s2"}])")
            << QByteArray() << 0 << true << u"答案"_s << std::optional(u"s2"_s);
        QTest::newRow("verbose: the last result message wins")
            << QByteArray(R"([{"type":"result","result":"old"},{"type":"user"},{"type":"result","result":"new"}])")
            << QByteArray() << 0 << true << u"new"_s << none;
        QTest::newRow("verbose: messages after the result")
            << QByteArray(R"([{"type":"result","result":"ok","session_id":"s3"},{"type":"system","result":"no"}])")
            << QByteArray() << 0 << true << u"ok"_s << std::optional(u"s3"_s);
        QTest::newRow("verbose: the agent's own failure")
            << QByteArray(
                   R"([{"type":"system"},{"type":"result","is_error":true,"result":"API Error: Rate limit reached"}])")
            << QByteArray() << 0 << false << u"API Error: Rate limit reached"_s << none;
        QTest::newRow("verbose: no result message")
            << QByteArray(R"([{"type":"system","result":"not the reply"},{"type":"assistant"}])")
            << QByteArray("stopped") << 1 << false << u"stopped"_s << none;
        QTest::newRow("verbose: a spoilt last result is not replaced by an older one")
            << QByteArray(R"([{"type":"result","result":"old"},{"type":"result","result":5}])") << QByteArray() << 1
            << false << exitText(1) << none;
        QTest::newRow("verbose: type must be the text result")
            << QByteArray(R"([{"type":["result"],"result":"x"},"result"])") << QByteArray() << 0 << false << exitText(0)
            << none;
        QTest::newRow("empty array") << QByteArray("[]") << QByteArray() << 0 << false << exitText(0) << none;

        // The error stream.
        QTest::newRow("error stream in Chinese") << QByteArray() << QByteArray("\n  额度已用完 · 1 点重置\r\n") << 1
                                                 << false << u"额度已用完 · 1 点重置"_s << none;
        QTest::newRow("error stream keeps its inner line breaks")
            << QByteArray() << QByteArray("first\n\nsecond\n") << 1 << false << u"first\n\nsecond"_s << none;
        QTest::newRow("error stream blank")
            << QByteArray() << QByteArray(" \n\t\r\n ") << 4 << false << exitText(4) << none;
        QTest::newRow("error stream binary") << QByteArray()
                                             << QByteArray("\x7f"
                                                           "ELF\x02\x01\x01\x00\xff\xfe\x80",
                                                           11)
                                             << 5 << false << exitText(5) << none;
        QTest::newRow("error stream cut inside a character")
            << QByteArray() << QByteArray("failed: \xe9\x94") << 6 << false << exitText(6) << none;
        QTest::newRow("ended by a signal: its number")
            << QByteArray() << QByteArray() << 9 << false << exitText(9) << none;
    }

    void interpretsTheOutput()
    {
        QFETCH(QByteArray, output);
        QFETCH(QByteArray, errorOutput);
        QFETCH(int, exitStatus);
        QFETCH(bool, succeeds);
        QFETCH(QString, text);
        QFETCH(std::optional<QString>, session);

        try {
            const ClaudeRunner::Reply reply = ClaudeRunner::interpretOutput(output, errorOutput, exitStatus);
            QVERIFY2(succeeds, "expected a failure");
            QCOMPARE(reply.text, text);
            QCOMPARE(reply.sessionID, session);
        } catch (const RunError &error) {
            QVERIFY2(!succeeds, qPrintable(u"unexpected failure: "_s + error.localizedDescription()));
            QCOMPARE(error.kind(), RunError::Kind::Failed);
            QCOMPARE(error.localizedDescription(), text);
        }
    }

    // The same rules, through a real child: exit codes, signals, and streams too large for a pipe.
    void endsEveryWayAsItShould_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<QString>("text");

        // Far beyond a pipe's buffer, within the runner's bound.
        const QByteArray threeMegabytes = "/usr/bin/head -c 3000000 /dev/zero | /usr/bin/tr '\\0' ";
        QTest::newRow("exits at once") << QByteArray("exit 0") << false << u"Claude Code 退出码 0"_s;
        QTest::newRow("exits silently with a status") << QByteArray("exit 7") << false << u"Claude Code 退出码 7"_s;
        QTest::newRow("answers and exits with a failure status")
            << QByteArray("printf '%s' '{\"result\":\"好\"}'; exit 1") << true << u"好"_s;
        QTest::newRow("message on the error stream")
            << QByteArray("echo 'not json'; printf '  Invalid API key · Fix external API key \\n' >&2; exit 1") << false
            << u"Invalid API key · Fix external API key"_s;
        QTest::newRow("binary on the error stream")
            << QByteArray("printf '\\x7fELF\\x00\\xff\\xfe\\x80' >&2; exit 5") << false << u"Claude Code 退出码 5"_s;
        QTest::newRow("ended by a signal") << QByteArray("kill -KILL $$") << false << u"Claude Code 退出码 9"_s;
        // Each stream far beyond a pipe's buffer, the error stream first: both must be drained at
        // once or the child stalls.
        QTest::newRow("huge output on both streams")
            << (threeMegabytes + "e >&2; " + threeMegabytes + "o; exit 1") << false << QString(3000000, u'e');
        QTest::newRow("huge answer") << ("printf '{\"result\":\"'; " + threeMegabytes + "a; printf '\"}'") << true
                                     << QString(3000000, u'a');
    }

    void endsEveryWayAsItShould()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, succeeds);
        QFETCH(QString, text);
        const FakeClaude claude(m_home->path(), body);

        if (succeeds) {
            const ClaudeRunner::Reply reply = CoroTest::await(
                ClaudeRunner::run(u"hi"_s, m_project->path(), std::nullopt, false));
            QCOMPARE(reply.text.size(), text.size());
            QVERIFY(reply.text == text);
        } else {
            const auto error = CoroTest::awaitFailure<RunError>(
                ClaudeRunner::run(u"hi"_s, m_project->path(), std::nullopt, false));
            QVERIFY(error);
            QCOMPARE(error->kind(), RunError::Kind::Failed);
            QCOMPARE(error->localizedDescription().size(), text.size());
            QVERIFY2(error->localizedDescription() == text, qPrintable(error->localizedDescription().left(200)));
        }
    }

    void launchFailureIsThePlatformsError_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("folderExists");

        QTest::newRow("not a valid executable") << QByteArray("\x01\x02garbage\n") << true;
        QTest::newRow("interpreter missing") << QByteArray("#!/nonexistent/interpreter\n") << true;
        QTest::newRow("project folder missing") << QByteArray("#!/bin/sh\nexit 0\n") << false;
    }

    void launchFailureIsThePlatformsError()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, folderExists);
        writeFile(m_home->path() + u"/.local/bin/claude"_s, content, executable);
        const QString folder = folderExists ? m_project->path() : m_project->path() + u"/gone"_s;

        const auto error = CoroTest::awaitFailure<PlatformError>(
            ClaudeRunner::run(u"hi"_s, folder, std::nullopt, false));

        QVERIFY(error);
        QVERIFY(!error->localizedDescription().isEmpty());
    }

    void watchdogReportsTimeoutDespiteACompleteAnswer()
    {
        const FakeClaude claude(m_home->path(),
                                "printf '%s' '{\"result\":\"done\",\"session_id\":\"s\"}'\nexec /bin/sleep 30");
        const ClaudeRunner::RunOptions options{.timeout = 300ms, .killGrace = 10s};
        QElapsedTimer elapsed;
        elapsed.start();

        const auto error = CoroTest::awaitFailure<RunError>(
            ClaudeRunner::run(u"hi"_s, m_project->path(), std::nullopt, false, options), 8s);

        QVERIFY(error);
        QCOMPARE(error->kind(), RunError::Kind::TimedOut);
        QCOMPARE(error->localizedDescription(), u"Claude Code 超过 10 分钟没有回复"_s);
        // The termination request was enough; nothing waited for the kill.
        QVERIFY2(elapsed.elapsed() < 5000, qPrintable(QString::number(elapsed.elapsed())));
        QVERIFY(!isAlive(claude.recordedID("pid")));
    }

    void watchdogKillsACommandThatIgnoresTermination()
    {
        // An ignored signal stays ignored across exec.
        const FakeClaude claude(m_home->path(), "trap '' TERM\nexec /bin/sleep 30");
        const ClaudeRunner::RunOptions options{.timeout = 300ms, .killGrace = 300ms};
        QElapsedTimer elapsed;
        elapsed.start();

        const auto error = CoroTest::awaitFailure<RunError>(
            ClaudeRunner::run(u"hi"_s, m_project->path(), std::nullopt, false, options), 8s);

        QVERIFY(error);
        QCOMPARE(error->kind(), RunError::Kind::TimedOut);
        QVERIFY(elapsed.elapsed() >= 600);
        QVERIFY(!isAlive(claude.recordedID("pid")));
    }

    void watchdogEndsAToolProcessHoldingThePipes()
    {
        // claude itself yields to the termination request; the tool process it started ignores
        // it and keeps both streams open.
        const FakeClaude claude(m_home->path(), "( trap '' TERM; exec /bin/sleep 30 ) &\n"
                                                "echo $! > \"$record/child\"\n"
                                                "exec /bin/sleep 30");
        const ClaudeRunner::RunOptions options{.timeout = 300ms, .killGrace = 300ms};

        const auto error = CoroTest::awaitFailure<RunError>(
            ClaudeRunner::run(u"hi"_s, m_project->path(), std::nullopt, false, options), 8s);

        QVERIFY(error);
        QCOMPARE(error->kind(), RunError::Kind::TimedOut);
        const qint64 child = claude.recordedID("child");
        QVERIFY(child > 0);
        QTRY_VERIFY_WITH_TIMEOUT(!isAlive(child), 2000);
    }

    // A misbehaving claude: whatever it does, the run ends with the right outcome and nothing of
    // its group, nor the guard, is left running.
    void misbehavingClaudeLeavesNothingBehind_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("timeoutMilliseconds");
        QTest::addColumn<int>("expected"); // a RunError::Kind, or answered
        QTest::addColumn<QString>("text"); // the answer, or the failure's description

        const auto failed = int(RunError::Kind::Failed);
        const auto timedOut = int(RunError::Kind::TimedOut);
        const auto tooLarge = int(RunError::Kind::OutputTooLarge);
        const QString timeoutText = RunError::timedOut().localizedDescription();
        const QString tooLargeText = u"Claude Code 的输出超过 4 MB，已被中止"_s;
        const QByteArray fiftyMegabytes = "/usr/bin/head -c 50000000 /dev/zero | /usr/bin/tr '\\0' x";

        QTest::newRow("ended by SIGKILL")
            << QByteArray("kill -KILL $$") << 60000 << failed << u"Claude Code 退出码 9"_s;
        QTest::newRow("ended by SIGTERM")
            << QByteArray("kill -TERM $$") << 60000 << failed << u"Claude Code 退出码 15"_s;
        QTest::newRow("ignores SIGTERM past the timeout")
            << QByteArray("trap '' TERM\nexec /bin/sleep 300") << 300 << timedOut << timeoutText;
        QTest::newRow("a grandchild writes the answer after claude exits")
            << QByteArray("( /bin/sleep 0.3; printf '%s' '{\"result\":\"来晚了\"}' ) &\nexit 0") << 60000 << answered
            << u"来晚了"_s;
        QTest::newRow("a grandchild that never exits holds the streams")
            << QByteArray("( trap '' TERM; exec /bin/sleep 300 ) &\nprintf '%s' '{\"result\":\"开好了\"}'") << 60000
            << answered << u"开好了"_s;
        QTest::newRow("a silent grandchild that never exits")
            << QByteArray("( exec /bin/sleep 300 ) >/dev/null 2>&1 &\nprintf '%s' '{\"result\":\"好\"}'") << 60000
            << answered << u"好"_s;
        QTest::newRow("50 MB on stdout") << fiftyMegabytes << 60000 << tooLarge << tooLargeText;
        QTest::newRow("50 MB on stderr") << (fiftyMegabytes + " >&2") << 60000 << tooLarge << tooLargeText;
        QTest::newRow("50 MB on stdout, then ignores SIGTERM")
            << ("trap '' TERM\n" + fiftyMegabytes + "\nexec /bin/sleep 300") << 60000 << tooLarge << tooLargeText;
        // Either stream past the bound is a command gone wrong, even after a complete answer.
        QTest::newRow("a complete answer, then 50 MB on stderr")
            << ("printf '%s' '{\"result\":\"ok\"}'\n" + fiftyMegabytes + " >&2") << 60000 << tooLarge << tooLargeText;
        QTest::newRow("closes its streams and keeps running")
            << QByteArray("exec >&- 2>&-\nexec /bin/sleep 300") << 300 << timedOut << timeoutText;
    }

    void misbehavingClaudeLeavesNothingBehind()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, timeoutMilliseconds);
        QFETCH(int, expected);
        QFETCH(QString, text);
        const FakeClaude claude(m_home->path(), body);
        const ClaudeRunner::RunOptions options{
            .timeout = std::chrono::milliseconds(timeoutMilliseconds),
            .killGrace = 300ms,
            .exitGrace = 500ms,
        };

        auto run = ClaudeRunner::run(u"hi"_s, m_project->path(), std::nullopt, false, options);
        if (expected == answered) {
            std::optional<ClaudeRunner::Reply> reply;
            try {
                reply = CoroTest::await(std::move(run), 20s);
            } catch (const std::exception &error) {
                QFAIL(qPrintable(u"unexpected failure: "_s + describeError(error)));
            }
            QCOMPARE(reply->text, text);
        } else {
            const auto error = CoroTest::awaitFailure<RunError>(std::move(run), 20s);
            QVERIFY(error);
            QCOMPARE(int(error->kind()), expected);
            QCOMPARE(error->localizedDescription(), text);
        }

        const qint64 group = claude.recordedID("pid");
        QVERIFY(group > 0);
        // A SIGKILL is delivered on the way out, so the last ones may take a moment to go.
        QTRY_COMPARE_WITH_TIMEOUT(liveMembers(group), QList<qint64>(), 2000);
        QTRY_COMPARE_WITH_TIMEOUT(liveGuards(QCoreApplication::applicationFilePath()), QList<qint64>(), 2000);
    }

    // The question is checked against the command line's limit per argument before anything runs.
    void questionTooLongForTheCommandLineStartsNothing_data()
    {
        QTest::addColumn<QString>("prompt");
        QTest::addColumn<bool>("fits");

        QTest::newRow("200 KB") << QString(200 * 1024, u'q') << false;
        QTest::newRow("just at the limit") << QString(ClaudeRunner::maxPromptBytes, u'q') << true;
        QTest::newRow("one byte past the limit") << QString(ClaudeRunner::maxPromptBytes + 1, u'q') << false;
        QTest::newRow("within the limit in characters, past it in UTF-8 bytes")
            << QString(ClaudeRunner::maxPromptBytes / 3 + 1, u'问') << false;
    }

    void questionTooLongForTheCommandLineStartsNothing()
    {
        QFETCH(QString, prompt);
        QFETCH(bool, fits);
        const FakeClaude claude(m_home->path(), plainAnswer);

        auto run = ClaudeRunner::run(prompt, m_project->path(), std::nullopt, false);
        if (fits) {
            // The limit is the system's own: a question at it reaches claude whole.
            std::optional<ClaudeRunner::Reply> reply;
            try {
                reply = CoroTest::await(std::move(run));
            } catch (const std::exception &error) {
                QFAIL(qPrintable(u"unexpected failure: "_s + describeError(error)));
            }
            QCOMPARE(reply->text, u"好的"_s);
            QCOMPARE(claude.arguments().constLast(), prompt);
        } else {
            const auto error = CoroTest::awaitFailure<RunError>(std::move(run));
            QVERIFY(error);
            QCOMPARE(error->kind(), RunError::Kind::PromptTooLong);
            QCOMPARE(error->localizedDescription(), u"问题太长，超过了命令行 128 KB 的上限，没有交给 Claude Code"_s);
            QCOMPARE(claude.record("pid"), QByteArray());
        }
        QTRY_COMPARE_WITH_TIMEOUT(liveGuards(QCoreApplication::applicationFilePath()), QList<qint64>(), 2000);
    }

    void stopEndsTheWholeGroup()
    {
        // The tool process shrugs off the termination request; it says it is there by renaming
        // its note into place, so the note is whole when it appears.
        const FakeClaude claude(m_home->path(), "( trap '' TERM; echo $BASHPID > \"$record/child.new\"\n"
                                                "  mv \"$record/child.new\" \"$record/child\"\n"
                                                "  exec /bin/sleep 300 ) &\n"
                                                "exec /bin/sleep 300");
        std::stop_source stop;
        QFileSystemWatcher watcher({m_home->path() + u"/records"_s});
        connect(&watcher, &QFileSystemWatcher::directoryChanged, this, [&] {
            if (claude.recordedID("child") > 0)
                stop.request_stop();
        });
        const ClaudeRunner::RunOptions options{.timeout = 60s, .killGrace = 300ms, .stop = stop.get_token()};

        const auto error = CoroTest::awaitFailure<RunError>(
            ClaudeRunner::run(u"hi"_s, m_project->path(), std::nullopt, false, options), 20s);

        QVERIFY(error);
        QCOMPARE(error->kind(), RunError::Kind::Stopped);
        QVERIFY(stop.stop_requested());
        const qint64 child = claude.recordedID("child");
        QVERIFY(child > 0);
        QTRY_VERIFY_WITH_TIMEOUT(!isAlive(child), 2000);
        QTRY_COMPARE_WITH_TIMEOUT(liveMembers(claude.recordedID("pid")), QList<qint64>(), 2000);
        QTRY_COMPARE_WITH_TIMEOUT(liveGuards(QCoreApplication::applicationFilePath()), QList<qint64>(), 2000);
    }

    void stopBeforeTheRunStartsNothing()
    {
        const FakeClaude claude(m_home->path(), plainAnswer);
        std::stop_source stop;
        stop.request_stop();

        const auto error = CoroTest::awaitFailure<RunError>(
            ClaudeRunner::run(u"hi"_s, m_project->path(), std::nullopt, false, {.stop = stop.get_token()}));

        QVERIFY(error);
        QCOMPARE(error->kind(), RunError::Kind::Stopped);
        QCOMPARE(claude.record("pid"), QByteArray());
    }

    // The program running claude is killed outright: no stop, no destructor, no moment to act.
    void theGroupDiesWithTheProgram_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("killGraceMilliseconds");
        QTest::addColumn<bool>("guardLeaves");

        // claude shrugs off SIGTERM, and the guard's SIGKILL is far away: only the parent-death
        // signal can end it in time. Its tool process goes with the guard's SIGTERM. The guard
        // itself waits on (an unreaped zombie still counts as a member for it).
        QTest::newRow("claude ignores SIGTERM")
            << QByteArray("( echo $BASHPID > \"$record/child\"; exec /bin/sleep 300 ) &\n"
                          "trap '' TERM\n"
                          "exec /bin/sleep 300")
            << 20000 << false;
        // The tool process shrugs off SIGTERM: the guard kills it after the grace, and leaves.
        QTest::newRow("the tool process ignores SIGTERM")
            << QByteArray("( trap '' TERM; echo $BASHPID > \"$record/child\"; exec /bin/sleep 300 ) &\n"
                          "exec /bin/sleep 300")
            << 300 << true;
    }

    void theGroupDiesWithTheProgram()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, killGraceMilliseconds);
        QFETCH(bool, guardLeaves);
        const FakeClaude claude(m_home->path(), body);
        const QString host = QStringLiteral(LUMAFOLD_RUNNER_HOST);
        QProcess program;
        program.start(host, {m_project->path(), QString::number(killGraceMilliseconds)});
        QVERIFY(program.waitForStarted());

        QTRY_VERIFY_WITH_TIMEOUT(claude.recordedID("child") > 0, 10000);
        const qint64 group = claude.recordedID("pid");
        QTRY_COMPARE_WITH_TIMEOUT(liveMembers(group).size(), 2, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(liveGuards(host).size(), 1, 5000);

        QCOMPARE(::kill(pid_t(program.processId()), SIGKILL), 0);
        QVERIFY(program.waitForFinished(5000));

        QTRY_VERIFY_WITH_TIMEOUT(!isAlive(group), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(liveMembers(group), QList<qint64>(), 5000);
        if (guardLeaves)
            QTRY_COMPARE_WITH_TIMEOUT(liveGuards(host), QList<qint64>(), 5000);
    }

private:
    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<QTemporaryDir> m_project;
};

LUMAFOLD_TEST_MAIN(TestClaudeRunner)
#include "testClaudeRunner.moc"
