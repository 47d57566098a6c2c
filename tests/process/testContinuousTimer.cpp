#include "process/ContinuousTimer.h"

#include "TestMain.h"

#include <QElapsedTimer>
#include <QSignalSpy>

using namespace std::chrono_literals;

class TestContinuousTimer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void firesOnceAfterItsInterval()
    {
        ContinuousTimer timer;
        QSignalSpy spy(&timer, &ContinuousTimer::timeout);
        QElapsedTimer elapsed;
        elapsed.start();

        timer.start(150ms);
        QVERIFY(timer.isActive());

        QVERIFY(spy.wait(5000));
        QVERIFY(elapsed.elapsed() >= 150);
        QVERIFY(!timer.isActive());
        QVERIFY(!spy.wait(300));
        QCOMPARE(spy.count(), 1);
    }

    void zeroIntervalFiresAtOnce()
    {
        ContinuousTimer timer;
        QSignalSpy spy(&timer, &ContinuousTimer::timeout);
        timer.start(0ms);
        QVERIFY(spy.wait(1000));
    }

    void stoppedTimerStaysQuiet()
    {
        ContinuousTimer timer;
        QSignalSpy spy(&timer, &ContinuousTimer::timeout);
        timer.start(50ms);
        timer.stop();
        QVERIFY(!timer.isActive());
        QVERIFY(!spy.wait(300));
    }

    void restartReplacesTheDeadline()
    {
        ContinuousTimer timer;
        QSignalSpy spy(&timer, &ContinuousTimer::timeout);
        QElapsedTimer elapsed;
        elapsed.start();

        timer.start(50ms);
        timer.start(400ms);

        QVERIFY(spy.wait(5000));
        QVERIFY(elapsed.elapsed() >= 400);
        QCOMPARE(spy.count(), 1);
    }
};

LUMAFOLD_TEST_MAIN(TestContinuousTimer)
#include "testContinuousTimer.moc"
