#include "platform/SecretStore.h"

using namespace Qt::StringLiterals;

SecretStoreError::SecretStoreError(const QString &description, qint64 code)
    : Error(domainName(), code, description)
{
}

QString SecretStoreError::domainName()
{
    return u"LumafoldSecretStore"_s;
}
