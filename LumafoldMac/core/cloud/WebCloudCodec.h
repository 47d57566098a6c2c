#pragma once

#include "cloud/CloudRecord.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QUrl>

// The JSON shapes of the web protocol: zone identifiers, typed fields and record entries. Pure
// functions; an answer that does not have the documented shape throws the cloud's error for an
// unreadable answer, so nothing half-read is ever used.
namespace WebCloudCodec {

QJsonObject zoneID(const CloudZoneID &zone);

// A field value with its type tag; an asset's value is the dictionary its upload returned.
// Throws CloudError (invalid arguments) for a value the service cannot hold.
QJsonObject field(const QString &key, const CloudValue &value, const QJsonObject &uploadedAsset = {});

// An asset field as read: where to fetch it and how many bytes it has.
struct AssetReference
{
    // As sent: it holds a literal "${f}" for the file name.
    QString downloadURL;
    qint64 size = 0;
};

struct DecodedRecord
{
    CloudRecord record;
    // Asset fields by key; the record holds no value for them until the files are fetched.
    QMap<QString, AssetReference> assets;
};

// A record dictionary of the given zone. Fields of types the program never writes are left out.
DecodedRecord record(const QJsonObject &entry, const CloudZoneID &zone);

// An entry that reports a deleted record.
bool isTombstone(const QJsonObject &entry);

// Members that must be there, with the type they must have.
QJsonArray requireArray(const QJsonObject &object, const QString &key);
QJsonObject requireObject(const QJsonValue &value, const QString &what);
QString requireString(const QJsonObject &object, const QString &key);

// The service's sync token, handed out as opaque bytes and back.
QByteArray tokenBytes(const QString &syncToken);
QString syncToken(const QByteArray &bytes);

} // namespace WebCloudCodec
