#pragma once
// A bounded multi-producer, single-consumer queue for tasks and threads. It closes when the
// last sender is released (or on request); the receiver then drains what is left before it
// sees the end.
//
// Asynchronous operations may be started from any executor (several io_contexts, strands) and
// the blocking ones from plain threads, all on the same queue. A receive that is cancelled,
// for example because it lost an awaitable_operators race, leaves its item in the queue,
// provided the racing operations run on one strand or a one-thread context: the item is taken
// only on the receiver's own executor, right before its handler runs.
//
// With g++ 12, build a value with owning members in a named variable and move it in
// (`auto m = Msg{...}; co_await tx.send(std::move(m));`): an aggregate temporary built inside
// the co_await expression itself is destroyed twice by that compiler.

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "telvano/core/runtime/async_op.hpp"

namespace telvano::core {

enum class TrySend { Sent, Full, Closed };

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
class Purger;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity);
class Doorbell;

namespace detail {

template <class T>
struct QueueState {
    explicit QueueState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    std::mutex mu;
    std::deque<T> items;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool closed = false;  // no send is accepted any more
    WaitList recv_waiters;
    WaitList send_waiters;
    std::condition_variable readable;
    std::condition_variable writable;
    std::size_t blocked_receivers = 0;
    std::size_t blocked_senders = 0;
    std::uint64_t discards = 0;  // every purge, also of an empty queue, for a receiver that asks
    // Rung on every item and on the close, for a consumer that waits on several queues.
    std::shared_ptr<Wakeable> bell;

    bool has_room() const { return items.size() < capacity; }

    // Each under the lock; the woken are collected and woken after the lock is released.
    void pushed(std::vector<std::shared_ptr<Wakeable>>& woken) {
        recv_waiters.take_all(woken);
        if (bell) woken.push_back(bell);
        if (blocked_receivers) readable.notify_one();
    }
    void popped(std::vector<std::shared_ptr<Wakeable>>& woken) {
        send_waiters.take_one(woken);
        if (blocked_senders) writable.notify_one();
    }
    // Takes every queued item out into `dropped`; the senders waiting for room may retry, and
    // a receiver blocked for the discards sees this one.
    void purge(std::deque<T>& dropped, std::vector<std::shared_ptr<Wakeable>>& woken) {
        dropped.swap(items);
        ++discards;
        if (blocked_receivers) readable.notify_all();
        if (dropped.empty()) return;
        send_waiters.take_all(woken);
        if (blocked_senders) writable.notify_all();
    }
    void close(std::vector<std::shared_ptr<Wakeable>>& woken) {
        if (closed) return;
        closed = true;
        recv_waiters.take_all(woken);
        send_waiters.take_all(woken);
        if (bell) woken.push_back(bell);
        readable.notify_all();
        writable.notify_all();
    }
};

template <class T, class Handler>
class QueueRecvOp final : public AsyncOp<QueueRecvOp<T, Handler>, Handler>, public Wakeable {
public:
    QueueRecvOp(std::shared_ptr<QueueState<T>> st, Handler&& h)
        : AsyncOp<QueueRecvOp, Handler>(std::move(h)), st_(std::move(st)) {}

    void start() {
        if (!this->template arm<true>()) return;
        // Started on the receiver's executor: with nothing to take it parks at once, which
        // spares a trip through the executor for every wait; an item or the end is taken in a
        // step, right before the handler runs.
        {
            std::lock_guard lk(st_->mu);
            if (st_->items.empty() && !st_->closed && !cancelled_) {
                st_->recv_waiters.push(this->shared_from_this());
                return;
            }
        }
        this->post_step([](QueueRecvOp& op) { op.attempt(); });
    }
    void wake() override {
        this->post_step([](QueueRecvOp& op) { op.attempt(); });
    }
    void on_cancel() {
        std::unique_lock lk(st_->mu);
        cancelled_ = true;
        if (st_->recv_waiters.erase(this)) {
            lk.unlock();
            this->post_step([](QueueRecvOp& op) { op.complete(std::optional<T>()); });
        }
        // Otherwise a step is on its way and sees the flag before taking anything.
    }

private:
    void attempt() {
        std::vector<std::shared_ptr<Wakeable>> woken;
        std::unique_lock lk(st_->mu);
        if (cancelled_) {
            lk.unlock();
            this->complete(std::optional<T>());
            return;
        }
        if (!st_->items.empty()) {
            std::optional<T> item(std::move(st_->items.front()));
            st_->items.pop_front();
            st_->popped(woken);
            lk.unlock();
            wake_all(woken);
            this->complete(std::move(item));
            return;
        }
        if (st_->closed) {
            lk.unlock();
            this->complete(std::optional<T>());
            return;
        }
        st_->recv_waiters.push(this->shared_from_this());
    }

