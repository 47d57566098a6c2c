#include "AgentFixture.h"
#include "TestHome.h"
#include "TestMain.h"

#include "platform/UserDefaults.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

using namespace Qt::StringLiterals;

class TestProjects : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { m_home.emplace(); }
    void cleanup() { m_home.reset(); }

    void baseKeyKeepsLettersNumbersAndHyphens_data();
    void baseKeyKeepsLettersNumbersAndHyphens();
    void takenKeysGrowMinusTwoSuffixes();
    void addStoresNameAndAbsolutePath();
    void everyChangeIsStoredAsTheWholeList();
    void removeForgetsTheConversationAndFreesTheKey();
    void removingAnUnknownProjectStillSaves();

private:
    QString makeFolder(const QString &name)
    {
        const QString path = m_folders.path() + u'/' + name;
        QDir().mkpath(path);
        return path;
    }
    static QJsonArray storedProjects()
    {
        return QJsonDocument::fromJson(UserDefaults::open()->value(u"projects"_s).toByteArray()).array();
    }

    std::optional<TestHome> m_home;
    QTemporaryDir m_folders;
};

void TestProjects::baseKeyKeepsLettersNumbersAndHyphens_data()
{
    QTest::addColumn<QString>("folderName");
    QTest::addColumn<QString>("key");

    QTest::newRow("spaces dropped, lower-cased") << u"My App"_s << u"myapp"_s;
    QTest::newRow("hyphen kept, underscore and dot dropped") << u"Web-Site_v2.1"_s << u"web-sitev21"_s;
    QTest::newRow("ideographs and digits") << u"笔记 2024"_s << u"笔记2024"_s;
    QTest::newRow("mixed case") << u"ReadMe Notes"_s << u"readmenotes"_s;
    QTest::newRow("only punctuation") << u"___"_s << u"project"_s;
    QTest::newRow("emoji only") << u"🚀✨"_s << u"project"_s;
    QTest::newRow("emoji among letters") << u"App 🚀 2"_s << u"app2"_s;
    QTest::newRow("circled numbers are numbers") << u"Plan ①②"_s << u"plan①②"_s;
    QTest::newRow("vulgar fraction is a number") << u"Half ½"_s << u"half½"_s;
    QTest::newRow("kana and hangul are letters") << u"メモ 메모"_s << u"メモ메모"_s;
    QTest::newRow("full lower-casing, not the Turkish rule") << u"İSTANBUL"_s << u"i̇stanbul"_s;
    QTest::newRow("combining mark stays with its letter") << u"Cafe\u0301 Bar"_s << u"cafe\u0301bar"_s;
    QTest::newRow("Greek capital sigma") << u"ΣΟΦΙΑ"_s << u"σοφια"_s;
}

void TestProjects::baseKeyKeepsLettersNumbersAndHyphens()
{
    QFETCH(QString, folderName);
    QFETCH(QString, key);
    QCOMPARE(TalkAgent::baseKey(folderName), key);
}

void TestProjects::takenKeysGrowMinusTwoSuffixes()
{
    AgentFixture fixture;
    auto agent = fixture.make();
    agent->addProject(makeFolder(u"a/notes"_s));
    agent->addProject(makeFolder(u"b/Notes"_s));
    agent->addProject(makeFolder(u"c/NOTES"_s));
    agent->addProject(makeFolder(u"a/notes"_s)); // the same folder twice is allowed
    agent->addProject(makeFolder(u"d/!!!"_s));
    agent->addProject(makeFolder(u"e/..."_s.replace(u'.', u'_')));

    QStringList keys;
    for (const auto &project : agent->projects())
        keys << project.key;
    QCOMPARE(keys, (QStringList{u"notes"_s, u"notes-2"_s, u"notes-2-2"_s, u"notes-2-2-2"_s, u"project"_s,
                                u"project-2"_s}));
}

void TestProjects::addStoresNameAndAbsolutePath()
{
    AgentFixture fixture;
    auto agent = fixture.make();
    const QString folder = makeFolder(u"ReadMe Notes"_s);
    QSignalSpy changed(agent.get(), &TalkAgent::projectsChanged);
    agent->addProject(folder + u'/');

    QCOMPARE(changed.count(), 1);
    const TalkAgent::Project project = agent->projects().constFirst();
    QCOMPARE(project.key, u"readmenotes"_s);
    QCOMPARE(project.name, u"ReadMe Notes"_s);
    QCOMPARE(project.path, folder);
}

void TestProjects::everyChangeIsStoredAsTheWholeList()
{
    AgentFixture fixture;
    {
        auto agent = fixture.make();
        agent->addProject(makeFolder(u"One"_s));
        agent->addProject(makeFolder(u"Two"_s));
        agent->addProject(makeFolder(u"Three"_s));
        agent->removeProject(agent->projects().at(1));
    }
    const QJsonArray stored = storedProjects();
    QCOMPARE(stored.size(), 2);
    QCOMPARE(stored.at(0).toObject().keys(), (QStringList{u"key"_s, u"name"_s, u"path"_s}));
    QCOMPARE(stored.at(0).toObject().value(u"key"_s).toString(), u"one"_s);
    QCOMPARE(stored.at(1).toObject().value(u"name"_s).toString(), u"Three"_s);

    // A new agent reads back the same list, in order.
    auto restarted = fixture.make();
    QCOMPARE(restarted->projects().size(), 2);
    QCOMPARE(restarted->projects().at(1).path, m_folders.path() + u"/Three"_s);
}

void TestProjects::removeForgetsTheConversationAndFreesTheKey()
{
    AgentFixture fixture;
    auto agent = fixture.make();
    agent->addProject(makeFolder(u"notes"_s));
    agent->defaults().setValue(u"session.notes"_s, u"conversation-1"_s);

    agent->removeProject(agent->projects().constFirst());
    QVERIFY(agent->projects().isEmpty());
    QVERIFY(!agent->defaults().contains(u"session.notes"_s));
    QCOMPARE(agent->lastHeartbeat(), Clock::distantPast());

    agent->addProject(makeFolder(u"other/Notes"_s));
    QCOMPARE(agent->projects().constFirst().key, u"notes"_s);
}

void TestProjects::removingAnUnknownProjectStillSaves()
{
    AgentFixture fixture;
    auto agent = fixture.make();
    agent->addProject(makeFolder(u"kept"_s));
    agent->defaults().setValue(u"session.ghost"_s, u"x"_s);
    agent->removeProject({u"ghost"_s, u"Ghost"_s, u"/nowhere"_s});
    QCOMPARE(agent->projects().size(), 1);
    QVERIFY(!agent->defaults().contains(u"session.ghost"_s));
    QCOMPARE(storedProjects().size(), 1);
}

LUMAFOLD_TEST_MAIN(TestProjects)
#include "testProjects.moc"
