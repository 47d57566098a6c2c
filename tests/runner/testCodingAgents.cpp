/*
 * Tests the adapters that run each coding agent's command-line program, by putting a bash script
 * in place of the agent and driving AgentRunner::run against it. The StandIn script saves its
 * argument vector, two adapter-set environment variables and its standard input under the test
 * home, then prints whatever body the test gives it. answeringBody and answeringSession supply a
 * successful answer in each agent's own output format and the session id that answer carries. The
 * data-driven cases check full command lines, configuration passed through the environment, the
 * agents' own error reports, the watchdog, and the runner's own refusals. Each test function gets
 * a fresh TestHome and project folder from init and drops them in cleanup.
 */
#include "runner/AgentCatalog.h"
#include "runner/AgentLocator.h"
#include "runner/AgentRunner.h"
#include "runner/ClaudeRunner.h"
#include "runner/OpenCodeAgent.h"

#include "CoroTest.h"
#include "ProcessProbe.h"
#include "TestHome.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <memory>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

// Registering AgentKind as a metatype is what lets QTest::addColumn<AgentKind> and QFETCH carry it
// as a data column; AgentError::Kind is not registered, so its columns are stored as int.
Q_DECLARE_METATYPE(AgentKind)

namespace {

// Owner read, write and execute, so a script written with this default can be launched directly.
// It is the default for writeFile.
const QFile::Permissions executable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

// Creates missing parent folders, truncates any earlier content, then sets the permissions after
// closing. Because QVERIFY returns from the function it appears in, a failure here ends only
// writeFile and marks the current test failed; the caller carries on.
void writeFile(const QString &path, const QByteArray &content, QFile::Permissions permissions = executable)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(file.errorString()));
    file.write(content);
    file.close();
    QVERIFY(file.setPermissions(permissions));
}

// A file that cannot be opened reads as an empty array, so a record the script never wrote
// compares equal to QByteArray().
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A bash stand-in for an agent's command. Before its body it records its argument vector
// (NUL-separated), the environment variables the adapters set, and what it read from its input;
// the body prints what the real program prints.
class StandIn
{
public:
    StandIn(const QString &home, const QString &command, const QByteArray &body)
        : m_records(home + u"/records"_s)
        , m_path(home + u"/stand-ins/"_s + command)
    {
        QDir().mkpath(m_records);
        // printf '%s\0' "$@" ends each argument with a NUL, so arguments holding spaces, newlines
        // or a leading dash stay separable. "${VAR-}" writes an empty file when the variable is
        // unset. cat reads standard input up to end of file before the body runs, so the body only
        // starts once the runner has closed or emptied the input.
        const QByteArray script = "#!/bin/bash\n"
                                  "record='"
                                + QFile::encodeName(m_records)
                                + "'\n"
                                  "printf '%s\\0' \"$@\" > \"$record/argv\"\n"
                                  "printf '%s' \"${OPENCODE_CONFIG_CONTENT-}\" > \"$record/opencode-config\"\n"
                                  "printf '%s' \"${COPILOT_CUSTOM_INSTRUCTIONS_DIRS-}\" > \"$record/copilot-dirs\"\n"
                                  "/bin/cat > \"$record/stdin\"\n"
                                + body + "\n";
        // Written with the default executable permissions so the runner can start the script.
        writeFile(m_path, script);
    }

    const QString &path() const { return m_path; }

    // Rebuilds the argument list from the NUL-separated record. The trailing NUL is chopped first;
    // without that, split would give one extra empty element. Example: "-p\0json\0" becomes
    // "-p\0json", which splits into ["-p", "json"]. A missing or empty record yields a list with
    // one empty string.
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

    // Reads one file from the records folder, such as "argv", "stdin" or a file the body copies
    // there.
    QByteArray record(const char *name) const { return readFile(m_records + u'/' + QLatin1StringView(name)); }

private:
    // Folder that the script's record variable points at.
    QString m_records;
    // Full path of the executable script, which is handed to AgentRunner::run as the program to
    // start.
    QString m_path;
};