    std::shared_ptr<QueueState<T>> st_;
    bool cancelled_ = false;  // guarded by st_->mu
};

template <class T, class Handler>
class QueueSendOp final : public AsyncOp<QueueSendOp<T, Handler>, Handler>, public Wakeable {
public:
    QueueSendOp(std::shared_ptr<QueueState<T>> st, T value, Handler&& h)
        : AsyncOp<QueueSendOp, Handler>(std::move(h)), st_(std::move(st)), value_(std::move(value)) {}

    void start() {
        if (!this->template arm<true>()) return;
        this->post_step([](QueueSendOp& op) { op.attempt(); });
    }
    void wake() override {
        this->post_step([](QueueSendOp& op) { op.attempt(); });
    }
    void on_cancel() {
        std::unique_lock lk(st_->mu);
        cancelled_ = true;
        if (st_->send_waiters.erase(this)) {
            lk.unlock();
            this->post_step([](QueueSendOp& op) { op.complete(false); });
        }
    }

private:
    void attempt() {
        std::vector<std::shared_ptr<Wakeable>> woken;
        std::unique_lock lk(st_->mu);
        if (cancelled_ || st_->closed) {
            // This sender may have been woken for a free place it will not use: pass it on.
            if (!st_->closed && st_->has_room()) st_->send_waiters.take_one(woken);
            std::optional<T> dropped;
            dropped.swap(value_);  // released outside the lock
            lk.unlock();
            wake_all(woken);
            this->complete(false);
            return;
        }
        if (st_->has_room()) {
            st_->items.push_back(std::move(*value_));
            value_.reset();
            st_->pushed(woken);
            lk.unlock();
            wake_all(woken);
            this->complete(true);
            return;
        }
        st_->send_waiters.push(this->shared_from_this());
    }

    std::shared_ptr<QueueState<T>> st_;
    std::optional<T> value_;
    bool cancelled_ = false;  // guarded by st_->mu
};

}  // namespace detail

// The sending end; copy it for every producer. The queue closes when the last copy goes.
template <class T>
class Sender {
public:
    Sender(const Sender& o) : st_(o.st_) { retain(); }
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(const Sender& o) {
        if (this != &o) {
            Sender copy(o);
            *this = std::move(copy);
        }
        return *this;
    }
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            release();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Queues the value when there is room; never waits.
    TrySend try_send(T value) const {
        std::vector<std::shared_ptr<detail::Wakeable>> woken;
        {
            std::lock_guard lk(st_->mu);
            if (st_->closed) return TrySend::Closed;
            if (!st_->has_room()) return TrySend::Full;
            st_->items.push_back(std::move(value));
            st_->pushed(woken);
        }
        detail::wake_all(woken);
        return TrySend::Sent;
    }

    // Waits for room, then queues the value. Completes with true when queued, false when the
    // queue is closed (or the wait was cancelled); the value is then dropped.
    template <class Token>
    auto async_send(T value, Token&& token) const {
        return async_send_on(st_, std::move(value), std::forward<Token>(token));
    }

    asio::awaitable<bool> send(T value) const {
        auto st = st_;
        {
            std::vector<std::shared_ptr<detail::Wakeable>> woken;
            std::unique_lock lk(st->mu);
            if (st->closed) co_return false;
            if (st->has_room()) {
                st->items.push_back(std::move(value));
                st->pushed(woken);
                lk.unlock();
                detail::wake_all(woken);
                co_return true;
            }
        }
        co_return co_await async_send_on(std::move(st), std::move(value), asio::use_awaitable);
    }

    // For plain threads, never on an io_context thread: blocks until there is room.
    bool send_blocking(T value) const {
        std::vector<std::shared_ptr<detail::Wakeable>> woken;
        {
            std::unique_lock lk(st_->mu);
            ++st_->blocked_senders;
            st_->writable.wait(lk, [&] { return st_->closed || st_->has_room(); });
            --st_->blocked_senders;
            if (st_->closed) return false;
            st_->items.push_back(std::move(value));
            st_->pushed(woken);
        }
        detail::wake_all(woken);
        return true;
    }

