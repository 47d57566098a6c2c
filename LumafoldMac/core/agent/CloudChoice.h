#pragma once

#include "cloud/CloudAccount.h"
#include "cloud/CloudDatabase.h"
#include "cloud/WebCloudDatabase.h"
#include "platform/SecretStore.h"
#include "settings/Settings.h"

#include <QObject>

#include <chrono>
#include <memory>

// The cloud the settings choose: the embedded cloud, or the user's private database over the web
// protocol. The agent asks for it at the start of each pass, so a change made in the settings
// (the command line, the panel) reaches a running copy at its next pass and no pass ever uses two
// clouds. The object stays the same while the settings do, so its state (a sign-in, a back-off)
// carries from pass to pass.
class CloudChoice : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        // Where the web-auth token is kept; the system's secret store when empty.
        std::shared_ptr<SecretStore> secrets;
        LogSink log;
        std::chrono::milliseconds timeout = std::chrono::seconds(60);
        // The embedded cloud's folder for a container; LocalCloudDatabase::defaultDirectory when empty.
        std::function<QString(const QString &containerIdentifier)> localDirectory;
    };

    explicit CloudChoice(Settings &settings, QObject *parent = nullptr);
    CloudChoice(Settings &settings, Options options, QObject *parent = nullptr);
    ~CloudChoice() override;

    std::shared_ptr<CloudDatabase> current();
    bool isWeb() const;

    // The sign-in for the web settings, also while the embedded cloud is chosen (so that signing in
    // can come first); none until a container is set.
    std::shared_ptr<CloudAccount> account();

    // The settings as the web backend uses them: the service's own address and "production" where
    // nothing is set.
    static WebCloudDatabase::Configuration webConfiguration(const CloudSettings &settings);

Q_SIGNALS:
    // The account object changed, or something it shows did.
    void accountChanged();

private:
    void refreshAccount();

    Settings &m_settings;
    Options m_options;
    std::optional<CloudSettings> m_builtFor;
    std::shared_ptr<CloudDatabase> m_current;
    std::shared_ptr<CloudAccount> m_account;
    std::optional<CloudAccount::Identity> m_accountFor;
};
