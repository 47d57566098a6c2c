#pragma once

#include "platform/SecretStore.h"

#include <chrono>

// Secrets in the system's secret service (the Secret Service over D-Bus, through QtKeychain). Each
// call awaits the keychain's job; a job that does not finish in time (an unlocking prompt nobody
// answers) fails instead of holding its caller forever.
class KeychainSecretStore final : public SecretStore
{
public:
    explicit KeychainSecretStore(QString service, std::chrono::milliseconds timeout = std::chrono::minutes(2));

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString secret) override;
    QCoro::Task<> remove(QString key) override;

    // Whether a failure of the last call meant that no secret service can be reached at all.
    bool lastCallFoundNoService() const { return m_foundNoService; }

private:
    QString m_service;
    std::chrono::milliseconds m_timeout;
    bool m_foundNoService = false;
};
