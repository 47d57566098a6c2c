#pragma once

#include "agent/AgentDependencies.h"
#include "agent/AgentRun.h"
#include "agent/AgentState.h"
#include "agent/Heartbeat.h"
#include "agent/MemoryMirror.h"
#include "agent/ReplyWriter.h"
#include "agent/RequestIntake.h"
#include "cloud/CloudError.h"
#include "model/Project.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <stop_token>

class PollLoop;
class Settings;

// The one object that runs the companion: the poll loop and its passes over the parts that do the
// work (the heartbeat, the intake of questions and their runs, the memory mirror), and the state
// they publish. Settings are read from and written to the injected Settings. Everything runs on
// the main thread; a pass suspends only while it waits.
class TalkAgent : public QObject
{
    Q_OBJECT

public:
    using Project = ::Project;
    using Activity = ::Activity;
    using Dependencies = AgentDependencies;
    using Transcribe = AgentDependencies::Transcribe;
    using RunClaude = AgentDependencies::RunClaude;

    // Loads the project list and both tokens from settings and opens the segment store. Does no
    // cloud work and starts nothing.
    TalkAgent(Settings &settings, Dependencies dependencies, QObject *parent = nullptr);
    // A pass still in hand unwinds at its next step without touching the agent, and a running
    // Claude Code is stopped; stop() first to let the pass finish.
    ~TalkAgent() override;

    // What the panel, the command line and the control socket show.
    const AgentState &state() const { return m_state; }

    // Starts the poll loop unless it already runs.
    void start();
    bool isStarted() const { return m_pollTask.has_value(); }
    // Ends the poll loop and waits for the pass in hand: a request in hand is finished (a running
    // Claude Code is stopped and the question gets an error reply) or left pending, never
    // half-written; the memory ingest stops between pages. No further pass starts.
    QCoro::Task<> stop();

    // One poll pass: zone, heartbeat, requests, memory, status. Never fails.
    QCoro::Task<> poll();

private:
    // Takes the cloud the next pass uses.
    void chooseCloudForPass();
    // A change read found its zone deleted on the server and saved it again: the status says so
    // for the rest of the pass, and the log keeps the failure.
    void reportRecreatedZone(const CloudZoneID &zone, const CloudError &loss);
    // The status a pass ends with: what happened to the zones in it, else "还没有添加项目" or
    // "在线，等待手表消息".
    QString endOfPassStatus() const;

    // Shared with the pass in hand, so the operations it is waiting on outlive the agent.
    PassDependencies m_dependencies;
    AgentState m_state;
    Heartbeat m_heartbeat;
    ReplyWriter m_replies;
    AgentRun m_run;
    RequestIntake m_intake;
    MemoryMirror m_memory;
    // Set by reportRecreatedZone, cleared when the next pass begins.
    std::optional<QString> m_passNotice;
    std::stop_source m_stopSource;
    std::shared_ptr<PollLoop> m_pollLoop;
    std::optional<QCoro::Task<>> m_pollTask;
};
