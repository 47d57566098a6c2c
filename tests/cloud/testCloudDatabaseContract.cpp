#include "CloudDatabaseContract.h"
#include "FakeCloudDatabase.h"
#include "MemorySecretStore.h"
#include "TestHome.h"
#include "WebCloudServer.h"

#include "cloud/LocalCloudDatabase.h"
#include "cloud/WebCloudDatabase.h"

#include <QCoreApplication>
#include <QTest>

#include <algorithm>
#include <exception>

using namespace Qt::StringLiterals;

// Each backend is one harness and one subclass named after it; main runs them all in turn.

namespace {

class FakeCloudHarness final : public CloudDatabaseHarness
{
public:
    CloudDatabase &freshDatabase() override
    {
        m_database = std::make_unique<FakeCloudDatabase>();
        return *m_database;
    }
    void discardDatabase() override { m_database.reset(); }
    void setPageSize(int records) override { m_database->setPageSize(records); }
    QCoro::Task<> deleteZone(CloudZoneID zone) override
    {
        m_database->removeZone(zone);
        co_return;
    }
    QCoro::Task<> expireTokens(CloudZoneID zone) override
    {
        m_database->expireTokens(zone);
        co_return;
    }

private:
    std::unique_ptr<FakeCloudDatabase> m_database;
};

class EmbeddedCloudHarness final : public CloudDatabaseHarness
{
public:
    CloudDatabase &freshDatabase() override
    {
        discardDatabase();
        m_folder = std::make_unique<QTemporaryDir>();
        m_database = std::make_unique<LocalCloudDatabase>(m_folder->path() + u"/cloud"_s);
        return *m_database;
    }
    void discardDatabase() override
    {
        m_database.reset();
        m_folder.reset();
    }
    void setPageSize(int records) override { m_database->setPageSize(records); }
    QCoro::Task<> deleteZone(CloudZoneID zone) override { co_await m_database->deleteZone(std::move(zone)); }
    // A zone saved again after its deletion starts a new epoch: the embedded cloud's only way to
    // expire tokens.
    QCoro::Task<> expireTokens(CloudZoneID zone) override
    {
        co_await m_database->deleteZone(zone);
        co_await m_database->saveZone(zone);
    }

private:
    std::unique_ptr<QTemporaryDir> m_folder;
    std::unique_ptr<LocalCloudDatabase> m_database;
};

// The web backend, signed in, talking over loopback HTTP to the embedded cloud served as the web
// service would serve it.
class WebCloudHarness final : public CloudDatabaseHarness
{
public:
    CloudDatabase &freshDatabase() override
    {
        discardDatabase();
        m_folder = std::make_unique<QTemporaryDir>();
        m_store = std::make_shared<LocalCloudDatabase>(m_folder->path() + u"/cloud"_s);
        const QString container = u"iCloud.app.lumafold.contract"_s;
        m_server = std::make_unique<WebCloudServer>(m_store, container, u"contract-api-token"_s);
        if (!m_server->listen())
            qFatal("the web cloud server cannot listen: %s", qPrintable(m_server->errorString()));
        auto secrets = std::make_shared<MemorySecretStore>();
        WebCloudDatabase::Configuration configuration{QUrl(m_server->baseURL()), container, u"development"_s,
                                                      u"contract-api-token"_s};
        auto account = std::make_shared<CloudAccount>(
            CloudAccount::Identity{container, u"development"_s, configuration.serviceURL}, secrets);
        secrets->secrets.insert(account->secretKey(), m_server->issueWebAuthToken());
        m_database = std::make_unique<WebCloudDatabase>(configuration, account);
        return *m_database;
    }
    void discardDatabase() override
    {
        m_database.reset();
        m_server.reset();
        m_store.reset();
        m_folder.reset();
    }
    void setPageSize(int records) override { m_database->setResultsLimit(records); }
    QCoro::Task<> deleteZone(CloudZoneID zone) override { co_await m_database->deleteZone(std::move(zone)); }
    QCoro::Task<> expireTokens(CloudZoneID zone) override
    {
        co_await m_store->deleteZone(zone);
        co_await m_store->saveZone(zone);
    }

private:
    std::unique_ptr<QTemporaryDir> m_folder;
    std::shared_ptr<LocalCloudDatabase> m_store;
    std::unique_ptr<WebCloudServer> m_server;
    std::unique_ptr<WebCloudDatabase> m_database;
};

} // namespace

class FakeCloudDatabaseContract final : public CloudDatabaseContract
{
    Q_OBJECT

public:
    FakeCloudDatabaseContract()
        : CloudDatabaseContract(std::make_unique<FakeCloudHarness>())
    {
    }
};

class LocalCloudDatabaseContract final : public CloudDatabaseContract
{
    Q_OBJECT

public:
    LocalCloudDatabaseContract()
        : CloudDatabaseContract(std::make_unique<EmbeddedCloudHarness>())
    {
    }
};

class WebCloudDatabaseContract final : public CloudDatabaseContract
{
    Q_OBJECT

public:
    WebCloudDatabaseContract()
        : CloudDatabaseContract(std::make_unique<WebCloudHarness>())
    {
    }
};

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication application(argc, argv);
    TestHome home;
    int failures = 0;
    // QtTest passes on what a case throws after reporting it; the other backends still run.
    const auto run = [&](QObject &contract) {
        try {
            failures += QTest::qExec(&contract, argc, argv);
        } catch (const std::exception &error) {
            qWarning("%s stopped on an exception: %s", contract.metaObject()->className(), error.what());
            ++failures;
        }
    };
    {
        FakeCloudDatabaseContract fake;
        run(fake);
    }
    {
        LocalCloudDatabaseContract embedded;
        run(embedded);
    }
    {
        WebCloudDatabaseContract web;
        run(web);
    }
    return std::min(failures, 127);
}

#include "testCloudDatabaseContract.moc"
