#include "CoroTest.h"
#include "MemorySecretStore.h"
#include "TestMain.h"
#include "WidgetTexts.h"

#include "agent/CloudChoice.h"

#include "Appearance.h"
#include "Card.h"
#include "ElidedLabel.h"
#include "FakeCloudDatabase.h"
#include "HelperPanel.h"

#include "agent/AgentState.h"
#include "agent/HelperActions.h"
#include "agent/StatusTexts.h"
#include "agent/TalkAgent.h"
#include "platform/Clock.h"
#include "settings/Settings.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

// Counts the paint events of a widget and everything inside it.
class PaintCounter : public QObject
{
public:
    explicit PaintCounter(QWidget *root)
    {
        root->installEventFilter(this);
        for (QWidget *child : root->findChildren<QWidget *>())
            child->installEventFilter(this);
    }
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

class FixedClock final : public Clock
{
public:
    explicit FixedClock(QDateTime now)
        : m_now(std::move(now))
    {
    }
    QDateTime now() const override { return m_now; }

private:
    QDateTime m_now;
};

Project project(const QString &key, const QString &path)
{
    return {key, QFileInfo(path).fileName(), path};
}

Activity activity(int number, std::optional<QString> reply, std::optional<QString> error)
{
    Activity result;
    result.id = QUuid::createUuid();
    result.target = u"home"_s;
    result.text = u"问题 %1"_s.arg(number);
    result.reply = std::move(reply);
    result.error = std::move(error);
    result.date = QDateTime::currentDateTimeUtc();
    return result;
}

void writeExecutable(const QString &path)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\necho '{}'\n");
    file.close();
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

// A fresh home with the settings a test needs, the published state the panel shows (built here, so
// a test sets what it needs), the actions with the real installer and login item, and the panel on
// them. The actions read the tools and login state when they are created, so arrange the home
// first, then call open().
struct Fixture
{
    TestHome home;
    std::unique_ptr<Settings> settings;
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::unique_ptr<CloudChoice> cloud;
    std::unique_ptr<AgentState> state;
    // Only where real passes run: the panel then shows this agent's state.
    std::unique_ptr<TalkAgent> agent;
    std::unique_ptr<HelperActions> actions;
    std::unique_ptr<HelperPanel> panel;

    void storeProjects(const QList<Project> &projects) const { Settings().setProjects(projects); }

    void markToolsInstalled(const QStringList &agents) const
    {
        writeExecutable(home.path() + u"/.local/bin/lumafold"_s);
        Settings().setMemoryToolsInstalled(agents);
    }

    void open(bool onTheWeb = false)
    {
        openSettings(onTheWeb);
        state = std::make_unique<AgentState>(*settings);
        // Connected, as the program is after its first pass.
        state->setIsConnected(true);
        state->setStatus(u"在线，等待手表消息"_s);
        openPanel(*state);
    }

    // The panel on an agent on the fake cloud, whose passes a test runs.
    void openOnAgent()
    {
        openSettings(false);
        agent = std::make_unique<TalkAgent>(*settings,
                                            TalkAgent::Dependencies{.cloud = std::make_shared<FakeCloudDatabase>()});
        openPanel(agent->state());
    }

    void openSettings(bool onTheWeb)
    {
        settings = std::make_unique<Settings>();
        if (onTheWeb) {
            settings->setCloud({CloudSettings::Backend::Web, u"iCloud.app.lumafold"_s, u"production"_s, u"key"_s, {}});
            CloudChoice::Options options;
            options.secrets = secrets;
            cloud = std::make_unique<CloudChoice>(*settings, options);
        }
    }

    void openPanel(const AgentState &shown)
    {
        actions = std::make_unique<HelperActions>(*settings);
        actions->setCloudChoice(cloud.get());
        panel = std::make_unique<HelperPanel>(shown, *actions);
        panel->show();
        QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
    }

    // Every later write of the settings fails: a file stands where their folder belongs.
    void blockSettings() const
    {
        const QString folder = QFileInfo(home.settingsFile()).absolutePath();
        QDir(folder).removeRecursively();
        QFile blocker(folder);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    void unblockSettings() const { QVERIFY(QFile::remove(QFileInfo(home.settingsFile()).absolutePath())); }

    template<typename T = QWidget>
    T *find(const QString &name) const
    {
        return panel->findChild<T *>(name);
    }

    QStringList texts(const QString &widgetName) const { return WidgetTexts::visible(find(widgetName)); }

    bool isShown(const QString &widgetName) const
    {
        QWidget *widget = find(widgetName);
        return widget && widget->isVisibleTo(panel.get());
    }

    QList<QWidget *> rows(const QString &name) const
    {
        settle();
        QList<QWidget *> result;
        for (QWidget *row : panel->findChildren<QWidget *>(name)) {
            if (row->isVisibleTo(panel.get()))
                result << row;
        }
        std::sort(result.begin(), result.end(), [this](QWidget *a, QWidget *b) {
            return a->mapTo(panel.get(), QPoint()).y() < b->mapTo(panel.get(), QPoint()).y();
        });
        return result;
    }

    // Lets queued layout work run, so geometry reflects the latest redraw.
    void settle() const { QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest); }

    void screenshot(const QString &fileName) const
    {
        settle();
        WidgetTexts::screenshot(panel.get(), fileName);
    }
};

class EventCounter final : public QObject
{
public:
    EventCounter(QEvent::Type type, int *count)
        : m_type(type)
        , m_count(count)
    {
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == m_type)
            ++*m_count;
        return false;
    }

private:
    QEvent::Type m_type;
    int *m_count;
};

QColor textColor(QWidget *widget)
{
    return widget->palette().color(QPalette::WindowText);
}

bool sameRgb(const QColor &a, const QColor &b)
{
    return a.rgb() == b.rgb();
}

// Written out, not taken from StatusTexts: the panel must show exactly these.
const QString noProjectsHint = u"添加一个项目文件夹，手表上「问 AI」的问题就会交给那里的 Claude Code。"_s;
const QString memoryEmptyHint =
    u"还没有收到转写。在 iPhone 岚屿的「实验室 › AI 智能体」里打开「让 Mac 上的 AI 读取我的记忆」。"_s;
