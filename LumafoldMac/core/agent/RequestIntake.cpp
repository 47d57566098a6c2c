#include "agent/RequestIntake.h"

#include "agent/AgentRun.h"
#include "agent/AgentState.h"
#include "agent/ReplyWriter.h"
#include "agent/WhileAlive.h"
#include "cloud/TalkSchema.h"
#include "cloud/ZoneChangeReader.h"
#include "settings/Settings.h"

#include <QFileInfo>
#include <QUuid>

#include <algorithm>

using namespace Qt::StringLiterals;

RequestIntake::RequestIntake(Settings &settings, AgentState &state, AgentRun &run, ReplyWriter &replies,
                             ZoneRecreated zoneRecreated, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_state(state)
    , m_run(run)
    , m_replies(replies)
    , m_zoneRecreated(std::move(zoneRecreated))
    , m_changeToken(settings.changeToken())
{
    if (const auto inHand = m_settings.talkRequestInHand()) {
        m_leftoverRequest = inHand->recordName;
        m_leftoverProjectName = inHand->projectName;
    }
}

RequestIntake::~RequestIntake() = default;

void RequestIntake::forgetPosition()
{
    m_changeToken.reset();
    storeChangeToken();
}

void RequestIntake::storeChangeToken()
{
    try {
        m_settings.setChangeToken(m_changeToken);
    } catch (const Settings::WriteError &) {
        // Not stored: the next start reads from the older position, which only repeats reads.
    }
}

QCoro::Task<> RequestIntake::finishLeftoverRequest(PassDependencies pass)
{
    using TalkSchema::RequestStatus;
    namespace Field = TalkSchema::Field;
    CloudRecord request(TalkSchema::RecordType::request, CloudRecordID(*m_leftoverRequest, TalkSchema::talkZoneID()));
    const QString reason = u"岚屿 Mac 助手意外退出了，这个问题没有答完"_s;
    try {
        co_await m_replies.writeReply(pass, request, m_leftoverProjectName, u"出错了："_s + reason);
    } catch (const std::exception &) {
        // The status below still tells the watch.
    }
    // Unlike a status written in the course of an answer, this one is retried until it lands:
    // a failure goes to the pass, and the next pass comes back here.
    request.setValue(Field::status, TalkSchema::statusString(RequestStatus::Error));
    request.setValue(Field::finishedAt, pass->clock->now());
    request.setValue(Field::error, reason);
    QList<CloudRecord> saving;
    saving.append(request);
    co_await whileAlive(this, pass->cloud->modifyRecords(saving, {}, SavePolicy::ChangedKeys, true));
    m_leftoverRequest.reset();
    m_settings.setTalkRequestInHand(std::nullopt);
}

QCoro::Task<QList<CloudRecord>> RequestIntake::fetchPendingRequests(PassDependencies pass)
{
    using TalkSchema::RequestStatus;
    const QString pendingStatus = TalkSchema::statusString(RequestStatus::Pending);

    QList<CloudRecord> pending;
    // The position moves on only once every page has been read: should a later page fail, the
    // next pass reads the earlier pages again instead of losing the questions on them.
    ZoneChangeReader reader(pass->cloud, TalkSchema::talkZoneID(), m_changeToken);
    for (;;) {
        const std::optional<ZoneChanges> changes = co_await whileAlive(this, reader.next());
        if (!changes)
            break;
        // Old requests are no longer pending, so a read from the beginning skips them; anything
        // still pending is handled (and expired when too old).
        if (reader.startedOver())
            pending.clear();
        for (const ChangedRecord &changed : changes->changed) {
            const auto *record = std::get_if<CloudRecord>(&changed.result);
            if (record && record->recordType() == TalkSchema::RecordType::request
                && record->string(TalkSchema::Field::status) == pendingStatus)
                pending.append(*record);
        }
    }
    if (const auto &loss = reader.recreatedZoneAfter())
        m_zoneRecreated(*loss);
    m_changeToken = reader.position();
    // Stored before any request is handled, so a request read now is not read again after a
    // restart unless it changes.
    storeChangeToken();

    const QDateTime distantPast = Clock::distantPast();
    std::stable_sort(pending.begin(), pending.end(), [&](const CloudRecord &a, const CloudRecord &b) {
        return a.creationDate().value_or(distantPast) < b.creationDate().value_or(distantPast);
    });
    co_return pending;
}

QCoro::Task<> RequestIntake::handleRequest(PassDependencies pass, CloudRecord request, std::stop_token stop)
{
    using TalkSchema::RequestStatus;
    namespace Field = TalkSchema::Field;

    // Only what this handling sets is saved with the changed-keys policy.
    request.clearChangedKeys();

    const QDateTime now = pass->clock->now();
    const QDateTime askedAt = request.date(Field::createdAt).value_or(request.creationDate().value_or(now));
    // A clock that runs ahead gives a negative age, which counts as fresh.
    if (askedAt.msecsTo(now) >= expirySeconds * 1000) {
        co_await m_replies.finish(pass, request, QString(), RequestStatus::Expired, std::nullopt,
                                  u"超过 10 分钟，已作废"_s);
        co_return;
    }

    const QString target = request.string(Field::target).value_or(QString());
    QString text = request.string(Field::text).value_or(QString());

    const QList<Project> &projects = m_state.projects();
    const auto match = std::find_if(projects.cbegin(), projects.cend(),
                                    [&](const Project &project) { return project.key == target; });
    std::optional<Project> project;
    if (match != projects.cend())
        project = *match;
    else if (target.isEmpty() && !projects.isEmpty())
        project = projects.first();
    if (!project) {
        co_await m_replies.finish(pass, request, QString(), RequestStatus::Error, std::nullopt,
                                  u"Mac 上没有这个项目："_s + target);
        co_return;
    }

    const CloudValue audioValue = request.value(Field::audio);
    if (text.isEmpty()) {
        if (const auto *audio = std::get_if<CloudAsset>(&audioValue)) {
            m_state.setStatus(u"正在识别手表上的问题…"_s);
            const QString locale = request.string(Field::locale).value_or(QString());
            QString transcript;
            std::optional<QString> failure;
            // An audio field whose file is gone is a recording that cannot be heard, not a question
            // without one: the watch learns so instead of Claude Code getting an empty question.
            // Without a path at all the database would not hand the file out: a damaged record,
            // about which nothing is looked up on the disk.
            if (audio->filePath.isEmpty()) {
                failure = u"手表上的录音记录有误，读不到录音"_s;
            } else if (!QFileInfo(audio->filePath).isFile()) {
                failure = u"手表上的录音没有传到这台电脑上"_s;
            } else {
                try {
                    transcript = co_await whileAlive(this, pass->transcribe(audio->filePath, locale, stop));
                } catch (const std::exception &error) {
                    failure = describeError(error);
                }
                // Stopped while hearing it: nothing has been written for this question yet, so it
                // stays pending and the next start hears it again.
                if (failure && stop.stop_requested())
                    co_return;
            }
            if (failure) {
                co_await m_replies.finish(pass, request, project->name, RequestStatus::Error, u"没听清："_s + *failure,
                                          *failure);
                co_return;
            }
            if (transcript.isEmpty()) {
                co_await m_replies.finish(pass, request, project->name, RequestStatus::Error,
                                          u"没听到内容，请再说一遍"_s, u"没听到内容"_s);
                co_return;
            }
            request.setValue(Field::text, transcript);
            request.setValue(Field::target, project->key);
            text = transcript;
        }
    }

    m_state.setIsWorking(true);
    m_state.setStatus(u"正在处理："_s + project->name);
    Activity activity{QUuid::createUuid(), project->name, AgentState::shortenedForDisplay(text),
                      std::nullopt,        std::nullopt,  pass->clock->now()};

    // Should the program die from here on, its next start finishes this request instead of leaving
    // it "processing" on the watch for good.
    m_settings.setTalkRequestInHand(Settings::RequestInHand{request.recordID().recordName, project->name});
    request.setValue(Field::status, TalkSchema::statusString(RequestStatus::Processing));
    QList<CloudRecord> claim;
    claim.append(request);
    try {
        co_await whileAlive(this, pass->cloud->modifyRecords(claim, {}, SavePolicy::ChangedKeys, true));
    } catch (const std::exception &) {
        // The run goes ahead; its final status is written all the same.
    }

    co_await m_run.run(pass, request, *project, text, activity, stop);
}
