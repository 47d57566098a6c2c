#include "cloud/WebCloudErrors.h"

#include <QJsonValue>

#include <cmath>

using namespace Qt::StringLiterals;

namespace WebCloudErrors {

namespace {

QString withReason(const QString &text, const QString &reason)
{
    return reason.isEmpty() ? text : text + u"（"_s + reason + u"）"_s;
}

// The service's word for a change token it no longer knows is not documented; these are the
// answers observed or expected for it.
bool concernsTheToken(const ServiceError &error)
{
    const QString reason = error.reason.toLower();
    return error.serverErrorCode == u"BAD_REQUEST"_s || error.serverErrorCode == u"CHANGE_TOKEN_EXPIRED"_s
        || reason.contains(u"token"_s) || reason.contains(u"knowledge"_s);
}

} // namespace

std::optional<ServiceError> serviceError(const QJsonObject &object)
{
    const QJsonValue code = object.value(u"serverErrorCode"_s);
    if (!code.isString())
        return std::nullopt;
    ServiceError error;
    error.serverErrorCode = code.toString();
    error.reason = object.value(u"reason"_s).toString();
    const QJsonValue retryAfter = object.value(u"retryAfter"_s);
    if (retryAfter.isDouble() && std::isfinite(retryAfter.toDouble()) && retryAfter.toDouble() > 0)
        error.retryAfter = std::chrono::seconds(qint64(std::ceil(std::min(retryAfter.toDouble(), 86400.0))));
    const QJsonValue redirect = object.value(u"redirectURL"_s);
    if (redirect.isString()) {
        const QUrl url(redirect.toString(), QUrl::StrictMode);
        if (url.isValid())
            error.redirectURL = url;
    }
    return error;
}

bool isExistingZone(const ServiceError &error)
{
    return error.serverErrorCode == u"EXISTS"_s;
}

CloudError fromService(const ServiceError &error, int httpStatus, Request request)
{
    const QString &code = error.serverErrorCode;
    if (request == Request::ChangesSinceToken && code != u"ZONE_NOT_FOUND"_s && code != u"AUTHENTICATION_REQUIRED"_s
        && code != u"THROTTLED"_s && concernsTheToken(error))
        return CloudError(CloudError::ChangeTokenExpired, u"iCloud 不再认得上次读到的位置，将从头读取"_s);
    if (code == u"AUTHENTICATION_REQUIRED"_s)
        return CloudError(CloudError::NotAuthenticated, u"需要登录 iCloud"_s);
    if (code == u"AUTHENTICATION_FAILED"_s)
        return CloudError(CloudError::NotAuthenticated,
                          withReason(u"iCloud 不接受这个 API 令牌：请检查容器、环境和 API 令牌"_s, error.reason));
    if (code == u"ACCESS_DENIED"_s)
        return CloudError(CloudError::PermissionFailure, withReason(u"iCloud 拒绝访问"_s, error.reason));
    if (code == u"ATOMIC_ERROR"_s)
        return CloudError(CloudError::BatchRequestFailed, u"同一批里有一项失败，这一批都没有保存"_s);
    if (code == u"BAD_REQUEST"_s)
        return CloudError(CloudError::InvalidArguments, withReason(u"iCloud 拒绝了这个请求"_s, error.reason));
    if (code == u"CONFLICT"_s)
        return CloudError(CloudError::ServerRecordChanged, u"记录在 iCloud 上已经被改过"_s);
    if (code == u"EXISTS"_s)
        return CloudError(CloudError::ServerRecordChanged, u"记录在 iCloud 上已经存在"_s);
    if (code == u"INTERNAL_ERROR"_s)
        return CloudError(CloudError::InternalError, u"iCloud 服务器内部出错"_s);
    if (code == u"NOT_FOUND"_s)
        return CloudError(CloudError::UnknownItem, u"iCloud 上没有这条记录"_s);
    if (code == u"QUOTA_EXCEEDED"_s)
        return CloudError(CloudError::QuotaExceeded, u"iCloud 储存空间已满"_s);
    if (code == u"THROTTLED"_s) {
        const qint64 seconds = error.retryAfter ? error.retryAfter->count() : 0;
        return CloudError(CloudError::RequestRateLimited, seconds > 0 ? u"iCloud 请求太频繁，%1 秒后再试"_s.arg(seconds)
                                                                      : u"iCloud 请求太频繁，稍后再试"_s);
    }
    if (code == u"TRY_AGAIN_LATER"_s)
        return CloudError(CloudError::ServiceUnavailable, u"iCloud 暂时不可用，稍后再试"_s);
    if (code == u"VALIDATING_REFERENCE_ERROR"_s)
        return CloudError(CloudError::ReferenceViolation, u"记录引用的另一条记录不存在"_s);
    if (code == u"ZONE_NOT_FOUND"_s)
        return CloudError(CloudError::ZoneNotFound, u"iCloud 上没有这个区域"_s);
    if (httpStatus >= 500)
        return CloudError(CloudError::ServiceUnavailable,
                          withReason(u"iCloud 暂时不可用（%1）"_s.arg(code), error.reason));
    return CloudError(CloudError::ServerRejectedRequest,
                      withReason(u"iCloud 拒绝了这个请求（%1）"_s.arg(code), error.reason));
}

CloudError fromHttpStatus(int httpStatus)
{
    if (httpStatus == 401 || httpStatus == 421)
        return CloudError(CloudError::NotAuthenticated, u"需要登录 iCloud（HTTP %1）"_s.arg(httpStatus));
    if (httpStatus == 429)
        return CloudError(CloudError::RequestRateLimited, u"iCloud 请求太频繁，稍后再试"_s);
    if (httpStatus >= 500)
        return CloudError(CloudError::ServiceUnavailable, u"iCloud 暂时不可用（HTTP %1）"_s.arg(httpStatus));
    return CloudError(CloudError::ServerRejectedRequest, u"iCloud 拒绝了这个请求（HTTP %1）"_s.arg(httpStatus));
}

CloudError fromTransport(QNetworkReply::NetworkError error, const QString &detail)
{
    switch (error) {
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
        return CloudError(CloudError::NetworkFailure, u"iCloud 太久没有回应"_s);
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return CloudError(CloudError::NetworkUnavailable, withReason(u"网络不可用，连不上 iCloud"_s, detail));
    case QNetworkReply::SslHandshakeFailedError:
        return CloudError(CloudError::NetworkFailure, withReason(u"和 iCloud 的安全连接没有建立"_s, detail));
    default:
        return CloudError(CloudError::NetworkFailure, withReason(u"和 iCloud 的连接断了"_s, detail));
    }
}

CloudError unreadableAnswer(const QString &detail)
{
    return CloudError(CloudError::InternalError, u"iCloud 的回答不完整或看不懂：%1"_s.arg(detail));
}

} // namespace WebCloudErrors