const QString claudeMissing = u"没找到 claude 命令，请先安装 Claude Code。"_s;
const QString installButtonText = u"安装 lumafold 命令和 Skill"_s;
const QString installHint = u"装好后，Claude Code、Codex、Pi 就能查你说过的话。"_s;

// How to add this very program as an MCP server, shown once the tools are installed.
QString mcpLine()
{
    return u"其他智能体可用 MCP 接入：claude mcp add --scope user lumafold -- "_s
         + QCoreApplication::applicationFilePath() + u" mcp"_s;
}

} // namespace

class TestHelperPanel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void signInRowTakesThePlaceOfTheConnectionState();

    void showsSectionsInOrderAtFixedWidth();
    void headerShowsConnectionState_data();
    void headerShowsConnectionState();
    void longStatusStaysOnOneLine();
    void memoryCard_data();
    void memoryCard();
    void memoryCardFollowsTheAgent();
    void toolsView_data();
    void toolsView();
    void failedInstallShowsReasonAndKeepsButton();
    void successfulInstallSwitchesToInstalledView();
    void talkCardWithoutProjects();
    void talkCardListsProjectsInOrder();
    void longPathIsShortenedInTheMiddle();
    void removeButtonRemovesItsProject();
    void addProjectHandsChosenFolderToAgent_data();
    void addProjectHandsChosenFolderToAgent();
    void rowsStayWhileTheirItemsAreListed();
    void allowEditsSwitchFollowsAndWritesAgent();
    void aChangeThatCannotBeSavedIsShownInTheTalkCard();
    void claudeWarningFollowsTheExecutable();
    void recentCard_data();
    void recentCard();
    void recentCardAppearsAndGoesWithActivities();
    void footerShowsVersionAndLoginState();
    void loginCheckboxShowsWhatIsReadBack();
    void redrawsColorsForDarkPalette();
    void quitEndsTheApplication();
    void aPassThatFindsNothingNewDrawsNothing();
    void aControlSocketProblemIsShown();
    void aGrownPanelScrollsBetweenHeaderAndFooter();
    void textsStayChineseInEveryLocale_data();
    void textsStayChineseInEveryLocale();

private:
    std::unique_ptr<Fixture> m_fixture;
};

void TestHelperPanel::init()
{
    m_fixture = std::make_unique<Fixture>();
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
}

void TestHelperPanel::cleanup()
{
    m_fixture.reset();
    QLocale::setDefault(QLocale::c());
}

void TestHelperPanel::showsSectionsInOrderAtFixedWidth()
{
    Fixture &f = *m_fixture;
    f.open();
    f.state->setActivities({activity(1, u"好的"_s, std::nullopt)});
    f.settle();

    QCOMPARE(f.panel->width(), HelperPanel::panelWidth);
    const QStringList sections{u"header"_s, u"memoryCard"_s, u"talkCard"_s, u"recentCard"_s, u"footer"_s};
    int previousBottom = 0;
    for (const QString &name : sections) {
        QWidget *section = f.find(name);
        QVERIFY2(section && section->isVisible(), qPrintable(name));
        const QRect geometry(section->mapTo(f.panel.get(), QPoint()), section->size());
        QCOMPARE(geometry.left(), 14);
        QCOMPARE(geometry.width(), HelperPanel::panelWidth - 28);
        QVERIFY2(geometry.top() >= previousBottom + (previousBottom ? 12 : 14), qPrintable(name));
        previousBottom = geometry.bottom() + 1;
    }
    // The height follows the content: the footer ends 14 pixels above the bottom edge.
    QCOMPARE(f.panel->height(), previousBottom + 14);

    // Fitting the height settles: once the queued work is done, no layout pass asks for another.
    QCoreApplication::processEvents();
    int layoutRequests = 0;
    EventCounter counter(QEvent::LayoutRequest, &layoutRequests);
    f.panel->installEventFilter(&counter);
    for (int round = 0; round < 3; ++round)
        QCoreApplication::processEvents();
    QCOMPARE(layoutRequests, 0);

    const auto cards = f.panel->findChildren<Card *>();
    QCOMPARE(cards.size(), 3);
    QCOMPARE(f.find<Card>(u"memoryCard"_s)->title(), u"读取记忆"_s);
    QCOMPARE(f.find<Card>(u"memoryCard"_s)->symbol(), u"brain.head.profile"_s);
    QCOMPARE(f.find<Card>(u"talkCard"_s)->title(), u"手表对讲"_s);
    QCOMPARE(f.find<Card>(u"talkCard"_s)->symbol(), u"applewatch"_s);
    QCOMPARE(f.find<Card>(u"recentCard"_s)->title(), u"最近"_s);
    QCOMPARE(f.find<Card>(u"recentCard"_s)->symbol(), u"clock"_s);
    QCOMPARE(f.texts(u"header"_s), (QStringList{u"岚屿 Mac 助手"_s, u"在线，等待手表消息"_s}));
    QCOMPARE(f.find<QLabel>(u"appIcon"_s)->size(), QSize(36, 36));
    f.screenshot(u"panel-overview.png"_s);
}

void TestHelperPanel::headerShowsConnectionState_data()
{
    QTest::addColumn<bool>("connected");
    QTest::newRow("connected: green") << true;
    QTest::newRow("not connected: orange") << false;
}

void TestHelperPanel::headerShowsConnectionState()
{
    QFETCH(bool, connected);
    Fixture &f = *m_fixture;
    f.open();
    f.state->setIsConnected(connected);
    f.state->setStatus(connected ? u"在线，等待手表消息"_s : u"iCloud 出错：网络不可用"_s);

    QWidget *dot = f.find(u"statusDot"_s);
    QCOMPARE(dot->size(), QSize(7, 7));
    const QColor centre = dot->grab().toImage().pixelColor(3, 3);
    const QPalette palette = f.panel->palette();
    QVERIFY2(sameRgb(centre, connected ? Appearance::green(palette) : Appearance::orange(palette)),
             qPrintable(centre.name()));
    QCOMPARE(f.find<ElidedLabel>(u"statusLine"_s)->text(), f.state->status());
}

