#pragma once

#include "platform/SecretStore.h"

#include <QHash>

// A secret store in memory, with a switch that makes every call fail as a locked or missing
// secret service would.
class MemorySecretStore final : public SecretStore
{
public:
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        ++reads;
        failIfAsked();
        co_return secrets.contains(key) ? std::optional(secrets.value(key)) : std::nullopt;
    }
    QCoro::Task<> write(QString key, QString secret) override
    {
        ++writes;
        failIfAsked();
        secrets.insert(key, secret);
        co_return;
    }
    QCoro::Task<> remove(QString key) override
    {
        failIfAsked();
        secrets.remove(key);
        co_return;
    }

    QHash<QString, QString> secrets;
    bool failing = false;
    int reads = 0;
    int writes = 0;

private:
    void failIfAsked() const
    {
        if (failing)
            throw SecretStoreError(QStringLiteral("密钥服务被锁住了"));
    }
};
