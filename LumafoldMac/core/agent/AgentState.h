#pragma once

#include "model/Project.h"

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QUuid>

#include <optional>

class Settings;

// One handled question, as the panel lists it.
struct Activity
{
    QUuid id;
    QString target;
    QString text;
    std::optional<QString> reply;
    std::optional<QString> error;
    QDateTime date;

    friend bool operator==(const Activity &, const Activity &) = default;
};

Q_DECLARE_METATYPE(Activity)

// What the agent publishes: the state the panel, the command line's status and the control socket
// show, each value with its change signal. Every assignment is announced, also of an equal value.
// The projects and the allows-edits switch follow the settings; the agent's parts set the rest.
// Only the agent holds it writable: everyone else gets a const reference and binds to the signals.
class AgentState : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QList<Project> projects READ projects NOTIFY projectsChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY isConnectedChanged)
    Q_PROPERTY(bool isWorking READ isWorking NOTIFY isWorkingChanged)
    Q_PROPERTY(QList<Activity> activities READ activities NOTIFY activitiesChanged)
    Q_PROPERTY(qint64 memoryCount READ memoryCount NOTIFY memoryCountChanged)
    Q_PROPERTY(std::optional<QDateTime> lastMemoryAt READ lastMemoryAt NOTIFY lastMemoryAtChanged)
    Q_PROPERTY(std::optional<QString> memoryProblem READ memoryProblem NOTIFY memoryProblemChanged)
    Q_PROPERTY(bool allowsEdits READ allowsEdits NOTIFY allowsEditsChanged)

public:
    static constexpr int activityLimit = 10;
    // An activity keeps this many characters of each text: the panel shows a few lines of it, and
    // neither it nor `status` should carry a whole book that Claude Code happened to print.
    static constexpr qsizetype activityTextLimit = 2000;

    // The creation values, with the projects as stored.
    explicit AgentState(Settings &settings, QObject *parent = nullptr);
    ~AgentState() override;

    const QList<Project> &projects() const { return m_projects; }
    const QString &status() const { return m_status; }
    bool isConnected() const { return m_isConnected; }
    bool isWorking() const { return m_isWorking; }
    // Newest first, at most activityLimit.
    const QList<Activity> &activities() const { return m_activities; }
    qint64 memoryCount() const { return m_memoryCount; }
    const std::optional<QDateTime> &lastMemoryAt() const { return m_lastMemoryAt; }
    const std::optional<QString> &memoryProblem() const { return m_memoryProblem; }
    bool allowsEdits() const;

    void setStatus(const QString &status);
    void setIsConnected(bool isConnected);
    void setIsWorking(bool isWorking);
    void setActivities(const QList<Activity> &activities);
    // Puts the activity in front and lets the oldest go beyond the limit.
    void addActivity(const Activity &activity);
    void setMemoryCount(qint64 memoryCount);
    void setLastMemoryAt(const std::optional<QDateTime> &lastMemoryAt);
    void setMemoryProblem(const std::optional<QString> &memoryProblem);

    // The text cut to activityTextLimit characters, an ellipsis marking the cut.
    static QString shortenedForDisplay(const QString &text);

Q_SIGNALS:
    void projectsChanged();
    void statusChanged();
    void isConnectedChanged();
    void isWorkingChanged();
    void activitiesChanged();
    void memoryCountChanged();
    void lastMemoryAtChanged();
    void memoryProblemChanged();
    void allowsEditsChanged();

private:
    void reloadProjects();

    Settings &m_settings;
    QList<Project> m_projects;
    QString m_status;
    bool m_isConnected = false;
    bool m_isWorking = false;
    QList<Activity> m_activities;
    qint64 m_memoryCount = 0;
    std::optional<QDateTime> m_lastMemoryAt;
    std::optional<QString> m_memoryProblem;
};