void TestHelperPanel::longStatusStaysOnOneLine()
{
    Fixture &f = *m_fixture;
    f.open();
    const QString status =
        u"iCloud 出错：服务器暂时无法处理这个请求，请稍后再试；如果问题一直存在，请检查网络和 iCloud 登录状态"_s;
    f.state->setStatus(status);
    f.settle();

    auto *line = f.find<ElidedLabel>(u"statusLine"_s);
    QCOMPARE(line->text(), status);
    QCOMPARE(line->displayedLines().size(), 1);
    QVERIFY(line->isElided());
    QVERIFY(line->displayedLines().first().startsWith(u"iCloud 出错："_s));
    QVERIFY(line->geometry().right() < f.panel->width() - 14);
    f.screenshot(u"panel-long-status.png"_s);
}

void TestHelperPanel::memoryCard_data()
{
    QTest::addColumn<qint64>("count");
    QTest::addColumn<qint64>("secondsSinceLast");
    QTest::addColumn<QString>("problem");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QString>("screenshot");

    const QString problem = u"记忆数据库出错：磁盘已满"_s;

    QTest::newRow("none yet, date ignored")
        << qint64(0) << qint64(180) << QString()
        << QStringList{u"读取记忆"_s, memoryEmptyHint, installButtonText, installHint} << u"panel-memory-empty.png"_s;
    QTest::newRow("one without date: count row only")
        << qint64(1) << qint64(-1) << QString()
        << QStringList{u"读取记忆"_s, u"1"_s, u"段转写在这台 Mac 上"_s, installButtonText, installHint}
        << u"panel-memory-one.png"_s;
    QTest::newRow("many with date three minutes ago")
        << qint64(1234) << qint64(200) << QString()
        << QStringList{u"读取记忆"_s,         u"1234"_s,         u"段转写在这台 Mac 上"_s,
                       u"最近收到 3分钟前"_s, installButtonText, installHint}
        << u"panel-memory-count.png"_s;
    QTest::newRow("yesterday")
        << qint64(7) << qint64(25 * 3600) << QString()
        << QStringList{u"读取记忆"_s,     u"7"_s,     u"段转写在这台 Mac 上"_s, u"最近收到 昨天"_s,
                       installButtonText, installHint}
        << QString();
    QTest::newRow("problem with count") << qint64(3) << qint64(-1) << problem
                                        << QStringList{u"读取记忆"_s,     u"3"_s,     u"段转写在这台 Mac 上"_s, problem,
                                                       installButtonText, installHint}
                                        << u"panel-memory-problem.png"_s;
    QTest::newRow("problem with empty hint")
        << qint64(0) << qint64(-1) << problem
        << QStringList{u"读取记忆"_s, memoryEmptyHint, problem, installButtonText, installHint} << QString();
}

void TestHelperPanel::memoryCard()
{
    QFETCH(qint64, count);
    QFETCH(qint64, secondsSinceLast);
    QFETCH(QString, problem);
    QFETCH(QStringList, expected);
    QFETCH(QString, screenshot);

    Fixture &f = *m_fixture;
    f.open();
    const QDateTime now(QDate(2025, 6, 18), QTime(12, 0), Qt::LocalTime);
    f.panel->setClock(std::make_shared<FixedClock>(now.toUTC()));
    f.state->setMemoryCount(count);
    f.state->setLastMemoryAt(secondsSinceLast >= 0 ? std::optional(now.addSecs(-secondsSinceLast)) : std::nullopt);
    f.state->setMemoryProblem(problem.isEmpty() ? std::nullopt : std::optional(problem));

    QCOMPARE(f.texts(u"memoryCard"_s), expected);
    if (!problem.isEmpty())
        QVERIFY(sameRgb(textColor(f.find(u"memoryProblemText"_s)), Appearance::red(f.panel->palette())));
    if (!screenshot.isEmpty())
        f.screenshot(screenshot);
}

void TestHelperPanel::memoryCardFollowsTheAgent()
{
    Fixture &f = *m_fixture;
    f.open();
    QVERIFY(f.isShown(u"memoryEmptyHint"_s));
    const int emptyHeight = f.panel->height();

    f.state->setMemoryCount(42);
    QVERIFY(!f.isShown(u"memoryEmptyHint"_s));
    QCOMPARE(f.find<QLabel>(u"memoryCount"_s)->text(), u"42"_s);

    f.state->setMemoryProblem(u"记忆数据库出错：无法打开"_s);
    f.settle();
    QVERIFY(f.isShown(u"memoryProblem"_s));
    QVERIFY(f.panel->height() != emptyHeight);
    f.state->setMemoryProblem(std::nullopt);
    QVERIFY(!f.isShown(u"memoryProblem"_s));
}

void TestHelperPanel::toolsView_data()
{
    QTest::addColumn<bool>("installed");
    QTest::addColumn<QStringList>("agents");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QString>("screenshot");

    QTest::newRow("not installed") << false << QStringList() << QStringList{installButtonText, installHint}
                                   << QString();
    QTest::newRow("installed for no named agent")
        << true << QStringList()
        << QStringList{u"已安装 lumafold 命令"_s, u"重新安装"_s, u"例如：「我昨天和谁聊了报价？」"_s, mcpLine()}
        << u"panel-tools-installed.png"_s;
    QTest::newRow("installed for Claude Code and Codex")
        << true << QStringList{u"Claude Code"_s, u"Codex"_s}
        << QStringList{u"可以在 Claude Code、Codex 里直接问"_s, u"重新安装"_s, u"例如：「我昨天和谁聊了报价？」"_s,
                       mcpLine()}
        << u"panel-tools-agents.png"_s;
}

void TestHelperPanel::toolsView()
{
    QFETCH(bool, installed);
    QFETCH(QStringList, agents);
    QFETCH(QStringList, expected);
    QFETCH(QString, screenshot);

    Fixture &f = *m_fixture;
    if (installed)
        f.markToolsInstalled(agents);
    f.open();

    QCOMPARE(f.actions->isToolsInstalled(), installed);
    QCOMPARE(f.actions->installedAgents(), agents);
    QCOMPARE(f.texts(u"memoryCard"_s).mid(2), expected);
    QCOMPARE(f.isShown(u"installButton"_s), !installed);
    QCOMPARE(f.isShown(u"reinstallButton"_s), installed);
    if (!screenshot.isEmpty())
        f.screenshot(screenshot);
}

