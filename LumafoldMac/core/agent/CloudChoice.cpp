#include "agent/CloudChoice.h"

#include "cloud/LocalCloudDatabase.h"
#include "cloud/TalkSchema.h"
#include "platform/SystemSecretStore.h"

using namespace Qt::StringLiterals;

namespace {

bool sameIdentity(const CloudAccount::Identity &a, const CloudAccount::Identity &b)
{
    return a.containerIdentifier == b.containerIdentifier && a.environment == b.environment
        && a.serviceURL == b.serviceURL;
}

} // namespace

CloudChoice::CloudChoice(Settings &settings, QObject *parent)
    : CloudChoice(settings, Options{}, parent)
{
}

CloudChoice::CloudChoice(Settings &settings, Options options, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_options(std::move(options))
{
    if (!m_options.secrets)
        m_options.secrets = std::make_shared<SystemSecretStore>();
    if (!m_options.log)
        m_options.log = SystemLog::write;
    if (!m_options.localDirectory)
        m_options.localDirectory = [](const QString &container) {
            return LocalCloudDatabase::defaultDirectory(container);
        };
    connect(&m_settings, &Settings::cloudChanged, this, &CloudChoice::refreshAccount);
    refreshAccount();
}

CloudChoice::~CloudChoice() = default;

WebCloudDatabase::Configuration CloudChoice::webConfiguration(const CloudSettings &settings)
{
    WebCloudDatabase::Configuration configuration;
    if (!settings.serviceURL.isEmpty())
        configuration.serviceURL = QUrl(settings.serviceURL);
    configuration.containerIdentifier = settings.containerIdentifier;
    if (!settings.environment.isEmpty())
        configuration.environment = settings.environment;
    configuration.apiToken = settings.apiToken;
    return configuration;
}

bool CloudChoice::isWeb() const
{
    return m_settings.cloud().backend == CloudSettings::Backend::Web;
}

std::shared_ptr<CloudAccount> CloudChoice::account()
{
    refreshAccount();
    return m_account;
}

void CloudChoice::refreshAccount()
{
    const CloudSettings settings = m_settings.cloud();
    if (settings.containerIdentifier.isEmpty()) {
        if (m_account) {
            m_account.reset();
            m_accountFor.reset();
            Q_EMIT accountChanged();
        }
        return;
    }
    const WebCloudDatabase::Configuration configuration = webConfiguration(settings);
    const CloudAccount::Identity identity{configuration.containerIdentifier, configuration.environment,
                                          configuration.serviceURL};
    if (m_account && m_accountFor && sameIdentity(*m_accountFor, identity))
        return;
    m_account = std::make_shared<CloudAccount>(identity, m_options.secrets, m_options.log);
    m_accountFor = identity;
    connect(m_account.get(), &CloudAccount::changed, this, &CloudChoice::accountChanged);
    Q_EMIT accountChanged();
}

std::shared_ptr<CloudDatabase> CloudChoice::current()
{
    const CloudSettings settings = m_settings.cloud();
    const bool isLocal = settings.backend != CloudSettings::Backend::Web || settings.containerIdentifier.isEmpty();
    const bool wasLocal =
        m_builtFor && (m_builtFor->backend != CloudSettings::Backend::Web || m_builtFor->containerIdentifier.isEmpty());
    // The embedded cloud does not depend on the web settings: it stays what it is.
    if (m_current && (m_builtFor == settings || (isLocal && wasLocal)))
        return m_current;
    if (!isLocal) {
        WebCloudDatabase::Options options;
        options.timeout = m_options.timeout;
        options.log = m_options.log;
        m_current = std::make_shared<WebCloudDatabase>(webConfiguration(settings), account(), options);
    } else {
        m_current = std::make_shared<LocalCloudDatabase>(m_options.localDirectory(TalkSchema::containerIdentifier()));
    }
    m_builtFor = settings;
    return m_current;
}
