#pragma once

#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <QtTest>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

// Awaiting coroutines from a test function. A nested event loop is fine here (tests only); the
// timeout turns a hang into a failure instead of a stuck suite.
namespace CoroTest {

inline constexpr std::chrono::milliseconds defaultTimeout = std::chrono::seconds(30);

namespace detail {

// What an awaited task left behind. Shared with the coroutine that awaits it: after a timeout the
// test goes on, and the task may still finish later, into this state rather than into a stack
// frame that is gone.
template<typename T>
struct Settlement
{
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
    std::exception_ptr failure;
    QPointer<QEventLoop> loop;
};

// Parameters live in the coroutine's frame, so the task and the settlement stay valid for as long
// as this coroutine runs, however early the caller gave up.
template<typename T>
QCoro::Task<> settle(QCoro::Task<T> task, std::shared_ptr<Settlement<T>> settlement)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            settlement->value.emplace();
        } else {
            settlement->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        settlement->failure = std::current_exception();
    }
    if (settlement->loop)
        settlement->loop->quit();
}

// Runs the task on a local event loop until it finishes or the timeout passes; rethrows what it
// threw; throws std::runtime_error on timeout.
template<typename T>
std::shared_ptr<Settlement<T>> drive(QCoro::Task<T> &&task, std::chrono::milliseconds timeout)
{
    auto settlement = std::make_shared<Settlement<T>>();
    QEventLoop loop;
    settlement->loop = &loop;
    // An unfinished task outlives its handle; it ends on its own, into the shared settlement.
    const QCoro::Task<> settling = settle(std::move(task), settlement);
    const auto isSettled = [&] { return settlement->value || settlement->failure; };
    if (!isSettled()) {
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(timeout);
        loop.exec();
    }
    if (!isSettled())
        throw std::runtime_error("the awaited task did not finish in time");
    if (settlement->failure)
        std::rethrow_exception(settlement->failure);
    return settlement;
}

} // namespace detail

// Awaits a task; rethrows what it threw; throws std::runtime_error on timeout.
template<typename T>
T await(QCoro::Task<T> &&task, std::chrono::milliseconds timeout = defaultTimeout)
{
    return std::move(*detail::drive(std::move(task), timeout)->value);
}

inline void await(QCoro::Task<> &&task, std::chrono::milliseconds timeout = defaultTimeout)
{
    detail::drive(std::move(task), timeout);
}

// Awaits a task that must fail with E and returns the error; anything else fails the test and
// returns nullopt.
template<typename E, typename T>
std::optional<E> awaitFailure(QCoro::Task<T> &&task, std::chrono::milliseconds timeout = defaultTimeout)
{
    try {
        if constexpr (std::is_void_v<T>)
            await(std::move(task), timeout);
        else
            (void)await(std::move(task), timeout);
    } catch (const E &error) {
        return error;
    } catch (const std::exception &other) {
        QTest::qFail(qPrintable(QStringLiteral("unexpected exception: %1").arg(QString::fromUtf8(other.what()))),
                     __FILE__, __LINE__);
        return std::nullopt;
    }
    QTest::qFail("the task succeeded but was expected to fail", __FILE__, __LINE__);
    return std::nullopt;
}

} // namespace CoroTest
