#include "cloud/TalkSchema.h"

#include "platform/BuildInfo.h"

#include <QStringList>

using namespace Qt::StringLiterals;

namespace TalkSchema {

QString containerIdentifier()
{
    return BuildInfo::cloudContainerIdentifier();
}

const CloudZoneID &talkZoneID()
{
    static const CloudZoneID zone{u"Talk"_s};
    return zone;
}

const CloudZoneID &memoryZoneID()
{
    static const CloudZoneID zone{u"Memory"_s};
    return zone;
}

const CloudRecordID &heartbeatRecordID()
{
    static const CloudRecordID id{u"mac-helper"_s, talkZoneID()};
    return id;
}

CloudRecordID replyRecordID(const CloudRecordID &requestID)
{
    return CloudRecordID(u"reply-"_s + requestID.recordName, requestID.zoneID);
}

QString statusString(RequestStatus status)
{
    switch (status) {
    case RequestStatus::Pending:
        return u"pending"_s;
    case RequestStatus::Processing:
        return u"processing"_s;
    case RequestStatus::Done:
        return u"done"_s;
    case RequestStatus::Error:
        return u"error"_s;
    case RequestStatus::Expired:
        return u"expired"_s;
    }
    Q_UNREACHABLE();
    return {};
}

std::optional<RequestStatus> statusFromString(const QString &text)
{
    for (auto status : {RequestStatus::Pending, RequestStatus::Processing, RequestStatus::Done, RequestStatus::Error,
                        RequestStatus::Expired}) {
        if (statusString(status) == text)
            return status;
    }
    return std::nullopt;
}

QString replyTextWithinLimit(const QString &text)
{
    // UTF-8 takes at most three bytes per UTF-16 unit, so most texts are decided without encoding.
    if (text.size() * 3 <= replyTextByteLimit || text.toUtf8().size() <= replyTextByteLimit)
        return text;
    const QString note = u"\n…（回复太长，后面的部分没有发到手表上）"_s;
    const qsizetype room = replyTextByteLimit - note.toUtf8().size();
    // Walk by code points, so a surrogate pair is never split.
    qsizetype bytes = 0;
    qsizetype end = 0;
    while (end < text.size()) {
        const bool pair = text.at(end).isHighSurrogate() && end + 1 < text.size() && text.at(end + 1).isLowSurrogate();
        const char32_t codePoint = pair ? QChar::surrogateToUcs4(text.at(end), text.at(end + 1))
                                        : text.at(end).unicode();
        const qsizetype size = codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
        if (bytes + size > room)
            break;
        bytes += size;
        end += pair ? 2 : 1;
    }
    return text.left(end) + note;
}

QString encodeTargets(const QList<Target> &targets)
{
    QStringList lines;
    lines.reserve(targets.size());
    for (const Target &target : targets)
        lines << target.key + u'\t' + target.name;
    return lines.join(u'\n');
}

QCoro::Task<> ensureTalkZone(CloudDatabase &database)
{
    co_await database.saveZone(talkZoneID());
}

QCoro::Task<> ensureMemoryZone(CloudDatabase &database)
{
    co_await database.saveZone(memoryZoneID());
}

} // namespace TalkSchema

size_t qHash(const TalkSchema::Target &target, size_t seed)
{
    return qHashMulti(seed, target.key, target.name);
}
