#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

// Every failure the program reports is an Error: a domain, a code and the text a user is shown.
// Typed errors (cloud, runner, transcriber, store) derive from it so callers can tell them apart;
// errors of the platform (files, processes) arrive as PlatformError with the platform's own text.
class Error : public std::exception
{
public:
    Error(QString domain, qint64 code, QString localizedDescription);

    const QString &domain() const { return m_domain; }
    qint64 code() const { return m_code; }

    // The text shown to the user, in the panel or on the watch.
    const QString &localizedDescription() const { return m_localizedDescription; }

    // "<domain error code: description>", the complete form that log lines carry.
    QString fullDescription() const;

    const char *what() const noexcept override;

private:
    QString m_domain;
    qint64 m_code;
    QString m_localizedDescription;
    QByteArray m_what;
};

// A failure reported by the operating system or Qt (a file that cannot be written, a process that
// cannot be started), passed on unchanged.
class PlatformError : public Error
{
public:
    using Error::Error;

    // errno-style failure with the system's message for it.
    static PlatformError fromErrno(int errorNumber, const QString &context = {});
};

// The user-facing text of any failure: an Error's localized description, else what() as UTF-8.
QString describeError(const std::exception &error);

// The complete text for a log line: an Error's full description, else what() as UTF-8.
QString fullErrorDescription(const std::exception &error);
