#include "agent/TalkAgent.h"

#include "cloud/CloudError.h"
#include "cloud/ZoneChangeReader.h"
#include "settings/Settings.h"

#include <QFileInfo>
#include <QUuid>

#include <algorithm>

using namespace Qt::StringLiterals;

QCoro::Task<QList<CloudRecord>> TalkAgent::fetchPendingRequests()
{
    using TalkSchema::RequestStatus;
    const QString pendingStatus = TalkSchema::statusString(RequestStatus::Pending);

    QList<CloudRecord> pending;
    // The position moves on only once every page has been read: should a later page fail, the
    // next pass reads the earlier pages again instead of losing the questions on them.
    ZoneChangeReader reader(m_dependencies->cloud, TalkSchema::talkZoneID(), m_changeToken);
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
        reportRecreatedZone(TalkSchema::talkZoneID(), *loss, u"LumafoldMac CloudKit error: %@"_s);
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

QCoro::Task<> TalkAgent::handleRequest(CloudRecord request)
{
    using TalkSchema::RequestStatus;
    namespace Field = TalkSchema::Field;

    // Only what this handling sets is saved with the changed-keys policy.
    request.clearChangedKeys();

    const QDateTime now = m_dependencies->clock->now();
    const QDateTime askedAt = request.date(Field::createdAt).value_or(request.creationDate().value_or(now));
    // A clock that runs ahead gives a negative age, which counts as fresh.
    if (askedAt.msecsTo(now) >= expirySeconds * 1000) {
        co_await closeRequest(request, QString(), RequestStatus::Expired, std::nullopt, u"超过 10 分钟，已作废"_s);
        co_return;
    }

    const QString target = request.string(Field::target).value_or(QString());
    QString text = request.string(Field::text).value_or(QString());

    const auto match = std::find_if(m_projects.cbegin(), m_projects.cend(),
                                    [&](const Project &project) { return project.key == target; });
    std::optional<Project> project;
    if (match != m_projects.cend())
        project = *match;
    else if (target.isEmpty() && !m_projects.isEmpty())
        project = m_projects.first();
    if (!project) {
        co_await closeRequest(request, QString(), RequestStatus::Error, std::nullopt,
                              u"Mac 上没有这个项目："_s + target);
        co_return;
    }

    const CloudValue audioValue = request.value(Field::audio);
    if (text.isEmpty()) {
        if (const auto *audio = std::get_if<CloudAsset>(&audioValue)) {
            setStatus(u"正在识别手表上的问题…"_s);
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
                    transcript = co_await whileAlive(this, m_dependencies->transcribe(audio->filePath, locale,
                                                                                      m_stopSource.get_token()));
                } catch (const std::exception &error) {
                    failure = describeError(error);
                }
                // Stopped while hearing it: nothing has been written for this question yet, so it
                // stays pending and the next start hears it again.
                if (failure && m_stopSource.stop_requested())
                    co_return;
            }
            if (failure) {
                co_await closeRequest(request, project->name, RequestStatus::Error, u"没听清："_s + *failure, *failure);
                co_return;
            }
            if (transcript.isEmpty()) {
                co_await closeRequest(request, project->name, RequestStatus::Error, u"没听到内容，请再说一遍"_s,
                                      u"没听到内容"_s);
                co_return;
            }
            request.setValue(Field::text, transcript);
            request.setValue(Field::target, project->key);
            text = transcript;
        }
    }

    setIsWorking(true);
    setStatus(u"正在处理："_s + project->name);
    Activity activity{QUuid::createUuid(), project->name, shortenedForDisplay(text),
                      std::nullopt,        std::nullopt,  m_dependencies->clock->now()};

    // Should the program die from here on, its next start finishes this request instead of leaving
    // it "processing" on the watch for good.
    m_settings.setTalkRequestInHand(Settings::RequestInHand{request.recordID().recordName, project->name});
    request.setValue(Field::status, TalkSchema::statusString(RequestStatus::Processing));
    QList<CloudRecord> claim;
    claim.append(request);
    try {
        co_await whileAlive(this, m_dependencies->cloud->modifyRecords(claim, {}, SavePolicy::ChangedKeys, true));
    } catch (const std::exception &) {
        // The run goes ahead; its final status is written all the same.
    }

    co_await runAgent(request, *project, text, activity);
}

QCoro::Task<std::optional<QString>> TalkAgent::closeRequest(CloudRecord request, QString projectName,
                                                            TalkSchema::RequestStatus status,
                                                            std::optional<QString> reply,
                                                            std::optional<QString> errorText)
{
    using TalkSchema::RequestStatus;
    std::optional<QString> writeFailure;
    if (reply) {
        try {
            co_await writeReply(request, projectName, *reply);
        } catch (const std::exception &error) {
            // A message about a failure that cannot be delivered changes nothing: the request's
            // status still tells the watch. An answer that cannot be delivered is a failure.
            if (status == RequestStatus::Done)
                writeFailure = describeError(error);
        }
    }
    if (writeFailure) {
        try {
            co_await writeReply(request, projectName, u"出错了："_s + *writeFailure);
        } catch (const std::exception &) {
        }
        status = RequestStatus::Error;
        errorText = writeFailure;
    }
    co_await writeFinalStatus(request, status, errorText);
    m_settings.setTalkRequestInHand(std::nullopt);
    co_return writeFailure;
}

QCoro::Task<> TalkAgent::writeReply(CloudRecord request, QString projectName, QString text)
{
    namespace Field = TalkSchema::Field;
    CloudRecord reply(TalkSchema::RecordType::reply, TalkSchema::replyRecordID(request.recordID()));
    reply.setValue(Field::requestName, request.recordID().recordName);
    reply.setValue(Field::reply, TalkSchema::replyTextWithinLimit(text));
    reply.setValue(Field::targetName, projectName);
    reply.setValue(Field::createdAt, m_dependencies->clock->now());

    QList<CloudRecord> saving;
    saving.append(reply);
    co_await whileAlive(this, m_dependencies->cloud->modifyRecords(saving, {}, SavePolicy::AllKeys, true));
}

QCoro::Task<> TalkAgent::writeFinalStatus(CloudRecord request, TalkSchema::RequestStatus status,
                                          std::optional<QString> errorText)
{
    namespace Field = TalkSchema::Field;
    request.setValue(Field::status, TalkSchema::statusString(status));
    request.setValue(Field::finishedAt, m_dependencies->clock->now());
    request.setValue(Field::error, errorText ? CloudValue(*errorText) : CloudValue());

    QList<CloudRecord> saving;
    saving.append(request);
    try {
        co_await whileAlive(this, m_dependencies->cloud->modifyRecords(saving, {}, SavePolicy::ChangedKeys, true));
    } catch (const std::exception &) {
        // Not retried: the watch sees the request stay where the server has it.
    }
}
