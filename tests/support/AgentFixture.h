#pragma once

#include "FakeCloudDatabase.h"
#include "ManualClock.h"

#include "agent/TalkAgent.h"
#include "model/Project.h"
#include "settings/Settings.h"

#include <QStringList>

#include <memory>
#include <stop_token>

// A TalkAgent on the fake cloud with a manual clock, a captured log and the standard settings of
// the test's HOME (make a TestHome first). The runner and the transcriber are scripted through
// the two std::function members; by default the runner answers "ok" and the transcriber fails the
// test if called. The stop tokens of the latest run and transcription are kept in runStop and
// transcribeStop.
struct AgentFixture
{
    using ScriptedRun = std::function<QCoro::Task<ClaudeRunner::Reply>(
        QString prompt, QString folder, std::optional<QString> session, bool allowsEdits)>;
    using ScriptedTranscription = std::function<QCoro::Task<QString>(QString audioFilePath, QString localeIdentifier)>;

    std::shared_ptr<FakeCloudDatabase> cloud = std::make_shared<FakeCloudDatabase>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<Settings> settings = std::make_unique<Settings>();
    QStringList log;
    ScriptedRun runClaude;
    ScriptedTranscription transcribe;
    std::stop_token runStop;
    std::stop_token transcribeStop;

    TalkAgent::Dependencies dependencies(const QString &deviceName = QStringLiteral("Test Box"))
    {
        TalkAgent::Dependencies dependencies;
        dependencies.cloud = cloud;
        dependencies.clock = clock;
        dependencies.log = [this](const QString &line) { log.append(line); };
        dependencies.runClaude = [this](QString prompt, QString folder, std::optional<QString> session,
                                        bool allowsEdits, std::stop_token stop) -> QCoro::Task<ClaudeRunner::Reply> {
            runStop = stop;
            if (runClaude)
                co_return co_await runClaude(std::move(prompt), std::move(folder), std::move(session), allowsEdits);
            co_return ClaudeRunner::Reply{QStringLiteral("ok"), std::nullopt};
        };
        dependencies.transcribe = [this](QString audio, QString locale, std::stop_token stop) -> QCoro::Task<QString> {
            transcribeStop = stop;
            if (transcribe)
                co_return co_await transcribe(std::move(audio), std::move(locale));
            throw std::logic_error("the transcriber was not expected to run");
        };
        dependencies.deviceName = [deviceName] { return deviceName; };
        dependencies.pollInterval = std::chrono::milliseconds(10);
        return dependencies;
    }

    std::unique_ptr<TalkAgent> make(const QString &deviceName = QStringLiteral("Test Box"))
    {
        return std::make_unique<TalkAgent>(*settings, dependencies(deviceName));
    }

    // Adds the folder as a project the way the panel does, through the stored list.
    Project addProject(const QString &folder)
    {
        QList<Project> projects = settings->projects();
        const Project added = Project::forFolder(folder, projects);
        projects.append(added);
        settings->setProjects(projects);
        return added;
    }

    // The calls of one kind that went to one zone.
    QList<FakeCloudDatabase::Call> calls(FakeCloudDatabase::Operation operation, const CloudZoneID &zone) const
    {
        QList<FakeCloudDatabase::Call> result;
        for (const FakeCloudDatabase::Call &call : cloud->calls(operation)) {
            if (call.zone == zone)
                result.append(call);
        }
        return result;
    }
};