// What each agent prints for an answer "好的" in conversation S, in its own format. $S is the
// conversation the stand-in was asked to resume, or a fresh one.
QByteArray answeringBody(AgentKind kind)
{
    // Each body is shaped so the reply text comes out as "好的" only if the adapter picks the right
    // event. Codex puts an error item, reasoning and a command run before the agent_message.
    // Gemini also writes a warning to stderr. OpenCode writes an earlier text part before a tool
    // step. Copilot adds an ephemeral delta and an empty message that carries tool requests. Pi
    // echoes the user message before the assistant's.
    switch (kind) {
    case AgentKind::ClaudeCode:
        return R"(printf '{"type":"result","subtype":"success","is_error":false,"result":"好的","session_id":"claude-1"}')";
    case AgentKind::Codex:
        return R"(cat <<'END'
{"type":"thread.started","thread_id":"0199a213-81c0-7800-8aa1-bbab2a035a53"}
{"type":"item.completed","item":{"id":"item_0","type":"error","message":"Model metadata not found."}}
{"type":"turn.started"}
{"type":"item.completed","item":{"id":"item_1","type":"reasoning","text":"**Thinking**"}}
{"type":"item.completed","item":{"id":"item_2","type":"command_execution","command":"ls","aggregated_output":"a\n","exit_code":0,"status":"completed"}}
{"type":"item.completed","item":{"id":"item_3","type":"agent_message","text":"好的"}}
{"type":"turn.completed","usage":{"input_tokens":10,"cached_input_tokens":0,"output_tokens":5}}
END)";
    case AgentKind::Gemini:
        return R"(echo 'Warning: 256-color support not detected.' >&2
cat <<'END'
{
  "session_id": "e5b975ce-856e-42db-b38b-98a22f0c5361",
  "response": "好的",
  "stats": {"models": {}}
}
END)";
    case AgentKind::Qwen:
        return R"(printf '%s' '[{"type":"system","subtype":"init","session_id":"qwen-1","tools":["read_file"]},{"type":"assistant","message":{"content":[{"type":"text","text":"好的"}]}},{"type":"result","subtype":"success","is_error":false,"result":"好的","session_id":"qwen-1"}]')";
    case AgentKind::OpenCode:
        return R"(cat <<'END'
{"type":"step_start","sessionID":"ses_d7b70d167ffeGpd3","part":{"type":"step-start"}}
{"type":"text","sessionID":"ses_d7b70d167ffeGpd3","part":{"type":"text","text":"我先看看。"}}
{"type":"tool_use","sessionID":"ses_d7b70d167ffeGpd3","part":{"type":"tool","tool":"read","state":{"status":"completed"}}}
{"type":"step_finish","sessionID":"ses_d7b70d167ffeGpd3","part":{"type":"step-finish","reason":"tool-calls"}}
{"type":"step_start","sessionID":"ses_d7b70d167ffeGpd3","part":{"type":"step-start"}}
{"type":"text","sessionID":"ses_d7b70d167ffeGpd3","part":{"type":"text","text":"好的"}}
{"type":"step_finish","sessionID":"ses_d7b70d167ffeGpd3","part":{"type":"step-finish","reason":"stop"}}
END)";
    case AgentKind::Copilot:
        return R"(cat <<'END'
{"type":"user.message","data":{"content":"q"},"id":"1"}
{"type":"assistant.turn_start","data":{"turnId":"0"},"id":"2"}
{"type":"assistant.message_delta","data":{"deltaContent":"好"},"ephemeral":true,"id":"3"}
{"type":"assistant.message","data":{"content":"","toolRequests":[{"name":"view"}]},"id":"4"}
{"type":"assistant.message","data":{"content":"好的","toolRequests":[]},"id":"5"}
{"type":"assistant.turn_end","data":{"turnId":"0"},"id":"6"}
{"type":"result","timestamp":"2026-12-17T15:11:00.460Z","sessionId":"c901ef3b-0b74-4e19-88a7-057f7820eb10","exitCode":0}
END)";
    case AgentKind::Pi:
        return R"(cat <<'END'
{"type":"session","version":3,"id":"01a2848e-e1a1-73f8-9fc3-f347a00fecd6","cwd":"/x"}
{"type":"agent_start"}
{"type":"message_end","message":{"role":"user","content":[{"type":"text","text":" q"}]}}
{"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":"好的"}],"stopReason":"stop"}}
{"type":"agent_end","messages":[]}
END)";
    }
    // Reached only for a value outside the enumerators, because every case above returns.
    return {};
}

