#include "runner/CodexAgent.h"

#include "runner/AgentOutput.h"

using namespace Qt::StringLiterals;

namespace {

// A TOML basic string: what "-c key=value" parses the value as.
QString tomlString(const QString &text)
{
    QString quoted = u"\""_s;
    for (const QChar character : text) {
        switch (character.unicode()) {
        case u'"':
            quoted += u"\\\""_s;
            break;
        case u'\\':
            quoted += u"\\\\"_s;
            break;
        case u'\n':
            quoted += u"\\n"_s;
            break;
        case u'\r':
            quoted += u"\\r"_s;
            break;
        case u'\t':
            quoted += u"\\t"_s;
            break;
        default:
            if (character.unicode() < 0x20 || character.unicode() == 0x7f)
                quoted += u"\\u%1"_s.arg(uint(character.unicode()), 4, 16, QChar(u'0'));
            else
                quoted += character;
        }
    }
    return quoted + u'"';
}

} // namespace

AgentName CodexAgent::name() const
{
    return {u"codex"_s, u"Codex CLI"_s};
}

QStringList CodexAgent::arguments(const AgentRequest &request)
{
    const QString sandbox = request.allowsEdits ? u"workspace-write"_s : u"read-only"_s;
    QStringList result{u"exec"_s};
    if (request.session)
        result << u"resume"_s;
    result << u"--json"_s << u"--skip-git-repo-check"_s;
    if (request.session)
        result << u"-c"_s << u"sandbox_mode="_s + tomlString(sandbox);
    else
        result << u"-s"_s << sandbox;
    result << u"-c"_s << u"developer_instructions="_s + tomlString(request.instructions);
    result << u"--"_s;
    if (request.session)
        result << *request.session;
    result << request.prompt;
    return result;
}

AgentInvocation CodexAgent::invocation(const AgentRequest &request, const AgentRunContext &context) const
{
    return {.arguments = arguments(request), .environment = context.environment, .scratchFiles = {}};
}

AgentReply CodexAgent::interpretOutput(const QByteArray &output, const QByteArray &errorOutput, int exitStatus) const
{
    std::optional<QString> thread;
    std::optional<QString> answer;
    // A failure stands unless a turn completes after it: the stream also reports errors it
    // recovered from (a reconnect) before the turn went on.
    std::optional<QString> failure;
    for (const QJsonObject &event : AgentOutput::jsonLines(output)) {
        const QString type = AgentOutput::string(event, "type"_L1).value_or(QString());
        if (type == u"thread.started"_s) {
            thread = AgentOutput::string(event, "thread_id"_L1);
        } else if (type == u"item.completed"_s) {
            const QJsonObject item = AgentOutput::object(event, "item"_L1);
            if (AgentOutput::string(item, "type"_L1) == u"agent_message"_s)
                answer = AgentOutput::string(item, "text"_L1);
        } else if (type == u"turn.completed"_s) {
            failure.reset();
        } else if (type == u"turn.failed"_s) {
            failure = AgentOutput::string(AgentOutput::object(event, "error"_L1), "message"_L1).value_or(QString());
        } else if (type == u"error"_s) {
            failure = AgentOutput::string(event, "message"_L1).value_or(QString());
        }
    }
    if (failure && !failure->trimmed().isEmpty())
        throw AgentError::failed(failure->trimmed());
    if (answer && !failure)
        return {*answer, thread};
    AgentOutput::failFromStreams(errorOutput, exitStatus, name());
}
