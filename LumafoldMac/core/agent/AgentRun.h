#pragma once

#include "agent/AgentDependencies.h"
#include "agent/AgentState.h"
#include "cloud/CloudRecord.h"
#include "model/Project.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <stop_token>

class ReplyWriter;
class Settings;

// A claimed question on its way through Claude Code: in the project's folder, continuing the
// project's conversation unless the watch asked for a new one; then the answer or the error back
// to the watch, and the question to the front of the published activities.
class AgentRun : public QObject
{
    Q_OBJECT

public:
    // settings: the conversations and the allows-edits switch; state: where the activity and the
    // working flag are published; replies: how the request is ended.
    AgentRun(Settings &settings, AgentState &state, ReplyWriter &replies, QObject *parent = nullptr);
    ~AgentRun() override;

    // activity: made at the claim; the working flag is on and goes off here. Never fails; a
    // requested stop ends a running Claude Code, and the question is answered with that error.
    QCoro::Task<> run(PassDependencies pass, CloudRecord request, Project project, QString text, Activity activity,
                      std::stop_token stop);

private:
    Settings &m_settings;
    AgentState &m_state;
    ReplyWriter &m_replies;
};
