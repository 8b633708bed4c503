#include "telvano/core/runtime/async_op.hpp"

namespace telvano::core::detail {

bool ExternalOpRegistry::add(const std::shared_ptr<ExternalOp>& op) {
    std::lock_guard lk(mu_);
    if (shut_down_) return false;
    ops_.emplace(op.get(), op);
    return true;
}

void ExternalOpRegistry::remove(ExternalOp* op) {
    std::lock_guard lk(mu_);
    ops_.erase(op);
}

void ExternalOpRegistry::shutdown() {
    std::vector<std::shared_ptr<ExternalOp>> live;
    {
        std::lock_guard lk(mu_);
        shut_down_ = true;
        for (auto& [ptr, weak] : ops_) {
            if (auto op = weak.lock()) live.push_back(std::move(op));
        }
        ops_.clear();
    }
    // Outside the lock: dropping a handler can release queues whose waiters live here too.
    for (auto& op : live) op->abandon();
}

}  // namespace telvano::core::detail
