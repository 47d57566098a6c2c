#pragma once

#include "cloud/CloudDatabase.h"
#include "cloud/CloudRecord.h"

#include <QList>
#include <QString>

#include <optional>

// The wire format shared with the watch and the phone: zones, record types, field keys, status
// values and the heartbeat's targets text.
namespace TalkSchema {

QString containerIdentifier();

// Created once, on first use, and reused for the life of the process.
const CloudZoneID &talkZoneID();
const CloudZoneID &memoryZoneID();
// "mac-helper" in the Talk zone.
const CloudRecordID &heartbeatRecordID();
// The reply to a request: "reply-" followed by the request's record name, in the request's zone.
CloudRecordID replyRecordID(const CloudRecordID &requestID);

namespace RecordType {
inline const QString heartbeat = QStringLiteral("TalkHeartbeat");
inline const QString request = QStringLiteral("TalkRequest");
inline const QString reply = QStringLiteral("TalkReply");
inline const QString memorySegment = QStringLiteral("MemorySegment");
inline const QString memoryDeletion = QStringLiteral("MemoryDeletion");
} // namespace RecordType

namespace Field {
// TalkHeartbeat
inline const QString deviceName = QStringLiteral("deviceName");
inline const QString lastSeen = QStringLiteral("lastSeen");
inline const QString targets = QStringLiteral("targets");
// TalkRequest
inline const QString createdAt = QStringLiteral("createdAt");
inline const QString target = QStringLiteral("target");
inline const QString text = QStringLiteral("text");
inline const QString audio = QStringLiteral("audio");
inline const QString locale = QStringLiteral("locale");
inline const QString mode = QStringLiteral("mode");
inline const QString status = QStringLiteral("status");
inline const QString finishedAt = QStringLiteral("finishedAt");
inline const QString error = QStringLiteral("error");
// TalkReply
inline const QString requestName = QStringLiteral("requestName");
inline const QString reply = QStringLiteral("reply");
inline const QString targetName = QStringLiteral("targetName");
// MemorySegment, MemoryDeletion
inline const QString segmentID = QStringLiteral("segmentID");
inline const QString start = QStringLiteral("start");
inline const QString end = QStringLiteral("end");
inline const QString updatedAt = QStringLiteral("updatedAt");
} // namespace Field

// One routing target as advertised in the heartbeat.
struct Target
{
    QString key;
    QString name;

    friend bool operator==(const Target &, const Target &) = default;
};

enum class RequestStatus { Pending, Processing, Done, Error, Expired };

// "pending", "processing", "done", "error", "expired".
QString statusString(RequestStatus status);
std::optional<RequestStatus> statusFromString(const QString &text);

// The service takes at most 1 MB per record; a reply's text keeps well inside that.
inline constexpr qsizetype replyTextByteLimit = 1000 * 1000;
// The text as a reply can carry it: unchanged when it fits, otherwise its beginning (cut between
// characters) followed by a note that the rest was left out.
QString replyTextWithinLimit(const QString &text);

// key TAB name per target, lines joined by LF, nothing escaped; the empty list gives "".
QString encodeTargets(const QList<Target> &targets);

// Save the zone (one zone-modification call); failures are thrown to the caller.
QCoro::Task<> ensureTalkZone(CloudDatabase &database);
QCoro::Task<> ensureMemoryZone(CloudDatabase &database);

} // namespace TalkSchema

size_t qHash(const TalkSchema::Target &target, size_t seed = 0);
