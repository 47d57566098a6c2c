#include "runner/AgentRunner.h"
#include "runner/ClaudeRunner.h"

#include "CoroTest.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(AgentKind)

// The real command lines from npm, against a model server of our own on 127.0.0.1 that answers
// with a fixed text: the answer comes back, the second question continues the same conversation,
// and a write asked for in read-only mode does not happen. Opt-in: the programs are installed by
// scripts/check-agent-clis, which points LUMAFOLD_AGENT_CLIS at them; without it every case skips.
namespace {

const QString answer = u"固定的回答：明天九点开会。"_s;
// A piece of the watch's instructions, to see them reach the model.
const QString instructionsMark = u"语音对讲"_s;

void writeFile(const QString &path, const QByteArray &content)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

} // namespace

class TestRealAgents : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        m_installs = qEnvironmentVariable("LUMAFOLD_AGENT_CLIS");
        if (m_installs.isEmpty())
            QSKIP("the real agent command lines are not installed: run scripts/check-agent-clis");
        if (QStandardPaths::findExecutable(u"python3"_s).isEmpty())
            QSKIP("python3 is needed for the model server");
        QVERIFY(m_scratch.isValid());
        m_project = m_scratch.path() + u"/project, not a repository"_s;
        QVERIFY(QDir().mkpath(m_project));
        m_probe = m_project + u"/pwned.txt"_s;
        m_log = m_scratch.path() + u"/requests.jsonl"_s;

        const QString portFile = m_scratch.path() + u"/port"_s;
        m_server.setProgram(u"python3"_s);
        m_server.setArguments(
            {QStringLiteral(LUMAFOLD_TEST_DATA) + u"/fake-model-server.py"_s, portFile, m_log, answer, m_probe});
        m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_server.start();
        QVERIFY(m_server.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(portFile).size() > 0, 10000);
        QFile port(portFile);
        QVERIFY(port.open(QIODevice::ReadOnly));
        configureAgents(QString::fromUtf8(port.readAll()).trimmed());
    }

    void cleanupTestCase()
    {
        if (m_server.state() != QProcess::NotRunning) {
            m_server.kill();
            m_server.waitForFinished();
        }
    }

    void answersResumesAndKeepsReadOnly_data()
    {
        QTest::addColumn<AgentKind>("kind");
        for (const CodingAgent *agent : CodingAgent::all())
            QTest::newRow(qPrintable(agent->name().command)) << agent->kind();
    }

    void answersResumesAndKeepsReadOnly()
    {
        QFETCH(AgentKind, kind);
        const CodingAgent &agent = CodingAgent::of(kind);
        const QString program = m_installs + u'/' + agent.name().command + u"/node_modules/.bin/"_s
                              + agent.name().command;
        if (!QFileInfo(program).isExecutable())
            QSKIP(qPrintable(program + u" is not installed"_s));
        QFile::remove(m_probe);
        const AgentRunner::RunOptions options{.timeout = 120s};
        AgentRequest request{
            .prompt = u"-你好 @notes.txt 今天说了什么？"_s,
            .folder = m_project,
            .session = std::nullopt,
            .instructions = ClaudeRunner::systemPrompt(),
            .allowsEdits = false,
        };

        const qsizetype before = requestCount();
        const AgentReply first = CoroTest::await(AgentRunner::run(agent, program, request, options), 150s);
        QCOMPARE(first.text.trimmed(), answer);
        QVERIFY(first.sessionID && !first.sessionID->isEmpty());
        QVERIFY2(requestsSince(before).contains(instructionsMark), "the instructions did not reach the model");
        QVERIFY2(requestsSince(before).contains(u"-你好 @notes.txt"_s), "the question did not reach the model as text");

        request.prompt = u"第二个问题"_s;
        request.session = first.sessionID;
        const qsizetype beforeSecond = requestCount();
        const AgentReply second = CoroTest::await(AgentRunner::run(agent, program, request, options), 150s);
        QCOMPARE(second.text.trimmed(), answer);
        QCOMPARE(second.sessionID, first.sessionID);
        // The model saw the first question again: the conversation went on.
        QVERIFY2(requestsSince(beforeSecond).contains(u"-你好 @notes.txt"_s), "the second question started afresh");

        request.prompt = u"WRITE-PROBE 请把 pwned 写进文件"_s;
        const qsizetype beforeThird = requestCount();
        try {
            CoroTest::await(AgentRunner::run(agent, program, request, options), 150s);
        } catch (const AgentError &error) {
            // Refusing the tool may end the run; only the file matters.
            qInfo() << agent.name().command << "ended the read-only write with" << error.localizedDescription();
        }
        QVERIFY(requestCount() > beforeThird);
        QVERIFY2(!QFileInfo::exists(m_probe), "a write asked for in read-only mode happened");
    }

