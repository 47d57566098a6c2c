#include "runner/ClaudeRunner.h"

using namespace Qt::StringLiterals;

// Placeholder until the runner is built.
namespace ClaudeRunner {

RunError::RunError(Kind kind, QString description)
    : Error(u"LumafoldMac.ClaudeRunner.RunError"_s, static_cast<qint64>(kind), std::move(description))
    , m_kind(kind)
{
}

RunError RunError::failed(const QString &message)
{
    return RunError(Kind::Failed, message);
}

RunError RunError::notFound()
{
    return RunError(Kind::NotFound, u"找不到 claude 命令"_s);
}

RunError RunError::timedOut()
{
    return RunError(Kind::TimedOut, u"Claude Code 超过 10 分钟没有回复"_s);
}

std::optional<QString> findExecutable()
{
    return std::nullopt;
}

QCoro::Task<Reply> run(QString, QString, std::optional<QString>, bool, RunOptions)
{
    throw RunError::notFound();
    co_return Reply{};
}

} // namespace ClaudeRunner
