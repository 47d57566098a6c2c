#pragma once

#include "platform/Error.h"

// A failure of the cloud database, in the domain "CKErrorDomain" with the service's own codes.
class CloudError : public Error
{
public:
    enum Code : int {
        InternalError = 1,
        PartialFailure = 2,
        NetworkUnavailable = 3,
        NetworkFailure = 4,
        BadContainer = 5,
        ServiceUnavailable = 6,
        RequestRateLimited = 7,
        MissingEntitlement = 8,
        NotAuthenticated = 9,
        PermissionFailure = 10,
        UnknownItem = 11,
        InvalidArguments = 12,
        ServerRecordChanged = 14,
        ServerRejectedRequest = 15,
        ChangeTokenExpired = 21,
        BatchRequestFailed = 22,
        ZoneBusy = 23,
        BadDatabase = 24,
        QuotaExceeded = 25,
        ZoneNotFound = 26,
        LimitExceeded = 27,
        ReferenceViolation = 31,
    };

    CloudError(Code code, QString message);

    Code cloudCode() const { return static_cast<Code>(code()); }
    bool isChangeTokenExpired() const { return cloudCode() == ChangeTokenExpired; }

    static QString domainName();
};
