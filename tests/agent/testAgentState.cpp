#include "TestHome.h"
#include "TestMain.h"

#include "agent/AgentState.h"
#include "settings/Settings.h"

#include <QSignalSpy>

using namespace Qt::StringLiterals;

class TestAgentState : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { m_home.emplace(); }
    void cleanup() { m_home.reset(); }

    void settersAnnounceEveryAssignment();
    void textsAreShortenedWithoutSplittingACharacter();

private:
    std::optional<TestHome> m_home;
};

void TestAgentState::settersAnnounceEveryAssignment()
{
    Settings settings;
    AgentState state(settings);
    QSignalSpy statusSpy(&state, &AgentState::statusChanged);
    QSignalSpy workingSpy(&state, &AgentState::isWorkingChanged);
    state.setStatus(state.status());
    state.setIsWorking(false);
    state.setIsWorking(false);
    QCOMPARE(statusSpy.count(), 1);
    QCOMPARE(workingSpy.count(), 2);
}

void TestAgentState::textsAreShortenedWithoutSplittingACharacter()
{
    const QString fits(AgentState::activityTextLimit, u'字');
    QCOMPARE(AgentState::shortenedForDisplay(fits), fits);

    const QString shortened = AgentState::shortenedForDisplay(fits + u'字');
    QCOMPARE(shortened.size(), AgentState::activityTextLimit);
    QVERIFY(shortened.endsWith(u'…'));

    // A character outside the basic plane is two UTF-16 units; the cut never falls between them.
    QString emoji;
    while (emoji.size() <= AgentState::activityTextLimit)
        emoji += u"😀"_s;
    const QString cut = AgentState::shortenedForDisplay(emoji);
    QVERIFY(cut.size() <= AgentState::activityTextLimit);
    QVERIFY(!cut.chopped(1).back().isHighSurrogate());
}

LUMAFOLD_TEST_MAIN(TestAgentState)
#include "testAgentState.moc"
