#include "runner/ClaudeRunner.h"

#include "runner/AgentLocator.h"
#include "runner/ClaudeCodeAgent.h"

using namespace Qt::StringLiterals;

namespace ClaudeRunner {

namespace {

AgentRequest request(QString prompt, QString folder, std::optional<QString> session, bool allowsEdits)
{
    return {
        .prompt = std::move(prompt),
        .folder = std::move(folder),
        .session = std::move(session),
        .instructions = systemPrompt(),
        .allowsEdits = allowsEdits,
    };
}

} // namespace

std::optional<QString> findExecutable()
{
    return AgentLocator::find(CodingAgent::of(AgentKind::ClaudeCode)).path;
}

QString systemPrompt()
{
    return u"这条消息来自用户手表上的语音对讲，已转成文字，可能有错别字。回复会显示在 Apple Watch 上：用中文，简短直接，三四句话以内，不要用 Markdown 表格或代码块。"_s;
}

QStringList arguments(const QString &prompt, const std::optional<QString> &session, bool allowsEdits)
{
    return ClaudeCodeAgent::arguments(request(prompt, {}, session, allowsEdits));
}

QString childPath(const QString &home, const std::optional<QString> &inheritedPath)
{
    return AgentRunner::childPath(home, inheritedPath);
}

Reply interpretOutput(const QByteArray &output, const QByteArray &errorOutput, int exitStatus)
{
    return CodingAgent::of(AgentKind::ClaudeCode).interpretOutput(output, errorOutput, exitStatus);
}

QCoro::Task<Reply> run(QString prompt, QString folder, std::optional<QString> session, bool allowsEdits,
                       RunOptions options)
{
    const std::optional<QString> executable = findExecutable();
    if (!executable)
        throw RunError::notFound();
    co_return co_await AgentRunner::run(CodingAgent::of(AgentKind::ClaudeCode), *executable,
                                        request(std::move(prompt), std::move(folder), std::move(session), allowsEdits),
                                        std::move(options));
}

} // namespace ClaudeRunner
