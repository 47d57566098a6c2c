#include "platform/SystemSecretStore.h"

#include <QFileInfo>

using namespace Qt::StringLiterals;

SystemSecretStore::SystemSecretStore(QString service, QString fallbackDirectory)
    : m_keychain(std::make_unique<KeychainSecretStore>(std::move(service)))
    , m_file(std::make_unique<FileSecretStore>(std::move(fallbackDirectory)))
{
    if (!hasSessionBus())
        m_chosen = m_file.get();
}

bool SystemSecretStore::hasSessionBus()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + u"/bus"_s);
}

QCoro::Task<std::optional<QString>> SystemSecretStore::decideWith(const QString &key)
{
    std::optional<QString> secret;
    try {
        secret = co_await m_keychain->read(key);
        m_chosen = m_keychain.get();
    } catch (const SecretStoreError &) {
        if (!m_keychain->lastCallFoundNoService())
            throw;
        m_chosen = m_file.get();
    }
    if (m_chosen == m_file.get())
        secret = co_await m_file->read(key);
    co_return secret;
}

QCoro::Task<std::optional<QString>> SystemSecretStore::read(QString key)
{
    if (!m_chosen)
        co_return co_await decideWith(key);
    co_return co_await m_chosen->read(std::move(key));
}

QCoro::Task<> SystemSecretStore::write(QString key, QString secret)
{
    if (!m_chosen)
        co_await decideWith(key);
    co_await m_chosen->write(std::move(key), std::move(secret));
}

QCoro::Task<> SystemSecretStore::remove(QString key)
{
    if (!m_chosen)
        co_await decideWith(key);
    co_await m_chosen->remove(std::move(key));
}

QString SystemSecretStore::warning() const
{
    return m_chosen == m_file.get() ? m_file->warning() : QString();
}
