#include "agent/TalkAgent.h"

#include "cloud/ChangeTokenArchive.h"
#include "cloud/LocalCloudDatabase.h"
#include "memory/MemoryStore.h"
#include "platform/HostName.h"
#include "platform/UserDefaults.h"
#include "speech/MacTranscriber.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include <qcoro/qcorotimer.h>

using namespace Qt::StringLiterals;

namespace {

const QString allowsEditsKey = u"allowsEdits"_s;
const QString projectsKey = u"projects"_s;
const QString changeTokenKey = u"changeToken"_s;
const QString memoryChangeTokenKey = u"memoryChangeToken"_s;

// The stored list is all-or-nothing: one object missing a member, or of the wrong type, makes
// the whole value unreadable.
std::optional<QList<TalkAgent::Project>> decodeProjects(const QByteArray &data)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    QList<TalkAgent::Project> projects;
    for (const QJsonValue &item : document.array()) {
        if (!item.isObject())
            return std::nullopt;
        const QJsonObject object = item.toObject();
        const QJsonValue key = object.value(u"key"_s);
        const QJsonValue name = object.value(u"name"_s);
        const QJsonValue path = object.value(u"path"_s);
        if (!key.isString() || !name.isString() || !path.isString())
            return std::nullopt;
        projects.append({key.toString(), name.toString(), path.toString()});
    }
    return projects;
}

QCoro::Task<> pollLoop(QPointer<TalkAgent> agent, std::chrono::milliseconds interval)
{
    for (;;) {
        if (agent) {
            try {
                co_await agent->poll();
            } catch (const std::exception &) {
                // A pass handles its own failures; anything that still escapes must not end the loop.
            }
        }
        co_await QCoro::sleepFor(interval);
    }
}

} // namespace

TalkAgent::TalkAgent(Dependencies dependencies, QObject *parent)
    : QObject(parent)
    , m_dependencies(std::move(dependencies))
    , m_status(u"正在连接 iCloud…"_s)
    , m_lastHeartbeat(Clock::distantPast())
    , m_defaults(UserDefaults::open())
{
    if (!m_dependencies.clock)
        m_dependencies.clock = Clock::system();
    if (!m_dependencies.log)
        m_dependencies.log = SystemLog::write;
    if (!m_dependencies.transcribe)
        m_dependencies.transcribe = [](QString audio, QString locale) {
            return MacTranscriber::transcribe(std::move(audio), std::move(locale));
        };
    if (!m_dependencies.runClaude)
        m_dependencies.runClaude = [](QString prompt, QString folder, std::optional<QString> session, bool allowsEdits) {
            return ClaudeRunner::run(std::move(prompt), std::move(folder), std::move(session), allowsEdits);
        };
    if (!m_dependencies.deviceName)
        m_dependencies.deviceName = [] { return HostName::localizedName(); };

    loadSettings();
    openMemoryStore();
}

TalkAgent::~TalkAgent() = default;

TalkAgent &TalkAgent::shared()
{
    // A function-local static is initialised once, thread-safely, and never released before exit.
    static TalkAgent *const agent = [] {
        Dependencies dependencies;
        dependencies.cloud = std::make_shared<LocalCloudDatabase>(
            LocalCloudDatabase::defaultDirectory(TalkSchema::containerIdentifier()));
        return new TalkAgent(std::move(dependencies));
    }();
    return *agent;
}

void TalkAgent::loadSettings()
{
    m_allowsEdits = UserDefaults::boolValue(*m_defaults, allowsEditsKey);
    if (const auto data = UserDefaults::dataValue(*m_defaults, projectsKey)) {
        if (auto projects = decodeProjects(*data))
            m_projects = std::move(*projects);
    }
    m_changeToken = ChangeTokenArchive::unarchive(m_defaults->value(changeTokenKey));
    m_memoryToken = ChangeTokenArchive::unarchive(m_defaults->value(memoryChangeTokenKey));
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

void TalkAgent::start()
{
    if (m_pollTask)
        return;
    m_pollTask.emplace(pollLoop(QPointer<TalkAgent>(this), m_dependencies.pollInterval));
}

void TalkAgent::storeToken(const QString &key, const QByteArray &token)
{
    m_defaults->setValue(key, ChangeTokenArchive::archive(token));
}

void TalkAgent::logCloudError(const QString &format, const std::exception &error) const
{
    m_dependencies.log(QString(format).replace(u"%@"_s, fullErrorDescription(error)));
}

void TalkAgent::setProjects(const QList<Project> &projects)
{
    m_projects = projects;
    Q_EMIT projectsChanged();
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

void TalkAgent::setAllowsEdits(bool allowsEdits)
{
    m_allowsEdits = allowsEdits;
    m_defaults->setValue(allowsEditsKey, allowsEdits);
    Q_EMIT allowsEditsChanged();
}
