#pragma once
// Running coroutines to completion in tests.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>

// gtest's ASSERT_* return, which a coroutine cannot: this one co_returns (from a coroutine
// returning void).
#define CO_ASSERT(cond)                    \
    if (!(cond)) {                         \
        ADD_FAILURE() << "failed: " #cond; \
        co_return;                         \
    } else                                 \
        (void)0

namespace telvano::test {

// Runs `a` on `ctx` until the context runs out of work and returns its result.
template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> a) {
    auto fut = asio::co_spawn(ctx, std::move(a), asio::use_future);
    ctx.restart();
    ctx.run();
    return fut.get();
}

template <class T>
T run(asio::awaitable<T> a) {
    asio::io_context ctx;
    return run(ctx, std::move(a));
}

}  // namespace telvano::test
