#pragma once

#include <QEventLoop>
#include <QTimer>
#include <QtTest>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

// Awaiting coroutines from a test function. A nested event loop is fine here (tests only); the
// timeout turns a hang into a failure instead of a stuck suite.
namespace CoroTest {

inline constexpr std::chrono::milliseconds defaultTimeout = std::chrono::seconds(30);

namespace detail {

// Runs body's coroutine on a local event loop until it finishes or the timeout passes.
inline void drive(const std::function<QCoro::Task<>(bool &finished, QEventLoop &loop)> &body,
                  std::chrono::milliseconds timeout)
{
    QEventLoop loop;
    bool finished = false;
    auto running = body(finished, loop);
    if (!finished) {
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(timeout);
        loop.exec();
    }
    if (!finished)
        throw std::runtime_error("the awaited task did not finish in time");
}

} // namespace detail

// Awaits a task; rethrows what it threw; throws std::runtime_error on timeout.
template<typename T>
T await(QCoro::Task<T> &&task, std::chrono::milliseconds timeout = defaultTimeout)
{
    std::optional<T> result;
    std::exception_ptr failure;
    detail::drive(
        [&](bool &finished, QEventLoop &loop) -> QCoro::Task<> {
            try {
                result.emplace(co_await std::move(task));
            } catch (...) {
                failure = std::current_exception();
            }
            finished = true;
            loop.quit();
        },
        timeout);
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*result);
}

inline void await(QCoro::Task<> &&task, std::chrono::milliseconds timeout = defaultTimeout)
{
    std::exception_ptr failure;
    detail::drive(
        [&](bool &finished, QEventLoop &loop) -> QCoro::Task<> {
            try {
                co_await std::move(task);
            } catch (...) {
                failure = std::current_exception();
            }
            finished = true;
            loop.quit();
        },
        timeout);
    if (failure)
        std::rethrow_exception(failure);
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
