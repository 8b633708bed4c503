#pragma once
// Runs one coroutine on a context until it completes, with a time limit so that a fault never
// hangs the test run.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace telvano::test {

inline void run_for(asio::io_context& ctx, asio::awaitable<void> a,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(ctx, std::move(a), [&](std::exception_ptr e) {
        error = e;
        done = true;
        ctx.stop();
    });
    ctx.restart();
    ctx.run_for(limit);
    if (!done) throw std::runtime_error("tempo esgotado");
    if (error) std::rethrow_exception(error);
}

template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> a, std::optional<T>& out) {
    out.emplace(co_await std::move(a));
}

template <class T>
T run_for(asio::io_context& ctx, asio::awaitable<T> a,
          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::optional<T> result;
    run_for(ctx, store_into(std::move(a), result), limit);
    return std::move(*result);
}

}  // namespace telvano::test
