#pragma once
// The process-wide pool for blocking work (password hashing, file I/O, per-frame tile work),
// so that it never stalls the asynchronous runtime's threads.

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "telvano/core/runtime/async_op.hpp"

namespace telvano::core {

namespace detail {

// Queues a job on the pool; a thread is started when none is idle (up to a cap), and idle
// threads end after a while.
void run_blocking(std::move_only_function<void()> job);

// What a job hands back: its value, or a flag for a job without one.
template <class R>
using BlockingResult = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;

template <class R, class Handler>
class BlockingOp final : public AsyncOp<BlockingOp<R, Handler>, Handler> {
public:
    using Result = BlockingResult<R>;

    explicit BlockingOp(Handler&& h) : AsyncOp<BlockingOp, Handler>(std::move(h)) {}

    template <class F>
    void start(F fn) {
        // A running job cannot be stopped, so the wait is not cancellable: the awaiting task
        // gets the job's result.
        if (!this->template arm<false>()) return;
        run_blocking([self = this->shared_from_this(), fn = std::move(fn)]() mutable {
            std::exception_ptr error;
            Result result{};
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    result = true;
                } else {
                    result.emplace(fn());
                }
            } catch (...) {
                error = std::current_exception();
            }
            self->post_step([error, result = std::move(result)](BlockingOp& op) mutable {
                op.complete(error, std::move(result));
            });
        });
    }
};

}  // namespace detail

// Runs fn() on the blocking pool and resumes the awaiting task on its own executor with the
// result. An exception thrown by fn is rethrown in the awaiting task.
//
// With g++ 12, name a capturing lambda before awaiting:
//     auto job = [key = std::move(key)] { ... };
//     auto r = co_await spawn_blocking(std::move(job));
// A capturing lambda (like any aggregate temporary with members that own something) built
// inside the co_await expression itself is miscompiled: its captures are destroyed twice.
template <class F>
auto spawn_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    using Result = detail::BlockingResult<R>;
    auto result =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Result)>(
            [](auto handler, F job) {
                using Op = detail::BlockingOp<R, std::decay_t<decltype(handler)>>;
                std::make_shared<Op>(std::move(handler))->start(std::move(job));
            },
            asio::use_awaitable, std::move(fn));
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// Runs fn() on the blocking pool without waiting for it: for jobs that report through queues
// of their own (file transfers, listings). An exception thrown by fn ends the job only.
void spawn_blocking_detached(std::move_only_function<void()> fn);

}  // namespace telvano::core