void TestHelperPanel::failedInstallShowsReasonAndKeepsButton()
{
    Fixture &f = *m_fixture;
    // A file where the folder of the reader should go: the installer cannot create ~/.local/bin.
    QDir().mkpath(f.home.path() + u"/.local"_s);
    QFile blocker(f.home.path() + u"/.local/bin"_s);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    f.open();

    QTest::mouseClick(f.find<QPushButton>(u"installButton"_s), Qt::LeftButton);

    QVERIFY(f.actions->installMessage().has_value());
    QVERIFY2(f.actions->installMessage()->startsWith(u"安装失败："_s), qPrintable(*f.actions->installMessage()));
    QVERIFY(f.actions->installMessage()->size() > u"安装失败："_s.size());
    QVERIFY(!f.actions->isToolsInstalled());
    QCOMPARE(f.texts(u"memoryCard"_s).mid(2),
             (QStringList{installButtonText, installHint, *f.actions->installMessage()}));
    QVERIFY(sameRgb(textColor(f.find(u"installMessage"_s)), Appearance::red(f.panel->palette())));
    QVERIFY(f.find<QPushButton>(u"installButton"_s)->isEnabled());
    f.screenshot(u"panel-install-failed.png"_s);

    // Once the obstacle is gone, the next attempt succeeds and the message goes away.
    QVERIFY(QFile::remove(f.home.path() + u"/.local/bin"_s));
    QVERIFY(QDir().mkpath(f.home.path() + u"/.claude"_s));
    QTest::mouseClick(f.find<QPushButton>(u"installButton"_s), Qt::LeftButton);
    QVERIFY(!f.actions->installMessage().has_value());
    QVERIFY(f.actions->isToolsInstalled());
    QVERIFY(!f.isShown(u"installMessage"_s));
    QVERIFY(f.isShown(u"reinstallButton"_s));
}

void TestHelperPanel::successfulInstallSwitchesToInstalledView()
{
    Fixture &f = *m_fixture;
    QVERIFY(QDir().mkpath(f.home.path() + u"/.claude"_s));
    QVERIFY(QDir().mkpath(f.home.path() + u"/.codex"_s));
    f.open();
    QVERIFY(!f.actions->isToolsInstalled());

    QTest::mouseClick(f.find<QPushButton>(u"installButton"_s), Qt::LeftButton);

    QVERIFY(f.actions->isToolsInstalled());
    QCOMPARE(f.actions->installedAgents(), (QStringList{u"Claude Code"_s, u"Codex"_s}));
    QCOMPARE(f.texts(u"memoryCard"_s).mid(2), (QStringList{u"可以在 Claude Code、Codex 里直接问"_s, u"重新安装"_s,
                                                           u"例如：「我昨天和谁聊了报价？」"_s, mcpLine()}));
    QVERIFY(QFileInfo(f.home.path() + u"/.local/bin/lumafold"_s).isExecutable());

    // Reinstalling with one agent fewer shows the new list.
    QVERIFY(QDir(f.home.path() + u"/.codex"_s).removeRecursively());
    QTest::mouseClick(f.find<QPushButton>(u"reinstallButton"_s), Qt::LeftButton);
    QCOMPARE(f.actions->installedAgents(), QStringList{u"Claude Code"_s});
    QCOMPARE(f.find<QLabel>(u"toolsInstalledText"_s)->text(), u"可以在 Claude Code 里直接问"_s);
}

void TestHelperPanel::talkCardWithoutProjects()
{
    Fixture &f = *m_fixture;
    f.open();
    QVERIFY(f.state->projects().isEmpty());

    QCOMPARE(f.texts(u"talkCard"_s),
             (QStringList{u"手表对讲"_s, noProjectsHint, u"添加项目文件夹…"_s, u"允许修改文件和运行命令"_s,
                          u"关闭时 Claude Code 只能读文件和搜索。"_s, claudeMissing}));
    QVERIFY(f.rows(u"projectRow"_s).isEmpty());
    f.screenshot(u"panel-no-projects.png"_s);
}

void TestHelperPanel::talkCardListsProjectsInOrder()
{
    Fixture &f = *m_fixture;
    f.storeProjects({project(u"zeta"_s, u"/srv/zeta"_s), project(u"alpha"_s, u"/home/me/alpha"_s),
                     project(u"alpha-2"_s, u"/work/alpha"_s)});
    f.open();
    QCOMPARE(f.state->projects().size(), 3);

    QCOMPARE(f.texts(u"talkCard"_s),
             (QStringList{u"手表对讲"_s, u"zeta"_s, u"/srv/zeta"_s, u"alpha"_s, u"/home/me/alpha"_s, u"alpha"_s,
                          u"/work/alpha"_s, u"添加项目文件夹…"_s, u"允许修改文件和运行命令"_s,
                          u"关闭时 Claude Code 只能读文件和搜索。"_s, claudeMissing}));
    const QList<QWidget *> rows = f.rows(u"projectRow"_s);
    QCOMPARE(rows.size(), 3);
    QCOMPARE(rows.at(0)->property("projectKey").toString(), u"zeta"_s);
    QCOMPARE(rows.at(1)->property("projectKey").toString(), u"alpha"_s);
    QCOMPARE(rows.at(2)->property("projectKey").toString(), u"alpha-2"_s);
    for (QWidget *row : rows) {
        auto *remove = row->findChild<QToolButton *>(u"removeProjectButton"_s);
        QVERIFY(remove);
        QCOMPARE(remove->toolTip(), u"移除这个项目"_s);
    }
    f.screenshot(u"panel-projects.png"_s);
}

void TestHelperPanel::longPathIsShortenedInTheMiddle()
{
    Fixture &f = *m_fixture;
    const QString path =
        u"/home/someone/Projects/clients/an-unusually-long-client-name/services/payments/backend-api"_s;
    f.storeProjects({project(u"backend-api"_s, path)});
    f.open();
    f.settle();

    auto *label = f.rows(u"projectRow"_s).first()->findChild<ElidedLabel *>(u"projectPath"_s);
    QCOMPARE(label->text(), path);
    QCOMPARE(label->displayedLines().size(), 1);
    const QString shown = label->displayedLines().first();
    QVERIFY2(shown.startsWith(u"/home/"_s) && shown.endsWith(u"backend-api"_s) && shown.contains(u'…'),
             qPrintable(shown));
    QCOMPARE(label->height(), QFontMetrics(label->font()).height());
    f.screenshot(u"panel-long-path.png"_s);
}

