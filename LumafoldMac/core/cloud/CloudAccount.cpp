#include "cloud/CloudAccount.h"

#include <QHostAddress>
#include <QUrlQuery>

using namespace Qt::StringLiterals;

namespace {

bool isLoopback(const QUrl &url)
{
    const QString host = url.host();
    if (host == u"localhost"_s)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

bool looksLikeToken(const QString &text)
{
    if (text.size() < 8 || text.size() > 8192)
        return false;
    for (const QChar character : text) {
        if (character.unicode() <= 0x20 || character.unicode() >= 0x7f)
            return false;
    }
    return true;
}

std::optional<QString> tokenInQuery(const QUrlQuery &query)
{
    // The reference names the parameter ckWebAuthToken; the sign-in page's script sends ckSession.
    for (const QString &name : {u"ckWebAuthToken"_s, u"ckSession"_s}) {
        if (query.hasQueryItem(name)) {
            const QString value = query.queryItemValue(name, QUrl::FullyDecoded);
            if (looksLikeToken(value))
                return value;
        }
    }
    return std::nullopt;
}

} // namespace

SignInError::SignInError(const QString &description)
    : Error(u"LumafoldSignIn"_s, 1, description)
{
}

CloudAccount::CloudAccount(Identity identity, std::shared_ptr<SecretStore> store, LogSink log, QObject *parent)
    : QObject(parent)
    , m_identity(std::move(identity))
    , m_store(std::move(store))
    , m_log(std::move(log))
{
    if (!m_log)
        m_log = SystemLog::write;
}

CloudAccount::~CloudAccount() = default;

QString CloudAccount::secretKey() const
{
    // A token is bound to the container and environment it was issued for.
    return u"webAuthToken/%1/%2"_s.arg(m_identity.containerIdentifier, m_identity.environment);
}

QCoro::Task<std::optional<QString>> CloudAccount::token()
{
    if (!m_isLoaded) {
        std::optional<QString> stored;
        try {
            stored = co_await m_store->read(secretKey());
        } catch (const SecretStoreError &error) {
            setProblem(error.localizedDescription());
            throw;
        }
        // A sign-in that arrived while the store was being read wins.
        if (!m_isLoaded) {
            m_isLoaded = true;
            m_token = stored;
            Q_EMIT changed();
        }
    }
    co_return m_token;
}

QCoro::Task<> CloudAccount::adoptRotatedToken(QString token)
{
    if (token.isEmpty() || m_token == token)
        co_return;
    // Used from the next request on; the old one stays stored until the new one is.
    m_token = token;
    m_isLoaded = true;
    try {
        co_await m_store->write(secretKey(), token);
        setProblem(std::nullopt);
    } catch (const SecretStoreError &error) {
        setProblem(error.localizedDescription());
        m_log(u"LumafoldMac could not store the rotated sign-in token: "_s + error.fullDescription());
    }
}

QCoro::Task<> CloudAccount::signIn(QString urlOrToken)
{
    const std::optional<QString> token = tokenFromCallback(urlOrToken);
    if (!token)
        throw SignInError(u"这里面没有 iCloud 登录令牌：应是登录后地址栏里的完整地址，或其中 ckWebAuthToken 的值"_s);
    m_token = *token;
    m_isLoaded = true;
    m_isSignInRequired = false;
    m_signInURL.reset();
    Q_EMIT changed();
    try {
        co_await m_store->write(secretKey(), *token);
    } catch (const SecretStoreError &error) {
        setProblem(error.localizedDescription());
        throw;
    }
    setProblem(std::nullopt);
}

QCoro::Task<> CloudAccount::signOut()
{
    m_token.reset();
    m_isLoaded = true;
    m_signInURL.reset();
    Q_EMIT changed();
    try {
        co_await m_store->remove(secretKey());
    } catch (const SecretStoreError &error) {
        setProblem(error.localizedDescription());
        throw;
    }
    setProblem(std::nullopt);
}

void CloudAccount::requireSignIn(const std::optional<QUrl> &redirectURL)
{
    m_isSignInRequired = true;
    if (redirectURL && isTrustedSignInURL(*redirectURL)) {
        m_signInURL = redirectURL;
    } else if (redirectURL) {
        m_signInURL.reset();
        m_log(u"LumafoldMac ignored a sign-in address on an untrusted host: "_s + redirectURL->host());
    }
    Q_EMIT changed();
}

void CloudAccount::setProblem(const std::optional<QString> &problem)
{
    if (m_problem == problem)
        return;
    m_problem = problem;
    Q_EMIT changed();
}

std::optional<QString> CloudAccount::tokenFromCallback(const QString &urlOrToken)
{
    const QString text = urlOrToken.trimmed();
    if (text.contains(u"://"_s)) {
        const QUrl url(text, QUrl::TolerantMode);
        if (!url.isValid())
            return std::nullopt;
        if (auto token = tokenInQuery(QUrlQuery(url)))
            return token;
        // Some callbacks carry the parameters after '#'.
        return tokenInQuery(QUrlQuery(url.fragment(QUrl::FullyEncoded)));
    }
    if (text.contains(u"ckWebAuthToken="_s) || text.contains(u"ckSession="_s))
        return tokenInQuery(QUrlQuery(text.mid(text.indexOf(u'?') + 1)));
    if (looksLikeToken(text))
        return text;
    return std::nullopt;
}

bool CloudAccount::isTrustedSignInURL(const QUrl &url) const
{
    if (!url.isValid() || !url.userInfo().isEmpty())
        return false;
    const QString host = url.host().toLower();
    if (url.scheme() == u"https"_s
        && (host == u"apple.com"_s || host.endsWith(u".apple.com"_s) || host == u"icloud.com"_s
            || host.endsWith(u".icloud.com"_s)))
        return true;
    // A local stand-in of the service (lumafold-cloud serve) hands out its own sign-in page.
    const QUrl &service = m_identity.serviceURL;
    return isLoopback(service) && url.scheme() == service.scheme() && host == service.host().toLower()
        && url.port(-1) == service.port(-1);
}
