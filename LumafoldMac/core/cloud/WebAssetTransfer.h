#pragma once

#include "cloud/CloudRecord.h"

#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

class QTemporaryDir;

// Moves asset bytes between this machine and the service's file host, on a connection pool of its
// own (sharing one with the API host has been seen to fail). A download lands in a private file
// (0600) in a private folder (0700) that lives as long as some copy of the asset value does.
class WebAssetTransfer
{
public:
    // serviceURL: a plain-http file address is accepted only on the origin of a loopback service.
    WebAssetTransfer(QUrl serviceURL, std::chrono::milliseconds timeout);
    ~WebAssetTransfer();

    // Fetches the asset (its "${f}" replaced by a file name) and checks its byte count. Throws
    // CloudError; nothing is left behind on failure.
    QCoro::Task<CloudAsset> download(QString downloadURL, qint64 expectedSize);
    // Sends the file's bytes to an upload address; returns the "singleFile" dictionary the record
    // save refers to. Throws CloudError.
    QCoro::Task<QJsonObject> upload(QUrl uploadURL, QString filePath);

    // The private folder downloads go to, created at the first download.
    QString folderPath() const;

    bool isAcceptedFileURL(const QUrl &url) const;

private:
    QUrl m_serviceURL;
    std::chrono::milliseconds m_timeout;
    QNetworkAccessManager m_network;
    std::shared_ptr<QTemporaryDir> m_folder;
};
