#pragma once

#include "platform/SecretStore.h"

// Secrets in one JSON file readable only by the user (0600) in a folder only the user can enter
// (0700), for a machine where no secret service runs (a headless box, CI). Every write replaces
// the file atomically.
class FileSecretStore final : public SecretStore
{
public:
    explicit FileSecretStore(QString directory);

    // ~/Library/Application Support/Lumafold/Secrets
    static QString defaultDirectory();

    QString filePath() const;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString secret) override;
    QCoro::Task<> remove(QString key) override;
    QString warning() const override;

    // Synchronous forms: the file is a few hundred bytes.
    std::optional<QString> readNow(const QString &key) const;
    void writeNow(const QString &key, const std::optional<QString> &secret) const;

private:
    QString m_directory;
};
