#pragma once

#include <QMetaObject>
#include <QMutex>
#include <QObject>
#include <QRunnable>
#include <QThreadPool>

#include <concepts>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

// Work that runs on a thread pool while a coroutine on the thread that started it waits. Awaiting
// the job resumes that coroutine on its own thread with the work's value, or rethrows there the
// very exception the work threw. (A bare QFuture would wrap anything but a QException in
// QUnhandledException.)
//
// Make the job in a statement of its own, or in a plain function, and await the named job:
//
//     BackgroundJob job([zone] { return lookUp(zone); }, &pool);
//     co_return co_await job;
//
// GCC 12 destroys a coroutine parameter twice when a lambda written inside a co_await expression
// moves it into its capture, and likewise a brace-built aggregate argument made there.
//
// Work whose job is dropped unawaited still runs; what it returns or throws is then discarded.
//
// A finished job costs the awaiting thread one posted event, so one wake-up of its event loop: an
// idle program runs a few of these every poll, an ingest thousands. (A QFutureWatcher would post
// three call-outs and a deferred delete for each.)
template<typename T>
class [[nodiscard]] BackgroundJob
{
public:
    // Starts function on pool, by default Qt's global pool. The pool must run what it was given:
    // a job whose work a pool drops unstarted never finishes.
    template<typename Function>
    requires std::invocable<const Function &>
    explicit BackgroundJob(Function function, QThreadPool *pool = QThreadPool::globalInstance())
        : m_state(std::make_shared<State>())
    {
        pool->start(new Work<Function>(std::move(function), m_state));
    }

    // GCC 12 awaits a copy of a named job (QCoro's await_transform hands the job on by reference),
    // so copies share the work; only the one that suspends has a context.
    BackgroundJob(const BackgroundJob &other)
        : m_state(other.m_state)
    {
    }
    BackgroundJob &operator=(const BackgroundJob &) = delete;

    // A coroutine destroyed while it waits must not be resumed later; its context goes with it,
    // and with the context any resumption already posted.
    ~BackgroundJob()
    {
        if (!m_context)
            return;
        QMutexLocker locker(&m_state->mutex);
        if (m_state->context == m_context.get()) {
            m_state->awaiting = {};
            m_state->context = nullptr;
        }
    }

    bool await_ready() const
    {
        QMutexLocker locker(&m_state->mutex);
        return m_state->finished;
    }

    // Returns false when the work finished after await_ready: nobody would post the resumption.
    bool await_suspend(std::coroutine_handle<> awaiting)
    {
        QMutexLocker locker(&m_state->mutex);
        if (m_state->finished)
            return false;
        // Made here, so it lives on the awaiting thread, and the resumption posted to it runs there.
        // Owned by the job rather than by the shared state: the state may be released last on the
        // worker, and a QObject is to be deleted on its own thread.
        m_context = std::make_unique<QObject>();
        m_state->awaiting = awaiting;
        m_state->context = m_context.get();
        return true;
    }

    T await_resume()
    {
        if (m_state->failure)
            std::rethrow_exception(m_state->failure);
        if constexpr (!std::is_void_v<T>)
            return std::move(*m_state->value);
    }

private:
    // Shared by the job and its work: a dropped job leaves its work to finish into it.
    struct State
    {
        QMutex mutex;
        // Under the mutex.
        bool finished = false;
        std::coroutine_handle<> awaiting;
        QObject *context = nullptr;
        // Written by the work before it sets finished, read by the awaiting side only after.
        std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
        std::exception_ptr failure;
    };

    template<typename Function>
    class Work final : public QRunnable
    {
    public:
        Work(Function function, std::shared_ptr<State> state)
            : m_function(std::move(function))
            , m_state(std::move(state))
        {
        }

        void run() override
        {
            try {
                const Function &function = *m_function;
                if constexpr (std::is_void_v<T>)
                    function();
                else
                    m_state->value.emplace(function());
            } catch (...) {
                m_state->failure = std::current_exception();
            }
            // What the work captured is let go before the coroutine can go on: the caller may count
            // on having a shared helper to itself again once the job is done.
            m_function.reset();

            QMutexLocker locker(&m_state->mutex);
            m_state->finished = true;
            if (const std::coroutine_handle<> awaiting = std::exchange(m_state->awaiting, {})) {
                // Posted under the lock: the job cannot delete the context meanwhile.
                QMetaObject::invokeMethod(
                    std::exchange(m_state->context, nullptr), [awaiting] { awaiting.resume(); }, Qt::QueuedConnection);
            }
        }

    private:
        std::optional<Function> m_function;
        std::shared_ptr<State> m_state;
    };

    std::shared_ptr<State> m_state;
    std::unique_ptr<QObject> m_context;
};

template<typename Function>
BackgroundJob(Function) -> BackgroundJob<std::invoke_result_t<const Function &>>;
template<typename Function>
BackgroundJob(Function, QThreadPool *) -> BackgroundJob<std::invoke_result_t<const Function &>>;
