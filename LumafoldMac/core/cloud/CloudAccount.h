#pragma once

#include "platform/SecretStore.h"
#include "platform/SystemLog.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

// The user's sign-in to the web service for one container and environment: the web-auth token
// (kept in the secret store, never in settings or a log line), whether the service asked for a
// sign-in and where, and what went wrong with the token last. The web database reads and rotates
// the token here; the panel and the command line sign in and out here.
class CloudAccount : public QObject
{
    Q_OBJECT

public:
    struct Identity
    {
        QString containerIdentifier;
        QString environment;
        // The service's base address; a sign-in page on its own loopback origin is trusted too.
        QUrl serviceURL;
    };

    CloudAccount(Identity identity, std::shared_ptr<SecretStore> store, LogSink log = {}, QObject *parent = nullptr);
    ~CloudAccount() override;

    const Identity &identity() const { return m_identity; }
    // The secret store's name for this account's token.
    QString secretKey() const;

    // The token, read from the store at the first call. Throws SecretStoreError when the store
    // cannot be read.
    QCoro::Task<std::optional<QString>> token();
    // A token the service handed back in place of the one sent: used at once, then stored. A
    // failed store write is logged and shown, never thrown: the request itself went through.
    QCoro::Task<> adoptRotatedToken(QString token);
    // The final sign-in address (or the token alone) pasted or forwarded back. Throws
    // SecretStoreError when the token could not be stored (it is still used until the program
    // ends), std::invalid_argument-like Error when no token is in the text.
    QCoro::Task<> signIn(QString urlOrToken);
    // Forgets the token here and in the store.
    QCoro::Task<> signOut();

    // The service refused the token (or there was none). redirectURL is kept only when it leads to
    // the service's own sign-in page over https.
    void requireSignIn(const std::optional<QUrl> &redirectURL);

    // What the status shows.
    bool hasToken() const { return m_token.has_value(); }
    bool isSignInRequired() const { return m_isSignInRequired; }
    const std::optional<QUrl> &signInURL() const { return m_signInURL; }
    const std::optional<QString> &problem() const { return m_problem; }
    QString storeWarning() const { return m_store->warning(); }

    // The token in a pasted callback address or query ("…ckWebAuthToken=…"), decoded once, or the
    // text itself when it is a bare token; nothing when neither.
    static std::optional<QString> tokenFromCallback(const QString &urlOrToken);
    // https on the service's sign-in hosts; for a service on a loopback address, its own origin.
    bool isTrustedSignInURL(const QUrl &url) const;

Q_SIGNALS:
    void changed();

private:
    void setProblem(const std::optional<QString> &problem);

    Identity m_identity;
    std::shared_ptr<SecretStore> m_store;
    LogSink m_log;
    bool m_isLoaded = false;
    std::optional<QString> m_token;
    bool m_isSignInRequired = false;
    std::optional<QUrl> m_signInURL;
    std::optional<QString> m_problem;
};

// Text that is not a sign-in token.
class SignInError : public Error
{
public:
    explicit SignInError(const QString &description);
};
