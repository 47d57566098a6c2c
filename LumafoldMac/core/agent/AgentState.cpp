#include "agent/AgentState.h"

#include "settings/Settings.h"

using namespace Qt::StringLiterals;

AgentState::AgentState(Settings &settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_projects(settings.projects())
    , m_status(u"正在连接 iCloud…"_s)
{
    connect(&m_settings, &Settings::projectsChanged, this, &AgentState::reloadProjects);
    connect(&m_settings, &Settings::allowsEditsChanged, this, &AgentState::allowsEditsChanged);
}

AgentState::~AgentState() = default;

void AgentState::reloadProjects()
{
    m_projects = m_settings.projects();
    Q_EMIT projectsChanged();
}

bool AgentState::allowsEdits() const
{
    return m_settings.allowsEdits();
}

void AgentState::setStatus(const QString &status)
{
    m_status = status;
    Q_EMIT statusChanged();
}

void AgentState::setIsConnected(bool isConnected)
{
    m_isConnected = isConnected;
    Q_EMIT isConnectedChanged();
}

void AgentState::setIsWorking(bool isWorking)
{
    m_isWorking = isWorking;
    Q_EMIT isWorkingChanged();
}

void AgentState::setActivities(const QList<Activity> &activities)
{
    m_activities = activities;
    Q_EMIT activitiesChanged();
}

void AgentState::addActivity(const Activity &activity)
{
    QList<Activity> activities = m_activities;
    activities.prepend(activity);
    if (activities.size() > activityLimit)
        activities.resize(activityLimit);
    setActivities(activities);
}

void AgentState::setMemoryCount(qint64 memoryCount)
{
    m_memoryCount = memoryCount;
    Q_EMIT memoryCountChanged();
}

void AgentState::setLastMemoryAt(const std::optional<QDateTime> &lastMemoryAt)
{
    m_lastMemoryAt = lastMemoryAt;
    Q_EMIT lastMemoryAtChanged();
}

void AgentState::setMemoryProblem(const std::optional<QString> &memoryProblem)
{
    m_memoryProblem = memoryProblem;
    Q_EMIT memoryProblemChanged();
}

QString AgentState::shortenedForDisplay(const QString &text)
{
    if (text.size() <= activityTextLimit)
        return text;
    qsizetype end = activityTextLimit - 1;
    if (text.at(end - 1).isHighSurrogate())
        --end;
    return text.left(end) + u'…';
}
