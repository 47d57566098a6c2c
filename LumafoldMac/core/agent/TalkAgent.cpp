#include "agent/TalkAgent.h"

#include "agent/PollLoop.h"
#include "agent/WhileAlive.h"
#include "cloud/TalkSchema.h"
#include "platform/HostName.h"
#include "settings/Settings.h"
#include "speech/MacTranscriber.h"

using namespace Qt::StringLiterals;

namespace {

// The real operation wherever the caller left one empty.
PassDependencies completed(AgentDependencies dependencies, Settings &settings)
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
    return std::make_shared<const AgentDependencies>(std::move(dependencies));
}

} // namespace

TalkAgent::TalkAgent(Settings &settings, Dependencies dependencies, QObject *parent)
    : QObject(parent)
    , m_dependencies(completed(std::move(dependencies), settings))
    , m_state(settings)
    , m_replies(settings)
    , m_run(settings, m_state, m_replies)
    , m_intake(settings, m_state, m_run, m_replies,
               [this](const CloudError &loss) { reportRecreatedZone(TalkSchema::talkZoneID(), loss); })
    , m_memory(settings, m_state,
               [this](const CloudError &loss) { reportRecreatedZone(TalkSchema::memoryZoneID(), loss); })
{
    // The next pass advertises the changed targets at once.
    connect(&m_state, &AgentState::projectsChanged, &m_heartbeat, &Heartbeat::sendNextPass);
}

TalkAgent::~TalkAgent()
{
    // A running Claude Code must not go on working for nobody.
    m_stopSource.request_stop();
    if (m_pollLoop)
        m_pollLoop->requestStop();
}

void TalkAgent::start()
{
    if (m_pollTask)
        return;
    m_stopSource = std::stop_source();
    m_pollLoop = std::make_shared<PollLoop>(m_dependencies->pollInterval);
    m_pollTask.emplace(PollLoop::run(m_pollLoop, QPointer<TalkAgent>(this)));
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

QCoro::Task<> TalkAgent::poll()
{
    chooseCloudForPass();
    m_passNotice.reset();
    // Holds this pass's cloud to the pass's end, whatever becomes of the agent meanwhile.
    const PassDependencies pass = m_dependencies;
    const std::stop_token stop = m_stopSource.get_token();
    try {
        if (!m_state.isConnected()) {
            co_await whileAlive(this, TalkSchema::ensureTalkZone(*pass->cloud));
            m_state.setIsConnected(true);
        }
        if (m_intake.hasLeftoverRequest())
            co_await m_intake.finishLeftoverRequest(pass);
        if (m_heartbeat.isDue(pass->clock->now()))
            co_await m_heartbeat.send(pass, m_state.projects());

        const QList<CloudRecord> requests = co_await m_intake.fetchPendingRequests(pass);
        for (const CloudRecord &request : requests) {
            // Stopping leaves the rest pending: nothing of theirs has been written.
            if (stop.stop_requested())
                co_return;
            co_await m_intake.handleRequest(pass, request, stop);
        }
    } catch (const std::exception &error) {
        m_state.setIsConnected(false);
        m_state.setStatus(u"iCloud 出错："_s + describeError(error));
        pass->log(SystemLog::lineWithError(u"LumafoldMac CloudKit error: %@"_s, error));
        co_return;
    }

    if (stop.stop_requested())
        co_return;
    // Connected already: a long first ingest must not leave the status saying otherwise.
    m_state.setStatus(endOfPassStatus());
    co_await m_memory.ingest(pass, stop);
    m_state.setStatus(endOfPassStatus());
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
    auto dependencies = std::make_shared<AgentDependencies>(*m_dependencies);
    dependencies->cloud = std::move(chosen);
    m_dependencies = std::move(dependencies);
    // The other cloud knows nothing of this one's zones, positions or heartbeat.
    m_state.setIsConnected(false);
    m_heartbeat.sendNextPass();
    m_intake.forgetPosition();
    m_memory.forgetCloud();
}

void TalkAgent::reportRecreatedZone(const CloudZoneID &zone, const CloudError &loss)
{
    const bool isMemory = zone == TalkSchema::memoryZoneID();
    m_passNotice = u"iCloud 里的%1区域被删除了，已重新建立，从头读取"_s.arg(isMemory ? u"记忆"_s : u"手表对讲"_s);
    m_state.setStatus(*m_passNotice);
    const QString format = isMemory ? u"LumafoldMac memory ingest error: %@"_s : u"LumafoldMac CloudKit error: %@"_s;
    m_dependencies->log(SystemLog::lineWithError(format, loss));
}

QString TalkAgent::endOfPassStatus() const
{
    if (m_passNotice)
        return *m_passNotice;
    return m_state.projects().isEmpty() ? u"还没有添加项目"_s : u"在线，等待手表消息"_s;
}
