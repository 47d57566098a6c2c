#include "cloud/WebCloudCodec.h"

#include "cloud/CloudError.h"
#include "cloud/WebCloudErrors.h"

#include <QJsonValue>
#include <QVariant>

#include <cmath>
#include <limits>

using namespace Qt::StringLiterals;

namespace WebCloudCodec {

namespace {

namespace Type {
const QString string = u"STRING"_s;
const QString timestamp = u"TIMESTAMP"_s;
const QString int64 = u"INT64"_s;
const QString real = u"DOUBLE"_s;
const QString assetRead = u"ASSETID"_s;
const QString assetWrite = u"ASSET"_s;
} // namespace Type

[[noreturn]] void unreadable(const QString &detail)
{
    throw WebCloudErrors::unreadableAnswer(detail);
}

// A JSON number that holds a whole number exactly: parsed integers keep all 64 bits, a double
// counts only when it has no fraction and fits.
std::optional<qint64> wholeNumber(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const QVariant variant = value.toVariant();
    if (variant.typeId() == QMetaType::LongLong)
        return variant.toLongLong();
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::floor(number) != number || number < -9.2e18 || number > 9.2e18)
        return std::nullopt;
    return qint64(number);
}

std::optional<AssetReference> assetReference(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject asset = value.toObject();
    const QJsonValue url = asset.value(u"downloadURL"_s);
    const std::optional<qint64> size = wholeNumber(asset.value(u"size"_s));
    if (!url.isString() || !size || *size < 0)
        return std::nullopt;
    if (url.toString().isEmpty())
        return std::nullopt;
    return AssetReference{url.toString(), *size};
}

// One field as read; nothing for a type the program does not use.
void readField(DecodedRecord &decoded, const QString &key, const QJsonValue &fieldValue)
{
    const QString what = u"字段 %1"_s.arg(key);
    if (!fieldValue.isObject())
        unreadable(what + u" 不是对象"_s);
    const QJsonObject object = fieldValue.toObject();
    const QJsonValue value = object.value(u"value"_s);
    const QJsonValue typeValue = object.value(u"type"_s);
    if (!typeValue.isUndefined() && !typeValue.isString())
        unreadable(what + u" 的类型不是文字"_s);
    QString type = typeValue.toString();
    if (value.isUndefined() || value.isNull())
        return;
    if (type.isEmpty()) {
        // The tag is optional on the wire; the program writes every value tagged.
        if (value.isString())
            type = Type::string;
        else if (value.isObject())
            type = Type::assetRead;
        else if (wholeNumber(value))
            type = Type::int64;
        else if (value.isDouble())
            type = Type::real;
        else
            return;
    }

    CloudRecord &record = decoded.record;
    if (type == Type::string) {
        if (!value.isString())
            unreadable(what + u" 应是文字"_s);
        record.setServerValue(key, value.toString());
    } else if (type == Type::timestamp) {
        // Another writer's bad time (text, a fraction, a year past 9999) is a date value all the
        // same, an invalid one: the record is malformed, and the rest of the page still reads.
        const std::optional<qint64> milliseconds = wholeNumber(value);
        record.setServerValue(key, milliseconds ? CloudRecord::dateFromMilliseconds(*milliseconds) : QDateTime());
    } else if (type == Type::int64) {
        const std::optional<qint64> integer = wholeNumber(value);
        if (!integer)
            unreadable(what + u" 应是整数"_s);
        record.setServerValue(key, *integer);
    } else if (type == Type::real) {
        if (!value.isDouble())
            unreadable(what + u" 应是数字"_s);
        record.setServerValue(key, value.toDouble());
    } else if (type == Type::assetRead || type == Type::assetWrite) {
        const std::optional<AssetReference> asset = assetReference(value);
        if (!asset)
            unreadable(what + u" 的附件没有下载地址或大小"_s);
        decoded.assets.insert(key, *asset);
    }
}

std::optional<QDateTime> stamp(const QJsonObject &entry, const QString &key)
{
    const QJsonValue value = entry.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isObject())
        unreadable(u"%1 不是对象"_s.arg(key));
    // Like a field's time: one that is no usable date counts as none.
    const std::optional<qint64> milliseconds = wholeNumber(value.toObject().value(u"timestamp"_s));
    const QDateTime date = milliseconds ? CloudRecord::dateFromMilliseconds(*milliseconds) : QDateTime();
    return date.isValid() ? std::optional(date) : std::nullopt;
}

} // namespace

