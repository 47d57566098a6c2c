#pragma once

#include "agent/AgentDependencies.h"
#include "model/Project.h"

#include <QDateTime>
#include <QList>
#include <QObject>

#include <qcoro/qcorotask.h>

// Tells the watch that this computer is online and which projects it offers: the TalkHeartbeat
// record, saved when more than a minute has passed since the last one that was saved.
class Heartbeat : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 intervalSeconds = 60;

    explicit Heartbeat(QObject *parent = nullptr);
    ~Heartbeat() override;

    // Strictly more than the interval since the last heartbeat saved, to the millisecond.
    bool isDue(const QDateTime &now) const;
    // The next pass sends one whatever the time: the targets changed, or the cloud did.
    void sendNextPass();

    // Saves the heartbeat with the projects as targets; a failure goes to the caller, and the
    // time of the last one saved stays.
    QCoro::Task<> send(PassDependencies pass, QList<Project> projects);

private:
    QDateTime m_lastSaved;
};
