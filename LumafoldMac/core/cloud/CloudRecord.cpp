#include "cloud/CloudRecord.h"
#include "cloud/CloudError.h"

#include <QFileInfo>

using namespace Qt::StringLiterals;

QString CloudZoneID::defaultOwnerName()
{
    return u"__defaultOwner__"_s;
}

size_t qHash(const CloudZoneID &zone, size_t seed)
{
    return qHashMulti(seed, zone.zoneName, zone.ownerName);
}

size_t qHash(const CloudRecordID &id, size_t seed)
{
    return qHashMulti(seed, id.recordName, id.zoneID);
}

CloudError::CloudError(Code code, QString message)
    : Error(domainName(), code, std::move(message))
{
}

QString CloudError::domainName()
{
    return u"CKErrorDomain"_s;
}

CloudRecord::CloudRecord(QString recordType, CloudRecordID recordID)
    : m_recordType(std::move(recordType))
    , m_recordID(std::move(recordID))
{
}

CloudValue CloudRecord::value(const QString &key) const
{
    return m_fields.value(key);
}

void CloudRecord::setValue(const QString &key, CloudValue value)
{
    setServerValue(key, std::move(value));
    m_changedKeys.insert(key);
}

void CloudRecord::setServerValue(const QString &key, CloudValue value)
{
    if (std::holds_alternative<std::monostate>(value))
        m_fields.remove(key);
    else
        m_fields.insert(key, std::move(value));
}

std::optional<QString> CloudRecord::string(const QString &key) const
{
    const auto it = m_fields.constFind(key);
    if (it == m_fields.cend() || !std::holds_alternative<QString>(*it))
        return std::nullopt;
    return std::get<QString>(*it);
}

namespace {

bool isUsableDate(const QDateTime &date)
{
    if (!date.isValid())
        return false;
    const int year = date.toUTC().date().year();
    return year >= 1 && year <= 9999;
}

} // namespace

std::optional<QDateTime> CloudRecord::date(const QString &key) const
{
    const auto it = m_fields.constFind(key);
    if (it == m_fields.cend() || !std::holds_alternative<QDateTime>(*it) || !isUsableDate(std::get<QDateTime>(*it)))
        return std::nullopt;
    return std::get<QDateTime>(*it);
}

bool CloudRecord::hasUnusableDate(const QString &key) const
{
    const auto it = m_fields.constFind(key);
    return it != m_fields.cend() && std::holds_alternative<QDateTime>(*it) && !isUsableDate(std::get<QDateTime>(*it));
}

QDateTime CloudRecord::dateFromMilliseconds(qint64 milliseconds)
{
    const QDateTime date = QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::UTC);
    return isUsableDate(date) ? date : QDateTime();
}

std::optional<qint64> CloudRecord::integer(const QString &key) const
{
    const auto it = m_fields.constFind(key);
    if (it == m_fields.cend() || !std::holds_alternative<qint64>(*it))
        return std::nullopt;
    return std::get<qint64>(*it);
}

std::optional<double> CloudRecord::real(const QString &key) const
{
    const auto it = m_fields.constFind(key);
    if (it == m_fields.cend() || !std::holds_alternative<double>(*it))
        return std::nullopt;
    return std::get<double>(*it);
}

std::optional<CloudAsset> CloudRecord::asset(const QString &key) const
{
    const auto it = m_fields.constFind(key);
    if (it == m_fields.cend() || !std::holds_alternative<CloudAsset>(*it))
        return std::nullopt;
    const auto &asset = std::get<CloudAsset>(*it);
    if (asset.filePath.isEmpty() || !QFileInfo(asset.filePath).isFile())
        return std::nullopt;
    return asset;
}

void CloudRecord::setServerMetadata(std::optional<QDateTime> creationDate, std::optional<QDateTime> modificationDate,
                                    QString changeTag)
{
    m_creationDate = std::move(creationDate);
    m_modificationDate = std::move(modificationDate);
    m_changeTag = std::move(changeTag);
}
