#include "platform/Error.h"

#include <cstring>

using namespace Qt::StringLiterals;

Error::Error(QString domain, qint64 code, QString localizedDescription)
    : m_domain(std::move(domain))
    , m_code(code)
    , m_localizedDescription(std::move(localizedDescription))
    , m_what(fullDescription().toUtf8())
{
}

QString Error::fullDescription() const
{
    return u"<%1 error %2: %3>"_s.arg(m_domain).arg(m_code).arg(m_localizedDescription);
}

const char *Error::what() const noexcept
{
    return m_what.constData();
}

PlatformError PlatformError::fromErrno(int errorNumber, const QString &context)
{
    const QString message = QString::fromLocal8Bit(std::strerror(errorNumber));
    return PlatformError(u"NSPOSIXErrorDomain"_s, errorNumber,
                         context.isEmpty() ? message : u"%1: %2"_s.arg(context, message));
}

QString describeError(const std::exception &error)
{
    if (const auto *typed = dynamic_cast<const Error *>(&error))
        return typed->localizedDescription();
    return QString::fromUtf8(error.what());
}

QString fullErrorDescription(const std::exception &error)
{
    if (const auto *typed = dynamic_cast<const Error *>(&error))
        return typed->fullDescription();
    return QString::fromUtf8(error.what());
}
