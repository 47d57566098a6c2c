#pragma once

#include "platform/FileSecretStore.h"
#include "platform/KeychainSecretStore.h"

#include <memory>

// The secret store the program uses: the system's secret service when one answers, else the
// private file (with the file's warning in the status). Decided once per process, at the first
// call: a session without a D-Bus session bus goes to the file at once, without asking.
class SystemSecretStore final : public SecretStore
{
public:
    explicit SystemSecretStore(QString service = QStringLiteral("LumafoldMac"),
                               QString fallbackDirectory = FileSecretStore::defaultDirectory());

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString secret) override;
    QCoro::Task<> remove(QString key) override;
    QString warning() const override;

    static bool hasSessionBus();

private:
    // Tries the keychain with this read; falls back to the file when no service answers.
    QCoro::Task<std::optional<QString>> decideWith(const QString &key);

    std::unique_ptr<KeychainSecretStore> m_keychain;
    std::unique_ptr<FileSecretStore> m_file;
    SecretStore *m_chosen = nullptr;
};
