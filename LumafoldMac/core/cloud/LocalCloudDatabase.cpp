#include "cloud/LocalCloudDatabase.h"

#include "cloud/LocalCloudStore.h"
#include "platform/BackgroundJob.h"
#include "platform/Paths.h"

#include <QThreadPool>

#include <algorithm>
#include <type_traits>

using namespace Qt::StringLiterals;

// The one thread that owns the SQLite connection: a pool of exactly one thread that never
// expires, so every job runs on the same thread, one after the other.
class LocalCloudDatabase::Worker
{
public:
    explicit Worker(const QString &directory)
        : m_store(directory)
    {
        m_pool.setMaxThreadCount(1);
        m_pool.setExpiryTimeout(-1);
    }

    ~Worker()
    {
        // Close on the owning thread, after whatever is still queued.
        m_pool.start([store = &m_store] { store->close(); });
        m_pool.waitForDone();
    }

    // Queues a job for the worker thread. Deliberately not a coroutine: the job is posted before
    // the caller suspends, and nothing of this object is needed once it has been posted.
    template<typename Function>
    auto post(Function function) -> BackgroundJob<std::invoke_result_t<const Function &, LocalCloudStore &>>
    {
        return BackgroundJob([store = &m_store, function = std::move(function)] { return function(*store); }, &m_pool);
    }

private:
    LocalCloudStore m_store;
    QThreadPool m_pool;
};

LocalCloudDatabase::LocalCloudDatabase(const QString &directory)
    : m_directory(directory)
    , m_worker(std::make_unique<Worker>(directory))
{
}

LocalCloudDatabase::~LocalCloudDatabase() = default;

QString LocalCloudDatabase::defaultDirectory(const QString &containerIdentifier)
{
    return Paths::applicationSupport() + u"/LocalCloud/"_s + containerIdentifier;
}

void LocalCloudDatabase::setPageSize(int pageSize)
{
    m_pageSize = std::max(1, pageSize);
}

// Each operation posts its job first and only then suspends on the job, so no lambda or other
// temporary lives across the suspension.
QCoro::Task<> LocalCloudDatabase::saveZone(CloudZoneID zone)
{
    auto job = m_worker->post([zone](LocalCloudStore &store) { store.saveZone(zone); });
    co_await job;
}

QCoro::Task<> LocalCloudDatabase::modifyRecords(QList<CloudRecord> saving, QList<CloudRecordID> deleting,
                                                SavePolicy savePolicy, bool atomically)
{
    // Non-atomic calls are atomic too: all-or-nothing is never wrong for a caller.
    Q_UNUSED(atomically)
    auto job = m_worker->post([saving = std::move(saving), deleting = std::move(deleting), savePolicy](
                                  LocalCloudStore &store) { store.modifyRecords(saving, deleting, savePolicy); });
    co_await job;
}

QCoro::Task<ZoneChanges> LocalCloudDatabase::recordZoneChanges(CloudZoneID zone, std::optional<QByteArray> since)
{
    auto job = m_worker->post([zone, since = std::move(since), pageSize = m_pageSize](LocalCloudStore &store) {
        return store.recordZoneChanges(zone, since, pageSize);
    });
    co_return co_await job;
}

QCoro::Task<> LocalCloudDatabase::deleteZone(CloudZoneID zone)
{
    auto job = m_worker->post([zone](LocalCloudStore &store) { store.deleteZone(zone); });
    co_await job;
}

QCoro::Task<std::optional<CloudRecord>> LocalCloudDatabase::fetchRecord(CloudRecordID id)
{
    auto job = m_worker->post([id](LocalCloudStore &store) { return store.fetchRecord(id); });
    co_return co_await job;
}

QCoro::Task<QList<CloudRecord>> LocalCloudDatabase::records(std::optional<CloudZoneID> zone)
{
    auto job = m_worker->post([zone](LocalCloudStore &store) { return store.records(zone); });
    co_return co_await job;
}
