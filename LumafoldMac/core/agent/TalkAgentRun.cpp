#include "agent/TalkAgent.h"

#include "settings/Settings.h"

using namespace Qt::StringLiterals;

QCoro::Task<> TalkAgent::runAgent(CloudRecord request, Project project, QString text, Activity activity)
{
    using TalkSchema::RequestStatus;

    std::optional<QString> session;
    if (request.string(TalkSchema::Field::mode) != u"new"_s)
        session = m_settings.session(project.key);

    std::optional<ClaudeRunner::Reply> reply;
    std::optional<QString> failure;
    try {
        reply = co_await whileAlive(this, m_dependencies->runClaude(text, project.path, session, allowsEdits(),
                                                                    m_stopSource.get_token()));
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
        activity.reply = shortenedForDisplay(reply->text);
        // After a failed write the activity keeps the answer and gets the write's error too.
        failure = co_await closeRequest(request, project.name, RequestStatus::Done, reply->text, std::nullopt);
    } else {
        co_await closeRequest(request, project.name, RequestStatus::Error, u"出错了："_s + *failure, *failure);
    }
    if (failure)
        activity.error = shortenedForDisplay(*failure);

    QList<Activity> activities = m_activities;
    activities.prepend(activity);
    if (activities.size() > activityLimit)
        activities.resize(activityLimit);
    setActivities(activities);
    setIsWorking(false);
}
