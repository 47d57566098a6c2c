#pragma once

#include "FakeCloudDatabase.h"
#include "ManualClock.h"

#include "agent/TalkAgent.h"

#include <QStringList>

#include <memory>

// A TalkAgent on the fake cloud with a manual clock and a captured log. The runner and the
// transcriber are scripted through the two std::function members; by default the runner answers
// "ok" and the transcriber fails the test if called.
struct AgentFixture
{
    std::shared_ptr<FakeCloudDatabase> cloud = std::make_shared<FakeCloudDatabase>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    QStringList log;
    TalkAgent::RunClaude runClaude;
    TalkAgent::Transcribe transcribe;

    std::unique_ptr<TalkAgent> make(const QString &deviceName = QStringLiteral("Test Box"))
    {
        TalkAgent::Dependencies dependencies;
        dependencies.cloud = cloud;
        dependencies.clock = clock;
        dependencies.log = [this](const QString &line) { log.append(line); };
        dependencies.runClaude = [this](QString prompt, QString folder, std::optional<QString> session,
                                        bool allowsEdits) -> QCoro::Task<ClaudeRunner::Reply> {
            if (runClaude)
                co_return co_await runClaude(std::move(prompt), std::move(folder), std::move(session), allowsEdits);
            co_return ClaudeRunner::Reply{QStringLiteral("ok"), std::nullopt};
        };
        dependencies.transcribe = [this](QString audio, QString locale) -> QCoro::Task<QString> {
            if (transcribe)
                co_return co_await transcribe(std::move(audio), std::move(locale));
            throw std::logic_error("the transcriber was not expected to run");
        };
        dependencies.deviceName = [deviceName] { return deviceName; };
        dependencies.pollInterval = std::chrono::milliseconds(10);
        return std::make_unique<TalkAgent>(std::move(dependencies));
    }
};