    // Closes the queue for every sender; what is queued can still be received.
    void close() const {
        std::vector<std::shared_ptr<detail::Wakeable>> woken;
        {
            std::lock_guard lk(st_->mu);
            st_->close(woken);
        }
        detail::wake_all(woken);
    }

    bool is_closed() const {
        std::lock_guard lk(st_->mu);
        return st_->closed;
    }

    // Drops every item queued now, which the receiver then never sees; returns how many.
    std::size_t discard_queued() const { return discard_from(st_); }

    // A handle that drops what is queued without being a sender.
    Purger<T> purger() const { return Purger<T>(st_); }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_queue<T>(std::size_t);
    friend class Purger<T>;

    static std::size_t discard_from(const std::shared_ptr<detail::QueueState<T>>& st) {
        std::vector<std::shared_ptr<detail::Wakeable>> woken;
        std::deque<T> dropped;
        {
            std::lock_guard lk(st->mu);
            st->purge(dropped, woken);
        }
        detail::wake_all(woken);
        return dropped.size();  // released outside the lock: items may own senders of other queues
    }

    // Adopts a reference that is already counted.
    explicit Sender(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}

    template <class Token>
    static auto async_send_on(std::shared_ptr<detail::QueueState<T>> st, T value, Token&& token) {
        return asio::async_initiate<Token, void(bool)>(
            [](auto handler, std::shared_ptr<detail::QueueState<T>> s, T v) {
                using Op = detail::QueueSendOp<T, std::decay_t<decltype(handler)>>;
                std::make_shared<Op>(std::move(s), std::move(v), std::move(handler))->start();
            },
            token, std::move(st), std::move(value));
    }

    void retain() {
        if (!st_) return;
        std::lock_guard lk(st_->mu);
        ++st_->senders;
    }
    void release() {
        if (!st_) return;
        std::vector<std::shared_ptr<detail::Wakeable>> woken;
        {
            std::lock_guard lk(st_->mu);
            if (--st_->senders == 0) st_->close(woken);
        }
        detail::wake_all(woken);
        st_.reset();
    }

    std::shared_ptr<detail::QueueState<T>> st_;
};

// The receiving end; one consumer. Releasing it closes the queue and drops what is left.
template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next item, or nullopt when the queue is empty (closed or not).
    std::optional<T> try_recv() {
        std::optional<T> item;
        take(item);
        return item;
    }

    // Completes with the next item, or nullopt once the queue is closed and drained (or the
    // wait was cancelled, which takes no item).
    template <class Token>
    auto async_recv(Token&& token) {
        return async_recv_on(st_, std::forward<Token>(token));
    }

    asio::awaitable<std::optional<T>> recv() {
        auto st = st_;
        std::optional<T> item;
        if (take_from(*st, item)) co_return item;
        co_return co_await async_recv_on(std::move(st), asio::use_awaitable);
    }

    // For plain threads, never on an io_context thread: blocks until an item or the end.
    std::optional<T> recv_blocking() { return take_blocking(nullptr); }

    // Like recv_blocking, for a consumer that must act on discards: also returns, with no item,
    // once the queue has been purged since the purges counted in `discards`, which it brings up
    // to date. A discard is reported before the items sent after it.
    std::optional<T> recv_blocking(std::uint64_t& discards) { return take_blocking(&discards); }

    // Refuses further sends; what is queued can still be received.
    void close() {
        std::vector<std::shared_ptr<detail::Wakeable>> woken;
        {
            std::lock_guard lk(st_->mu);
            st_->close(woken);
        }
        detail::wake_all(woken);
    }

    std::size_t size() const {
        std::lock_guard lk(st_->mu);
        return st_->items.size();
    }

    // Closed and drained: no item will come any more.
    bool ended() const {
        std::lock_guard lk(st_->mu);
        return st_->closed && st_->items.empty();
    }

    // From now on every item sent and the queue's close ring `bell` (at once when an item is
    // already waiting), so one wait serves a consumer of several queues.
    inline void ring_on_change(const Doorbell& bell);

