#include "platform/KeychainSecretStore.h"

#include <qt6keychain/keychain.h>

#include <qcoro/qcorosignal.h>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

struct JobDeleter
{
    void operator()(QKeychain::Job *job) const { job->deleteLater(); }
};

template<typename JobType>
using JobPointer = std::unique_ptr<JobType, JobDeleter>;

template<typename JobType>
JobPointer<JobType> makeJob(const QString &service, const QString &key)
{
    JobPointer<JobType> job(new JobType(service));
    job->setAutoDelete(false);
    // Never the plain-file fallback QtKeychain has: that choice is the program's, with a warning.
    job->setInsecureFallback(false);
    job->setKey(key);
    return job;
}

bool meansNoService(QKeychain::Error error)
{
    return error == QKeychain::NoBackendAvailable || error == QKeychain::NotImplemented
        || error == QKeychain::OtherError;
}

} // namespace

KeychainSecretStore::KeychainSecretStore(QString service, std::chrono::milliseconds timeout)
    : m_service(std::move(service))
    , m_timeout(timeout)
{
}

// Starts the job and waits for it; true when it finished in time.
static QCoro::Task<bool> runJob(QKeychain::Job *job, std::chrono::milliseconds timeout)
{
    auto finished = qCoro(job, &QKeychain::Job::finished, timeout);
    job->start();
    co_return (co_await std::move(finished)).has_value();
}

QCoro::Task<std::optional<QString>> KeychainSecretStore::read(QString key)
{
    auto job = makeJob<QKeychain::ReadPasswordJob>(m_service, key);
    const bool finished = co_await runJob(job.get(), m_timeout);
    m_foundNoService = false;
    if (!finished)
        throw SecretStoreError(u"系统密钥服务没有回应"_s);
    if (job->error() == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (job->error() != QKeychain::NoError) {
        m_foundNoService = meansNoService(job->error());
        throw SecretStoreError(u"无法从系统密钥服务读取登录令牌：%1"_s.arg(job->errorString()), job->error());
    }
    co_return job->textData();
}

QCoro::Task<> KeychainSecretStore::write(QString key, QString secret)
{
    auto job = makeJob<QKeychain::WritePasswordJob>(m_service, key);
    job->setTextData(secret);
    const bool finished = co_await runJob(job.get(), m_timeout);
    m_foundNoService = false;
    if (!finished)
        throw SecretStoreError(u"系统密钥服务没有回应"_s);
    if (job->error() != QKeychain::NoError) {
        m_foundNoService = meansNoService(job->error());
        throw SecretStoreError(u"无法把登录令牌存进系统密钥服务：%1"_s.arg(job->errorString()), job->error());
    }
}

QCoro::Task<> KeychainSecretStore::remove(QString key)
{
    auto job = makeJob<QKeychain::DeletePasswordJob>(m_service, key);
    const bool finished = co_await runJob(job.get(), m_timeout);
    m_foundNoService = false;
    if (!finished)
        throw SecretStoreError(u"系统密钥服务没有回应"_s);
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) {
        m_foundNoService = meansNoService(job->error());
        throw SecretStoreError(u"无法从系统密钥服务删除登录令牌：%1"_s.arg(job->errorString()), job->error());
    }
}
