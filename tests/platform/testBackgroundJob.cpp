#include "CoroTest.h"
#include "TestMain.h"

#include "platform/BackgroundJob.h"
#include "platform/Error.h"

#include <QCoreApplication>
#include <QEvent>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <QtTest>

#include <chrono>
#include <coroutine>
#include <memory>
#include <stdexcept>
#include <vector>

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

// runJob awaited on a thread of its own, which runs an event loop while it waits.
Run runJobOnOwnThread(QThreadPool *pool)
{
    Run run;
    std::unique_ptr<QThread> thread(QThread::create([&run, pool] {
        try {
            run = CoroTest::await(runJob(pool, false));
        } catch (const std::exception &) {
            // Left as it was: every check on it fails.
        }
    }));
    thread->start();
    thread->wait();
    return run;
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

QCoro::Task<std::unique_ptr<int>> moveOnlyJob(QThreadPool *pool)
{
    BackgroundJob job([] { return std::make_unique<int>(7); }, pool);
    co_return co_await job;
}

QCoro::Task<> countedJob(QThreadPool *pool, int *resumes)
{
    BackgroundJob job([] { return 0; }, pool);
    co_await job;
    ++*resumes;
}

// Holds on to what it was given, as a value or an exception dropped with its job would.
struct HoldingError : std::runtime_error
{
    explicit HoldingError(std::shared_ptr<int> held)
        : std::runtime_error("holding")
        , held(std::move(held))
    {
    }
    std::shared_ptr<int> held;
};

// A coroutine its owner may destroy while it waits; a QCoro task leaves a waiting frame alone.
class OwnedCoroutine
{
public:
    struct promise_type
    {
        OwnedCoroutine get_return_object()
        {
            return OwnedCoroutine(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() { std::terminate(); }
    };

    OwnedCoroutine(OwnedCoroutine &&other) noexcept
        : m_handle(std::exchange(other.m_handle, {}))
    {
    }
    OwnedCoroutine &operator=(OwnedCoroutine &&) = delete;
    ~OwnedCoroutine()
    {
        if (m_handle)
            m_handle.destroy();
    }

private:
    explicit OwnedCoroutine(std::coroutine_handle<promise_type> handle)
        : m_handle(handle)
    {
    }

    std::coroutine_handle<promise_type> m_handle;
};

// Like gatedJob, for an owner that may take the waiting coroutine away; records where it went on.
OwnedCoroutine ownedGatedJob(QThreadPool *pool, QSemaphore *gate, QThread **resumedOn)
{
    BackgroundJob job([gate] { return gate->tryAcquire(1, 10s); }, pool);
    co_await job;
    *resumedOn = QThread::currentThread();
}

// Every event delivered to an object of the main thread, by type.
class EventRecorder : public QObject
{
public:
    QList<QEvent::Type> types;

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        types << event->type();
        return QObject::eventFilter(watched, event);
    }

    QString describe() const
    {
        QStringList names;
        for (const QEvent::Type type : types)
            names << QString::number(int(type));
        return u"event types delivered: "_s + names.join(u", "_s);
    }
};

// Delivers what is posted to the current thread, deferred deletes included.
void deliverPostedEvents()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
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
        QTest::addColumn<bool>("awaitOnOwnThread");
        QTest::newRow("own pool") << false << false << false;
        QTest::newRow("own pool, finished before awaited") << false << true << false;
        QTest::newRow("global pool by default") << true << false << false;
        QTest::newRow("awaited on another thread than the main one") << false << false << true;
    }

    void handsBackTheValueOnTheAwaitingThread()
    {
        QFETCH(bool, globalPool);
        QFETCH(bool, finishBeforeAwaiting);
        QFETCH(bool, awaitOnOwnThread);

        QThreadPool *const pool = globalPool ? nullptr : &m_pool;
        const Run run = awaitOnOwnThread ? runJobOnOwnThread(pool)
                                         : CoroTest::await(runJob(pool, finishBeforeAwaiting));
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

    void handsOverAMoveOnlyValue()
    {
        const std::unique_ptr<int> value = CoroTest::await(moveOnlyJob(&m_pool));
        QVERIFY(value);
        QCOMPARE(*value, 7);
    }

    // Nothing to wait for: the coroutine goes on at once, without the event loop.
    void aFinishedJobDoesNotSuspend()
    {
        auto task = runJob(&m_pool, true);
        QVERIFY(task.isReady());
        QCOMPARE(CoroTest::await(std::move(task)).value, u"done"_s);

        // As when the work finishes between await_ready and await_suspend: nobody would resume a
        // coroutine suspended now.
        BackgroundJob job([] { return 3; }, &m_pool);
        m_pool.waitForDone();
        QVERIFY(!job.await_suspend(std::noop_coroutine()));
        QCOMPARE(job.await_resume(), 3);
    }

    void aDroppedJobStillRunsAndLetsGoOfItsOutcome_data()
    {
        QTest::addColumn<bool>("throws");
        QTest::addColumn<bool>("finishBeforeDropping");
        QTest::newRow("value, dropped before it finished") << false << false;
        QTest::newRow("value, dropped once finished") << false << true;
        QTest::newRow("exception, dropped before it finished") << true << false;
        QTest::newRow("exception, dropped once finished") << true << true;
    }

    // The work, its value and its exception each hold the token; once all is done only the test does.
    void aDroppedJobStillRunsAndLetsGoOfItsOutcome()
    {
        QFETCH(bool, throws);
        QFETCH(bool, finishBeforeDropping);

        auto token = std::make_shared<int>(0);
        QSemaphore gate;
        {
            BackgroundJob job(
                [token, throws, &gate]() -> std::shared_ptr<int> {
                    if (!gate.tryAcquire(1, 10s))
                        return nullptr;
                    ++*token;
                    if (throws)
                        throw HoldingError(token);
                    return token;
                },
                &m_pool);
            if (finishBeforeDropping) {
                gate.release();
                m_pool.waitForDone();
            }
        }
        if (!finishBeforeDropping)
            gate.release();
        m_pool.waitForDone();
        QCOMPARE(*token, 1);
        QCOMPARE(token.use_count(), 1);
    }

    // The reason for the job's own resumption: an idle program finishes a few jobs every poll, and
    // each event posted to the main thread wakes it.
    void aCompletionPostsOneEventToTheAwaitingThread()
    {
        QSemaphore gate;
        auto task = gatedJob(&m_pool, &gate);
        deliverPostedEvents();
        QVERIFY(!task.isReady());

        EventRecorder recorder;
        QCoreApplication::instance()->installEventFilter(&recorder);
        gate.release();
        m_pool.waitForDone();
        deliverPostedEvents();
        QCoreApplication::instance()->removeEventFilter(&recorder);

        QVERIFY(task.isReady());
        QVERIFY(CoroTest::await(std::move(task)));
        QVERIFY2(recorder.types.size() == 1, qPrintable(recorder.describe()));
    }

    // Many short jobs: their work often finishes while the coroutine is still suspending.
    void eachOfManyJobsResumesItsCoroutineOnce()
    {
        QThreadPool pool;
        pool.setMaxThreadCount(4);
        constexpr int count = 2000;
        int resumes = 0;
        std::vector<QCoro::Task<>> tasks;
        tasks.reserve(count);
        for (int i = 0; i < count; ++i)
            tasks.push_back(countedJob(&pool, &resumes));
        for (QCoro::Task<> &task : tasks)
            CoroTest::await(std::move(task));
        pool.waitForDone();
        deliverPostedEvents();
        QCOMPARE(resumes, count);
    }

    void anAwaitingSideThatIsGoneIsNotResumed_data()
    {
        QTest::addColumn<bool>("onOwnThread");
        QTest::addColumn<bool>("finishBeforeGone");
        QTest::newRow("thread ended, then the work finished") << true << false;
        QTest::newRow("work finished, then the thread ended") << true << true;
        QTest::newRow("coroutine destroyed, then the work finished") << false << false;
    }

    // Neither a crash nor a resumption elsewhere; the coroutine is destroyed by its owner after.
    void anAwaitingSideThatIsGoneIsNotResumed()
    {
        QFETCH(bool, onOwnThread);
        QFETCH(bool, finishBeforeGone);

        QSemaphore gate;
        QThread *resumedOn = nullptr;
        std::unique_ptr<OwnedCoroutine> coroutine;
        const auto start = [&] {
            coroutine = std::make_unique<OwnedCoroutine>(ownedGatedJob(&m_pool, &gate, &resumedOn));
            if (finishBeforeGone) {
                gate.release();
                m_pool.waitForDone();
            }
        };
        if (onOwnThread) {
            std::unique_ptr<QThread> thread(QThread::create(start));
            thread->start();
            thread->wait();
        } else {
            start();
            coroutine.reset();
        }
        if (!finishBeforeGone) {
            gate.release();
            m_pool.waitForDone();
        }
        deliverPostedEvents();

        QCOMPARE(gate.available(), 0);
        QCOMPARE(resumedOn, nullptr);
        coroutine.reset();
    }
};

LUMAFOLD_TEST_MAIN(TestBackgroundJob)
#include "testBackgroundJob.moc"
