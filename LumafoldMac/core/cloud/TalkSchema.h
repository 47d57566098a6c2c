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

namespace RecordType {
inline constexpr char16_t heartbeat[] = u"TalkHeartbeat";
inline constexpr char16_t request[] = u"TalkRequest";
inline constexpr char16_t reply[] = u"TalkReply";
inline constexpr char16_t memorySegment[] = u"MemorySegment";
inline constexpr char16_t memoryDeletion[] = u"MemoryDeletion";
} // namespace RecordType

namespace Field {
// TalkHeartbeat
inline constexpr char16_t deviceName[] = u"deviceName";
inline constexpr char16_t lastSeen[] = u"lastSeen";
inline constexpr char16_t targets[] = u"targets";
// TalkRequest
inline constexpr char16_t createdAt[] = u"createdAt";
inline constexpr char16_t target[] = u"target";
inline constexpr char16_t text[] = u"text";
inline constexpr char16_t audio[] = u"audio";
inline constexpr char16_t locale[] = u"locale";
inline constexpr char16_t mode[] = u"mode";
inline constexpr char16_t status[] = u"status";
inline constexpr char16_t finishedAt[] = u"finishedAt";
inline constexpr char16_t error[] = u"error";
// TalkReply
inline constexpr char16_t requestName[] = u"requestName";
inline constexpr char16_t reply[] = u"reply";
inline constexpr char16_t targetName[] = u"targetName";
// MemorySegment, MemoryDeletion
inline constexpr char16_t segmentID[] = u"segmentID";
inline constexpr char16_t start[] = u"start";
inline constexpr char16_t end[] = u"end";
inline constexpr char16_t updatedAt[] = u"updatedAt";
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

// key TAB name per target, lines joined by LF, nothing escaped; the empty list gives "".
QString encodeTargets(const QList<Target> &targets);

// Save the zone (one zone-modification call); failures are thrown to the caller.
QCoro::Task<> ensureTalkZone(CloudDatabase &database);
QCoro::Task<> ensureMemoryZone(CloudDatabase &database);

} // namespace TalkSchema

size_t qHash(const TalkSchema::Target &target, size_t seed = 0);