QJsonObject zoneID(const CloudZoneID &zone)
{
    QJsonObject object{{u"zoneName"_s, zone.zoneName}};
    // The signed-in user's own zones carry no owner.
    if (zone.ownerName != CloudZoneID::defaultOwnerName())
        object.insert(u"ownerRecordName"_s, zone.ownerName);
    return object;
}

QJsonObject field(const QString &key, const CloudValue &value, const QJsonObject &uploadedAsset)
{
    // Every value goes tagged: an untagged date or double is inferred as another type.
    if (const auto *text = std::get_if<QString>(&value))
        return {{u"value"_s, *text}, {u"type"_s, Type::string}};
    if (const auto *date = std::get_if<QDateTime>(&value)) {
        if (!date->isValid())
            throw CloudError(CloudError::InvalidArguments, u"字段 %1 的日期无效"_s.arg(key));
        return {{u"value"_s, date->toMSecsSinceEpoch()}, {u"type"_s, Type::timestamp}};
    }
    if (const auto *integer = std::get_if<qint64>(&value))
        return {{u"value"_s, *integer}, {u"type"_s, Type::int64}};
    if (const auto *real = std::get_if<double>(&value)) {
        if (!std::isfinite(*real))
            throw CloudError(CloudError::InvalidArguments, u"字段 %1 的数字无法保存"_s.arg(key));
        return {{u"value"_s, *real}, {u"type"_s, Type::real}};
    }
    if (std::holds_alternative<CloudAsset>(value))
        return {{u"value"_s, uploadedAsset}, {u"type"_s, Type::assetWrite}};
    // No value: the field is cleared (see WebCloudDatabase on why a null value).
    return {{u"value"_s, QJsonValue(QJsonValue::Null)}};
}

DecodedRecord record(const QJsonObject &entry, const CloudZoneID &zone)
{
    const QString recordName = requireString(entry, u"recordName"_s);
    const QString recordType = requireString(entry, u"recordType"_s);
    DecodedRecord decoded{CloudRecord(recordType, CloudRecordID(recordName, zone)), {}};
    const QJsonValue fields = entry.value(u"fields"_s);
    if (!fields.isUndefined() && !fields.isNull()) {
        if (!fields.isObject())
            unreadable(u"记录 %1 的 fields 不是对象"_s.arg(recordName));
        const QJsonObject object = fields.toObject();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it)
            readField(decoded, it.key(), it.value());
    }
    const QJsonValue tag = entry.value(u"recordChangeTag"_s);
    if (!tag.isString())
        unreadable(u"记录 %1 没有 recordChangeTag"_s.arg(recordName));
    decoded.record.setServerMetadata(stamp(entry, u"created"_s), stamp(entry, u"modified"_s), tag.toString());
    return decoded;
}

bool isTombstone(const QJsonObject &entry)
{
    return entry.value(u"deleted"_s).toBool(false);
}

QJsonArray requireArray(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (!value.isArray())
        unreadable(value.isUndefined() ? u"缺少 %1"_s.arg(key) : u"%1 不是数组"_s.arg(key));
    return value.toArray();
}

QJsonObject requireObject(const QJsonValue &value, const QString &what)
{
    if (!value.isObject())
        unreadable(u"%1 不是对象"_s.arg(what));
    return value.toObject();
}

QString requireString(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        unreadable(value.isUndefined() ? u"缺少 %1"_s.arg(key) : u"%1 不是文字"_s.arg(key));
    return value.toString();
}

QByteArray tokenBytes(const QString &syncToken)
{
    return syncToken.toUtf8();
}

QString syncToken(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes);
}

} // namespace WebCloudCodec
