#pragma once
// Plumbing for asynchronous operations of ours that are completed from outside their own
// execution context: queue and watch waits woken by another thread, blocking-pool jobs.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace telvano::core::detail {

class ExternalOp {
public:
    virtual ~ExternalOp() = default;
    // The operation's context is shutting down: drop the handler without calling it.
    virtual void abandon() = 0;
};

// One per execution context: the operations of ours waiting on it. When the context shuts
// down they are abandoned, so no wake-up posts into a dead context later and their handlers
// (coroutine frames among them) are freed like those of the context's own I/O objects.
class ExternalOpRegistry final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit ExternalOpRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

    // False when the context has already shut down.
    bool add(const std::shared_ptr<ExternalOp>& op);
    void remove(ExternalOp* op);

private:
    void shutdown() override;

    std::mutex mu_;
    bool shut_down_ = false;
    std::unordered_map<ExternalOp*, std::weak_ptr<ExternalOp>> ops_;
};

// Something parked in a wait list; woken without any lock held.
class Wakeable {
public:
    virtual ~Wakeable() = default;
    virtual void wake() = 0;
};

// The parked waiters of one condition, guarded by their owner's mutex.
class WaitList {
public:
    bool empty() const { return list_.empty(); }
    void push(std::shared_ptr<Wakeable> w) { list_.push_back(std::move(w)); }
    bool erase(const Wakeable* w) {
        for (auto it = list_.begin(); it != list_.end(); ++it) {
            if (it->get() == w) {
                list_.erase(it);
                return true;
            }
        }
        return false;
    }
    void take_one(std::vector<std::shared_ptr<Wakeable>>& out) {
        if (list_.empty()) return;
        out.push_back(std::move(list_.front()));
        list_.pop_front();
    }
    void take_all(std::vector<std::shared_ptr<Wakeable>>& out) {
        for (auto& w : list_) out.push_back(std::move(w));
        list_.clear();
    }

private:
    std::deque<std::shared_ptr<Wakeable>> list_;
};

inline void wake_all(std::vector<std::shared_ptr<Wakeable>>& woken) {
    for (auto& w : woken) w->wake();
    woken.clear();
}

// Base of one asynchronous operation: keeps the handler and outstanding work on its executor,
// posts steps onto that executor from any thread, and completes or abandons exactly once.
//
// References to an operation are held by threads of other contexts too (pool threads, wakers,
// a connection's strand), and any of them may drop the last one after the operation's own
// context is destroyed. So completing or abandoning, which happen on that context's side (a
// step on its executor, its shutdown), hands off everything of it the operation keeps: the
// handler, the work and the executor (a strand's state lives in the context). A finished
// operation may then be released on any thread, at any time.
template <class Derived, class Handler>
class AsyncOp : public ExternalOp, public std::enable_shared_from_this<Derived> {
public:
    using executor_type = asio::associated_executor_t<Handler>;

    explicit AsyncOp(Handler&& h)
        : executor_(asio::get_associated_executor(h)),
          work_(asio::prefer(*executor_, asio::execution::outstanding_work.tracked)),
          handler_(std::move(h)) {}

    void abandon() override {
        std::optional<Handler> h;
        std::optional<Work> w;
        std::optional<executor_type> ex;
        {
            std::lock_guard lk(m_);
            if (!finish_locked(h, w, ex)) return;
        }
        asio::get_associated_cancellation_slot(*h).clear();
        // All three go here, outside the lock: a handler's destructor may run arbitrary code, and
        // nothing of the dying context may outlive its shutdown.
    }

protected:
    // Registers with the context and, when cancellable, hooks the handler's cancellation slot
    // (Derived then provides on_cancel()). False when the context is gone (the operation is
    // then abandoned).
    template <bool Cancellable>
    bool arm() {
        auto& ctx = asio::query(*executor_, asio::execution::context);
        registry_ = &asio::use_service<ExternalOpRegistry>(ctx);
        if (!registry_->add(this->shared_from_this())) {
            registry_ = nullptr;
            abandon();
            return false;
        }
        if constexpr (Cancellable) {
            auto slot = asio::get_associated_cancellation_slot(*handler_);
            if (slot.is_connected()) slot.template emplace<CancelHook>(this->weak_from_this());
        }
        return true;
    }

    // Runs fn(Derived&) on the operation's executor, unless it has completed or been abandoned.
    // Callable from any thread.
    template <class F>
    void post_step(F&& fn) {
        std::lock_guard lk(m_);
        if (done_) return;
        asio::post(*executor_,
                   [self = this->shared_from_this(), fn = std::forward<F>(fn)]() mutable { fn(*self); });
    }

    // Calls the handler; only from a step running on the operation's executor.
    template <class... Args>
    void complete(Args&&... args) {
        // Declared first so they go last, here on the executor, after the handler has run.
        std::optional<executor_type> ex;
        std::optional<Work> w;
        std::optional<Handler> h;
        {
            std::lock_guard lk(m_);
            if (!finish_locked(h, w, ex)) return;
        }
        if (registry_) registry_->remove(this);
        asio::get_associated_cancellation_slot(*h).clear();
        std::move (*h)(std::forward<Args>(args)...);
    }

private:
    using Work = std::decay_t<decltype(asio::prefer(std::declval<executor_type>(),
                                                    asio::execution::outstanding_work.tracked))>;

    // With m_ held: marks the operation done and moves its handler, work and executor out, so
    // the caller releases them after unlocking, and post_step (which checks done_ under m_)
    // never reads the executor again. False when it was already done.
    bool finish_locked(std::optional<Handler>& h, std::optional<Work>& w, std::optional<executor_type>& ex) {
        if (done_) return false;
        done_ = true;
        h.emplace(std::move(*handler_));
        handler_.reset();
        w.emplace(std::move(*work_));
        work_.reset();
        ex.emplace(std::move(*executor_));
        executor_.reset();
        return true;
    }

    struct CancelHook {
        std::weak_ptr<Derived> op;
        void operator()(asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (auto p = op.lock()) p->on_cancel();
        }
    };

    std::optional<executor_type> executor_;
    ExternalOpRegistry* registry_ = nullptr;
    std::mutex m_;
    bool done_ = false;
    std::optional<Work> work_;
    std::optional<Handler> handler_;
};

}  // namespace telvano::core::detail
