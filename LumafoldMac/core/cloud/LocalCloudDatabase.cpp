#include "cloud/LocalCloudDatabase.h"

#include "cloud/LocalCloudStore.h"
#include "platform/Paths.h"

#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <exception>
#include <type_traits>
#include <variant>

using namespace Qt::StringLiterals;

namespace {

// What a job on the worker thread hands back: its value or what it threw. Exceptions are carried
// by hand because QFuture only transports QException subclasses.
template<typename T>
struct Outcome
{
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::optional<Value> value;
    std::exception_ptr failure;

    // On the calling thread, once the job is done.
    Value take()
    {
        if (failure)
            std::rethrow_exception(failure);
        return std::move(*value);
    }
};

} // namespace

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
    auto post(Function function) -> QFuture<Outcome<std::invoke_result_t<Function, LocalCloudStore &>>>
    {
        using Result = std::invoke_result_t<Function, LocalCloudStore &>;
        return QtConcurrent::run(&m_pool, [store = &m_store, function = std::move(function)]() {
            Outcome<Result> outcome;
            try {
                if constexpr (std::is_void_v<Result>) {
                    function(*store);
                    outcome.value.emplace();
                } else {
                    outcome.value.emplace(function(*store));
                }
            } catch (...) {
                outcome.failure = std::current_exception();
            }
            return outcome;
        });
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

// Each operation posts its job first and only then suspends on the job's future, so no lambda
// or other temporary lives across the suspension.
QCoro::Task<> LocalCloudDatabase::saveZone(CloudZoneID zone)
{
    const auto job = m_worker->post([zone](LocalCloudStore &store) { store.saveZone(zone); });
    auto outcome = co_await job;
    outcome.take();
}

QCoro::Task<> LocalCloudDatabase::modifyRecords(QList<CloudRecord> saving, QList<CloudRecordID> deleting,
                                                SavePolicy savePolicy, bool atomically)
{
    // Non-atomic calls are atomic too: all-or-nothing is never wrong for a caller.
    Q_UNUSED(atomically)
    const auto job = m_worker->post([saving = std::move(saving), deleting = std::move(deleting),
                                     savePolicy](LocalCloudStore &store) {
        store.modifyRecords(saving, deleting, savePolicy);
    });
    auto outcome = co_await job;
    outcome.take();
}

QCoro::Task<ZoneChanges> LocalCloudDatabase::recordZoneChanges(CloudZoneID zone, std::optional<QByteArray> since)
{
    const auto job = m_worker->post([zone, since = std::move(since), pageSize = m_pageSize](LocalCloudStore &store) {
        return store.recordZoneChanges(zone, since, pageSize);
    });
    auto outcome = co_await job;
    co_return outcome.take();
}

QCoro::Task<> LocalCloudDatabase::deleteZone(CloudZoneID zone)
{
    const auto job = m_worker->post([zone](LocalCloudStore &store) { store.deleteZone(zone); });
    auto outcome = co_await job;
    outcome.take();
}

QCoro::Task<std::optional<CloudRecord>> LocalCloudDatabase::fetchRecord(CloudRecordID id)
{
    const auto job = m_worker->post([id](LocalCloudStore &store) { return store.fetchRecord(id); });
    auto outcome = co_await job;
    co_return outcome.take();
}

QCoro::Task<QList<CloudRecord>> LocalCloudDatabase::records(std::optional<CloudZoneID> zone)
{
    const auto job = m_worker->post([zone](LocalCloudStore &store) { return store.records(zone); });
    auto outcome = co_await job;
    co_return outcome.take();
}
