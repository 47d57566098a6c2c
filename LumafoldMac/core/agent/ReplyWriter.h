#pragma once

#include "agent/AgentDependencies.h"
#include "cloud/CloudRecord.h"
#include "cloud/TalkSchema.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

class Settings;

// Writes the end of a question back to the watch: the TalkReply, then the request's final status,
// after which the question is no longer in hand.
class ReplyWriter : public QObject
{
    Q_OBJECT

public:
    // settings: where the request in hand is kept.
    explicit ReplyWriter(Settings &settings, QObject *parent = nullptr);
    ~ReplyWriter() override;

    // Ends a request: the reply to the watch when there is one, then the final status. A reply
    // that cannot be written is ignored for a request that failed; an answer that cannot be
    // written fails the request with the write's error instead, which is returned. A final status
    // that cannot be written is not retried.
    QCoro::Task<std::optional<QString>> finish(PassDependencies pass, CloudRecord request, QString projectName,
                                               TalkSchema::RequestStatus status, std::optional<QString> reply,
                                               std::optional<QString> errorText);

    // The TalkReply "reply-" + the request's name, within the record's size limit; a failure goes
    // to the caller.
    QCoro::Task<> writeReply(PassDependencies pass, CloudRecord request, QString projectName, QString text);

private:
    QCoro::Task<> writeFinalStatus(PassDependencies pass, CloudRecord request, TalkSchema::RequestStatus status,
                                   std::optional<QString> errorText);

    Settings &m_settings;
};
