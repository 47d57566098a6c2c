#pragma once

#include "cloud/CloudDatabase.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <optional>

// An in-memory private database with the embedded cloud's rules (zones with epochs, change
// sequence, paged change reads, save policies, all-or-nothing calls, assets copied into a folder of
// its own), plus what tests need: a log of every call, scripted failures, per-record errors,
// expired tokens and vanished zones. The contract suite in tests/cloud holds it to the same
// behaviour as the embedded cloud.
class FakeCloudDatabase final : public CloudDatabase
{
public:
    enum class Operation { SaveZone, ModifyRecords, RecordZoneChanges };

    struct Call
    {
        Operation operation;
        CloudZoneID zone;
        QList<CloudRecord> saving;
        QList<CloudRecordID> deleting;
        SavePolicy savePolicy = SavePolicy::AllKeys;
        std::optional<QByteArray> token;
    };

    // Returns an error to fail the call with, or nothing to let it through. Consulted before
    // the queued failures of failNext.
    using FailureRule = std::function<std::optional<CloudError>(const Call &call, int callIndex)>;

    QCoro::Task<> saveZone(CloudZoneID zone) override;
    QCoro::Task<> modifyRecords(QList<CloudRecord> saving, QList<CloudRecordID> deleting, SavePolicy savePolicy,
                                bool atomically) override;
    QCoro::Task<ZoneChanges> recordZoneChanges(CloudZoneID zone, std::optional<QByteArray> since) override;

    // Scripting.
    void failNext(Operation operation, const CloudError &error, int times = 1);
    void setFailureRule(FailureRule rule) { m_rule = std::move(rule); }
    void setPageSize(int pageSize) { m_pageSize = pageSize; }
    // The next change read of the record's zone reports this error in place of the record.
    void setRecordError(const CloudRecordID &id, const CloudError &error);
    // Tokens issued so far stop working (code 21); the records stay.
    void expireTokens(const CloudZoneID &zone);
    // The zone and its records go; saved again, it starts a new epoch, so its old tokens expire.
    void removeZone(const CloudZoneID &zone);

    // Server side, as the watch or the phone would write: creates the zone when needed and
    // stamps creation date and change tag. creationDate overrides the server's clock. Asset
    // files are stored as given (not copied), so a test controls the file the agent reads.
    CloudRecord put(CloudRecord record, std::optional<QDateTime> creationDate = std::nullopt);

    // Inspection.
    bool hasZone(const CloudZoneID &zone) const { return m_zones.contains(zone); }
    std::optional<CloudRecord> record(const CloudRecordID &id) const;
    QList<CloudRecord> records(const CloudZoneID &zone) const;
    const QList<Call> &calls() const { return m_calls; }
    QList<Call> calls(Operation operation) const;
    void clearCalls() { m_calls.clear(); }

private:
    struct StoredRecord
    {
        CloudRecord record;
        qint64 sequence = 0;
        bool deleted = false;
    };
    struct Zone
    {
        qint64 epoch = 0;
        qint64 sequence = 0;
        QHash<QString, StoredRecord> records; // by record name
    };

    std::optional<CloudError> scriptedFailure(const Call &call);
    Zone &ensureZone(const CloudZoneID &zoneID);
    // Throws what the call would fail with; writes nothing. For each record saved, whether it
    // exists when its turn comes (an earlier save of the same call may have created it).
    QList<bool> validate(const QList<CloudRecord> &saving, const QList<CloudRecordID> &deleting,
                         SavePolicy savePolicy) const;
    // The stored path for an asset's file: the file itself when it already lives in the asset
    // folder (a record read back), else a fresh copy there.
    QString adoptAsset(const QString &sourcePath, QStringList &created);
    void store(Zone &zone, CloudRecord record);

    QHash<CloudZoneID, Zone> m_zones;
    // Epochs are unique across the database, so a token never fits another zone or a zone saved anew.
    qint64 m_lastEpoch = 0;
    std::unique_ptr<QTemporaryDir> m_assetFolder;
    QList<Call> m_calls;
    QMap<Operation, QList<CloudError>> m_queuedFailures;
    FailureRule m_rule;
    QHash<CloudRecordID, CloudError> m_recordErrors;
    int m_pageSize = 200;
    qint64 m_changeTagCounter = 0;
};
