#pragma once

#include "cloud/CloudDatabase.h"
#include "cloud/TalkSchema.h"
#include "platform/Clock.h"
#include "platform/SystemLog.h"
#include "runner/ClaudeRunner.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class MemoryStore;
class QSettings;

// The one object that holds what the companion knows: the published state the panel shows, the
// settings, the two change tokens, the segment store and the poll loop. Everything runs on the
// main thread; the poll loop suspends only while it waits.
class TalkAgent : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QList<TalkAgent::Project> projects READ projects NOTIFY projectsChanged)
    Q_PROPERTY(QString status READ status WRITE setStatus NOTIFY statusChanged)
    Q_PROPERTY(bool isConnected READ isConnected WRITE setIsConnected NOTIFY isConnectedChanged)
    Q_PROPERTY(bool isWorking READ isWorking WRITE setIsWorking NOTIFY isWorkingChanged)
    Q_PROPERTY(QList<TalkAgent::Activity> activities READ activities WRITE setActivities NOTIFY activitiesChanged)
    Q_PROPERTY(qint64 memoryCount READ memoryCount WRITE setMemoryCount NOTIFY memoryCountChanged)
    Q_PROPERTY(std::optional<QDateTime> lastMemoryAt READ lastMemoryAt WRITE setLastMemoryAt NOTIFY lastMemoryAtChanged)
    Q_PROPERTY(std::optional<QString> memoryProblem READ memoryProblem WRITE setMemoryProblem NOTIFY memoryProblemChanged)
    Q_PROPERTY(bool allowsEdits READ allowsEdits WRITE setAllowsEdits NOTIFY allowsEditsChanged)

public:
    // A project folder that questions from the watch are handed to.
    struct Project
    {
        QString key;
        QString name;
        QString path;

        // The stored form: exactly the members "key", "name" and "path".
        QJsonObject toJson() const;

        friend bool operator==(const Project &, const Project &) = default;
    };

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

    using Transcribe = std::function<QCoro::Task<QString>(QString audioFilePath, QString localeIdentifier)>;
    using RunClaude = std::function<QCoro::Task<ClaudeRunner::Reply>(QString prompt, QString folder,
                                                                      std::optional<QString> session,
                                                                      bool allowsEdits)>;

    // What the agent talks to. Production uses the defaults and the embedded cloud; tests hand in
    // fakes.
    struct Dependencies
    {
        std::shared_ptr<CloudDatabase> cloud;
        std::shared_ptr<const Clock> clock = Clock::system();
        LogSink log = SystemLog::write;
        Transcribe transcribe;          // default: MacTranscriber::transcribe
        RunClaude runClaude;            // default: ClaudeRunner::run
        std::function<QString()> deviceName; // default: HostName::localizedName
        std::chrono::milliseconds pollInterval = std::chrono::seconds(3);
    };

    static constexpr int activityLimit = 10;
    static constexpr qint64 expirySeconds = 600;
    static constexpr qint64 heartbeatIntervalSeconds = 60;

    // Loads the settings, the project list and both tokens, opens the segment store. Does no cloud
    // work and starts nothing.
    explicit TalkAgent(Dependencies dependencies, QObject *parent = nullptr);
    ~TalkAgent() override;

    // The process's one agent, on the embedded cloud; created on first use, never released.
    static TalkAgent &shared();

    // Starts the poll loop unless it already runs.
    void start();
    bool isStarted() const { return m_pollTask.has_value(); }

    const QList<Project> &projects() const { return m_projects; }
    const QString &status() const { return m_status; }
    bool isConnected() const { return m_isConnected; }
    bool isWorking() const { return m_isWorking; }
    const QList<Activity> &activities() const { return m_activities; }
    qint64 memoryCount() const { return m_memoryCount; }
    const std::optional<QDateTime> &lastMemoryAt() const { return m_lastMemoryAt; }
    const std::optional<QString> &memoryProblem() const { return m_memoryProblem; }
    bool allowsEdits() const { return m_allowsEdits; }

    // Each setter announces the assignment, also when the value is unchanged.
    void setStatus(const QString &status);
    void setIsConnected(bool isConnected);
    void setIsWorking(bool isWorking);
    void setActivities(const QList<Activity> &activities);
    void setMemoryCount(qint64 memoryCount);
    void setLastMemoryAt(const std::optional<QDateTime> &lastMemoryAt);
    void setMemoryProblem(const std::optional<QString> &memoryProblem);
    // Stored under "allowsEdits" at once.
    void setAllowsEdits(bool allowsEdits);

    // One poll pass: zone, heartbeat, requests, memory, status. Never fails.
    QCoro::Task<> poll();
    QCoro::Task<> sendHeartbeat();

    // The pending requests, oldest first; the change token is stored before they are handled.
    QCoro::Task<QList<CloudRecord>> fetchPendingRequests();
    QCoro::Task<> handleRequest(CloudRecord request);
    QCoro::Task<> writeReply(QString text, CloudRecord request, QString projectName);
    QCoro::Task<> finishRequest(CloudRecord request, TalkSchema::RequestStatus status,
                                std::optional<QString> errorText);
    QCoro::Task<> runAgent(CloudRecord request, Project project, QString text, Activity activity);

    void addProject(const QString &directoryPath);
    void removeProject(const Project &project);
    void saveProjects();
    // Lower-cased letters, numbers and "-" of a folder name; "project" when nothing is left.
    static QString baseKey(const QString &folderName);

    QCoro::Task<> ingestMemory();
    QCoro::Task<> probeMemorySchema();

    // The settings store the agent reads and writes.
    QSettings &defaults() const { return *m_defaults; }
    bool hasMemoryStore() const { return m_memoryStore != nullptr; }
    QDateTime lastHeartbeat() const { return m_lastHeartbeat; }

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
    void setProjects(const QList<Project> &projects);
    void loadSettings();
    void openMemoryStore();
    void storeToken(const QString &key, const QByteArray &token);
    // Writes format with %@ replaced by the error's full description.
    void logCloudError(const QString &format, const std::exception &error) const;

    Dependencies m_dependencies;

    // Published state.
    QList<Project> m_projects;
    QString m_status;
    bool m_isConnected = false;
    bool m_isWorking = false;
    QList<Activity> m_activities;
    qint64 m_memoryCount = 0;
    std::optional<QDateTime> m_lastMemoryAt;
    std::optional<QString> m_memoryProblem;
    bool m_allowsEdits = false;

    // Private state.
    std::optional<QByteArray> m_changeToken;
    std::optional<QByteArray> m_memoryToken;
    bool m_isMemoryZoneReady = false;
    std::unique_ptr<MemoryStore> m_memoryStore;
    std::optional<QCoro::Task<>> m_pollTask;
    QDateTime m_lastHeartbeat;
    std::unique_ptr<QSettings> m_defaults;
};

Q_DECLARE_METATYPE(TalkAgent::Project)
Q_DECLARE_METATYPE(TalkAgent::Activity)
