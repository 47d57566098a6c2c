#include "platform/FileSecretStore.h"

#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

FileSecretStore::FileSecretStore(QString directory)
    : m_directory(std::move(directory))
{
}

QString FileSecretStore::defaultDirectory()
{
    return Paths::applicationSupport() + u"/Secrets"_s;
}

QString FileSecretStore::filePath() const
{
    return m_directory + u"/secrets.json"_s;
}

QString FileSecretStore::warning() const
{
    return u"没有系统密钥服务：登录令牌保存在只有你能读的文件 %1 里"_s.arg(filePath());
}

std::optional<QString> FileSecretStore::readNow(const QString &key) const
{
    QFile file(filePath());
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        throw SecretStoreError(u"无法读取 %1：%2"_s.arg(file.fileName(), file.errorString()));
    const QJsonValue value = QJsonDocument::fromJson(file.readAll()).object().value(key);
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

void FileSecretStore::writeNow(const QString &key, const std::optional<QString> &secret) const
{
    // The folder first, private before anything secret lands in it.
    if (!QDir().mkpath(m_directory) || ::chmod(QFile::encodeName(m_directory).constData(), 0700) != 0)
        throw SecretStoreError(u"无法建立私有文件夹 %1"_s.arg(m_directory));

    QJsonObject secrets;
    QFile existing(filePath());
    if (existing.open(QIODevice::ReadOnly))
        secrets = QJsonDocument::fromJson(existing.readAll()).object();
    existing.close();
    if (secret)
        secrets.insert(key, *secret);
    else if (secrets.contains(key))
        secrets.remove(key);
    else
        return;

    QSaveFile file(filePath());
    if (!file.open(QIODevice::WriteOnly))
        throw SecretStoreError(u"无法写入 %1：%2"_s.arg(file.fileName(), file.errorString()));
    // Private before the first byte is written; the rename keeps the mode.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(secrets).toJson(QJsonDocument::Compact));
    if (!file.commit())
        throw SecretStoreError(u"无法写入 %1：%2"_s.arg(file.fileName(), file.errorString()));
}

QCoro::Task<std::optional<QString>> FileSecretStore::read(QString key)
{
    co_return readNow(key);
}

QCoro::Task<> FileSecretStore::write(QString key, QString secret)
{
    writeNow(key, secret);
    co_return;
}

QCoro::Task<> FileSecretStore::remove(QString key)
{
    writeNow(key, std::nullopt);
    co_return;
}
