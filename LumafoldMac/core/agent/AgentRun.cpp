#include "agent/AgentRun.h"

#include "agent/ReplyWriter.h"
#include "agent/WhileAlive.h"
#include "cloud/TalkSchema.h"
#include "platform/Error.h"
#include "settings/Settings.h"

using namespace Qt::StringLiterals;

AgentRun::AgentRun(Settings &settings, AgentState &state, ReplyWriter &replies, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_state(state)
    , m_replies(replies)
{
}

AgentRun::~AgentRun() = default;

QCoro::Task<> AgentRun::run(PassDependencies pass, CloudRecord request, Project project, QString text,
                            Activity activity, std::stop_token stop)
{
    using TalkSchema::RequestStatus;

    std::optional<QString> session;
    if (request.string(TalkSchema::Field::mode) != u"new"_s)
        session = m_settings.session(project.key);

    std::optional<ClaudeRunner::Reply> reply;
    std::optional<QString> failure;
    try {
        reply = co_await whileAlive(this, pass->runClaude(text, project.path, session, m_state.allowsEdits(),
                                                          std::move(stop)));
    } catch (const std::exception &error) {
        failure = describeError(error);
    }

    if (reply) {
        if (reply->sessionID) {
            try {
                m_settings.setSession(project.key, *reply->sessionID);
            } catch (const Settings::WriteError &) {
                // The answer still goes out; the next question starts a new conversation.
            }
        }
        activity.reply = AgentState::shortenedForDisplay(reply->text);
        // After a failed write the activity keeps the answer and gets the write's error too.
        failure = co_await m_replies.finish(pass, request, project.name, RequestStatus::Done, reply->text,
                                            std::nullopt);
    } else {
        co_await m_replies.finish(pass, request, project.name, RequestStatus::Error, u"出错了："_s + *failure,
                                  *failure);
    }
    if (failure)
        activity.error = AgentState::shortenedForDisplay(*failure);

    m_state.addActivity(activity);
    m_state.setIsWorking(false);
}
