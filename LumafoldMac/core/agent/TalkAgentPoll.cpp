#include "agent/TalkAgent.h"

#include "cloud/CloudError.h"
#include "settings/Settings.h"

using namespace Qt::StringLiterals;

namespace {

QString deviceNameOrDefault(const QString &name)
{
    return name.isEmpty() ? u"Mac"_s : name;
}

} // namespace

QCoro::Task<> TalkAgent::poll()
{
    chooseCloudForPass();
    // Holds this pass's cloud to the pass's end, whatever becomes of the agent meanwhile.
    const std::shared_ptr<const Dependencies> pass = m_dependencies;
    try {
        if (!m_isConnected) {
            co_await whileAlive(this, TalkSchema::ensureTalkZone(*m_dependencies->cloud));
            setIsConnected(true);
        }
        if (m_leftoverRequest)
            co_await finishLeftoverRequest();

        // In milliseconds: 60.9 seconds is more than 60.
        const qint64 sinceHeartbeat = m_lastHeartbeat.msecsTo(m_dependencies->clock->now());
        if (sinceHeartbeat > heartbeatIntervalSeconds * 1000)
            co_await sendHeartbeat();

        const QList<CloudRecord> requests = co_await fetchPendingRequests();
        for (const CloudRecord &request : requests) {
            // Stopping leaves the rest pending: nothing of theirs has been written.
            if (m_stopSource.stop_requested())
                co_return;
            co_await handleRequest(request);
        }
    } catch (const std::exception &error) {
        setIsConnected(false);
        setStatus(u"iCloud 出错："_s + describeError(error));
        logError(u"LumafoldMac CloudKit error: %@"_s, error);
        co_return;
    }

    if (m_stopSource.stop_requested())
        co_return;
    // Connected already: a long first ingest must not leave the status saying otherwise.
    setStatus(onlineStatus());
    co_await ingestMemory();
    setStatus(onlineStatus());
}

QCoro::Task<> TalkAgent::finishLeftoverRequest()
{
    using TalkSchema::RequestStatus;
    namespace Field = TalkSchema::Field;
    CloudRecord request(TalkSchema::RecordType::request, CloudRecordID(*m_leftoverRequest, TalkSchema::talkZoneID()));
    const QString reason = u"岚屿 Mac 助手意外退出了，这个问题没有答完"_s;
    try {
        co_await writeReply(request, m_leftoverProjectName, u"出错了："_s + reason);
    } catch (const std::exception &) {
        // The status below still tells the watch.
    }
    // Unlike a status written in the course of an answer, this one is retried until it lands:
    // a failure goes to the pass, and the next pass comes back here.
    request.setValue(Field::status, TalkSchema::statusString(RequestStatus::Error));
    request.setValue(Field::finishedAt, m_dependencies->clock->now());
    request.setValue(Field::error, reason);
    QList<CloudRecord> saving;
    saving.append(request);
    co_await whileAlive(this, m_dependencies->cloud->modifyRecords(saving, {}, SavePolicy::ChangedKeys, true));
    m_leftoverRequest.reset();
    m_settings.setTalkRequestInHand(std::nullopt);
}

QString TalkAgent::onlineStatus() const
{
    return m_projects.isEmpty() ? u"还没有添加项目"_s : u"在线，等待手表消息"_s;
}

QCoro::Task<> TalkAgent::sendHeartbeat()
{
    CloudRecord heartbeat(TalkSchema::RecordType::heartbeat, TalkSchema::heartbeatRecordID());
    heartbeat.setValue(TalkSchema::Field::deviceName, deviceNameOrDefault(m_dependencies->deviceName()));
    heartbeat.setValue(TalkSchema::Field::lastSeen, m_dependencies->clock->now());

    QList<TalkSchema::Target> targets;
    targets.reserve(m_projects.size());
    for (const Project &project : std::as_const(m_projects))
        targets.append({project.key, project.name});
    const QString encoded = TalkSchema::encodeTargets(targets);
    heartbeat.setValue(TalkSchema::Field::targets, encoded.isEmpty() ? CloudValue() : CloudValue(encoded));

    QList<CloudRecord> saving;
    saving.append(heartbeat);
    co_await whileAlive(this, m_dependencies->cloud->modifyRecords(saving, {}, SavePolicy::AllKeys, true));
    m_lastHeartbeat = m_dependencies->clock->now();
}
