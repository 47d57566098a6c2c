#include "FakeCloudDatabase.h"
#include "TestMain.h"

#include "HelperPanel.h"
#include "TrayItem.h"
#include "agent/TalkAgent.h"

#include <QApplication>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QtTest>

using namespace Qt::StringLiterals;

class TestTrayItem : public QObject
{
    Q_OBJECT

private:
    static std::unique_ptr<TalkAgent> makeAgent()
    {
        TalkAgent::Dependencies dependencies;
        dependencies.cloud = std::make_shared<FakeCloudDatabase>();
        return std::make_unique<TalkAgent>(std::move(dependencies));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QApplication::setQuitOnLastWindowClosed(false);
    }

    void theSymbolFollowsWhetherAQuestionIsWorkedOn()
    {
        TestHome home;
        const auto agent = makeAgent();
        TrayItem tray(*agent);
        QCOMPARE(tray.symbolName(), u"applewatch.radiowaves.left.and.right"_s);
        agent->setIsWorking(true);
        QCOMPARE(tray.symbolName(), u"ellipsis.bubble.fill"_s);
        agent->setIsWorking(false);
        QCOMPARE(tray.symbolName(), u"applewatch.radiowaves.left.and.right"_s);
    }

    void withoutATrayThePanelIsAnOrdinaryWindow()
    {
        if (QSystemTrayIcon::isSystemTrayAvailable())
            QSKIP("this desktop has a tray");
        TestHome home;
        const auto agent = makeAgent();
        TrayItem tray(*agent);
        QVERIFY(!tray.hasTray());
        QVERIFY(!tray.panel()->isVisible());

        tray.show();
        QVERIFY(tray.panel()->isVisible());
        QVERIFY(tray.panel()->isWindow());
        QCOMPARE(tray.panel()->windowType(), Qt::Window);

        // Closed by the user, opened again.
        tray.panel()->close();
        tray.showPanel();
        QVERIFY(tray.panel()->isVisible());
    }

    void aRebuiltPanelKeepsItsPlaceAndVisibility_data()
    {
        QTest::addColumn<bool>("visible");
        QTest::newRow("open") << true;
        QTest::newRow("closed") << false;
    }

    void aRebuiltPanelKeepsItsPlaceAndVisibility()
    {
        QFETCH(bool, visible);
        TestHome home;
        const auto agent = makeAgent();
        TrayItem tray(*agent);
        if (visible)
            tray.showPanel();
        tray.panel()->move(120, 80);
        QPointer<HelperPanel> old = tray.panel();

        tray.rebuildPanel();

        QVERIFY(tray.panel() != nullptr);
        QVERIFY(tray.panel() != old.data());
        QCOMPARE(tray.panel()->isVisible(), visible);
        if (visible)
            QCOMPARE(tray.panel()->pos(), QPoint(120, 80));
        QVERIFY(!old || !old->isVisible());
        QTRY_VERIFY(old.isNull());
    }
};

LUMAFOLD_GUI_TEST_MAIN(TestTrayItem)
#include "testTrayItem.moc"