void TestHelperPanel::removeButtonRemovesItsProject()
{
    Fixture &f = *m_fixture;
    const QString keep = f.home.path() + u"/keep"_s;
    const QString drop = f.home.path() + u"/drop"_s;
    f.storeProjects({project(u"keep"_s, keep), project(u"drop"_s, drop)});
    f.open();

    QWidget *row = f.rows(u"projectRow"_s).at(1);
    QCOMPARE(row->property("projectKey").toString(), u"drop"_s);
    QTest::mouseClick(row->findChild<QToolButton *>(u"removeProjectButton"_s), Qt::LeftButton);

    QCOMPARE(f.state->projects().size(), 1);
    QCOMPARE(f.state->projects().first().key, u"keep"_s);
    const QList<QWidget *> rows = f.rows(u"projectRow"_s);
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first()->property("projectKey").toString(), u"keep"_s);

    // Removing the last one brings the hint back.
    QTest::mouseClick(rows.first()->findChild<QToolButton *>(u"removeProjectButton"_s), Qt::LeftButton);
    QVERIFY(f.state->projects().isEmpty());
    QVERIFY(f.isShown(u"projectsEmptyHint"_s));
}

void TestHelperPanel::addProjectHandsChosenFolderToAgent_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::newRow("folder chosen") << false;
    QTest::newRow("dialog cancelled") << true;
}

void TestHelperPanel::addProjectHandsChosenFolderToAgent()
{
    QFETCH(bool, cancel);
    Fixture &f = *m_fixture;
    const QString folder = f.home.path() + u"/Work/Site"_s;
    QVERIFY(QDir().mkpath(folder));
    f.open();
    QVERIFY(f.isShown(u"projectsEmptyHint"_s));

    int asked = 0;
    f.panel->setFolderChooser([&](QWidget *, std::function<void(std::optional<QString>)> chosen) {
        ++asked;
        chosen(cancel ? std::nullopt : std::optional(folder));
    });
    QTest::mouseClick(f.find<QPushButton>(u"addProjectButton"_s), Qt::LeftButton);

    QCOMPARE(asked, 1);
    if (cancel) {
        QVERIFY(f.state->projects().isEmpty());
        QVERIFY(f.isShown(u"projectsEmptyHint"_s));
        return;
    }
    QCOMPARE(f.state->projects().size(), 1);
    QCOMPARE(f.state->projects().first().path, folder);
    QVERIFY(!f.isShown(u"projectsEmptyHint"_s));
    QCOMPARE(f.rows(u"projectRow"_s).size(), 1);
    QCOMPARE(f.rows(u"projectRow"_s).first()->findChild<ElidedLabel *>(u"projectName"_s)->text(), u"Site"_s);
}

// An open panel changes in place: a row stays the same widget for as long as its project or
// activity is listed, so a change elsewhere never rebuilds what the user is looking at.
void TestHelperPanel::rowsStayWhileTheirItemsAreListed()
{
    Fixture &f = *m_fixture;
    f.open();
    const Project first = f.actions->addProject(f.home.path());
    const QPointer<QWidget> firstRow = f.rows(u"projectRow"_s).value(0);
    QVERIFY(firstRow);

    const QString second = f.home.path() + u"/Second"_s;
    QVERIFY(QDir().mkpath(second));
    const Project added = f.actions->addProject(second);
    QList<QWidget *> rows = f.rows(u"projectRow"_s);
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows.at(0), firstRow.data());
    QCOMPARE(rows.at(1)->property("projectKey").toString(), added.key);

    f.actions->removeProject(first);
    rows = f.rows(u"projectRow"_s);
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.at(0)->property("projectKey").toString(), added.key);
    QTRY_VERIFY(firstRow.isNull());

    // A new activity goes on top; the two below it keep their rows, the fourth leaves.
    QList<Activity> activities{activity(1, u"一"_s, std::nullopt), activity(2, u"二"_s, std::nullopt),
                               activity(3, u"三"_s, std::nullopt)};
    f.state->setActivities(activities);
    const QList<QWidget *> before = f.rows(u"activityRow"_s);
    activities.prepend(activity(0, u"零"_s, std::nullopt));
    f.state->setActivities(activities);
    const QList<QWidget *> after = f.rows(u"activityRow"_s);
    QCOMPARE(after.size(), 3);
    QCOMPARE(after.at(0)->property("activityID").toString(), activities.at(0).id.toString(QUuid::WithoutBraces));
    QCOMPARE(after.mid(1), before.mid(0, 2));
}

void TestHelperPanel::allowEditsSwitchFollowsAndWritesAgent()
{
    Fixture &f = *m_fixture;
    f.open();
    auto *toggle = f.find<QAbstractButton>(u"allowsEditsSwitch"_s);
    QVERIFY(!toggle->isChecked());

    QTest::mouseClick(toggle, Qt::LeftButton);
    QVERIFY(f.state->allowsEdits());
    QVERIFY(toggle->isChecked());
    QFile stored(f.home.settingsFile());
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QVERIFY(stored.readAll().contains("allowsEdits=true"));

    // Switched off elsewhere (the command line): the switch follows.
    f.actions->setAllowsEdits(false);
    QVERIFY(!toggle->isChecked());
    QTest::mouseClick(toggle, Qt::LeftButton);
    QTest::mouseClick(toggle, Qt::LeftButton);
    QVERIFY(!f.state->allowsEdits());
    QVERIFY(!toggle->isChecked());
}

