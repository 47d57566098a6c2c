#pragma once

#include "agent/AgentDependencies.h"
#include "cloud/CloudError.h"
#include "cloud/CloudRecord.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <stop_token>

class AgentRun;
class AgentState;
class ReplyWriter;
class Settings;

// Questions from the watch: reads the Talk zone's new pending requests, and takes each one either
// to an end of its own (too old, no such project, a recording that cannot be heard) or, claimed,
// to the agent run. Also finishes the request a program that died had claimed.
class RequestIntake : public QObject
{
    Q_OBJECT

public:
    // A request this old or older when read is expired instead of answered.
    static constexpr qint64 expirySeconds = 600;

    // A change read found its zone deleted on the server and saved it again.
    using ZoneRecreated = std::function<void(const CloudError &loss)>;

    // Reads the Talk zone's change token and the request left in hand from settings.
    RequestIntake(Settings &settings, AgentState &state, AgentRun &run, ReplyWriter &replies,
                  ZoneRecreated zoneRecreated, QObject *parent = nullptr);
    ~RequestIntake() override;

    // Whether a program that died left a claimed request unfinished.
    bool hasLeftoverRequest() const { return m_leftoverRequest.has_value(); }
    // Finishes that request with an error reply; a failure to write its status goes to the caller,
    // and the next pass tries again.
    QCoro::Task<> finishLeftoverRequest(PassDependencies pass);

    // The pending requests changed since the last read, oldest first by their server creation
    // date. The zone's position is stored once every page has been read; a failure goes to the
    // caller with the position unchanged.
    QCoro::Task<QList<CloudRecord>> fetchPendingRequests(PassDependencies pass);

    // Takes one request to its end. Never fails. A requested stop leaves a request whose recording
    // is being heard pending, and ends a running Claude Code.
    QCoro::Task<> handleRequest(PassDependencies pass, CloudRecord request, std::stop_token stop);

    // Another cloud: its Talk zone is read from the beginning.
    void forgetPosition();

private:
    void storeChangeToken();

    Settings &m_settings;
    AgentState &m_state;
    AgentRun &m_run;
    ReplyWriter &m_replies;
    ZoneRecreated m_zoneRecreated;
    std::optional<QByteArray> m_changeToken;
    std::optional<QString> m_leftoverRequest;
    QString m_leftoverProjectName;
};
