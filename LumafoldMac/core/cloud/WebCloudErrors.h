#pragma once

#include "cloud/CloudError.h"

#include <QJsonObject>
#include <QNetworkReply>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

// The web service's failures turned into the cloud's own codes, each with the words the status
// line shows after "iCloud 出错：". One table for whole answers and for the entries of a batch.
namespace WebCloudErrors {

// What the service said about a failed request or one failed entry of a batch.
struct ServiceError
{
    QString serverErrorCode;
    QString reason;
    std::optional<std::chrono::seconds> retryAfter;
    std::optional<QUrl> redirectURL;
};

// The failure members of an object, when it has a "serverErrorCode"; nothing otherwise.
// Members of the wrong type count as absent: a failure is reported whatever its shape.
std::optional<ServiceError> serviceError(const QJsonObject &object);

// What the request was, where the mapping depends on it.
enum class Request {
    Other,
    // A change read that carried a sync token: a refusal there means the token is no longer known.
    ChangesSinceToken,
    // A zone save: a zone that exists already is no failure.
    ZoneSave,
    // A record create: a record that exists already conflicts.
    RecordCreate,
};

// A failure from the service, by its code, else by the HTTP status (0 for an entry of a batch).
CloudError fromService(const ServiceError &error, int httpStatus, Request request = Request::Other);
// An HTTP failure without a service body (a proxy's page, a bare 5xx).
CloudError fromHttpStatus(int httpStatus);
// No HTTP answer at all. detail: the platform's text, with nothing secret in it.
CloudError fromTransport(QNetworkReply::NetworkError error, const QString &detail);
// An answer that does not have the shape the protocol gives it.
CloudError unreadableAnswer(const QString &detail);

// The zone exists already: a zone save's success.
bool isExistingZone(const ServiceError &error);

} // namespace WebCloudErrors
