#pragma once

#include "cloud/CloudDatabase.h"
#include "platform/Clock.h"
#include "platform/SystemLog.h"
#include "runner/ClaudeRunner.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

// What the agent talks to. A pass holds the set it began with to its end, so the cloud and the
// operations it is waiting on outlive the agent and a change of cloud made meanwhile.
struct AgentDependencies
{
    // May end early, with a failure, once `stop` is requested.
    using Transcribe =
        std::function<QCoro::Task<QString>(QString audioFilePath, QString localeIdentifier, std::stop_token stop)>;
    // The run ends early, with a failure, once `stop` is requested.
    using RunClaude = std::function<QCoro::Task<ClaudeRunner::Reply>(
        QString prompt, QString folder, std::optional<QString> session, bool allowsEdits, std::stop_token stop)>;

    // Empty members take the real operation; the cloud is required.
    std::shared_ptr<CloudDatabase> cloud;
    // Asked at the start of every pass for the cloud of that pass; empty: `cloud` for all.
    // Another cloud than the last pass's starts afresh there: zones, heartbeat, change tokens.
    std::function<std::shared_ptr<CloudDatabase>()> chooseCloud;
    std::shared_ptr<const Clock> clock = Clock::system();
    LogSink log = SystemLog::write;
    Transcribe transcribe;               // default: MacTranscriber::transcribe with the settings
    RunClaude runClaude;                 // default: ClaudeRunner::run
    std::function<QString()> deviceName; // default: HostName::localizedName
    std::chrono::milliseconds pollInterval = std::chrono::seconds(3);
};

// The dependencies of one pass, shared by the pass and the operations it awaits.
using PassDependencies = std::shared_ptr<const AgentDependencies>;
