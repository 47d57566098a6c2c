#pragma once

#include "cloud/CloudDatabase.h"
#include "cloud/TalkSchema.h"
#include "model/Project.h"
#include "platform/Clock.h"
#include "platform/SystemLog.h"
#include "runner/ClaudeRunner.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

class MemoryStore;
class Settings;

// The one object that holds what the companion knows at run time: the published state the panel
// shows, the two change tokens, the segment store and the poll loop. Settings are read from and
// written to the injected Settings. Everything runs on the main thread; the poll loop suspends
// only while it waits.
class TalkAgent : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QList<Project> projects READ projects NOTIFY projectsChanged)
    Q_PROPERTY(QString status READ status WRITE setStatus NOTIFY statusChanged)
    Q_PROPERTY(bool isConnected READ isConnected WRITE setIsConnected NOTIFY isConnectedChanged)
    Q_PROPERTY(bool isWorking READ isWorking WRITE setIsWorking NOTIFY isWorkingChanged)
    Q_PROPERTY(QList<TalkAgent::Activity> activities READ activities WRITE setActivities NOTIFY activitiesChanged)
    Q_PROPERTY(qint64 memoryCount READ memoryCount WRITE setMemoryCount NOTIFY memoryCountChanged)
    Q_PROPERTY(std::optional<QDateTime> lastMemoryAt READ lastMemoryAt WRITE setLastMemoryAt NOTIFY lastMemoryAtChanged)
    Q_PROPERTY(
        std::optional<QString> memoryProblem READ memoryProblem WRITE setMemoryProblem NOTIFY memoryProblemChanged)
    Q_PROPERTY(bool allowsEdits READ allowsEdits NOTIFY allowsEditsChanged)

