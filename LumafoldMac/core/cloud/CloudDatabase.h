#pragma once

#include "cloud/CloudError.h"
#include "cloud/CloudRecord.h"

#include <QByteArray>
#include <QList>

#include <qcoro/qcorotask.h>

#include <optional>
#include <variant>

enum class SavePolicy {
    // The stored fields become exactly the record's fields, whatever the server's version.
    AllKeys,
    // Only the fields set on the record change; a field set to no value is removed.
    ChangedKeys,
    // A save whose change tag differs from the server's fails with code 14.
    IfServerRecordUnchanged,
};

// One entry of a zone's changes: the record, or the error the service reported for it.
struct ChangedRecord
{
    CloudRecordID recordID;
    std::variant<CloudRecord, CloudError> result;
};

struct ZoneChanges
{
    QList<ChangedRecord> changed;
    QList<CloudRecordID> deleted;
    // Opaque; handed back on the next read.
    QByteArray changeToken;
    bool moreComing = false;
};

// The asynchronous operations the program calls on the user's private cloud database.
// Every failure is thrown as a CloudError.
class CloudDatabase
{
public:
    virtual ~CloudDatabase() = default;

    // modifyRecordZones(saving: [zone], deleting: []). Saving an existing zone changes nothing.
    virtual QCoro::Task<> saveZone(CloudZoneID zone) = 0;

    // modifyRecords(saving:deleting:savePolicy:atomically:).
    virtual QCoro::Task<> modifyRecords(QList<CloudRecord> saving, QList<CloudRecordID> deleting, SavePolicy savePolicy,
                                        bool atomically) = 0;

    // recordZoneChanges(inZoneWith:since:desiredKeys: all, resultsLimit: none).
    virtual QCoro::Task<ZoneChanges> recordZoneChanges(CloudZoneID zone, std::optional<QByteArray> since) = 0;
};
