/*
 * Ends a watch request with up to two cloud writes: first an optional TalkReply record, saved with
 * all keys, then the request's final status, saved with changed keys only. After both, the request
 * in hand is cleared from settings. finish decides, from whether writing an answer failed, which
 * status and error text the second write carries.
 */
#include "agent/ReplyWriter.h"

#include "agent/WhileAlive.h"
#include "platform/Error.h"
#include "settings/Settings.h"

using namespace Qt::StringLiterals;

ReplyWriter::ReplyWriter(Settings &settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
{
}

ReplyWriter::~ReplyWriter() = default;

QCoro::Task<std::optional<QString>> ReplyWriter::finish(PassDependencies pass, CloudRecord request, QString projectName,
                                                        TalkSchema::RequestStatus status, std::optional<QString> reply,
                                                        std::optional<QString> errorText)
{
    using TalkSchema::RequestStatus;
    std::optional<QString> writeFailure;
    if (reply) {
        try {
            co_await writeReply(pass, request, projectName, *reply);
        } catch (const std::exception &error) {
            // A message about a failure that cannot be delivered changes nothing: the request's
            // status still tells the watch. An answer that cannot be delivered is a failure.
            if (status == RequestStatus::Done)
                writeFailure = describeError(error);
        }
    }
    // Only a failed answer reaches here. The error text then goes out as the reply instead; if
    // that write throws too, the request still ends as Error with the first write's description.
    if (writeFailure) {
        try {
            co_await writeReply(pass, request, projectName, u"出错了："_s + *writeFailure);
        } catch (const std::exception &) {
        }
        status = RequestStatus::Error;
        errorText = writeFailure;
    }
    co_await writeFinalStatus(pass, request, status, errorText);
    // Cleared even when the status write failed, because writeFinalStatus swallows its error. The
    // returned value is set only when an answer could not be written.
    m_settings.setTalkRequestInHand(std::nullopt);
    co_return writeFailure;
}

QCoro::Task<> ReplyWriter::writeReply(PassDependencies pass, CloudRecord request, QString projectName, QString text)
{
    namespace Field = TalkSchema::Field;
    // The reply's record ID is derived from the request's ID. AllKeys sends every field set below,
    // not just the changed ones.
    CloudRecord reply(TalkSchema::RecordType::reply, TalkSchema::replyRecordID(request.recordID()));
    reply.setValue(Field::requestName, request.recordID().recordName);
    reply.setValue(Field::reply, TalkSchema::replyTextWithinLimit(text));
    reply.setValue(Field::targetName, projectName);
    reply.setValue(Field::createdAt, pass->clock->now());

    QList<CloudRecord> saving;
    saving.append(reply);
    co_await whileAlive(this, pass->cloud->modifyRecords(saving, {}, SavePolicy::AllKeys, true));
}

QCoro::Task<> ReplyWriter::writeFinalStatus(PassDependencies pass, CloudRecord request,
                                            TalkSchema::RequestStatus status, std::optional<QString> errorText)
{
    namespace Field = TalkSchema::Field;
    // Saved with ChangedKeys, so only status, finishedAt and error go out. With no error text, an
    // empty CloudValue is written to the error field.
    request.setValue(Field::status, TalkSchema::statusString(status));
    request.setValue(Field::finishedAt, pass->clock->now());
    request.setValue(Field::error, errorText ? CloudValue(*errorText) : CloudValue());

    QList<CloudRecord> saving;
    saving.append(request);
    try {
        co_await whileAlive(this, pass->cloud->modifyRecords(saving, {}, SavePolicy::ChangedKeys, true));
    } catch (const std::exception &) {
        // Not retried: the watch sees the request stay where the server has it.
    }
}
