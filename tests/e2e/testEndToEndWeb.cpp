#include "CloudTool.h"
#include "RunningCopy.h"
#include "SpeechFixtures.h"
#include "TestHome.h"
#include "TestMain.h"

#include "settings/Settings.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace {

const char fakeClaude[] = R"SH(#!/bin/bash
printf '{"type":"result","is_error":false,"result":"answer to: %s","session_id":"sess-web"}' "${@: -1}"
)SH";

// One GET without following redirects: the status, the Location header and the body.
struct Page
{
    int status = 0;
    QString location;
    QString body;
};

Page fetch(const QUrl &url)
{
    QNetworkAccessManager network;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = network.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
    Page page{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
              QString::fromUtf8(reply->rawHeader("Location")), QString::fromUtf8(reply->readAll())};
    reply->deleteLater();
    return page;
}

} // namespace

// The program on its web backend, talking to lumafold-cloud serve, while the other lumafold-cloud
// commands play the watch and the phone on the store behind it.
class TestEndToEndWeb : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void signingInThroughTheLocalPage();
    void typedQuestionIsAnswered();
    void spokenQuestionIsTranscribedAndAnswered();
    void segmentsReachTheReaderAndLeaveTheCloud();
    void theTokenStaysSecret();
    void cleanupTestCase();

private:
    QProcess m_server;
    QString m_url;
    std::unique_ptr<LumafoldMacProcess::RunningCopy> m_copy;
};

void TestEndToEndWeb::initTestCase()
{
    // No secret service in a test: the token goes to the private file, as on a headless box.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    const QString home = QDir::homePath();
    QVERIFY(QDir().mkpath(home + u"/.local/bin"_s));
    QFile claude(home + u"/.local/bin/claude"_s);
    QVERIFY(claude.open(QIODevice::WriteOnly));
    claude.write(fakeClaude);
    claude.close();
    claude.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString project = home + u"/Projects/Web Notes"_s;
    QVERIFY(QDir().mkpath(project));
    {
        Settings settings;
        settings.setProjects({{u"webnotes"_s, u"Web Notes"_s, project}});
        settings.setMemoryToolsInstalled({});
        settings.setDidShowWelcome(true);
    }

    m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_server.start(QStringLiteral(LUMAFOLD_BIN_DIR "/lumafold-cloud"),
                   {u"serve"_s, u"--api-token"_s, u"e2e-api-token"_s});
    QVERIFY(m_server.waitForStarted());
    QVERIFY(QTest::qWaitFor([&] { return m_server.canReadLine(); }, 10000));
    m_url = QString::fromUtf8(m_server.readLine()).trimmed();
    QVERIFY2(m_url.startsWith(u"http://127.0.0.1:"_s), qPrintable(m_url));

    const auto use = LumafoldMacProcess::run({u"cloud"_s, u"use"_s, u"web"_s, u"--container"_s,
                                              u"iCloud.app.lumafold"_s, u"--api-token"_s, u"e2e-api-token"_s,
                                              u"--environment"_s, u"development"_s, u"--url"_s, m_url});
    QVERIFY2(use.exitCode == 0, qPrintable(use.err));
    QVERIFY(use.out.contains(u"iCloud 私有数据库"_s));
}

void TestEndToEndWeb::cleanupTestCase()
{
    m_copy.reset();
    m_server.terminate();
    m_server.waitForFinished(5000);
}

void TestEndToEndWeb::signingInThroughTheLocalPage()
{
    const auto ask = LumafoldMacProcess::run({u"cloud"_s, u"sign-in"_s});
    QVERIFY2(ask.exitCode == 0, qPrintable(ask.err));
    const QRegularExpressionMatch link =
        QRegularExpression(u"(http://127\\.0\\.0\\.1:\\d+/signin\\S*)"_s).match(ask.out);
    QVERIFY2(link.hasMatch(), qPrintable(ask.out));

    const Page page = fetch(QUrl(link.captured(1)));
    QCOMPARE(page.status, 200);
    const QRegularExpressionMatch approve = QRegularExpression(u"href=\"([^\"]+)\""_s).match(page.body);
    QVERIFY(approve.hasMatch());
    const Page callback = fetch(QUrl(m_url + approve.captured(1)));
    QCOMPARE(callback.status, 302);
    QVERIFY2(callback.location.startsWith(u"cloudkit-icloud.app.lumafold://"_s), qPrintable(callback.location));

    // What the desktop entry's scheme handler runs: the program with the callback address.
    const auto signIn = LumafoldMacProcess::run({callback.location});
    QVERIFY2(signIn.exitCode == 0, qPrintable(signIn.err + signIn.out));

    const auto status = LumafoldMacProcess::run({u"cloud"_s, u"status"_s});
    QVERIFY2(status.out.contains(u"登录：已登录"_s), qPrintable(status.out));
    QVERIFY2(status.out.contains(u"只有你能读的文件"_s), qPrintable(status.out));

    m_copy = std::make_unique<LumafoldMacProcess::RunningCopy>();
    QVERIFY(m_copy->waitUntilAnswering());
    ToolResult heartbeat;
    QVERIFY(QTest::qWaitFor(
        [&] {
            heartbeat = cloudTool({u"heartbeat"_s});
            return heartbeat.exitCode == 0;
        },
        30000));
    QVERIFY2(heartbeat.out.contains(u"targets: webnotes\\tWeb Notes\n"_s), qPrintable(heartbeat.out));
}

