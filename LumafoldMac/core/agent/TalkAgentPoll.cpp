#include "agent/TalkAgent.h"

#include "cloud/CloudError.h"

using namespace Qt::StringLiterals;

QCoro::Task<> TalkAgent::poll()
{
    try {
        if (!m_isConnected) {
            co_await TalkSchema::ensureTalkZone(*m_dependencies.cloud);
            setIsConnected(true);
        }

        const qint64 sinceHeartbeat = m_lastHeartbeat.secsTo(m_dependencies.clock->now());
        if (sinceHeartbeat > heartbeatIntervalSeconds)
            co_await sendHeartbeat();

        const QList<CloudRecord> requests = co_await fetchPendingRequests();
        for (const CloudRecord &request : requests)
            co_await handleRequest(request);
    } catch (const Error &error) {
        setIsConnected(false);
        setStatus(u"iCloud 出错："_s + error.localizedDescription());
        logCloudError(u"LumafoldMac CloudKit error: %@"_s, error);
        co_return;
    }

    co_await ingestMemory();
    setStatus(m_projects.isEmpty() ? u"还没有添加项目"_s : u"在线，等待手表消息"_s);
}

QCoro::Task<> TalkAgent::sendHeartbeat()
{
    CloudRecord heartbeat(TalkSchema::RecordType::heartbeat, TalkSchema::heartbeatRecordID());
    const QString deviceName = m_dependencies.deviceName();
    heartbeat.setValue(TalkSchema::Field::deviceName, deviceName.isEmpty() ? u"Mac"_s : deviceName);
    heartbeat.setValue(TalkSchema::Field::lastSeen, m_dependencies.clock->now());

    QList<TalkSchema::Target> targets;
    targets.reserve(m_projects.size());
    for (const Project &project : std::as_const(m_projects))
        targets.append({project.key, project.name});
    const QString encoded = TalkSchema::encodeTargets(targets);
    heartbeat.setValue(TalkSchema::Field::targets, encoded.isEmpty() ? CloudValue() : CloudValue(encoded));

    co_await m_dependencies.cloud->modifyRecords(QList<CloudRecord>{heartbeat}, QList<CloudRecordID>(),
                                                 SavePolicy::AllKeys, true);
    m_lastHeartbeat = m_dependencies.clock->now();
}
