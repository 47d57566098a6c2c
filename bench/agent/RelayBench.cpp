// The relay's own cost around one question, with a Claude Code that answers at once, on the
// embedded cloud of a scratch home, without the poll loop's sleep:
//
//   ClaimToClaude    from the start of the pass that finds the question to the moment Claude Code
//                    is started: reading the Talk zone, storing its token, claiming the request;
//   ClaudeToFinished from Claude Code's answer to the final status saved: the reply, the status,
//                    the conversation identifier and the request in hand in the settings.
//
// The goal is a few milliseconds each; the reference is nothing at all (the cloud's own work is
// measured with it, as the user waits for it too).

#include "CoroTest.h"

#include "agent/TalkAgent.h"
#include "cloud/LocalCloudDatabase.h"
#include "model/Project.h"
#include "settings/Settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>

using namespace Qt::StringLiterals;

namespace {

// The embedded cloud with a stopwatch on the final status of a request.
class TimedCloud final : public CloudDatabase
{
public:
    explicit TimedCloud(std::shared_ptr<LocalCloudDatabase> inner)
        : m_inner(std::move(inner))
    {
    }

    QElapsedTimer *clock = nullptr;
    std::optional<qint64> finishedAt;

    QCoro::Task<> saveZone(CloudZoneID zone) override { co_await m_inner->saveZone(std::move(zone)); }
    QCoro::Task<> modifyRecords(QList<CloudRecord> saving, QList<CloudRecordID> deleting, SavePolicy savePolicy,
                                bool atomically) override
    {
        const bool isFinalStatus = !saving.isEmpty()
                                && saving.first().changedKeys().contains(TalkSchema::Field::finishedAt);
        co_await m_inner->modifyRecords(saving, deleting, savePolicy, atomically);
        if (isFinalStatus && clock)
            finishedAt = clock->nsecsElapsed();
    }
    QCoro::Task<ZoneChanges> recordZoneChanges(CloudZoneID zone, std::optional<QByteArray> since) override
    {
        co_return co_await m_inner->recordZoneChanges(std::move(zone), std::move(since));
    }

private:
    std::shared_ptr<LocalCloudDatabase> m_inner;
};

// One agent in a scratch home, connected, with a project, its first pass done.
struct Relay
{
    QTemporaryDir home;
    std::unique_ptr<Settings> settings;
    std::shared_ptr<LocalCloudDatabase> local;
    std::shared_ptr<TimedCloud> cloud;
    std::unique_ptr<TalkAgent> agent;
    QElapsedTimer clock;
    std::optional<qint64> claudeStartedAt;
    std::optional<qint64> claudeAnsweredAt;
    int questions = 0;

    Relay()
    {
        qputenv("HOME", home.path().toLocal8Bit());
        settings = std::make_unique<Settings>(home.path() + u"/settings.conf"_s);
        QDir().mkpath(home.path() + u"/notes"_s);
        settings->setProjects({Project::forFolder(home.path() + u"/notes"_s, {})});
        local = std::make_shared<LocalCloudDatabase>(home.path() + u"/cloud"_s);
        cloud = std::make_shared<TimedCloud>(local);
        cloud->clock = &clock;

        TalkAgent::Dependencies dependencies;
        dependencies.cloud = cloud;
        dependencies.log = [](const QString &) {};
        dependencies.runClaude = [this](QString, QString, std::optional<QString>, bool,
                                        std::stop_token) -> QCoro::Task<ClaudeRunner::Reply> {
            claudeStartedAt = clock.nsecsElapsed();
            claudeAnsweredAt = clock.nsecsElapsed();
            co_return ClaudeRunner::Reply{u"好的。"_s, u"session-%1"_s.arg(++questions)};
        };
        agent = std::make_unique<TalkAgent>(*settings, std::move(dependencies));
        CoroTest::await(agent->poll());
    }

    // Saves a question as the watch does, then runs the pass that answers it.
    void answerOne()
    {
        CloudRecord request(TalkSchema::RecordType::request,
                            CloudRecordID(u"q-%1"_s.arg(questions), TalkSchema::talkZoneID()));
        request.setValue(TalkSchema::Field::status, u"pending"_s);
        request.setValue(TalkSchema::Field::text, u"这个项目是做什么的？"_s);
        request.setValue(TalkSchema::Field::createdAt, QDateTime::currentDateTimeUtc());
        CoroTest::await(local->modifyRecords({request}, {}, SavePolicy::AllKeys, true));
        claudeStartedAt.reset();
        cloud->finishedAt.reset();
        clock.start();
        CoroTest::await(agent->poll());
        if (!claudeStartedAt || !cloud->finishedAt)
            throw std::runtime_error("the question was not answered");
    }
};

void ClaimToClaude(benchmark::State &state)
{
    Relay relay;
    for (auto _ : state) {
        relay.answerOne();
        state.SetIterationTime(double(*relay.claudeStartedAt) / 1e9);
    }
}
BENCHMARK(ClaimToClaude)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void ClaudeToFinished(benchmark::State &state)
{
    Relay relay;
    for (auto _ : state) {
        relay.answerOne();
        state.SetIterationTime(double(*relay.cloud->finishedAt - *relay.claudeAnsweredAt) / 1e9);
    }
}
BENCHMARK(ClaudeToFinished)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
