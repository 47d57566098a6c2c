#include "CoroTest.h"
#include "TestMain.h"

#include "platform/BackgroundJob.h"
#include "platform/Error.h"

#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <QtTest>

#include <chrono>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Where a job's work ran and where its awaiting coroutine went on afterwards. Threads are told
// apart while they run: a pool may end its threads once the work is done.
struct Run
{
    QString value;
    bool workRanOnPool = false;
    bool workRanOnCaller = true;
    bool resumedOnCaller = false;
};

// pool null: the job's default, Qt's global pool.
QCoro::Task<Run> runJob(QThreadPool *pool, bool finishBeforeAwaiting)
{
    QThreadPool *const expectedPool = pool ? pool : QThreadPool::globalInstance();
    QThread *const caller = QThread::currentThread();
    Run run;
    const auto work = [&run, expectedPool, caller] {
        run.workRanOnPool = expectedPool->contains(QThread::currentThread());
        run.workRanOnCaller = QThread::currentThread() == caller;
        return u"done"_s;
    };
    auto job = pool ? BackgroundJob(work, pool) : BackgroundJob(work);
    if (finishBeforeAwaiting)
        expectedPool->waitForDone();
    run.value = co_await job;
    run.resumedOnCaller = QThread::currentThread() == caller;
    co_return run;
}

QCoro::Task<> failingJob(QThreadPool *pool)
{
    BackgroundJob job([] { throw PlatformError(u"Test"_s, 7, u"磁盘已满"_s); }, pool);
    co_await job;
}

QCoro::Task<int> failingValueJob(QThreadPool *pool)
{
    BackgroundJob job([]() -> int { throw std::runtime_error("no value"); }, pool);
    co_return co_await job;
}

QCoro::Task<> sideEffectJob(QThreadPool *pool, int *target)
{
    BackgroundJob job([target] { *target = 42; }, pool);
    co_await job;
}

// The work waits until the test, on the awaiting thread, opens the gate.
QCoro::Task<bool> gatedJob(QThreadPool *pool, QSemaphore *gate)
{
    BackgroundJob job([gate] { return gate->tryAcquire(1, 10s); }, pool);
    co_return co_await job;
}

} // namespace

class TestBackgroundJob : public QObject
{
    Q_OBJECT

private:
    QThreadPool m_pool;

private Q_SLOTS:
    void initTestCase() { m_pool.setMaxThreadCount(1); }

    void handsBackTheValueOnTheAwaitingThread_data()
    {
        QTest::addColumn<bool>("globalPool");
        QTest::addColumn<bool>("finishBeforeAwaiting");
        QTest::newRow("own pool") << false << false;
        QTest::newRow("own pool, finished before awaited") << false << true;
        QTest::newRow("global pool by default") << true << false;
    }

    void handsBackTheValueOnTheAwaitingThread()
    {
        QFETCH(bool, globalPool);
        QFETCH(bool, finishBeforeAwaiting);

        const Run run = CoroTest::await(runJob(globalPool ? nullptr : &m_pool, finishBeforeAwaiting));
        QCOMPARE(run.value, u"done"_s);
        QVERIFY(run.workRanOnPool);
        QVERIFY(!run.workRanOnCaller);
        QVERIFY(run.resumedOnCaller);
    }

    void rethrowsWhatTheWorkThrew()
    {
        const auto error = CoroTest::awaitFailure<PlatformError>(failingJob(&m_pool));
        QVERIFY(error);
        QCOMPARE(error->domain(), u"Test"_s);
        QCOMPARE(error->code(), 7);
        QCOMPARE(error->localizedDescription(), u"磁盘已满"_s);

        const auto valueError = CoroTest::awaitFailure<std::runtime_error>(failingValueJob(&m_pool));
        QVERIFY(valueError);
        QCOMPARE(QByteArray(valueError->what()), QByteArray("no value"));
    }

    void aJobWithoutValueHasRunWhenAwaited()
    {
        int target = 0;
        CoroTest::await(sideEffectJob(&m_pool, &target));
        QCOMPARE(target, 42);
    }

    // The coroutine suspends at once: the awaiting thread is free to open the gate the work
    // waits for. Were the wait blocking, the work would give up and report false.
    void awaitingLeavesTheThreadFree()
    {
        QSemaphore gate;
        auto task = gatedJob(&m_pool, &gate);
        gate.release();
        QVERIFY(CoroTest::await(std::move(task)));
    }
};

LUMAFOLD_TEST_MAIN(TestBackgroundJob)
#include "testBackgroundJob.moc"
