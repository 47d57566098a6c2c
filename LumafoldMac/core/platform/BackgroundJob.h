#pragma once

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <concepts>
#include <coroutine>
#include <exception>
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
template<typename T>
class [[nodiscard]] BackgroundJob
{
public:
    // Starts function on pool, by default Qt's global pool. The pool must run what it was given:
    // a job whose work a pool drops unstarted never finishes.
    template<typename Function>
    requires std::invocable<const Function &>
    explicit BackgroundJob(Function function, QThreadPool *pool = QThreadPool::globalInstance())
        : m_future(QtConcurrent::run(pool, [function = std::move(function)] {
            Outcome outcome;
            try {
                if constexpr (std::is_void_v<T>)
                    function();
                else
                    outcome.value.emplace(function());
            } catch (...) {
                outcome.failure = std::current_exception();
            }
            return outcome;
        }))
    {
    }

    bool await_ready() const noexcept { return m_future.isFinished(); }

    void await_suspend(std::coroutine_handle<> awaiting)
    {
        // The watcher lives on the awaiting thread, so the coroutine resumes there.
        auto *watcher = new QFutureWatcher<Outcome>();
        QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher, awaiting] {
            watcher->deleteLater();
            awaiting.resume();
        });
        watcher->setFuture(m_future);
    }

    T await_resume()
    {
        Outcome outcome = m_future.result();
        if (outcome.failure)
            std::rethrow_exception(outcome.failure);
        if constexpr (std::is_void_v<T>)
            return;
        else
            return std::move(*outcome.value);
    }

private:
    // What the work hands back: its value (none for void work) or what it threw.
    struct Outcome
    {
        std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
        std::exception_ptr failure;
    };

    QFuture<Outcome> m_future;
};

template<typename Function>
BackgroundJob(Function) -> BackgroundJob<std::invoke_result_t<const Function &>>;
template<typename Function>
BackgroundJob(Function, QThreadPool *) -> BackgroundJob<std::invoke_result_t<const Function &>>;
