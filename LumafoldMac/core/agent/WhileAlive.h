#pragma once

#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

// Thrown out of an await of a pass when the object that started it was destroyed while it waited.
// Not a std::exception, so no handler of the pass's own failures catches it on the way out: it
// unwinds the pass to the poll loop, which ends.
struct Gone
{};

// Awaits an operation of a pass and throws Gone if owner no longer exists afterwards; otherwise
// gives the operation's value or rethrows its failure. Every part of the agent awaits what may
// take time through this, with itself as owner, and so may touch its members after the await.
template<typename T>
QCoro::Task<T> whileAlive(QPointer<QObject> owner, QCoro::Task<T> operation)
{
    // A failure is held until the owner is known to exist: a handler in the pass that caught it
    // would go on to touch the owner.
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        try {
            co_await std::move(operation);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!owner)
            throw Gone{};
        if (failure)
            std::rethrow_exception(failure);
    } else {
        std::optional<T> result;
        try {
            result.emplace(co_await std::move(operation));
        } catch (...) {
            failure = std::current_exception();
        }
        if (!owner)
            throw Gone{};
        if (failure)
            std::rethrow_exception(failure);
        co_return std::move(*result);
    }
}