// Each id equals the session id printed in the matching answeringBody, so commandLines can check
// that the adapter read the id from the output. This holds even when the request resumed "S-1".
std::optional<QString> answeringSession(AgentKind kind)
{
    switch (kind) {
    case AgentKind::ClaudeCode:
        return u"claude-1"_s;
    case AgentKind::Codex:
        return u"0199a213-81c0-7800-8aa1-bbab2a035a53"_s;
    case AgentKind::Gemini:
        return u"e5b975ce-856e-42db-b38b-98a22f0c5361"_s;
    case AgentKind::Qwen:
        return u"qwen-1"_s;
    case AgentKind::OpenCode:
        return u"ses_d7b70d167ffeGpd3"_s;
    case AgentKind::Copilot:
        return u"c901ef3b-0b74-4e19-88a7-057f7820eb10"_s;
    case AgentKind::Pi:
        return u"01a2848e-e1a1-73f8-9fc3-f347a00fecd6"_s;
    }
    return std::nullopt;
}

// Passed in every request that carries instructions. The expected argument lists embed it as a
// separate argument, inside --prompt=, or in Codex's developer_instructions setting.
const QString instructions = u"用中文回答。"_s;

} // namespace

class TestCodingAgents : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt calls init before each test function and before each data row, so no row sees another
    // row's records or scratch files. The project folder's name contains spaces and the folder is
    // not a git repository.
    void init()
    {
        m_home = std::make_unique<TestHome>();
        m_project = std::make_unique<QTemporaryDir>(QDir::tempPath() + u"/not a repository-XXXXXX"_s);
        QVERIFY(m_project->isValid());
    }
    // The project folder is removed before the home that holds the scripts and records.
    void cleanup()
    {
        m_project.reset();
        m_home.reset();
    }

    // ClaudeCode must be the first entry of all(). Looking an agent up by its kind name gives back
    // the same pointer, and its command equals that name. An unknown name gives nullptr.
    void namesRoundTrip()
    {
        QCOMPARE(CodingAgent::all().first()->kind(), AgentKind::ClaudeCode);
        for (const CodingAgent *agent : CodingAgent::all()) {
            QCOMPARE(CodingAgent::named(agentKindName(agent->kind())), agent);
            QCOMPARE(agent->name().command, agentKindName(agent->kind()));
        }
        QCOMPARE(CodingAgent::named(u"amp"_s), nullptr);
    }

    // The whole command line of each agent: a new conversation read-only, and a resumed one that
    // may edit. A resume carries the restrictions again, and every question stays one argument
    // that the agent reads as text, also when it looks like an option or a file.
    void commandLines_data()
    {
        QTest::addColumn<AgentKind>("kind");
        QTest::addColumn<bool>("resumes");
        QTest::addColumn<QString>("prompt");
        QTest::addColumn<QStringList>("expected");

        const QString s = u"S-1"_s;
        const QString dash = u"--help me"_s;
        const QString at = u"@notes.txt 说了什么"_s;
        const QString plain = u"今天说了什么？"_s;
        // Claude gets the instructions through --append-system-prompt and its tools through
        // --allowedTools. The resumed row below widens the tool list to Edit, Write and Bash.
        QTest::newRow("claude, new, read-only")
            << AgentKind::ClaudeCode << false << dash
            << QStringList{u"-p"_s,      u"--output-format"_s, u"json"_s,           u"--append-system-prompt"_s,
                           instructions, u"--allowedTools"_s,  u"Read,Grep,Glob"_s, u"--"_s,
                           dash};
        QTest::newRow("claude, resumed, may edit") << AgentKind::ClaudeCode << true << plain
                                                   << QStringList{u"-p"_s,
                                                                  u"--output-format"_s,
                                                                  u"json"_s,
                                                                  u"--append-system-prompt"_s,
                                                                  instructions,
                                                                  u"--resume"_s,
                                                                  s,
                                                                  u"--allowedTools"_s,
                                                                  u"Read,Grep,Glob,Edit,Write,Bash"_s,
                                                                  u"--"_s,
                                                                  plain};
        // For a new Codex conversation, read-only is given with -s. The resumed row instead passes
        // sandbox_mode through -c and places the session id after "--", just before the prompt.
        QTest::newRow("codex, new, read-only") << AgentKind::Codex << false << dash
                                               << QStringList{u"exec"_s,
                                                              u"--json"_s,
                                                              u"--skip-git-repo-check"_s,
                                                              u"-s"_s,
                                                              u"read-only"_s,
                                                              u"-c"_s,
                                                              u"developer_instructions=\"用中文回答。\""_s,
                                                              u"--"_s,
                                                              dash};
        QTest::newRow("codex, resumed, may edit")
            << AgentKind::Codex << true << at << QStringList{u"exec"_s,   u"resume"_s,
                                                             u"--json"_s, u"--skip-git-repo-check"_s,
                                                             u"-c"_s,     u"sandbox_mode=\"workspace-write\""_s,
                                                             u"-c"_s,     u"developer_instructions=\"用中文回答。\""_s,
                                                             u"--"_s,     s,
                                                             at};
        // Gemini takes no separate instruction option: the instructions, a blank line and the
        // question are joined into one --prompt= argument. Example: instructions + "\n\n" +
        // "--help me".
        QTest::newRow("gemini, new, read-only")
            << AgentKind::Gemini << false << dash
            << QStringList{u"--skip-trust"_s,    u"-o"_s,      u"json"_s,
                           u"--approval-mode"_s, u"default"_s, u"--prompt="_s + instructions + u"\n\n"_s + dash};
        QTest::newRow("gemini, resumed, may edit")
            << AgentKind::Gemini << true << plain
            << QStringList{
                   u"--skip-trust"_s, u"-o"_s,       u"json"_s, u"--approval-mode"_s,
                   u"auto_edit"_s,    u"--resume"_s, s,         u"--prompt="_s + instructions + u"\n\n"_s + plain};
        QTest::newRow("qwen, new, read-only") << AgentKind::Qwen << false << dash
                                              << QStringList{u"-o"_s,
                                                             u"json"_s,
                                                             u"--approval-mode"_s,
                                                             u"default"_s,
                                                             u"--append-system-prompt"_s,
                                                             instructions,
                                                             u"--prompt="_s + dash};
        QTest::newRow("qwen, resumed, may edit")
            << AgentKind::Qwen << true << at << QStringList{u"-o"_s,
                                                            u"json"_s,
                                                            u"--approval-mode"_s,
                                                            u"auto-edit"_s,
                                                            u"--append-system-prompt"_s,
                                                            instructions,
                                                            u"--resume"_s,
                                                            s,
                                                            u"--prompt="_s + at};
        // OpenCode's argument list is the same apart from -s for a resume. Its permissions and
        // instructions arrive through configuration, which
        // opencodeGetsItsRestrictionsFromConfiguration checks.
        QTest::newRow("opencode, new") << AgentKind::OpenCode << false << dash
                                       << QStringList{u"run"_s,         u"--format"_s,
                                                      u"json"_s,        u"--agent"_s,
                                                      u"lumafold"_s,    u"--print-logs"_s,
                                                      u"--log-level"_s, u"ERROR"_s,
                                                      u"--"_s,          dash};
        QTest::newRow("opencode, resumed")
            << AgentKind::OpenCode << true << plain << QStringList{u"run"_s,         u"--format"_s,
                                                                   u"json"_s,        u"--agent"_s,
                                                                   u"lumafold"_s,    u"--print-logs"_s,
                                                                   u"--log-level"_s, u"ERROR"_s,
                                                                   u"-s"_s,          s,
                                                                   u"--"_s,          plain};
        // A new Copilot conversation allows all tools but denies shell and write. The resumed row
        // drops both denials and adds --resume=<id>.
        QTest::newRow("copilot, new, read-only")
            << AgentKind::Copilot << false << dash
            << QStringList{u"--no-auto-update"_s,  u"--output-format"_s,   u"json"_s,
                           u"--no-ask-user"_s,     u"--allow-all-tools"_s, u"--deny-tool=shell"_s,
                           u"--deny-tool=write"_s, u"--prompt="_s + dash};
        QTest::newRow("copilot, resumed, may edit")
            << AgentKind::Copilot << true << at
            << QStringList{u"--no-auto-update"_s,  u"--output-format"_s, u"json"_s,          u"--no-ask-user"_s,
                           u"--allow-all-tools"_s, u"--resume="_s + s,   u"--prompt="_s + at};
        // Pi's prompt gets one leading space, so "@notes.txt…" and "--help me" do not start with @
        // or -.
        QTest::newRow("pi, new, read-only") << AgentKind::Pi << false << at << QStringList{u"-p"_s,
                                                                                           u"--mode"_s,
                                                                                           u"json"_s,
                                                                                           u"--tools"_s,
                                                                                           u"read,grep,find,ls"_s,
                                                                                           u"--append-system-prompt"_s,
                                                                                           instructions,
                                                                                           u" "_s + at};
        QTest::newRow("pi, resumed, may edit") << AgentKind::Pi << true << dash
                                               << QStringList{u"-p"_s,
                                                              u"--mode"_s,
                                                              u"json"_s,
                                                              u"--tools"_s,
                                                              u"read,grep,find,ls,edit,write,bash"_s,
                                                              u"--append-system-prompt"_s,
                                                              instructions,
                                                              u"--session"_s,
                                                              s,
                                                              u" "_s + dash};
    }

    // Fetches one row and runs the adapter against a script that answers in that agent's format.
    // allowsEdits follows resumes, as in the rows. It then checks the parsed reply, the session id
    // taken from the output, the exact argument vector and the input the script received.
    void commandLines()
    {
        QFETCH(AgentKind, kind);
        QFETCH(bool, resumes);
        QFETCH(QString, prompt);
        QFETCH(QStringList, expected);
        const CodingAgent &agent = CodingAgent::of(kind);
        const StandIn standIn(m_home->path(), agent.name().command, answeringBody(kind));
        const AgentRequest request{
            .prompt = prompt,
            .folder = m_project->path(),
            .session = resumes ? std::optional(u"S-1"_s) : std::nullopt,
            .instructions = instructions,
            .allowsEdits = resumes,
        };

        const AgentReply reply = CoroTest::await(AgentRunner::run(agent, standIn.path(), request));

        QCOMPARE(reply.text, u"好的"_s);
        QCOMPARE(reply.sessionID, answeringSession(kind));
        QCOMPARE(standIn.arguments(), expected);
        // An empty record means the runner wrote nothing to the process's standard input; the
        // question travels only on the command line.
        QCOMPARE(standIn.record("stdin"), QByteArray());
    }

    // The restrictions and instructions of the two agents that take them from configuration:
    // given on every call, resumed or not, and the scratch files gone once the run is over.
    void opencodeGetsItsRestrictionsFromConfiguration_data()
    {
        // The last row adds a saved key for the hosted provider. With it, the configuration must
        // stop disabling that provider.
        QTest::addColumn<bool>("allowsEdits");
        QTest::addColumn<bool>("resumes");
        QTest::addColumn<bool>("signedInToHostedProvider");

        QTest::newRow("read-only, new") << false << false << false;
        QTest::newRow("read-only, resumed") << false << true << false;
        QTest::newRow("may edit, resumed") << true << true << false;
        QTest::newRow("signed in to the hosted provider") << false << false << true;
    }

    void opencodeGetsItsRestrictionsFromConfiguration()
    {
        QFETCH(bool, allowsEdits);
        QFETCH(bool, resumes);
        QFETCH(bool, signedInToHostedProvider);
        // Written with owner read and write only. The key object is named "opencode", which is the
        // provider name the disabled_providers check looks for.
        if (signedInToHostedProvider)
            writeFile(m_home->path() + u"/.local/share/opencode/auth.json"_s,
                      R"({"opencode":{"type":"api","key":"k"}})", QFile::ReadOwner | QFile::WriteOwner);
        // The stand-in keeps a copy of the instructions file while it still exists.
        const StandIn standIn(m_home->path(), u"opencode"_s,
                              "cp \"$(printf '%s' \"$OPENCODE_CONFIG_CONTENT\" | sed -n "
                              "'s/.*\"instructions\":\\[\"\\([^\"]*\\)\".*/\\1/p')\" \"$record/instructions\"\n"
                                  + answeringBody(AgentKind::OpenCode));
        const AgentRequest request{
            .prompt = u"hi"_s,
            .folder = m_project->path(),
            .session = resumes ? std::optional(u"S-1"_s) : std::nullopt,
            .instructions = instructions,
            .allowsEdits = allowsEdits,
        };

        CoroTest::await(AgentRunner::run(CodingAgent::of(AgentKind::OpenCode), standIn.path(), request));

        // The recorded environment variable is parsed as JSON. The permissions sit at agent →
        // lumafold → permission, the agent named by --agent on the command line.
        const QJsonObject configuration = QJsonDocument::fromJson(standIn.record("opencode-config")).object();
        const QJsonObject permission = configuration.value("agent"_L1)
                                           .toObject()
                                           .value("lumafold"_L1)
                                           .toObject()
                                           .value("permission"_L1)
                                           .toObject();
        // edit and bash follow allowsEdits, while webfetch and task are denied in every row,
        // including a resumed one.
        const QString editing = allowsEdits ? u"allow"_s : u"deny"_s;
        QCOMPARE(permission.value("edit"_L1).toString(), editing);
        QCOMPARE(permission.value("bash"_L1).toString(), editing);
        QCOMPARE(permission.value("webfetch"_L1).toString(), u"deny"_s);
        QCOMPARE(permission.value("task"_L1).toString(), u"deny"_s);
        QCOMPARE(configuration.value("disabled_providers"_L1).toArray().contains(u"opencode"_s),
                 !signedInToHostedProvider);
        // The copy made during the run shows the file held exactly the instructions. The next
        // checks show it was outside the project folder and had been deleted once the run ended.
        QCOMPARE(QString::fromUtf8(standIn.record("instructions")), instructions);
        const QString instructionsFile = configuration.value("instructions"_L1).toArray().first().toString();
        QVERIFY(!instructionsFile.startsWith(m_project->path()));
        QVERIFY(!QFileInfo::exists(instructionsFile));
    }

    // A COPILOT_CUSTOM_INSTRUCTIONS_DIRS value already set by the user must be kept. The runner is
    // expected to append its own folder after a comma. The script reads the last entry with
    // ${VAR##*,} and copies the instructions file from .github/instructions in that folder.
    void copilotGetsItsInstructionsFromAFolder()
    {
        const StandIn standIn(m_home->path(), u"copilot"_s,
                              "cp \"${COPILOT_CUSTOM_INSTRUCTIONS_DIRS##*,}/.github/instructions/"
                              "lumafold.instructions.md\" \"$record/instructions\"\n"
                                  + answeringBody(AgentKind::Copilot));
        qputenv("COPILOT_CUSTOM_INSTRUCTIONS_DIRS", "/home/someone/mine");
        // The scope guard unsets the variable even when a failing check below returns early, so
        // later tests do not inherit it.
        const auto restore = qScopeGuard([] { qunsetenv("COPILOT_CUSTOM_INSTRUCTIONS_DIRS"); });

        CoroTest::await(
            AgentRunner::run(CodingAgent::of(AgentKind::Copilot), standIn.path(),
                             {.prompt = u"hi"_s, .folder = m_project->path(), .instructions = instructions}));

        const QString folders = QString::fromUtf8(standIn.record("copilot-dirs"));
        QVERIFY2(folders.startsWith(u"/home/someone/mine,"_s), qPrintable(folders));
        // The file must hold front matter applying it to every path ("**"), followed by the
        // instructions.
        QCOMPARE(standIn.record("instructions"), "---\napplyTo: \"**\"\n---\n" + instructions.toUtf8());
        // section(',', 1) is the entry after the user's folder, the one the runner added. It must
        // be gone once the run is over.
        QVERIFY(!QFileInfo::exists(folders.section(u',', 1)));
    }

    // What each agent prints when nobody is signed in, and when the conversation is unknown:
    // the agent's own words reach the watch.
    void agentsOwnFailures_data()
    {
        QTest::addColumn<AgentKind>("kind");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("errorKind");
        QTest::addColumn<QString>("message");

        const int failed = int(AgentError::Kind::Failed);
        QTest::newRow("claude, not logged in")
            << AgentKind::ClaudeCode
            << QByteArray(
                   R"(printf '{"type":"result","subtype":"success","is_error":true,"result":"Not logged in · Please run /login"}'; exit 1)")
            << failed << u"Not logged in · Please run /login"_s;
        QTest::newRow("claude, unknown conversation")
            << AgentKind::ClaudeCode << QByteArray("echo 'No conversation found with session ID: S-1' >&2; exit 1")
            << failed << u"No conversation found with session ID: S-1"_s;
        QTest::newRow("codex, not logged in")
            << AgentKind::Codex
            << QByteArray("echo 'Error: Not logged in. Run `codex login` or set CODEX_API_KEY.' >&2; exit 1") << failed
            << u"Error: Not logged in. Run `codex login` or set CODEX_API_KEY."_s;
        // The earlier "Reconnecting" error event must not become the message; the turn.failed
        // message wins.
        QTest::newRow("codex, a failed turn")
            << AgentKind::Codex
            << QByteArray(
                   R"(printf '%s\n' '{"type":"thread.started","thread_id":"t"}' '{"type":"turn.started"}' '{"type":"error","message":"Reconnecting... 1/5"}' '{"type":"turn.failed","error":{"message":"stream disconnected before completion"}}'; exit 1)")
            << failed << u"stream disconnected before completion"_s;
        // The error JSON comes on stderr after a plain warning line, and its message is still
        // extracted.
        QTest::newRow("gemini, not logged in")
            << AgentKind::Gemini
            << QByteArray(
                   R"(echo 'Warning: 256-color support not detected.' >&2; printf '{\n  "session_id": "x",\n  "error": {\n    "type": "Error",\n    "message": "Please set an Auth method in your settings.json.",\n    "code": 41\n  }\n}\n' >&2; exit 41)")
            << failed << u"Please set an Auth method in your settings.json."_s;
        QTest::newRow("gemini, unknown conversation")
            << AgentKind::Gemini
            << QByteArray("echo 'Error resuming session: Invalid session identifier \"S-1\".' >&2; exit 42") << failed
            << u"Error resuming session: Invalid session identifier \"S-1\"."_s;
        QTest::newRow("qwen, not logged in")
            << AgentKind::Qwen
            << QByteArray(
                   R"(printf '%s' '[{"type":"result","subtype":"error_during_execution","is_error":true,"error":{"message":"No auth type is selected. Please configure an auth type."},"session_id":"q"}]'; exit 1)")
            << failed << u"No auth type is selected. Please configure an auth type."_s;
        // OpenCode's own output names only an unknown server error. The provider error in its log
        // line must instead produce NeedsSetup.
        QTest::newRow("opencode, no provider left")
            << AgentKind::OpenCode
            << QByteArray(
                   R"(echo 'level=ERROR message=failed error="ProviderNoProvidersError: No providers are available"' >&2
printf '%s\n' '{"type":"error","sessionID":"ses_1","error":{"name":"UnknownError","data":{"message":"Unexpected server error. Check server logs for details."}}}'; exit 1)")
            << int(AgentError::Kind::NeedsSetup) << QString();
        QTest::newRow("opencode, unknown conversation")
            << AgentKind::OpenCode
            << QByteArray(
                   R"(printf '%s\n' '{"type":"error","sessionID":"S-1","error":{"name":"NotFoundError","data":{"message":"Session not found: S-1"}}}'; exit 1)")
            << failed << u"Session not found: S-1"_s;
        QTest::newRow("copilot, not logged in")
            << AgentKind::Copilot
            << QByteArray("echo 'Error: No authentication information found. Run copilot and /login.' >&2; exit 1")
            << failed << u"Error: No authentication information found. Run copilot and /login."_s;
        QTest::newRow("copilot, the model failed")
            << AgentKind::Copilot
            << QByteArray(
                   R"(printf '%s\n' '{"type":"session.error","data":{"errorType":"query","message":"Failed to get response from the AI model"}}' '{"type":"result","sessionId":"c","exitCode":1}'; exit 1)")
            << failed << u"Failed to get response from the AI model"_s;
        QTest::newRow("pi, not logged in")
            << AgentKind::Pi
            << QByteArray(
                   R"(printf '%s\n' '{"type":"session","version":3,"id":"p"}'; echo 'No API key found for google.' >&2; exit 1)")
            << failed << u"No API key found for google."_s;
        // The script exits with status 0, yet an assistant message stopped with an error must
        // still fail the run with that errorMessage.
        QTest::newRow("pi, the provider failed")
            << AgentKind::Pi
            << QByteArray(
                   R"(printf '%s\n' '{"type":"session","id":"p"}' '{"type":"message_end","message":{"role":"assistant","content":[],"stopReason":"error","errorMessage":"401 invalid api key"}}')")
            << failed << u"401 invalid api key"_s;
        // No message at all: the exit status, named after the agent.
        QTest::newRow("codex, output not in its format")
            << AgentKind::Codex << QByteArray("echo 'plain text'; exit 3") << failed << u"Codex CLI 退出码 3"_s;
        // The shell kills itself with SIGSEGV, which is signal 11 on the usual platforms. The
        // expected text carries 11 as the exit code.
        QTest::newRow("gemini, crashed") << AgentKind::Gemini << QByteArray("kill -SEGV $$") << failed
                                         << u"Gemini CLI 退出码 11"_s;
        // Exit status 0 with no assistant message is still a failure, reported with code 0.
        QTest::newRow("copilot, answered nothing")
            << AgentKind::Copilot << QByteArray(R"(printf '%s\n' '{"type":"result","sessionId":"c","exitCode":0}')")
            << failed << u"GitHub Copilot CLI 退出码 0"_s;
    }

    // Each run asks to resume "S-1" so the unknown-conversation rows make sense. awaitFailure
    // yields the AgentError the run failed with, and it must be present.
    void agentsOwnFailures()
    {
        QFETCH(AgentKind, kind);
        QFETCH(QByteArray, body);
        QFETCH(int, errorKind);
        QFETCH(QString, message);
        const CodingAgent &agent = CodingAgent::of(kind);
        const StandIn standIn(m_home->path(), agent.name().command, body);

        const auto error = CoroTest::awaitFailure<AgentError>(AgentRunner::run(
            agent, standIn.path(), {.prompt = u"hi"_s, .folder = m_project->path(), .session = u"S-1"_s}));

        QVERIFY(error);
        QCOMPARE(int(error->kind()), errorKind);
        // Rows with a fixed message compare it whole. The NeedsSetup row only checks that the
        // description points to the login command.
        if (!message.isEmpty())
            QCOMPARE(error->localizedDescription(), message);
        else
            QVERIFY2(error->localizedDescription().contains(u"opencode auth login"_s),
                     qPrintable(error->localizedDescription()));
    }

    // An agent that waits for an interactive login (its input is empty, so it reads nothing and
    // then waits on) is ended by the watchdog, group and all.
    void anAgentWaitingForALoginIsEnded_data()
    {
        QTest::addColumn<AgentKind>("kind");
        for (const CodingAgent *agent : CodingAgent::all())
            QTest::newRow(qPrintable(agent->name().command)) << agent->kind();
    }

    void anAgentWaitingForALoginIsEnded()
    {
        QFETCH(AgentKind, kind);
        const CodingAgent &agent = CodingAgent::of(kind);
        // The script records its pid, prints a login prompt, and read hits end of file on the
        // empty input. exec then replaces the shell with sleep under the same pid, so the recorded
        // pid is the process that must die. Without exec, sleep would be a child with a pid that
        // was never recorded.
        const StandIn standIn(m_home->path(), agent.name().command,
                              "echo $$ > \"$record/pid\"\n"
                              "echo 'Open https://example.invalid/device and paste the code:'\n"
                              "read -r code\n"
                              "exec /bin/sleep 30");
        // The run times out after 300 ms and gets 300 ms of grace before being killed. The 10 s
        // await and the 2 s poll below leave room on a slow machine.
        const AgentRunner::RunOptions options{.timeout = 300ms, .killGrace = 300ms};

        const auto error = CoroTest::awaitFailure<AgentError>(
            AgentRunner::run(agent, standIn.path(), {.prompt = u"hi"_s, .folder = m_project->path()}, options), 10s);

        QVERIFY(error);
        QCOMPARE(error->kind(), AgentError::Kind::TimedOut);
        // The expected description is the agent's display name with fixed wording that does not
        // depend on the timeout set in options.
        QCOMPARE(error->localizedDescription(), agent.name().display + u" 超过 10 分钟没有回复"_s);
        // Polls because the kill and the reaping of the process can finish after the failure has
        // already been delivered.
        QTRY_VERIFY_WITH_TIMEOUT(!ProcessProbe::isAlive(standIn.record("pid").trimmed().toLongLong()), 2000);
    }

    // Both runs must fail before the script starts: one because stop was requested before the
    // call, the other because the prompt is one byte over maxPromptBytes. Since the q characters
    // are ASCII, maxPromptBytes + 1 characters are exactly that many UTF-8 bytes.
    void theRunnersOwnTextsNameTheAgent()
    {
        const CodingAgent &pi = CodingAgent::of(AgentKind::Pi);
        const StandIn standIn(m_home->path(), u"pi"_s, answeringBody(AgentKind::Pi));
        std::stop_source stop;
        stop.request_stop();

        const auto stopped = CoroTest::awaitFailure<AgentError>(AgentRunner::run(
            pi, standIn.path(), {.prompt = u"hi"_s, .folder = m_project->path()}, {.stop = stop.get_token()}));
        const auto tooLong = CoroTest::awaitFailure<AgentError>(
            AgentRunner::run(pi, standIn.path(),
                             {.prompt = QString(AgentRunner::maxPromptBytes + 1, u'q'), .folder = m_project->path()}));

        QVERIFY(stopped && tooLong);
        QCOMPARE(stopped->localizedDescription(), u"岚屿 Mac 助手正在退出，没有等到 pi 的回复"_s);
        QCOMPARE(tooLong->localizedDescription(), u"问题太长，超过了命令行 128 KB 的上限，没有交给 pi"_s);
        // An empty argv record shows that neither run started the script. The record file is
        // written only by the script itself.
        QCOMPARE(standIn.record("argv"), QByteArray());
    }

private:
    // Recreated by init for every test function and data row, and holds the scripts and records.
    std::unique_ptr<TestHome> m_home;
    // Passed as the request folder. It is reset before m_home in cleanup.
    std::unique_ptr<QTemporaryDir> m_project;
};

// The moc output included on the next line is needed because the Q_OBJECT class is declared in
// this .cpp file.
LUMAFOLD_TEST_MAIN(TestCodingAgents)
#include "testCodingAgents.moc"