void TestHelperPanel::aChangeThatCannotBeSavedIsShownInTheTalkCard()
{
    Fixture &f = *m_fixture;
    f.open();
    auto *toggle = f.find<QAbstractButton>(u"allowsEditsSwitch"_s);
    QVERIFY(!f.isShown(u"talkMessage"_s));

    f.blockSettings();
    QTest::mouseClick(toggle, Qt::LeftButton);
    // Not saved, so not on: the switch goes back, and the card says why, in red.
    QVERIFY(!toggle->isChecked());
    QVERIFY(!f.state->allowsEdits());
    QVERIFY(f.isShown(u"talkMessage"_s));
    const QString message = f.find<QLabel>(u"talkMessage"_s)->text();
    QVERIFY2(message.startsWith(u"无法保存设置："_s), qPrintable(message));
    QCOMPARE(f.actions->talkMessage(), std::optional(message));
    QVERIFY(sameRgb(textColor(f.find(u"talkMessage"_s)), Appearance::red(f.panel->palette())));
    f.screenshot(u"panel-talk-save-failed.png"_s);

    f.unblockSettings();
    QTest::mouseClick(toggle, Qt::LeftButton);
    QVERIFY(toggle->isChecked());
    QVERIFY(!f.isShown(u"talkMessage"_s));
}

void TestHelperPanel::claudeWarningFollowsTheExecutable()
{
    Fixture &f = *m_fixture;
    f.open();
    QCOMPARE(f.texts(u"talkCard"_s).last(), claudeMissing);
    QVERIFY(sameRgb(textColor(f.find(u"claudeWarningText"_s)), Appearance::orange(f.panel->palette())));
    const int heightWithWarning = f.panel->height();

    // Installed while the panel is closed: opening it again drops the warning.
    writeExecutable(f.home.path() + u"/.local/bin/claude"_s);
    QVERIFY(f.isShown(u"claudeWarning"_s));
    f.panel->hide();
    f.panel->show();
    QVERIFY(!f.isShown(u"claudeWarning"_s));
    QCOMPARE(f.texts(u"talkCard"_s).last(), u"关闭时 Claude Code 只能读文件和搜索。"_s);
    f.settle();
    QVERIFY(f.panel->height() < heightWithWarning);
    f.screenshot(u"panel-claude-found.png"_s);
}

void TestHelperPanel::recentCard_data()
{
    QTest::addColumn<std::optional<QString>>("reply");
    QTest::addColumn<std::optional<QString>>("error");
    QTest::addColumn<QString>("expectedAnswer");
    QTest::addColumn<bool>("red");

    QTest::newRow("reply") << std::optional(u"已经改好了"_s) << std::optional<QString>() << u"已经改好了"_s << false;
    QTest::newRow("error in red") << std::optional<QString>() << std::optional(u"出错了：超时"_s) << u"出错了：超时"_s
                                  << true;
    QTest::newRow("neither: empty line") << std::optional<QString>() << std::optional<QString>() << QString() << false;
    QTest::newRow("reply first, red for the error")
        << std::optional(u"部分完成"_s) << std::optional(u"出错了：中断"_s) << u"部分完成"_s << true;
}

void TestHelperPanel::recentCard()
{
    QFETCH(std::optional<QString>, reply);
    QFETCH(std::optional<QString>, error);
    QFETCH(QString, expectedAnswer);
    QFETCH(bool, red);

    Fixture &f = *m_fixture;
    f.open();
    f.state->setActivities({activity(1, reply, error)});

    const QList<QWidget *> rows = f.rows(u"activityRow"_s);
    QCOMPARE(rows.size(), 1);
    auto *question = rows.first()->findChild<ElidedLabel *>(u"activityQuestion"_s);
    auto *answer = rows.first()->findChild<ElidedLabel *>(u"activityAnswer"_s);
    QCOMPARE(question->text(), u"home：问题 1"_s);
    QCOMPARE(answer->text(), expectedAnswer);
    const QPalette palette = f.panel->palette();
    QVERIFY(sameRgb(textColor(answer), red ? Appearance::red(palette) : Appearance::secondary(palette)));
    QCOMPARE(answer->font().pixelSize(), Appearance::pixelSize(Appearance::TextStyle::Caption2));
    QCOMPARE(question->font().pixelSize(), Appearance::pixelSize(Appearance::TextStyle::Caption));
    QCOMPARE(answer->isVisibleTo(f.panel.get()), true);
}

void TestHelperPanel::recentCardAppearsAndGoesWithActivities()
{
    Fixture &f = *m_fixture;
    f.open();
    QVERIFY(!f.isShown(u"recentCard"_s));
    f.screenshot(u"panel-no-activities.png"_s);

    const QString longReply =
        u"我看了一下仓库，问题出在配置文件的路径上：服务启动时读取的是旧的目录，所以新的设置一直没有生效。"
        u"我已经把路径改成从环境变量读取，并补上了测试，现在所有测试都通过了。另外顺手清理了两个没用的依赖。"_s;
    QList<Activity> activities;
    activities << activity(1, longReply, std::nullopt)
               << activity(2, std::nullopt, u"Claude Code 超过 10 分钟没有回复"_s)
               << activity(3, std::nullopt, std::nullopt) << activity(4, u"四"_s, std::nullopt)
               << activity(5, u"五"_s, std::nullopt);
    activities[0].text =
        u"帮我看看为什么新的设置一直不生效，是不是哪里的路径写错了？顺便把相关的测试也跑一遍，看看有没有别的地方也受影响。"_s;
    f.state->setActivities(activities);
    f.settle();

    QVERIFY(f.isShown(u"recentCard"_s));
    const QList<QWidget *> rows = f.rows(u"activityRow"_s);
    QCOMPARE(rows.size(), HelperPanel::recentLimit);
    for (int index = 0; index < rows.size(); ++index)
        QCOMPARE(rows.at(index)->property("activityID").toString(),
                 activities.at(index).id.toString(QUuid::WithoutBraces));
    const QStringList texts = f.texts(u"recentCard"_s);
    QCOMPARE(texts.size(), 7);
    QCOMPARE(texts.first(), u"最近"_s);
    QCOMPARE(texts.at(3), u"home：问题 2"_s);
    QCOMPARE(texts.at(5), u"home：问题 3"_s);

    // The long question keeps to two lines, the long reply to three.
    auto *question = rows.first()->findChild<ElidedLabel *>(u"activityQuestion"_s);
    auto *answer = rows.first()->findChild<ElidedLabel *>(u"activityAnswer"_s);
    QCOMPARE(question->displayedLines().size(), 2);
    QVERIFY(question->isElided());
    QCOMPARE(answer->displayedLines().size(), 3);
    QVERIFY(answer->isElided());
    f.screenshot(u"panel-recent.png"_s);

    f.state->setActivities({});
    QVERIFY(!f.isShown(u"recentCard"_s));
}