private:
    std::optional<T> take_blocking(std::uint64_t* discards) {
        std::optional<T> item;
        std::vector<std::shared_ptr<detail::Wakeable>> woken;
        {
            std::unique_lock lk(st_->mu);
            const auto purged = [&] { return discards && st_->discards != *discards; };
            ++st_->blocked_receivers;
            st_->readable.wait(lk, [&] { return purged() || st_->closed || !st_->items.empty(); });
            --st_->blocked_receivers;
            if (purged()) {
                *discards = st_->discards;
                return item;
            }
            if (st_->items.empty()) return item;
            item.emplace(std::move(st_->items.front()));
            st_->items.pop_front();
            st_->popped(woken);
        }
        detail::wake_all(woken);
        return item;
    }

    friend std::pair<Sender<T>, Receiver<T>> make_queue<T>(std::size_t);

    explicit Receiver(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}

    template <class Token>
    static auto async_recv_on(std::shared_ptr<detail::QueueState<T>> st, Token&& token) {
        return asio::async_initiate<Token, void(std::optional<T>)>(
            [](auto handler, std::shared_ptr<detail::QueueState<T>> s) {
                using Op = detail::QueueRecvOp<T, std::decay_t<decltype(handler)>>;
                std::make_shared<Op>(std::move(s), std::move(handler))->start();
            },
            token, std::move(st));
    }

    // True when decided: an item was taken, or the queue is closed and empty.
    static bool take_from(detail::QueueState<T>& st, std::optional<T>& item) {
        std::vector<std::shared_ptr<detail::Wakeable>> woken;
        {
            std::lock_guard lk(st.mu);
            if (st.items.empty()) return st.closed;
            item.emplace(std::move(st.items.front()));
            st.items.pop_front();
            st.popped(woken);
        }
        detail::wake_all(woken);
        return true;
    }
    bool take(std::optional<T>& item) { return take_from(*st_, item); }

    void release() {
        if (!st_) return;
        std::vector<std::shared_ptr<detail::Wakeable>> woken;
        std::deque<T> dropped;
        {
            std::lock_guard lk(st_->mu);
            st_->close(woken);
            dropped.swap(st_->items);
        }
        detail::wake_all(woken);
        st_.reset();
        // `dropped` goes outside the lock: items may own senders of other queues.
    }

    std::shared_ptr<detail::QueueState<T>> st_;
};

// Drops what a queue holds without being one of its senders: holding one keeps the queue
// neither open nor alive, so it may be kept where a sender must not be.
template <class T>
class Purger {
public:
    // Drops every item queued now; returns how many (none once the queue is gone).
    std::size_t discard_queued() const {
        auto st = st_.lock();
        return st ? Sender<T>::discard_from(st) : 0;
    }

private:
    friend class Sender<T>;
    explicit Purger(const std::shared_ptr<detail::QueueState<T>>& st) : st_(st) {}

    std::weak_ptr<detail::QueueState<T>> st_;
};

// A queue holding at most `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity) {
    auto st = std::make_shared<detail::QueueState<T>>(capacity);
    return {Sender<T>(st), Receiver<T>(st)};
}

// One wake-up for a task that drains several queues in its own order: each queue attached with
// Receiver::ring_on_change rings it, and rings that come while nobody waits count as one. The
// task tries its queues, then waits here: one waiting operation in place of one per queue.
class Doorbell {
public:
    Doorbell() {
        auto [tx, rx] = make_queue<std::monostate>(1);
        bell_ = std::make_shared<Bell>(std::move(tx));
        rx_.emplace(std::move(rx));
    }

    // Returns once the bell has rung since the last wait returned (at once when it has).
    asio::awaitable<void> wait() { (void)co_await rx_->recv(); }

private:
    template <class T>
    friend class Receiver;

    struct Bell final : detail::Wakeable {
        explicit Bell(Sender<std::monostate> s) : tx(std::move(s)) {}
        void wake() override { (void)tx.try_send(std::monostate()); }
        Sender<std::monostate> tx;
    };

    std::shared_ptr<Bell> bell_;
    std::optional<Receiver<std::monostate>> rx_;
};

template <class T>
void Receiver<T>::ring_on_change(const Doorbell& bell) {
    bool ring = false;
    {
        std::lock_guard lk(st_->mu);
        st_->bell = bell.bell_;
        ring = !st_->items.empty() || st_->closed;
    }
    if (ring) bell.bell_->wake();
}

}  // namespace telvano::core
