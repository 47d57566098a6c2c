/*
 * Builds each AgentError with its kind and the text the user sees. The factories other than failed
 * and needsSetup compose a fixed sentence around the agent's command or display name, while those
 * two pass the given message through unchanged.
 */
#include "runner/AgentError.h"

using namespace Qt::StringLiterals;

namespace {

// Both bounds are the runner's (AgentRunner.h); the texts name them in the user's units.
constexpr int promptLimitKilobytes = 128;
constexpr int outputLimitMegabytes = 4;

} // namespace

AgentName AgentName::claudeCode()
{
    return {u"claude"_s, u"Claude Code"_s};
}

// The kind doubles as the numeric code under one domain string, and is kept again in m_kind so
// callers can branch on it without decoding that code.
AgentError::AgentError(Kind kind, QString description)
    : Error(u"LumafoldMac.AgentRunner.AgentError"_s, static_cast<qint64>(kind), std::move(description))
    , m_kind(kind)
{
}

AgentError AgentError::failed(const QString &message)
{
    return AgentError(Kind::Failed, message);
}

AgentError AgentError::exitStatus(int status, const AgentName &agent)
{
    return AgentError(Kind::Failed, agent.display + u" 退出码 "_s + QString::number(status));
}

AgentError AgentError::notFound(const AgentName &agent)
{
    return AgentError(Kind::NotFound, u"找不到 %1 命令"_s.arg(agent.command));
}

AgentError AgentError::timedOut(const AgentName &agent)
{
    // The ten minutes are part of the text itself and match the default timeout in RunOptions.
    return AgentError(Kind::TimedOut, u"%1 超过 10 分钟没有回复"_s.arg(agent.display));
}

AgentError AgentError::stopped(const AgentName &agent)
{
    return AgentError(Kind::Stopped, u"岚屿 Mac 助手正在退出，没有等到 %1 的回复"_s.arg(agent.display));
}

AgentError AgentError::promptTooLong(const AgentName &agent)
{
    return AgentError(
        Kind::PromptTooLong,
        u"问题太长，超过了命令行 %1 KB 的上限，没有交给 %2"_s.arg(promptLimitKilobytes).arg(agent.display));
}

AgentError AgentError::outputTooLarge(const AgentName &agent)
{
    return AgentError(Kind::OutputTooLarge,
                      u"%1 的输出超过 %2 MB，已被中止"_s.arg(agent.display).arg(outputLimitMegabytes));
}

AgentError AgentError::needsSetup(const QString &message)
{
    return AgentError(Kind::NeedsSetup, message);
}