void TestHelperPanel::footerShowsVersionAndLoginState()
{
    Fixture &f = *m_fixture;
    f.open();
    QCOMPARE(f.texts(u"footer"_s), (QStringList{u"开机时自动启动"_s, StatusTexts::versionLine(), u"退出"_s}));
    QCOMPARE(f.find<QLabel>(u"versionLine"_s)->text(), u"v1.0.0 (1)"_s);
    QVERIFY(!f.find<QCheckBox>(u"opensAtLoginCheckBox"_s)->isChecked());
}

void TestHelperPanel::loginCheckboxShowsWhatIsReadBack()
{
    Fixture &f = *m_fixture;
    f.open();
    auto *checkBox = f.find<QCheckBox>(u"opensAtLoginCheckBox"_s);
    QVERIFY(!checkBox->isChecked());

    // When the entry cannot be written, the box falls back to what the system reports: off.
    const QString autostart = f.home.configPath() + u"/autostart"_s;
    QFile blocker(autostart);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QTest::mouseClick(checkBox, Qt::LeftButton);
    QVERIFY(!f.actions->opensAtLogin());
    QVERIFY(!checkBox->isChecked());

    QVERIFY(QFile::remove(autostart));
    QTest::mouseClick(checkBox, Qt::LeftButton);
    QVERIFY(f.actions->opensAtLogin());
    QVERIFY(checkBox->isChecked());
    QTest::mouseClick(checkBox, Qt::LeftButton);
    QVERIFY(!f.actions->opensAtLogin());
    QVERIFY(!checkBox->isChecked());
}

void TestHelperPanel::redrawsColorsForDarkPalette()
{
    Fixture &f = *m_fixture;
    f.open();
    f.state->setActivities({activity(1, std::nullopt, u"出错了：超时"_s)});
    QPalette dark = f.panel->palette();
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    dark.setColor(QPalette::WindowText, Qt::white);
    dark.setColor(QPalette::Button, QColor(60, 60, 60));
    dark.setColor(QPalette::ButtonText, Qt::white);
    f.panel->setPalette(dark);

    const QPalette palette = f.panel->palette();
    QCOMPARE(palette.color(QPalette::Highlight).rgb(), Appearance::accent().rgb());
    QCOMPARE(textColor(f.find(u"memoryEmptyHint"_s)).rgba(), Appearance::secondary(palette).rgba());
    QCOMPARE(textColor(f.find(u"memoryEmptyHint"_s)).rgb(), QColor(Qt::white).rgb());
    auto *answer = f.rows(u"activityRow"_s).first()->findChild<ElidedLabel *>(u"activityAnswer"_s);
    QVERIFY(sameRgb(textColor(answer), Appearance::red(palette)));
    f.screenshot(u"panel-dark.png"_s);
}

void TestHelperPanel::quitEndsTheApplication()
{
    Fixture &f = *m_fixture;
    f.open();
    QTimer::singleShot(0, f.panel.get(),
                       [&] { QTest::mouseClick(f.find<QPushButton>(u"quitButton"_s), Qt::LeftButton); });
    // A guard, so a quit button that does nothing fails instead of hanging.
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    guard.start(5000);
    QCOMPARE(QCoreApplication::exec(), 0);
}

void TestHelperPanel::aPassThatFindsNothingNewDrawsNothing()
{
    Fixture &f = *m_fixture;
    f.openOnAgent();
    // The first passes connect, announce the Mac and mirror an empty memory zone.
    CoroTest::await(f.agent->poll());
    CoroTest::await(f.agent->poll());
    f.settle();
    QCoreApplication::processEvents();

    PaintCounter counter(f.panel.get());
    CoroTest::await(f.agent->poll());
    f.settle();
    QCoreApplication::processEvents();
    QCOMPARE(counter.paints, 0);

    // The counter does see a change.
    f.settings->setAllowsEdits(true);
    QTRY_VERIFY(counter.paints > 0);
}

void TestHelperPanel::aControlSocketProblemIsShown()
{
    Fixture &f = *m_fixture;
    f.open();
    QVERIFY(!f.isShown(u"controlProblem"_s));
    const int heightBefore = f.panel->height();
    f.panel->setControlProblem(u"/tmp/lumafold-1000 不是只属于这个用户的文件夹"_s);
    QVERIFY(f.isShown(u"controlProblem"_s));
    QCOMPARE(f.find<QLabel>(u"controlProblem"_s)->text(),
             u"命令行连不上岚屿 Mac 助手：/tmp/lumafold-1000 不是只属于这个用户的文件夹"_s);
    QVERIFY(sameRgb(textColor(f.find(u"controlProblem"_s)), Appearance::red(f.panel->palette())));
    f.settle();
    QVERIFY(f.panel->height() > heightBefore);
    f.screenshot(u"panel-control-problem.png"_s);
    f.panel->setControlProblem(std::nullopt);
    QVERIFY(!f.isShown(u"controlProblem"_s));
}

void TestHelperPanel::signInRowTakesThePlaceOfTheConnectionState()
{
    Fixture f;
    f.open(true);
    QList<QUrl> opened;
    f.panel->setUrlOpener([&](const QUrl &url) { opened << url; });
    QVERIFY(f.isShown(u"statusRow"_s));
    QVERIFY(!f.isShown(u"signInRow"_s));

    const std::shared_ptr<CloudAccount> account = f.cloud->account();
    account->requireSignIn(QUrl(u"https://idmsa.apple.com/IDMSWebAuth/auth?oauth_token=abc"_s));
    QVERIFY(!f.isShown(u"statusRow"_s));
    QVERIFY(f.isShown(u"signInRow"_s));
    auto *button = f.find<QPushButton>(u"signInButton"_s);
    QCOMPARE(button->text(), u"登录 iCloud"_s);
    QVERIFY(button->isEnabled());
    QVERIFY(f.find<QLabel>(u"signInNote"_s)->text().contains(u"高级数据保护"_s));
    f.screenshot(u"panel-sign-in.png"_s);
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(opened, QList<QUrl>{QUrl(u"https://idmsa.apple.com/IDMSWebAuth/auth?oauth_token=abc"_s)});

    // The token handed back: the connection state returns.
    CoroTest::await(account->signIn(u"cloudkit-icloud.app.lumafold://x?ckWebAuthToken=abc%2B123%3D"_s));
    QVERIFY(f.isShown(u"statusRow"_s));
    QVERIFY(!f.isShown(u"signInRow"_s));

    // Asked again, with no address from a trusted host yet: nothing to open.
    account->requireSignIn(std::nullopt);
    QVERIFY(f.isShown(u"signInRow"_s));
    QVERIFY(!button->isEnabled());
    QCOMPARE(f.find<QLabel>(u"signInHint"_s)->text(), u"正在向 iCloud 要登录地址…"_s);
    f.screenshot(u"panel-sign-in-waiting.png"_s);
}

