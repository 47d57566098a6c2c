#include "TestMain.h"

#include "agent/StatusTexts.h"

#include <QtTest>

using namespace Qt::StringLiterals;

class TestStatusTexts : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void toolsLine_data()
    {
        QTest::addColumn<QStringList>("agents");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no named agent: the command") << QStringList{} << u"已安装 lumafold 命令"_s;
        QTest::newRow("one agent") << QStringList{u"Claude Code"_s} << u"可以在 Claude Code 里直接问"_s;
        QTest::newRow("names joined in their order")
            << QStringList{u"Claude Code"_s, u"Codex"_s, u"Pi"_s} << u"可以在 Claude Code、Codex、Pi 里直接问"_s;
    }

    void toolsLine()
    {
        QFETCH(QStringList, agents);
        QFETCH(QString, expected);
        QCOMPARE(StatusTexts::toolsLine(agents), expected);
    }

    void mcpLine_data()
    {
        QTest::addColumn<QString>("programPath");
        QTest::addColumn<QString>("command");
        QTest::newRow("installed program")
            << u"/usr/local/bin/lumafold-mac"_s
            << u"claude mcp add --scope user lumafold -- /usr/local/bin/lumafold-mac mcp"_s;
        QTest::newRow("a path with a space, quoted for the shell")
            << u"/home/me/My Apps/lumafold-mac"_s
            << u"claude mcp add --scope user lumafold -- '/home/me/My Apps/lumafold-mac' mcp"_s;
        QTest::newRow("a path with a quote")
            << u"/home/o'neil/bin/lumafold-mac"_s
            << u"claude mcp add --scope user lumafold -- '/home/o'\\''neil/bin/lumafold-mac' mcp"_s;
        QTest::newRow("a path with a dollar sign")
            << u"/opt/$HOME/lumafold-mac"_s
            << u"claude mcp add --scope user lumafold -- '/opt/$HOME/lumafold-mac' mcp"_s;
    }

    void mcpLine()
    {
        QFETCH(QString, programPath);
        QFETCH(QString, command);
        QCOMPARE(StatusTexts::mcpAddCommand(programPath), command);
        QCOMPARE(StatusTexts::mcpLine(programPath), u"其他智能体可用 MCP 接入："_s + command);
    }

    void lastReceived_data()
    {
        QTest::addColumn<qint64>("count");
        QTest::addColumn<qint64>("secondsAgo"); // negative: no date
        QTest::addColumn<QString>("locale");
        QTest::addColumn<std::optional<QString>>("expected");

        QTest::newRow("three minutes") << qint64(12) << qint64(200) << u"zh_CN"_s
                                       << std::optional(u"最近收到 3分钟前"_s);
        QTest::newRow("yesterday") << qint64(1) << qint64(25 * 3600) << u"zh_CN"_s << std::optional(u"最近收到 昨天"_s);
        QTest::newRow("the user's language after the fixed words")
            << qint64(1) << qint64(200) << u"en_US"_s << std::optional(u"最近收到 3 minutes ago"_s);
        QTest::newRow("no segments: a date means nothing")
            << qint64(0) << qint64(200) << u"zh_CN"_s << std::optional<QString>();
        QTest::newRow("no date") << qint64(5) << qint64(-1) << u"zh_CN"_s << std::optional<QString>();
    }

    void lastReceived()
    {
        QFETCH(qint64, count);
        QFETCH(qint64, secondsAgo);
        QFETCH(QString, locale);
        QFETCH(std::optional<QString>, expected);
        const QDateTime now(QDate(2025, 6, 18), QTime(12, 0), Qt::UTC);
        const std::optional<QDateTime> last = secondsAgo >= 0 ? std::optional(now.addSecs(-secondsAgo)) : std::nullopt;
        QCOMPARE(StatusTexts::lastReceived(count, last, now, QLocale(locale)), expected);
    }

    void activityLines_data()
    {
        QTest::addColumn<std::optional<QString>>("reply");
        QTest::addColumn<std::optional<QString>>("error");
        QTest::addColumn<QString>("answer");
        QTest::newRow("reply") << std::optional(u"好的"_s) << std::optional<QString>() << u"好的"_s;
        QTest::newRow("error") << std::optional<QString>() << std::optional(u"超时了"_s) << u"超时了"_s;
        QTest::newRow("both: the reply") << std::optional(u"部分完成"_s) << std::optional(u"写回失败"_s)
                                         << u"部分完成"_s;
        QTest::newRow("neither: empty") << std::optional<QString>() << std::optional<QString>() << QString();
        QTest::newRow("an empty reply is still the reply")
            << std::optional(QString()) << std::optional(u"超时了"_s) << QString();
    }

    void activityLines()
    {
        QFETCH(std::optional<QString>, reply);
        QFETCH(std::optional<QString>, error);
        QFETCH(QString, answer);
        QCOMPARE(StatusTexts::activityQuestion(u"My App"_s, u"测试过了吗"_s), u"My App：测试过了吗"_s);
        QCOMPARE(StatusTexts::activityAnswer(reply, error), answer);
    }

    void versionLine_data()
    {
        QTest::addColumn<std::optional<QString>>("shortVersion");
        QTest::addColumn<std::optional<QString>>("build");
        QTest::addColumn<QString>("expected");

        QTest::newRow("both") << std::optional(u"1.2.0"_s) << std::optional(u"42"_s) << u"v1.2.0 (42)"_s;
        QTest::newRow("no build number") << std::optional(u"1.2.0"_s) << std::optional<QString>() << u"v1.2.0 (—)"_s;
        QTest::newRow("no version") << std::optional<QString>() << std::optional(u"42"_s) << u"v— (42)"_s;
        QTest::newRow("neither") << std::optional<QString>() << std::optional<QString>() << u"v— (—)"_s;
    }

    void versionLine()
    {
        QFETCH(std::optional<QString>, shortVersion);
        QFETCH(std::optional<QString>, build);
        QFETCH(QString, expected);
        QCOMPARE(StatusTexts::versionLine(shortVersion, build), expected);
        // This build's own values.
        QCOMPARE(StatusTexts::versionLine(), u"v1.0.0 (1)"_s);
    }
};

LUMAFOLD_TEST_MAIN(TestStatusTexts)
#include "testStatusTexts.moc"