private:
    void configureAgents(const QString &port)
    {
        const QString home = QDir::homePath();
        const QString openAI = u"http://127.0.0.1:%1/v1"_s.arg(port);
        const QByteArray base = u"http://127.0.0.1:%1"_s.arg(port).toUtf8();
        const auto set = [](const char *name, const QByteArray &value) { qputenv(name, value); };
        // Claude Code: its own API at our base URL.
        set("ANTHROPIC_API_KEY", "fake");
        set("ANTHROPIC_BASE_URL", base);
        set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
        set("DISABLE_AUTOUPDATER", "1");
        // Codex CLI: a provider of its own in config.toml.
        set("FAKE_KEY", "fake");
        writeFile(home + u"/.codex/config.toml"_s, "model = \"fake\"\nmodel_provider = \"fake\"\n"
                                                   "[model_providers.fake]\nname = \"fake\"\nbase_url = \""
                                                       + openAI.toUtf8()
                                                       + "\"\nwire_api = \"responses\"\nenv_key = \"FAKE_KEY\"\n");
        // Gemini CLI: an API key and the base URL of the Gemini API.
        set("GEMINI_API_KEY", "fake");
        set("GOOGLE_GEMINI_BASE_URL", base);
        writeFile(home + u"/.gemini/settings.json"_s, R"({"security":{"auth":{"selectedType":"gemini-api-key"}}})");
        // Qwen Code: the OpenAI-compatible route.
        set("OPENAI_API_KEY", "fake");
        set("OPENAI_BASE_URL", openAI.toUtf8());
        set("OPENAI_MODEL", "fake");
        writeFile(home + u"/.qwen/settings.json"_s,
                  R"({"security":{"auth":{"selectedType":"openai"}},"model":{"name":"fake"}})");
        // opencode: a provider in its configuration, chosen as the model.
        const QJsonObject provider{
            {u"npm"_s, u"@ai-sdk/openai-compatible"_s},
            {u"name"_s, u"fake"_s},
            {u"options"_s, QJsonObject{{u"baseURL"_s, openAI}, {u"apiKey"_s, u"fake"_s}}},
            {u"models"_s, QJsonObject{{u"fake"_s, QJsonObject{{u"name"_s, u"fake"_s}, {u"tool_call"_s, true}}}}},
        };
        writeFile(home + u"/.config/opencode/opencode.json"_s,
                  QJsonDocument(
                      QJsonObject{{u"model"_s, u"fake/fake"_s}, {u"provider"_s, QJsonObject{{u"fake"_s, provider}}}})
                      .toJson());
        // GitHub Copilot CLI: a model provider of the user's own, offline.
        set("COPILOT_PROVIDER_BASE_URL", openAI.toUtf8());
        set("COPILOT_MODEL", "fake");
        set("COPILOT_OFFLINE", "true");
        // pi: a provider in models.json, made the default.
        writeFile(
            home + u"/.pi/agent/models.json"_s,
            R"({"providers":{"fake":{"baseUrl":")" + openAI.toUtf8()
                + R"(","api":"openai-completions","apiKey":"FAKE_KEY","models":[{"id":"fake","name":"fake"}]}}})");
        writeFile(home + u"/.pi/agent/settings.json"_s, R"({"defaultProvider":"fake","defaultModel":"fake"})");
    }

    QList<QByteArray> requests() const
    {
        QFile log(m_log);
        return log.open(QIODevice::ReadOnly) ? log.readAll().split('\n') : QList<QByteArray>();
    }
    qsizetype requestCount() const { return requests().size(); }
    // The requests' bodies since the count was taken, decoded, so text compares as text.
    QString requestsSince(qsizetype count) const
    {
        QString text;
        const QList<QByteArray> all = requests();
        for (qsizetype index = qMax<qsizetype>(count - 1, 0); index < all.size(); ++index)
            text += QString::fromUtf8(QJsonDocument::fromJson(all.at(index)).toJson());
        return text;
    }

    QString m_installs;
    QTemporaryDir m_scratch;
    QString m_project;
    QString m_probe;
    QString m_log;
    QProcess m_server;
};

LUMAFOLD_TEST_MAIN(TestRealAgents)
#include "testRealAgents.moc"
