#include "agent/Heartbeat.h"

#include "agent/WhileAlive.h"
#include "cloud/TalkSchema.h"

using namespace Qt::StringLiterals;

namespace {

QString deviceNameOrDefault(const QString &name)
{
    return name.isEmpty() ? u"Mac"_s : name;
}

} // namespace

Heartbeat::Heartbeat(QObject *parent)
    : QObject(parent)
    , m_lastSaved(Clock::distantPast())
{
}

Heartbeat::~Heartbeat() = default;

bool Heartbeat::isDue(const QDateTime &now) const
{
    // In milliseconds: 60.9 seconds is more than 60.
    return m_lastSaved.msecsTo(now) > intervalSeconds * 1000;
}

void Heartbeat::sendNextPass()
{
    m_lastSaved = Clock::distantPast();
}

QCoro::Task<> Heartbeat::send(PassDependencies pass, QList<Project> projects)
{
    CloudRecord heartbeat(TalkSchema::RecordType::heartbeat, TalkSchema::heartbeatRecordID());
    heartbeat.setValue(TalkSchema::Field::deviceName, deviceNameOrDefault(pass->deviceName()));
    heartbeat.setValue(TalkSchema::Field::lastSeen, pass->clock->now());

    QList<TalkSchema::Target> targets;
    targets.reserve(projects.size());
    for (const Project &project : std::as_const(projects))
        targets.append({project.key, project.name});
    const QString encoded = TalkSchema::encodeTargets(targets);
    heartbeat.setValue(TalkSchema::Field::targets, encoded.isEmpty() ? CloudValue() : CloudValue(encoded));

    QList<CloudRecord> saving;
    saving.append(heartbeat);
    co_await whileAlive(this, pass->cloud->modifyRecords(saving, {}, SavePolicy::AllKeys, true));
    m_lastSaved = pass->clock->now();
}
