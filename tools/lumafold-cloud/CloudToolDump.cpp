#include "CloudTool.h"

#include "ToolArguments.h"
#include "ToolTime.h"

#include "cloud/LocalCloudDatabase.h"
#include "cloud/TalkSchema.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

// {"type": "date", "value": "2024-05-01T08:00:00.000Z"} and the like, so a reader can tell a
// date from a string without guessing.
QJsonObject typedValue(const CloudValue &value)
{
    if (const auto *text = std::get_if<QString>(&value))
        return {{u"type"_s, u"string"_s}, {u"value"_s, *text}};
    if (const auto *date = std::get_if<QDateTime>(&value))
        return {{u"type"_s, u"date"_s}, {u"value"_s, ToolTime::format(*date)}};
    if (const auto *integer = std::get_if<qint64>(&value))
        return {{u"type"_s, u"int64"_s}, {u"value"_s, *integer}};
    if (const auto *real = std::get_if<double>(&value)) {
        // JSON has no NaN or infinity; such a value is shown as null.
        return {{u"type"_s, u"double"_s}, {u"value"_s, std::isfinite(*real) ? QJsonValue(*real) : QJsonValue()}};
    }
    if (const auto *asset = std::get_if<CloudAsset>(&value))
        return {{u"type"_s, u"asset"_s}, {u"value"_s, asset->filePath}};
    return {};
}

QJsonValue optionalTime(const std::optional<QDateTime> &time)
{
    return time ? QJsonValue(ToolTime::format(*time)) : QJsonValue();
}

} // namespace

QCoro::Task<int> CloudTool::dump(QStringList arguments)
{
    static const QList<ToolArguments::Option> options = {{u"zone"_s, true}};
    const ToolArguments args = ToolArguments::parse(arguments, options, u"dump"_s);
    args.expectPositionals(0, {});
    std::optional<CloudZoneID> zone;
    if (const auto name = args.value(u"zone"_s)) {
        if (*name == TalkSchema::talkZoneID().zoneName)
            zone = TalkSchema::talkZoneID();
        else if (*name == TalkSchema::memoryZoneID().zoneName)
            zone = TalkSchema::memoryZoneID();
        else
            throw UsageError(u"--zone must be Talk or Memory, not \"%1\""_s.arg(*name), u"dump"_s);
    }

    const QList<CloudRecord> records = co_await database().records(zone);
    for (const CloudRecord &record : records) {
        QJsonObject fields;
        for (auto it = record.fields().cbegin(); it != record.fields().cend(); ++it)
            fields.insert(it.key(), typedValue(it.value()));
        const QJsonObject line{
            {u"type"_s, record.recordType()},
            {u"name"_s, record.recordID().recordName},
            {u"zone"_s, record.recordID().zoneID.zoneName},
            {u"created"_s, optionalTime(record.creationDate())},
            {u"modified"_s, optionalTime(record.modificationDate())},
            {u"changeTag"_s, record.changeTag()},
            {u"fields"_s, fields},
        };
        ToolOutput::printLine(QString::fromUtf8(QJsonDocument(line).toJson(QJsonDocument::Compact)));
    }
    co_return Success;
}