public:
    using Project = ::Project;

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

    // May end early, with a failure, once `stop` is requested.
    using Transcribe =
        std::function<QCoro::Task<QString>(QString audioFilePath, QString localeIdentifier, std::stop_token stop)>;
    // The run ends early, with a failure, once `stop` is requested.
    using RunClaude = std::function<QCoro::Task<ClaudeRunner::Reply>(
        QString prompt, QString folder, std::optional<QString> session, bool allowsEdits, std::stop_token stop)>;

    // What the agent talks to. Empty members take the real operation; the cloud is required.
    struct Dependencies
    {
        std::shared_ptr<CloudDatabase> cloud;
        // Asked at the start of every pass for the cloud of that pass; empty: `cloud` for all.
        // Another cloud than the last pass's starts afresh there: zones, heartbeat, change tokens.
        std::function<std::shared_ptr<CloudDatabase>()> chooseCloud;
        std::shared_ptr<const Clock> clock = Clock::system();
        LogSink log = SystemLog::write;
        Transcribe transcribe;               // default: MacTranscriber::transcribe with the settings
        RunClaude runClaude;                 // default: ClaudeRunner::run
        std::function<QString()> deviceName; // default: HostName::localizedName
        std::chrono::milliseconds pollInterval = std::chrono::seconds(3);
    };

    static constexpr int activityLimit = 10;
    // An activity keeps this many characters of each text: the panel shows a few lines of it, and
    // neither it nor `status` should carry a whole book that Claude Code happened to print.
    static constexpr qsizetype activityTextLimit = 2000;
    static constexpr qint64 expirySeconds = 600;
    static constexpr qint64 heartbeatIntervalSeconds = 60;

    // Loads the project list and both tokens from settings and opens the segment store. Does no
    // cloud work and starts nothing.
    TalkAgent(Settings &settings, Dependencies dependencies, QObject *parent = nullptr);
    // A pass still in hand unwinds at its next step without touching the agent, and a running
    // Claude Code is stopped; stop() first to let the pass finish.
    ~TalkAgent() override;

    // Starts the poll loop unless it already runs.
    void start();
    bool isStarted() const { return m_pollTask.has_value(); }
    // Ends the poll loop and waits for the pass in hand: a request in hand is finished (a running
    // Claude Code is stopped and the question gets an error reply) or left pending, never
    // half-written; the memory ingest stops between pages. No further pass starts.
    QCoro::Task<> stop();

    // One poll pass: zone, heartbeat, requests, memory, status. Never fails.
    QCoro::Task<> poll();

    const QList<Project> &projects() const { return m_projects; }
    const QString &status() const { return m_status; }
    bool isConnected() const { return m_isConnected; }
    bool isWorking() const { return m_isWorking; }
    const QList<Activity> &activities() const { return m_activities; }
    qint64 memoryCount() const { return m_memoryCount; }
    const std::optional<QDateTime> &lastMemoryAt() const { return m_lastMemoryAt; }
    const std::optional<QString> &memoryProblem() const { return m_memoryProblem; }
    bool allowsEdits() const;

    // Each setter announces the assignment, also when the value is unchanged.
    void setStatus(const QString &status);
    void setIsConnected(bool isConnected);
    void setIsWorking(bool isWorking);
    void setActivities(const QList<Activity> &activities);
    void setMemoryCount(qint64 memoryCount);
    void setLastMemoryAt(const std::optional<QDateTime> &lastMemoryAt);
    void setMemoryProblem(const std::optional<QString> &memoryProblem);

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
    class PollLoop;

    // Thrown out of an await of the pass when the agent was destroyed while it waited. Not a
    // std::exception, so no handler of the pass's own failures catches it on the way out.
    struct Gone
    {};

    // Passes and sleeps until stopped or the agent is gone.
    static QCoro::Task<> runPollLoop(QPointer<TalkAgent> agent, std::shared_ptr<PollLoop> loop);

    // Awaits an operation of the pass and throws Gone if the agent no longer exists afterwards.
    template<typename T>
    static QCoro::Task<T> whileAlive(QPointer<TalkAgent> agent, QCoro::Task<T> operation);

    static QString shortenedForDisplay(const QString &text);
    // The status of a pass that reached the cloud: "还没有添加项目" or "在线，等待手表消息".
    QString onlineStatus() const;

    void openMemoryStore();
    // Takes the cloud the next pass uses.
    void chooseCloudForPass();
    void reloadProjects();
    void storeChangeToken();
    void storeMemoryToken();
    // Writes format with %@ replaced by the error's full description.
    void logError(const QString &format, const std::exception &error) const;
    // A change read found its zone deleted on the server and saved it again: the status says so
    // for the rest of the pass, and the log keeps the failure.
    void reportRecreatedZone(const CloudZoneID &zone, const CloudError &loss, const QString &logFormat);
    // The status a pass ends with: what happened to the zones in it, else onlineStatus().
    QString endOfPassStatus() const;

    QCoro::Task<> sendHeartbeat();
    // Finishes, with an error reply, the request a program that died had claimed.
    QCoro::Task<> finishLeftoverRequest();
    QCoro::Task<QList<CloudRecord>> fetchPendingRequests();
    QCoro::Task<> handleRequest(CloudRecord request);
    QCoro::Task<> runAgent(CloudRecord request, Project project, QString text, Activity activity);
    // Ends a request: the reply to the watch when there is one, then the final status. A reply
    // that cannot be written is ignored for a request that failed; an answer that cannot be
    // written fails the request with the write's error instead, which is returned.
    QCoro::Task<std::optional<QString>> closeRequest(CloudRecord request, QString projectName,
                                                     TalkSchema::RequestStatus status, std::optional<QString> reply,
                                                     std::optional<QString> errorText);
    QCoro::Task<> writeReply(CloudRecord request, QString projectName, QString text);
    QCoro::Task<> writeFinalStatus(CloudRecord request, TalkSchema::RequestStatus status,
                                   std::optional<QString> errorText);
    QCoro::Task<> ingestMemory();
    QCoro::Task<> probeMemorySchema();

    Settings &m_settings;
    // Shared with the running loop, so the operations a pass is waiting on outlive the agent.
    std::shared_ptr<const Dependencies> m_dependencies;

    // Published state.
    QList<Project> m_projects;
    QString m_status;
    bool m_isConnected = false;
    bool m_isWorking = false;
    QList<Activity> m_activities;
    qint64 m_memoryCount = 0;
    std::optional<QDateTime> m_lastMemoryAt;
    std::optional<QString> m_memoryProblem;

    // Private state.
    std::optional<QByteArray> m_changeToken;
    std::optional<QByteArray> m_memoryToken;
    std::optional<QString> m_leftoverRequest;
    QString m_leftoverProjectName;
    bool m_isMemoryZoneReady = false;
    // Set by reportRecreatedZone, cleared when the next pass begins.
    std::optional<QString> m_passNotice;
    std::unique_ptr<MemoryStore> m_memoryStore;
    QDateTime m_lastHeartbeat;
    std::stop_source m_stopSource;
    std::shared_ptr<PollLoop> m_pollLoop;
    std::optional<QCoro::Task<>> m_pollTask;
};

template<typename T>
QCoro::Task<T> TalkAgent::whileAlive(QPointer<TalkAgent> agent, QCoro::Task<T> operation)
{
    // A failure is held until the agent is known to exist: a handler in the pass that caught it
    // would go on to touch the agent.
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        try {
            co_await std::move(operation);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!agent)
            throw Gone{};
        if (failure)
            std::rethrow_exception(failure);
    } else {
        std::optional<T> result;
        try {
            result.emplace(co_await std::move(operation));
        } catch (...) {
            failure = std::current_exception();
        }
        if (!agent)
            throw Gone{};
        if (failure)
            std::rethrow_exception(failure);
        co_return std::move(*result);
    }
}

Q_DECLARE_METATYPE(TalkAgent::Activity)
