#pragma once
// A single-value watch: one sender keeps the latest value, any number of receivers read it and
// wait for changes. Releasing the sender closes the watch; receivers keep the last value.

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "telvano/core/runtime/async_op.hpp"

namespace telvano::core {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial);

namespace detail {

template <class T>
struct WatchState {
    explicit WatchState(T v) : value(std::move(v)) {}

    mutable std::mutex mu;
    T value;
    std::uint64_t version = 0;  // bumped by every change
    bool closed = false;
    WaitList waiters;

    void changed(std::vector<std::shared_ptr<Wakeable>>& woken) {
        ++version;
        waiters.take_all(woken);
    }
};

// Completes with the version of a value newer than `seen`, or nullopt once the sender is gone
// (or the wait was cancelled).
template <class T, class Handler>
class WatchChangeOp final : public AsyncOp<WatchChangeOp<T, Handler>, Handler>, public Wakeable {
public:
    WatchChangeOp(std::shared_ptr<WatchState<T>> st, std::uint64_t seen, Handler&& h)
        : AsyncOp<WatchChangeOp, Handler>(std::move(h)), st_(std::move(st)), seen_(seen) {}

    void start() {
        if (!this->template arm<true>()) return;
        this->post_step([](WatchChangeOp& op) { op.attempt(); });
    }
    void wake() override {
        this->post_step([](WatchChangeOp& op) { op.attempt(); });
    }
    void on_cancel() {
        std::unique_lock lk(st_->mu);
        cancelled_ = true;
        if (st_->waiters.erase(this)) {
            lk.unlock();
            this->post_step([](WatchChangeOp& op) { op.complete(std::optional<std::uint64_t>()); });
        }
    }

private:
    void attempt() {
        std::unique_lock lk(st_->mu);
        std::optional<std::uint64_t> result;
        if (!cancelled_) {
            if (st_->version != seen_) {
                result = st_->version;
            } else if (!st_->closed) {
                st_->waiters.push(this->shared_from_this());
                return;
            }
        }
        lk.unlock();
        this->complete(result);
    }

    std::shared_ptr<WatchState<T>> st_;
    std::uint64_t seen_;
    bool cancelled_ = false;  // guarded by st_->mu
};

}  // namespace detail

// The one sending end. Values are stored whether or not anyone is subscribed.
template <class T>
class WatchSender {
public:
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& o) noexcept {
        if (this != &o) {
            release();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    ~WatchSender() { release(); }

    // Replaces the value and wakes every waiting receiver.
    void send(T value) {
        modify([&](T& v) { v = std::move(value); });
    }

    // Changes the value in place under the watch's lock, then wakes every waiting receiver.
    template <class F>
    void modify(F&& fn) {
        std::vector<std::shared_ptr<detail::Wakeable>> woken;
        {
            std::lock_guard lk(st_->mu);
            fn(st_->value);
            st_->changed(woken);
        }
        detail::wake_all(woken);
    }

    T get() const {
        std::lock_guard lk(st_->mu);
        return st_->value;
    }

    // A new receiver that has seen the current value.
    WatchReceiver<T> subscribe() const {
        std::lock_guard lk(st_->mu);
        return WatchReceiver<T>(st_, st_->version);
    }

private:
    friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T);

    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}

    void release() {
        if (!st_) return;
        std::vector<std::shared_ptr<detail::Wakeable>> woken;
        {
            std::lock_guard lk(st_->mu);
            st_->closed = true;
            st_->waiters.take_all(woken);
        }
        detail::wake_all(woken);
        st_.reset();
    }

    std::shared_ptr<detail::WatchState<T>> st_;
};

// A receiving end; copies are independent receivers, each with its own idea of what it has
// seen.
template <class T>
class WatchReceiver {
public:
    // The latest value.
    T get() const {
        std::lock_guard lk(st_->mu);
        return st_->value;
    }

    // The latest value, which then counts as seen.
    T get_and_mark_seen() {
        std::lock_guard lk(st_->mu);
        seen_ = st_->version;
        return st_->value;
    }

    // Whether a value newer than the last one seen is there.
    bool has_changed() const {
        std::lock_guard lk(st_->mu);
        return st_->version != seen_;
    }

    bool is_closed() const {
        std::lock_guard lk(st_->mu);
        return st_->closed;
    }

    // Waits for a value newer than the last one seen and marks it seen. True at once when such
    // a value is already there; false when the sender is gone and nothing newer remains.
    asio::awaitable<bool> changed() {
        auto st = st_;
        {
            std::lock_guard lk(st->mu);
            if (st->version != seen_) {
                seen_ = st->version;
                co_return true;
            }
            if (st->closed) co_return false;
        }
        const std::optional<std::uint64_t> v = co_await async_changed_on(std::move(st), seen_);
        if (!v) co_return false;
        seen_ = *v;
        co_return true;
    }

    // Waits until the value satisfies `pred` (tested at once and after every change) and
    // returns it; nullopt when the sender goes first.
    template <class Pred>
    asio::awaitable<std::optional<T>> wait_for(Pred pred) {
        for (;;) {
            {
                std::lock_guard lk(st_->mu);
                seen_ = st_->version;
                if (pred(static_cast<const T&>(st_->value))) co_return st_->value;
                if (st_->closed) co_return std::nullopt;
            }
            if (!co_await changed()) {
                // Closed: the last value may still satisfy the predicate.
                std::lock_guard lk(st_->mu);
                if (pred(static_cast<const T&>(st_->value))) co_return st_->value;
                co_return std::nullopt;
            }
        }
    }

private:
    friend class WatchSender<T>;
    friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T);

    WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen)
        : st_(std::move(st)), seen_(seen) {}

    static asio::awaitable<std::optional<std::uint64_t>> async_changed_on(
        std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen) {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<std::uint64_t>)>(
            [](auto handler, std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen_version) {
                using Op = detail::WatchChangeOp<T, std::decay_t<decltype(handler)>>;
                std::make_shared<Op>(std::move(s), seen_version, std::move(handler))->start();
            },
            asio::use_awaitable, std::move(st), seen);
    }

    std::shared_ptr<detail::WatchState<T>> st_;
    std::uint64_t seen_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(st), WatchReceiver<T>(st, 0)};
}

}  // namespace telvano::core
