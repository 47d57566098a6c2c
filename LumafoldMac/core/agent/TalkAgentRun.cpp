#include "agent/TalkAgent.h"

#include <QSettings>

using namespace Qt::StringLiterals;

namespace {

const QString sessionKeyPrefix = u"session."_s;


} // namespace

QCoro::Task<> TalkAgent::runAgent(CloudRecord request, Project project, QString text, Activity activity)
{
    using TalkSchema::RequestStatus;

    const QString sessionKey = sessionKeyPrefix + project.key;
    std::optional<QString> session;
    if (request.string(TalkSchema::Field::mode) != u"new"_s) {
        const QVariant stored = m_defaults->value(sessionKey);
        if (stored.typeId() == QMetaType::QString)
            session = stored.toString();
    }

    std::optional<QString> failure;
    try {
        const ClaudeRunner::Reply reply =
            co_await m_dependencies.runClaude(text, project.path, session, m_allowsEdits);
        if (reply.sessionID)
            m_defaults->setValue(sessionKey, *reply.sessionID);
        activity.reply = reply.text;
        try {
            co_await writeReply(reply.text, request, project.name);
        } catch (const std::exception &error) {
            failure = describeError(error);
        }
        if (!failure)
            co_await finishRequest(request, RequestStatus::Done, std::nullopt);
    } catch (const std::exception &error) {
        failure = describeError(error);
    }

    if (failure) {
        activity.error = *failure;
        try {
            co_await writeReply(u"出错了："_s + *failure, request, project.name);
        } catch (const std::exception &) {
        }
        co_await finishRequest(request, RequestStatus::Error, *failure);
    }

    QList<Activity> activities = m_activities;
    activities.prepend(activity);
    if (activities.size() > activityLimit)
        activities.resize(activityLimit);
    setActivities(activities);
    setIsWorking(false);
}
