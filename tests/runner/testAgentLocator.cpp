#include "runner/AgentCatalog.h"
#include "runner/AgentLocator.h"
#include "runner/ClaudeRunner.h"

#include "CoroTest.h"
#include "TestHome.h"
#include "TestMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

const QFile::Permissions executable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

void writeFile(const QString &path, const QByteArray &content, QFile::Permissions permissions = executable)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(file.errorString()));
    file.write(content);
    file.close();
    QVERIFY(file.setPermissions(permissions));
}

QProcessEnvironment environmentWith(const QString &path)
{
    QProcessEnvironment environment;
    environment.insert(u"PATH"_s, path);
    return environment;
}

} // namespace

class TestAgentLocator : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { m_home = std::make_unique<TestHome>(); }
    void cleanup() { m_home.reset(); }

    // Where npm puts a global install, found without starting npm.
    void npmGlobalPrefix_data()
    {
        QTest::addColumn<QString>("variable"); // npm_config_prefix, or empty
        QTest::addColumn<QString>("npmrc");    // ~/.npmrc, or empty
        QTest::addColumn<QString>("globalNpmrc");
        QTest::addColumn<QString>("expected"); // relative to home; "-" for none

        QTest::newRow("node's own prefix, as for /usr/bin/node")
            << QString() << QString() << QString() << u"node-root"_s;
        QTest::newRow("the global npmrc of that node")
            << QString() << QString() << u"prefix=~/from-global"_s << u"from-global"_s;
        QTest::newRow("the user's npmrc, the last setting")
            << QString() << u"; comment\nprefix = \"~/first\"\nregistry=x\nprefix=~/.npm-global\n"_s
            << u"prefix=~/from-global"_s << u".npm-global"_s;
        QTest::newRow("the variable above all")
            << u"~/from-variable"_s << u"prefix=~/.npm-global"_s << QString() << u"from-variable"_s;
    }

    void npmGlobalPrefix()
    {
        QFETCH(QString, variable);
        QFETCH(QString, npmrc);
        QFETCH(QString, globalNpmrc);
        QFETCH(QString, expected);
        const QString home = m_home->path();
        writeFile(home + u"/node-root/bin/node"_s, "#!/bin/sh\n");
        if (!npmrc.isEmpty())
            writeFile(home + u"/.npmrc"_s, npmrc.toUtf8(), QFile::ReadOwner | QFile::WriteOwner);
        if (!globalNpmrc.isEmpty())
            writeFile(home + u"/node-root/etc/npmrc"_s, globalNpmrc.toUtf8(), QFile::ReadOwner | QFile::WriteOwner);
        QProcessEnvironment environment = environmentWith(home + u"/node-root/bin"_s);
        if (!variable.isEmpty())
            environment.insert(u"npm_config_prefix"_s, variable);

        // node's prefix is where node really is, links resolved.
        const QString path = expected == u"node-root"_s ? QFileInfo(home + u"/node-root"_s).canonicalFilePath()
                                                        : home + u'/' + expected;
        QCOMPARE(AgentLocator::npmGlobalPrefix(environment, home), std::optional(path));
    }

    // A service's PATH is short: what npm, the installers and nvm put in the user's folders is
    // still found, in the order the user's shell would find it, and Claude Code's fixed places
    // come after, in their order.
    void searchOrder()
    {
        const QString home = m_home->path();
        writeFile(home + u"/.npmrc"_s, "prefix=~/npm-root\n", QFile::ReadOwner | QFile::WriteOwner);
        QVERIFY(QDir().mkpath(home + u"/.nvm/versions/node/v9.1.0/bin"_s));
        QVERIFY(QDir().mkpath(home + u"/.nvm/versions/node/v20.3.1/bin"_s));
        const QProcessEnvironment environment = environmentWith(u"/usr/bin::relative/bin:/bin:/usr/bin/"_s);

        const QStringList candidates = AgentLocator::candidates(CodingAgent::of(AgentKind::ClaudeCode), environment,
                                                                home);

        QCOMPARE(candidates, (QStringList{
                                 u"/usr/bin/claude"_s,
                                 u"/bin/claude"_s,
                                 home + u"/.local/bin/claude"_s,
                                 home + u"/npm-root/bin/claude"_s,
                                 home + u"/.npm-global/bin/claude"_s,
                                 home + u"/.npm-packages/bin/claude"_s,
                                 home + u"/.local/share/npm/bin/claude"_s,
                                 home + u"/.volta/bin/claude"_s,
                                 home + u"/.bun/bin/claude"_s,
                                 home + u"/.nvm/versions/node/v20.3.1/bin/claude"_s,
                                 home + u"/.nvm/versions/node/v9.1.0/bin/claude"_s,
                                 u"/opt/homebrew/bin/claude"_s,
                                 u"/usr/local/bin/claude"_s,
                                 home + u"/.claude/local/claude"_s,
                             }));
    }

    // claude installed with `npm install -g` where npm's prefix is the node's own: found by the
    // program although that folder is on no PATH it was given.
    void findsAGlobalNpmInstallOutsideThePath()
    {
        const QString home = m_home->path();
        writeFile(home + u"/prefix/bin/node"_s, "#!/bin/sh\n");
        writeFile(home + u"/prefix/bin/claude"_s, "#!/bin/sh\n");
        writeFile(home + u"/.npmrc"_s, "prefix=" + QFile::encodeName(home) + "/prefix\n",
                  QFile::ReadOwner | QFile::WriteOwner);
        const QProcessEnvironment environment = environmentWith(u"/nonexistent/bin"_s);

        const AgentSearch search = AgentLocator::find(CodingAgent::of(AgentKind::ClaudeCode), std::nullopt, environment,
                                                      home);

        QCOMPARE(search.path, std::optional(home + u"/prefix/bin/claude"_s));
        QCOMPARE(search.searched.first(), u"/nonexistent/bin/claude"_s);
        QCOMPARE(search.searched.last(), *search.path);
    }

    void anExplicitPathIsTheOnlyPlaceLookedAt_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<bool>("found");

        QTest::newRow("an executable") << u"~/tools/codex"_s << true;
        QTest::newRow("missing, although codex is on the path") << u"~/tools/missing"_s << false;
    }

    void anExplicitPathIsTheOnlyPlaceLookedAt()
    {
        QFETCH(QString, given);
        QFETCH(bool, found);
        const QString home = m_home->path();
        writeFile(home + u"/tools/codex"_s, "#!/bin/sh\n");
        writeFile(home + u"/bin/codex"_s, "#!/bin/sh\n");

        const AgentSearch search = AgentLocator::find(CodingAgent::of(AgentKind::Codex), given,
                                                      environmentWith(home + u"/bin"_s), home);

        const QString expanded = home + given.mid(1);
        QCOMPARE(search.searched, QStringList{expanded});
        QCOMPARE(search.path, found ? std::optional(expanded) : std::nullopt);
    }

    void parsesTheVersion_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<std::optional<QString>>("expected");

        QTest::newRow("claude") << QByteArray("2.1.349 (Claude Code)\n") << std::optional(u"2.1.349"_s);
        QTest::newRow("codex") << QByteArray("codex-cli 0.177.3\n") << std::optional(u"0.177.3"_s);
        QTest::newRow("copilot") << QByteArray(
            "GitHub Copilot CLI 1.0.102.\nRun 'copilot update' to check for updates.\n")
                                 << std::optional(u"1.0.102"_s);
        QTest::newRow("a pre-release") << QByteArray("v0.16.0-preview.2\n") << std::optional(u"0.16.0-preview.2"_s);
        QTest::newRow("no number") << QByteArray("  dev build\nmore\n") << std::optional(u"dev build"_s);
        QTest::newRow("nothing") << QByteArray(" \n") << std::optional<QString>();
    }

    void parsesTheVersion()
    {
        QFETCH(QByteArray, output);
        QFETCH(std::optional<QString>, expected);
        QCOMPARE(AgentCatalog::parseVersion(output), expected);
    }

    // The version is asked once per command file, again when the file changes.
    void theVersionIsAskedOncePerFile()
    {
        const QString home = m_home->path();
        const QString program = home + u"/tools/gemini"_s;
        const QByteArray counting = "#!/bin/bash\necho x >> \"$HOME/calls\"\necho 0.72.0\n";
        writeFile(program, counting);
        AgentCatalog catalog;

        const AgentStatus first = CoroTest::await(catalog.status(AgentKind::Gemini, program));
        const AgentStatus second = CoroTest::await(catalog.status(AgentKind::Gemini, program));
        writeFile(program, counting + "# updated, and longer\n");
        const AgentStatus third = CoroTest::await(catalog.status(AgentKind::Gemini, program));

        QCOMPARE(first.version, std::optional(u"0.72.0"_s));
        QCOMPARE(second.version, first.version);
        QCOMPARE(third.version, first.version);
        QCOMPARE(first.description(), program + u" 0.72.0"_s);
        QFile calls(home + u"/calls"_s);
        QVERIFY(calls.open(QIODevice::ReadOnly));
        QCOMPARE(calls.readAll().count('\n'), 2);
    }

    void aMissingAgentSaysWhereItWasLookedFor()
    {
        const QString program = m_home->path() + u"/nowhere/pi"_s;
        AgentCatalog catalog;

        const AgentStatus status = CoroTest::await(catalog.status(AgentKind::Pi, program));

        QVERIFY(!status.isFound());
        QCOMPARE(status.version, std::nullopt);
        QCOMPARE(status.description(), u"没找到，找过："_s + program);
    }

    void aVersionThatHangsIsGivenUp()
    {
        const QString program = m_home->path() + u"/tools/qwen"_s;
        writeFile(program, "#!/bin/bash\nexec /bin/sleep 30\n");
        AgentCatalog catalog({.versionTimeout = std::chrono::milliseconds(300)});

        const AgentStatus status = CoroTest::await(catalog.status(AgentKind::Qwen, program));

        QCOMPARE(status.search.path, std::optional(program));
        QCOMPARE(status.version, std::nullopt);
        QCOMPARE(status.description(), program);
    }

private:
    std::unique_ptr<TestHome> m_home;
};

LUMAFOLD_TEST_MAIN(TestAgentLocator)
#include "testAgentLocator.moc"