// Five projects and three answers on a laptop's screen: the panel gets the room it is given, the
// cards scroll between the header and the footer, and 退出 stays in reach.
void TestHelperPanel::aGrownPanelScrollsBetweenHeaderAndFooter()
{
    Fixture &f = *m_fixture;
    QList<Project> projects;
    for (const QString &name : {u"garden"_s, u"kitchen"_s, u"notes"_s, u"website"_s, u"thesis"_s})
        projects << project(name, f.home.path() + u"/"_s + name);
    f.storeProjects(projects);
    f.open();
    f.state->setMemoryCount(1200);
    f.state->setActivities({activity(1, u"好的，已经改好了。"_s, std::nullopt), activity(2, std::nullopt, u"超时"_s),
                            activity(3, u"明天下午三点。"_s, std::nullopt)});
    f.settle();
    const int natural = f.panel->height();

    const auto *scrollArea = f.find<QScrollArea>(u"sectionsScrollArea"_s);
    QVERIFY(scrollArea);
    QVERIFY(!scrollArea->verticalScrollBar()->isVisibleTo(f.panel.get()));

    const int limit = 420;
    QVERIFY(natural > limit + 100);
    f.panel->setHeightLimit(limit);
    f.settle();
    QCoreApplication::processEvents();
    QCOMPARE(f.panel->height(), limit);
    QVERIFY(scrollArea->verticalScrollBar()->isVisibleTo(f.panel.get()));
    QVERIFY(scrollArea->verticalScrollBar()->maximum() > 0);
    // The header and the footer with 退出 lie wholly inside the panel; the cards keep their width.
    const QRect inside = f.panel->rect();
    for (const QString &name : {u"header"_s, u"footer"_s, u"quitButton"_s, u"opensAtLoginCheckBox"_s}) {
        QWidget *widget = f.find(name);
        QVERIFY2(widget->isVisible(), qPrintable(name));
        QVERIFY2(inside.contains(QRect(widget->mapTo(f.panel.get(), QPoint()), widget->size())), qPrintable(name));
    }
    QCOMPARE(f.find(u"talkCard"_s)->width(), HelperPanel::panelWidth - 28);
    f.screenshot(u"panel-grown-scrolled-top.png"_s);

    // The last answer is reached by scrolling.
    QWidget *lastRow = f.rows(u"activityRow"_s).last();
    f.find<QScrollArea>(u"sectionsScrollArea"_s)->ensureWidgetVisible(lastRow);
    QCoreApplication::processEvents();
    const QRect shown(lastRow->mapTo(scrollArea->viewport(), QPoint()), lastRow->size());
    QVERIFY(scrollArea->viewport()->rect().contains(shown));
    f.screenshot(u"panel-grown-scrolled-bottom.png"_s);

    // With more room it is as tall as its content again, and nothing scrolls.
    f.panel->setHeightLimit(std::nullopt);
    f.settle();
    QCoreApplication::processEvents();
    QCOMPARE(f.panel->height(), natural);
    QVERIFY(!scrollArea->verticalScrollBar()->isVisibleTo(f.panel.get()));

    // A room smaller than the header and the footer themselves still shows a strip of the cards.
    f.panel->setHeightLimit(60);
    f.settle();
    QVERIFY(scrollArea->height() >= HelperPanel::minimumScrolledHeight);
}

void TestHelperPanel::textsStayChineseInEveryLocale_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::newRow("C") << QLocale::c();
    QTest::newRow("en_US") << QLocale(QLocale::English, QLocale::UnitedStates);
    QTest::newRow("de_DE") << QLocale(QLocale::German, QLocale::Germany);
    QTest::newRow("zh_CN") << QLocale(QLocale::Chinese, QLocale::China);
}

// The panel speaks Chinese only: the time since the last transcript too, whatever the locale.
void TestHelperPanel::textsStayChineseInEveryLocale()
{
    QFETCH(QLocale, locale);
    QLocale::setDefault(locale);
    Fixture &f = *m_fixture;
    f.open();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    f.panel->setClock(std::make_shared<FixedClock>(now));
    f.state->setMemoryCount(1);
    f.state->setLastMemoryAt(now.addSecs(-5));
    f.settle();

    const QStringList texts = WidgetTexts::visible(f.panel.get());
    const QString last = f.find<QLabel>(u"lastMemoryLine"_s)->text();
    QVERIFY2(last.startsWith(u"最近收到 "_s), qPrintable(last));
    // Latin letters belong only to names (Claude Code, iPhone, lumafold, Skill, Mac, AI, MCP).
    static const QRegularExpression word(u"[A-Za-z]+"_s);
    static const QStringList names{u"Mac"_s,   u"iPhone"_s, u"AI"_s, u"Claude"_s, u"Code"_s,   u"lumafold"_s,
                                   u"Skill"_s, u"Codex"_s,  u"Pi"_s, u"MCP"_s,    u"claude"_s, u"v"_s};
    for (const QString &text : texts) {
        if (text.startsWith(u"其他智能体可用 MCP 接入"_s) || text.startsWith(u"v"_s))
            continue;
        for (auto match = word.globalMatch(text); match.hasNext();) {
            const QString found = match.next().captured();
            QVERIFY2(names.contains(found), qPrintable(u"%1 in %2"_s.arg(found, text)));
        }
    }
}

LUMAFOLD_GUI_TEST_MAIN(TestHelperPanel)
#include "testHelperPanel.moc"
