#include "agent/TalkAgent.h"

#include "memory/MemoryStore.h"
#include "platform/HostName.h"
#include "settings/Settings.h"
#include "speech/MacTranscriber.h"

#include <QTimer>

#include <qcoro/qcorotimer.h>

using namespace Qt::StringLiterals;

// What the poll loop needs besides the agent: its own wake-up timer and a say in when it ends. The
// loop owns it together with the agent, so a loop outliving its agent still has all it touches.
class TalkAgent::PollLoop
{
public:
    PollLoop(std::shared_ptr<const Dependencies> dependencies)
        : dependencies(std::move(dependencies))
    {
        sleep.setSingleShot(true);
        // A coarse three-second timer woke the idle program half a second early to find nothing
        // due, then again on time: one wake-up too many every pass.
        sleep.setTimerType(Qt::PreciseTimer);
    }

    void requestStop()
    {
        isStopping = true;
        // Cuts the sleep short; a pass in hand sees the flag at its next step.
        sleep.start(0);
    }

    std::shared_ptr<const Dependencies> dependencies;
    QTimer sleep;
    bool isStopping = false;
};

TalkAgent::TalkAgent(Settings &settings, Dependencies dependencies, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_status(u"正在连接 iCloud…"_s)
    , m_lastHeartbeat(Clock::distantPast())
{
    if (!dependencies.clock)
        dependencies.clock = Clock::system();
    if (!dependencies.log)
        dependencies.log = SystemLog::write;
    if (!dependencies.transcribe)
        dependencies.transcribe = [&settings](QString audio, QString locale, std::stop_token stop) {
            return MacTranscriber::transcribe(std::move(audio), std::move(locale), settings, std::move(stop));
        };
    if (!dependencies.runClaude)
        dependencies.runClaude = [](QString prompt, QString folder, std::optional<QString> session, bool allowsEdits,
                                    std::stop_token stop) {
            ClaudeRunner::RunOptions options;
            options.stop = std::move(stop);
            return ClaudeRunner::run(std::move(prompt), std::move(folder), std::move(session), allowsEdits, options);
        };
    if (!dependencies.deviceName)
        dependencies.deviceName = [] { return HostName::localizedName(); };
    if (!dependencies.cloud && dependencies.chooseCloud)
        dependencies.cloud = dependencies.chooseCloud();
    m_dependencies = std::make_shared<const Dependencies>(std::move(dependencies));

    m_projects = m_settings.projects();
    m_changeToken = m_settings.changeToken();
    m_memoryToken = m_settings.memoryChangeToken();
    if (const auto inHand = m_settings.talkRequestInHand()) {
        m_leftoverRequest = inHand->recordName;
        m_leftoverProjectName = inHand->projectName;
    }
    openMemoryStore();

    connect(&m_settings, &Settings::projectsChanged, this, &TalkAgent::reloadProjects);
    connect(&m_settings, &Settings::allowsEditsChanged, this, &TalkAgent::allowsEditsChanged);
}

TalkAgent::~TalkAgent()
{
    // A running Claude Code must not go on working for nobody.
    m_stopSource.request_stop();
    if (m_pollLoop)
        m_pollLoop->requestStop();
}

QString TalkAgent::shortenedForDisplay(const QString &text)
{
    if (text.size() <= activityTextLimit)
        return text;
    qsizetype end = activityTextLimit - 1;
    if (text.at(end - 1).isHighSurrogate())
        --end;
    return text.left(end) + u'…';
}

void TalkAgent::openMemoryStore()
{
    try {
        m_memoryStore = std::make_unique<MemoryStore>();
        m_memoryCount = m_memoryStore->count();
    } catch (const Error &error) {
        m_memoryProblem = error.localizedDescription();
    }
}

void TalkAgent::chooseCloudForPass()
{
    if (!m_dependencies->chooseCloud)
        return;
    std::shared_ptr<CloudDatabase> chosen = m_dependencies->chooseCloud();
    if (!chosen || chosen == m_dependencies->cloud)
        return;
    // A new set, not a change of the old one: a loop or pass still holding the old set keeps the
    // cloud it works with.
    auto dependencies = std::make_shared<Dependencies>(*m_dependencies);
    dependencies->cloud = std::move(chosen);
    m_dependencies = std::move(dependencies);
    // The other cloud knows nothing of this one's zones, positions or heartbeat.
    m_isConnected = false;
    m_isMemoryZoneReady = false;
    m_lastHeartbeat = Clock::distantPast();
    m_changeToken.reset();
    m_memoryToken.reset();
    storeChangeToken();
    storeMemoryToken();
}

void TalkAgent::reloadProjects()
{
    m_projects = m_settings.projects();
    // The next pass advertises the changed targets at once.
    m_lastHeartbeat = Clock::distantPast();
    Q_EMIT projectsChanged();
}

bool TalkAgent::allowsEdits() const
{
    return m_settings.allowsEdits();
}

void TalkAgent::start()
{
    if (m_pollTask)
        return;
    m_stopSource = std::stop_source();
    m_pollLoop = std::make_shared<PollLoop>(m_dependencies);
    m_pollTask.emplace(runPollLoop(QPointer<TalkAgent>(this), m_pollLoop));
}

QCoro::Task<> TalkAgent::stop()
{
    m_stopSource.request_stop();
    if (!m_pollTask)
        co_return;
    m_pollLoop->requestStop();
    QCoro::Task<> loop = std::move(*m_pollTask);
    m_pollTask.reset();
    co_await std::move(loop);
}

QCoro::Task<> TalkAgent::runPollLoop(QPointer<TalkAgent> agent, std::shared_ptr<PollLoop> loop)
{
    while (!loop->isStopping && agent) {
        try {
            co_await agent->poll();
        } catch (const Gone &) {
            co_return;
        } catch (const std::exception &) {
            // A pass handles its own failures; anything that still escapes must not end the loop.
        }
        if (loop->isStopping || !agent)
            break;
        loop->sleep.start(loop->dependencies->pollInterval);
        co_await loop->sleep;
    }
}

void TalkAgent::storeChangeToken()
{
    try {
        m_settings.setChangeToken(m_changeToken);
    } catch (const Settings::WriteError &) {
        // Not stored: the next start reads from the older position, which only repeats reads.
    }
}

void TalkAgent::storeMemoryToken()
{
    try {
        m_settings.setMemoryChangeToken(m_memoryToken);
    } catch (const Settings::WriteError &) {
        // Not stored: the next start reads the zone's pages again; the store takes them again.
    }
}

void TalkAgent::logError(const QString &format, const std::exception &error) const
{
    m_dependencies->log(QString(format).replace(u"%@"_s, fullErrorDescription(error)));
}

void TalkAgent::reportRecreatedZone(const CloudZoneID &zone, const CloudError &loss, const QString &logFormat)
{
    const QString area = zone == TalkSchema::memoryZoneID() ? u"记忆"_s : u"手表对讲"_s;
    m_passNotice = u"iCloud 里的%1区域被删除了，已重新建立，从头读取"_s.arg(area);
    setStatus(*m_passNotice);
    logError(logFormat, loss);
}

QString TalkAgent::endOfPassStatus() const
{
    return m_passNotice.value_or(onlineStatus());
}

void TalkAgent::setStatus(const QString &status)
{
    m_status = status;
    Q_EMIT statusChanged();
}

void TalkAgent::setIsConnected(bool isConnected)
{
    m_isConnected = isConnected;
    Q_EMIT isConnectedChanged();
}

void TalkAgent::setIsWorking(bool isWorking)
{
    m_isWorking = isWorking;
    Q_EMIT isWorkingChanged();
}

void TalkAgent::setActivities(const QList<Activity> &activities)
{
    m_activities = activities;
    Q_EMIT activitiesChanged();
}

void TalkAgent::setMemoryCount(qint64 memoryCount)
{
    m_memoryCount = memoryCount;
    Q_EMIT memoryCountChanged();
}

void TalkAgent::setLastMemoryAt(const std::optional<QDateTime> &lastMemoryAt)
{
    m_lastMemoryAt = lastMemoryAt;
    Q_EMIT lastMemoryAtChanged();
}

void TalkAgent::setMemoryProblem(const std::optional<QString> &memoryProblem)
{
    m_memoryProblem = memoryProblem;
    Q_EMIT memoryProblemChanged();
}