void TestEndToEndWeb::typedQuestionIsAnswered()
{
    const ToolResult answer = cloudTool({u"ask"_s, u"--timeout"_s, u"60"_s, u"what is in here?"_s});
    QCOMPARE(answer.exitCode, 0);
    QCOMPARE(answer.out.trimmed(), u"answer to: what is in here?"_s);
}

void TestEndToEndWeb::spokenQuestionIsTranscribedAndAnswered()
{
    if (!SpeechFixtures::haveTools())
        QSKIP("flite and ffmpeg make the spoken question");
    const QString question = u"what is the weather tomorrow"_s;
    const QString m4a = SpeechFixtures::encode(SpeechFixtures::speak(QDir::homePath(), u"question"_s, question),
                                               QDir::homePath() + u"/question.m4a"_s, {u"-c:a"_s, u"aac"_s});
    // The audio reaches the program through the served asset download.
    const ToolResult spoken = cloudTool(
        {u"ask"_s, u"--audio"_s, m4a, u"--locale"_s, u"en-US"_s, u"--timeout"_s, u"120"_s});
    QCOMPARE(spoken.exitCode, 0);
    QVERIFY2(SpeechFixtures::wordsFound(question, spoken.out) >= 0.6, qPrintable(spoken.out)); // 3 of the 5 words
}

void TestEndToEndWeb::segmentsReachTheReaderAndLeaveTheCloud()
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const ToolResult put = cloudTool({u"memory"_s, u"put"_s, u"--id"_s, u"seg-web"_s, u"--start"_s,
                                      QString::number(now - 120), u"--end"_s, QString::number(now - 60), u"--text"_s,
                                      u"网页那条路也能读到记忆。"_s});
    QCOMPARE(put.exitCode, 0);
    const QString reader = QDir::homePath() + u"/.local/bin/lumafold"_s;
    QVERIFY(QTest::qWaitFor(
        [&] {
            QProcess process;
            process.start(reader, {u"recent"_s});
            process.waitForFinished(10000);
            return QString::fromUtf8(process.readAllStandardOutput()).contains(u"网页那条路也能读到记忆。"_s);
        },
        30000));
    QVERIFY(QTest::qWaitFor(
        [&] {
            return !cloudTool({u"dump"_s, u"--zone"_s, u"Memory"_s}).out.contains(u"seg-web"_s);
        },
        30000));
}

void TestEndToEndWeb::theTokenStaysSecret()
{
    QFile secrets(QDir::homePath() + u"/Library/Application Support/Lumafold/Secrets/secrets.json"_s);
    QVERIFY(secrets.open(QIODevice::ReadOnly));
    QCOMPARE(int(secrets.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther)),
             0);
    const QString stored = QString::fromUtf8(secrets.readAll());
    const QRegularExpressionMatch token = QRegularExpression(u"\"(LF\\+/[^\"]+)\""_s).match(stored);
    QVERIFY2(token.hasMatch(), "the rotated token is stored");

    QFile settings(Settings().filePath());
    QVERIFY(settings.open(QIODevice::ReadOnly));
    QVERIFY(!settings.readAll().contains(token.captured(1).toUtf8()));
    const auto status = LumafoldMacProcess::run({u"status"_s, u"--json"_s});
    QVERIFY(!status.out.contains(token.captured(1)));
    QVERIFY(!status.out.contains(u"e2e-api-token"_s));
}

LUMAFOLD_TEST_MAIN(TestEndToEndWeb)
#include "testEndToEndWeb.moc"
