/*
 * Keeps a bounded list of transfer lines and lets each transfer update its own. add_status_line
 * hands out a serial, and StatusLine looks for id and serial together, so a handle whose id has
 * been reused updates nothing. The StatusLine setters lock the list's mutex themselves; the free
 * functions take no lock.
 */
#include "telvano/core/files/status.hpp"

#include <algorithm>

#include "telvano/core/files/names.hpp"

namespace telvano::core::files {

std::uint64_t add_status_line(TransferList& list, std::uint32_t id, std::string name,
                              TransferDirection direction, std::uint64_t size) {
    // An id has at most one line: reusing it drops the old one, even if still running.
    std::erase_if(list.lines, [id](const TransferStatus& l) { return l.id == id; });
    if (name.size() > kMaxNameBytes) name = fit_name(name, kMaxNameBytes);
    const std::uint64_t serial = list.next_serial++;
    list.lines.push_back(
        TransferStatus{std::move(name), outcome::Running{}, size, 0, id, direction, serial, {}});
    // Lines are appended, so the first finished one is the oldest. Running lines are never
    // dropped, and the list may stay over the limit while nothing has finished.
    while (list.lines.size() > kMaxStatusLines) {
        const auto finished = std::find_if(list.lines.begin(), list.lines.end(),
                                           [](const TransferStatus& l) { return !l.running(); });
        if (finished == list.lines.end()) break;
        list.lines.erase(finished);
    }
    return serial;
}

namespace {

void apply_outcome(TransferStatus& line, TransferOutcome outcome) {
    // Done shows the full size whatever was last reported; other outcomes keep the count reached.
    if (std::holds_alternative<outcome::Done>(outcome)) line.transferred = line.size;
    line.outcome = std::move(outcome);
}

}  // namespace

// The id alone is enough here, as add_status_line keeps it unique. An unknown id is ignored.
void set_status_outcome(TransferList& list, std::uint32_t id, TransferOutcome outcome) {
    const auto it = std::find_if(list.lines.begin(), list.lines.end(),
                                 [id](const TransferStatus& l) { return l.id == id; });
    if (it != list.lines.end()) apply_outcome(*it, std::move(outcome));
}

std::size_t running_count(const TransferList& list) {
    return static_cast<std::size_t>(std::count_if(list.lines.begin(), list.lines.end(),
                                                  [](const TransferStatus& l) { return l.running(); }));
}

// The pointer is good only while the list stays locked, since adding or erasing lines can move
// them.
TransferStatus* StatusLine::find(TransferList& list) const {
    for (TransferStatus& l : list.lines) {
        if (l.id == id_ && l.serial == serial_) return &l;
    }
    return nullptr;
}

void StatusLine::set_size(std::uint64_t size) const {
    std::lock_guard lk(list_->mu);
    if (TransferStatus* l = find(*list_)) l->size = size;
}

void StatusLine::set_transferred(std::uint64_t n) const {
    std::lock_guard lk(list_->mu);
    if (TransferStatus* l = find(*list_)) l->transferred = n;
}

void StatusLine::set_outcome(TransferOutcome outcome) const {
    TransferOutcome old;  // a replaced failure text goes outside the lock
    std::lock_guard lk(list_->mu);
    if (TransferStatus* l = find(*list_)) {
        // Moved out before apply_outcome overwrites it; old is declared before lk and so is
        // destroyed after the unlock.
        old = std::move(l->outcome);
        apply_outcome(*l, std::move(outcome));
    }
}

void StatusLine::set_path(std::string path) const {
    std::lock_guard lk(list_->mu);
    // The swap leaves the previous path in the parameter, which outlives lk and is freed after the
    // unlock.
    if (TransferStatus* l = find(*list_)) std::swap(l->path, path);
}

}  // namespace telvano::core::files
