#pragma once

#include "platform/Error.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

// Where the program keeps a secret (the web sign-in token): small named texts, read and written
// asynchronously so that a store that asks the user (an unlocking prompt) never blocks the main
// thread. Failures are thrown as SecretStoreError.
class SecretStore
{
public:
    virtual ~SecretStore() = default;

    // The secret under key, or nothing when none is stored.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<> write(QString key, QString secret) = 0;
    // Removing a key that holds nothing is no failure.
    virtual QCoro::Task<> remove(QString key) = 0;

    // A one-line warning for the status when the secrets are kept less safely than the user may
    // expect (a plain file instead of the system's secret service); empty otherwise.
    virtual QString warning() const { return {}; }
};

class SecretStoreError : public Error
{
public:
    explicit SecretStoreError(const QString &description, qint64 code = 0);

    static QString domainName();
};
