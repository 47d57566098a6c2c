#pragma once

#include "cloud/CloudDatabase.h"

#include <QObject>
#include <QTemporaryDir>

#include <memory>

// What the shared cases need from one implementation of CloudDatabase beyond the interface: a
// fresh database per case and the few server-side levers the interface does not offer.
class CloudDatabaseHarness
{
public:
    virtual ~CloudDatabaseHarness() = default;

    // A new, empty database with no zones; the previous one is discarded. Valid until the next
    // call or discardDatabase().
    virtual CloudDatabase &freshDatabase() = 0;
    // Drops the current database and everything it stored.
    virtual void discardDatabase() = 0;

    // Records per change read from now on, on the current database.
    virtual void setPageSize(int records) = 0;
    // Removes the zone and its records, as deleting it through the service would. Deleting a
    // missing zone is no error.
    virtual QCoro::Task<> deleteZone(CloudZoneID zone) = 0;
    // Every change token the zone has issued so far stops working. The zone exists afterwards;
    // its records may be gone (some backends can only expire tokens by creating the zone anew).
    virtual QCoro::Task<> expireTokens(CloudZoneID zone) = 0;
};

// The behaviour every CloudDatabase shares, run against one backend. Each backend gets a subclass
// named after it, so that every line of a report says which backend it is about.
class CloudDatabaseContract : public QObject
{
    Q_OBJECT

public:
    explicit CloudDatabaseContract(std::unique_ptr<CloudDatabaseHarness> harness);
    ~CloudDatabaseContract() override;

private Q_SLOTS:
    void init();
    void cleanup();

    void savingAnExistingZoneChangesNothing();
    void recordOperationsOnAMissingZoneFail_data();
    void recordOperationsOnAMissingZoneFail();
    void aZoneDeletedAndSavedAgainStartsEmpty();

    void allKeysSaveReplacesTheStoredFields();
    void changedKeysSaveTouchesOnlyTheKeysSet_data();
    void changedKeysSaveTouchesOnlyTheKeysSet();
    void aSaveCreatesAMissingRecord_data();
    void aSaveCreatesAMissingRecord();
    void ifServerRecordUnchangedChecksTheChangeTag();
    void aStaleChangeTagCountsOnlyWhenChecked_data();
    void aStaleChangeTagCountsOnlyWhenChecked();
    void aRecordSavedTwiceInOneCheckedCallConflicts();
    void deletingARecordThatIsNotThereChangesNothing();
    void aFailedCallStoresNothing_data();
    void aFailedCallStoresNothing();

    void changesComeInPagesInChangeOrder();
    void pagesWalkTheSameOrderAsOneRead_data();
    void pagesWalkTheSameOrderAsOneRead();
    void aReadFromNoTokenStartsAtTheBeginning();
    void zonesKeepTheirChangesApart();
    void unusableTokensExpire_data();
    void unusableTokensExpire();

    void fieldValuesRoundTrip_data();
    void fieldValuesRoundTrip();
    void assetsAreReadableAtOnce();
    void savingARecordReadBackKeepsItsAsset_data();
    void savingARecordReadBackKeepsItsAsset();
    void aChangedKeysSaveLeavesAnAssetWhoseFileIsGone();

private:
    CloudDatabase &database() { return *m_database; }
    // A file with the given content in this case's own folder.
    QString writeFile(const QString &name, const QByteArray &content);

    std::unique_ptr<CloudDatabaseHarness> m_harness;
    CloudDatabase *m_database = nullptr;
    std::unique_ptr<QTemporaryDir> m_files;
};
