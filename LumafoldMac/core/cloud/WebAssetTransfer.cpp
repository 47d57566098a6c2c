#include "cloud/WebAssetTransfer.h"

#include "cloud/CloudError.h"
#include "cloud/NetworkReplyPointer.h"
#include "cloud/WebCloudErrors.h"

#include <QFile>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <qcoro/qcoronetworkreply.h>

using namespace Qt::StringLiterals;

namespace {

// The documented ceiling of one asset is 50 MB; anything much larger is not an asset of ours.
constexpr qint64 largestAsset = qint64(64) * 1024 * 1024;

// A downloaded file and the folder it lives in; both go with the last asset value using them.
class DownloadedFile
{
public:
    DownloadedFile(QString path, std::shared_ptr<QTemporaryDir> folder)
        : path(std::move(path))
        , m_folder(std::move(folder))
    {
    }
    ~DownloadedFile() { QFile::remove(path); }
    DownloadedFile(const DownloadedFile &) = delete;
    DownloadedFile &operator=(const DownloadedFile &) = delete;

    const QString path;

private:
    std::shared_ptr<QTemporaryDir> m_folder;
};

QNetworkRequest fileRequest(const QUrl &url, std::chrono::milliseconds timeout)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(int(timeout.count()));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    return request;
}

// A transfer's failure without the address, which may carry a short-lived key.
CloudError transferFailure(const QNetworkReply &reply, const QString &what)
{
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 0)
        return CloudError(status >= 500 ? CloudError::ServiceUnavailable : CloudError::NetworkFailure,
                          u"%1失败（HTTP %2）"_s.arg(what).arg(status));
    const CloudError transport = WebCloudErrors::fromTransport(reply.error(), QString());
    return CloudError(transport.cloudCode(), what + u"失败："_s + transport.localizedDescription());
}

} // namespace

WebAssetTransfer::WebAssetTransfer(QUrl serviceURL, std::chrono::milliseconds timeout)
    : m_serviceURL(std::move(serviceURL))
    , m_timeout(timeout)
{
}

WebAssetTransfer::~WebAssetTransfer() = default;

QString WebAssetTransfer::folderPath() const
{
    return m_folder ? m_folder->path() : QString();
}

bool WebAssetTransfer::isAcceptedFileURL(const QUrl &url) const
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    if (url.scheme() == u"https"_s)
        return true;
    // Plain http only where the service itself is: a local stand-in.
    return url.scheme() == u"http"_s && m_serviceURL.scheme() == u"http"_s && url.host() == m_serviceURL.host()
        && url.port(-1) == m_serviceURL.port(-1);
}

QCoro::Task<CloudAsset> WebAssetTransfer::download(QString downloadURL, qint64 expectedSize)
{
    const QUrl url(downloadURL.replace(u"${f}"_s, u"asset"_s), QUrl::TolerantMode);
    if (!isAcceptedFileURL(url))
        throw WebCloudErrors::unreadableAnswer(u"附件的下载地址不可信"_s);
    if (expectedSize > largestAsset)
        throw CloudError(CloudError::LimitExceeded, u"附件太大（%1 字节）"_s.arg(expectedSize));

    if (!m_folder) {
        // QTemporaryDir makes it 0700 and QTemporaryFile its files 0600: the audio is the user's alone.
        auto folder = std::make_shared<QTemporaryDir>(QDir::tempPath() + u"/lumafold-assets-XXXXXX"_s);
        if (!folder->isValid())
            throw CloudError(CloudError::InternalError,
                             u"无法建立存放附件的临时文件夹：%1"_s.arg(folder->errorString()));
        m_folder = std::move(folder);
    }
    QTemporaryFile file(m_folder->path() + u"/asset-XXXXXX"_s);
    if (!file.open())
        throw CloudError(CloudError::InternalError, u"无法建立附件的临时文件：%1"_s.arg(file.errorString()));
    // Removed by the asset value's lifetime from here on, or by this object on failure.
    auto downloaded = std::make_shared<DownloadedFile>(file.fileName(), m_folder);
    file.setAutoRemove(false);

    NetworkReplyPointer reply(m_network.get(fileRequest(url, m_timeout)));
    qint64 received = 0;
    bool writeFailed = false;
    QObject::connect(reply.get(), &QIODevice::readyRead, reply.get(), [&, replyPointer = reply.get()] {
        const QByteArray chunk = replyPointer->readAll();
        received += chunk.size();
        if (received > expectedSize || file.write(chunk) != chunk.size()) {
            writeFailed = true;
            replyPointer->abort();
        }
    });
    co_await qCoro(reply.get()).waitForFinished();
    // The connection goes before the frame's locals it captured.
    QObject::disconnect(reply.get(), &QIODevice::readyRead, nullptr, nullptr);
    if (!writeFailed && reply->error() == QNetworkReply::NoError) {
        const QByteArray rest = reply->readAll();
        received += rest.size();
        writeFailed = received > expectedSize || file.write(rest) != rest.size();
    }
    if (received > expectedSize)
        throw CloudError(CloudError::NetworkFailure, u"附件比 iCloud 说的大"_s);
    if (writeFailed)
        throw CloudError(CloudError::InternalError, u"附件写不进临时文件：%1"_s.arg(file.errorString()));
    if (reply->error() != QNetworkReply::NoError)
        throw transferFailure(*reply, u"附件下载"_s);
    if (!file.flush())
        throw CloudError(CloudError::InternalError, u"附件写不进临时文件：%1"_s.arg(file.errorString()));
    if (received != expectedSize)
        throw CloudError(CloudError::NetworkFailure,
                         u"附件不完整：收到 %1 字节，应有 %2 字节"_s.arg(received).arg(expectedSize));
    file.close();
    co_return CloudAsset(downloaded->path, downloaded);
}

QCoro::Task<QJsonObject> WebAssetTransfer::upload(QUrl uploadURL, QString filePath)
{
    if (!isAcceptedFileURL(uploadURL))
        throw WebCloudErrors::unreadableAnswer(u"附件的上传地址不可信"_s);
    auto file = std::make_unique<QFile>(filePath);
    if (!file->open(QIODevice::ReadOnly))
        throw CloudError(CloudError::InvalidArguments, u"附件文件读不出来：%1"_s.arg(filePath));
    if (file->size() > largestAsset)
        throw CloudError(CloudError::LimitExceeded, u"附件太大（%1 字节）"_s.arg(file->size()));

    QNetworkRequest request = fileRequest(uploadURL, m_timeout);
    request.setHeader(QNetworkRequest::ContentTypeHeader, u"application/octet-stream"_s);
    NetworkReplyPointer reply(m_network.post(request, file.get()));
    co_await qCoro(reply.get()).waitForFinished();
    if (reply->error() != QNetworkReply::NoError)
        throw transferFailure(*reply, u"附件上传"_s);
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(reply->readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        throw WebCloudErrors::unreadableAnswer(u"附件上传的回答不是 JSON 对象"_s);
    const QJsonValue singleFile = document.object().value(u"singleFile"_s);
    if (!singleFile.isObject())
        throw WebCloudErrors::unreadableAnswer(u"附件上传的回答缺少 singleFile"_s);
    co_return singleFile.toObject();
}
