#include "runner/OpenCodeAgent.h"

#include "runner/AgentOutput.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

using namespace Qt::StringLiterals;

namespace {

const QString agentName = u"lumafold"_s;
const QString instructionsFileName = u"instructions.md"_s;
// The id of the provider through which opencode reaches its vendor's hosted models.
const QString hostedProvider = u"opencode"_s;

QString setupMessage()
{
    return u"opencode 没有可用的模型：请先用 opencode auth login 登录一个模型提供方，或在 opencode.json 里设定 "
           "model。为免问题被交给 opencode 自带的免费模型，岚屿 Mac 助手只在你登录了 OpenCode Zen 时才使用它。"_s;
}

} // namespace

AgentName OpenCodeAgent::name() const
{
    return {u"opencode"_s, u"opencode"_s};
}

QStringList OpenCodeAgent::fixedCandidates(const QString &home) const
{
    // Where its own install script puts it.
    return {home + u"/.opencode/bin/opencode"_s};
}

QStringList OpenCodeAgent::arguments(const AgentRequest &request)
{
    // The error log on the error stream names a missing provider, which its JSON events do not.
    QStringList result{u"run"_s,  u"--format"_s,     u"json"_s,        u"--agent"_s,
                       agentName, u"--print-logs"_s, u"--log-level"_s, u"ERROR"_s};
    if (request.session)
        result << u"-s"_s << *request.session;
    result << u"--"_s << request.prompt;
    return result;
}

QByteArray OpenCodeAgent::configuration(const AgentRequest &request, const QString &instructionsFile,
                                        bool hostedProviderChosen)
{
    const QString editing = request.allowsEdits ? u"allow"_s : u"deny"_s;
    // "ask" would be refused in a run without a terminal anyway; deny says it plainly. Subagents
    // are denied in both modes: they come with permissions of their own.
    const QJsonObject permission{
        {u"edit"_s, editing},
        {u"bash"_s, editing},
        {u"webfetch"_s, u"deny"_s},
        {u"task"_s, u"deny"_s},
    };
    const QJsonObject agent{
        {u"mode"_s, u"primary"_s},
        {u"description"_s, u"Answers questions from 岚屿 Mac 助手"_s},
        {u"permission"_s, permission},
    };
    QJsonObject configuration{
        {u"agent"_s, QJsonObject{{agentName, agent}}},
        {u"instructions"_s, QJsonArray{instructionsFile}},
    };
    if (!hostedProviderChosen)
        configuration.insert(u"disabled_providers"_s, QJsonArray{hostedProvider});
    return QJsonDocument(configuration).toJson(QJsonDocument::Compact);
}

bool OpenCodeAgent::hostedProviderChosen(const QProcessEnvironment &environment, const QString &home)
{
    const QString dataHome = environment.value(u"XDG_DATA_HOME"_s, home + u"/.local/share"_s);
    QFile auth(dataHome + u"/opencode/auth.json"_s);
    if (!auth.open(QIODevice::ReadOnly))
        return false;
    return QJsonDocument::fromJson(auth.readAll()).object().contains(hostedProvider);
}

AgentInvocation OpenCodeAgent::invocation(const AgentRequest &request, const AgentRunContext &context) const
{
    const QString instructionsFile = context.scratchFolder + u'/' + instructionsFileName;
    QProcessEnvironment environment = context.environment;
    environment.insert(u"OPENCODE_CONFIG_CONTENT"_s,
                       QString::fromUtf8(configuration(request, instructionsFile,
                                                       hostedProviderChosen(context.environment, context.home))));
    return {
        .arguments = arguments(request),
        .environment = environment,
        .scratchFiles = {{instructionsFileName, request.instructions.toUtf8()}},
    };
}

AgentReply OpenCodeAgent::interpretOutput(const QByteArray &output, const QByteArray &errorOutput, int exitStatus) const
{
    std::optional<QString> session;
    std::optional<QString> answer;
    std::optional<QString> failure;
    QString stepText;
    for (const QJsonObject &event : AgentOutput::jsonLines(output)) {
        if (!session)
            session = AgentOutput::string(event, "sessionID"_L1);
        const QString type = AgentOutput::string(event, "type"_L1).value_or(QString());
        const QJsonObject part = AgentOutput::object(event, "part"_L1);
        if (type == u"step_start"_s) {
            stepText.clear();
        } else if (type == u"text"_s) {
            stepText += AgentOutput::string(part, "text"_L1).value_or(QString());
        } else if (type == u"step_finish"_s) {
            // A step that ends in tool calls is the model thinking aloud before it goes on.
            if (AgentOutput::string(part, "reason"_L1) != u"tool-calls"_s && !stepText.isEmpty())
                answer = stepText;
            stepText.clear();
        } else if (type == u"error"_s) {
            const QJsonObject error = AgentOutput::object(event, "error"_L1);
            failure = AgentOutput::string(AgentOutput::object(error, "data"_L1), "message"_L1)
                          .value_or(AgentOutput::string(error, "name"_L1).value_or(QString()));
        }
    }
    if (answer)
        return {*answer, session};
    if (errorOutput.contains("ProviderNoProvidersError") || errorOutput.contains("ProviderModelNotFoundError"))
        throw AgentError::needsSetup(setupMessage());
    if (failure && !failure->trimmed().isEmpty())
        throw AgentError::failed(failure->trimmed());
    AgentOutput::failFromStreams(errorOutput, exitStatus, name());
}
