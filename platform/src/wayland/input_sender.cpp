/*
 * Sends a batch of input calls over sd-bus without waiting for each, and lets the caller block
 * until the whole batch is done. InputSender::send puts one Pending per call on pending_ and hands
 * sd-bus its address; on_answer gets that address back, reports to the batch's Answers and drops
 * the entry. Answers is what the bus thread and the caller share, guarded by its mutex. `waiting`
 * has to hold the number of calls before send, or the first answer already ends the wait.
 */
#include "wayland/input_sender.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <variant>

#include "wayland/session_setup.hpp"

namespace telvano::platform::remote_desktop {

void Answers::fail(std::string why) {
    std::lock_guard lock(mutex);
    if (!error) error = std::move(why);
}

void Answers::answered() {
    {
        std::lock_guard lock(mutex);
        // With `waiting` at 2, the first answer leaves 1 and returns; the second reaches 0 and
        // sets `done`. Testing for zero first keeps the unsigned count from wrapping.
        if (waiting > 0 && --waiting > 0) return;
        done = true;
    }
    cv.notify_all();
}

void Answers::give_up(const std::string& why) {
    {
        std::lock_guard lock(mutex);
        if (!error) error = why;
        done = true;
    }
    cv.notify_all();
}

Expected<void> Answers::wait() {
    std::unique_lock lock(mutex);
    // The answers may all be in before the caller gets here: the predicate then finds `done` set
    // and does not sleep.
    cv.wait(lock, [&] { return done; });
    if (error) return std::unexpected(*error);
    return {};
}

namespace {

// The names are literals, so Pending can keep the bare pointer until the answer comes.
const char* member_of(const InputCall& call) {
    return std::visit(
        [](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, input::PointerMotionAbsolute>)
                return "NotifyPointerMotionAbsolute";
            if constexpr (std::is_same_v<T, input::PointerMotionRelative>)
                return "NotifyPointerMotionRelative";
            if constexpr (std::is_same_v<T, input::PointerButton>) return "NotifyPointerButton";
            if constexpr (std::is_same_v<T, input::PointerAxisDiscrete>) return "NotifyPointerAxisDiscrete";
            if constexpr (std::is_same_v<T, input::KeyboardKeycode>) return "NotifyKeyboardKeycode";
            if constexpr (std::is_same_v<T, input::KeyboardKeysym>) return "NotifyKeyboardKeysym";
        },
        call);
}

// The append is variadic and reads each argument by its signature letter, so the C types must fit:
// `b` reads an int, `u` a 32-bit unsigned, `d` a double.
int append_args(sd_bus_message* m, const InputCall& call, const std::string& stream) {
    return std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, input::PointerMotionAbsolute>)
                return sd_bus_message_append(m, "sdd", stream.c_str(), c.x, c.y);
            if constexpr (std::is_same_v<T, input::PointerMotionRelative>)
                return sd_bus_message_append(m, "dd", c.dx, c.dy);
            if constexpr (std::is_same_v<T, input::PointerButton>)
                return sd_bus_message_append(m, "ib", c.button, int(c.pressed));
            if constexpr (std::is_same_v<T, input::PointerAxisDiscrete>)
                return sd_bus_message_append(m, "ui", static_cast<std::uint32_t>(c.axis), c.steps);
            if constexpr (std::is_same_v<T, input::KeyboardKeycode>)
                return sd_bus_message_append(m, "ub", c.keycode, int(c.pressed));
            if constexpr (std::is_same_v<T, input::KeyboardKeysym>)
                return sd_bus_message_append(m, "ub", c.keysym, int(c.pressed));
        },
        call);
}

}  // namespace

void InputSender::send(sd_bus* bus, const std::string& rd_path, const std::string& stream,
                       std::chrono::milliseconds timeout, const std::vector<InputCall>& calls,
                       const std::shared_ptr<Answers>& answers) {
    for (const InputCall& c : calls) {
        const char* member = member_of(c);
        Message m;
        int r = sd_bus_message_new_method_call(bus, &m.m, kRemoteDesktop, rd_path.c_str(),
                                               kRemoteDesktopSession, member);
        if (r >= 0) r = append_args(m.m, c, stream);
        // Listed before the call goes out, because sd-bus keeps the entry's address; a std::list
        // leaves it valid while other entries come and go.
        Pending& p = pending_.emplace_back(Pending{this, answers, member});
        // The slot floats: sd-bus frees it with the answer, or with the connection.
        if (r >= 0) r = sd_bus_call_async(bus, nullptr, m.m, on_answer, &p, usec(timeout));
        if (r < 0) {
            pending_.pop_back();
            // The error goes in before the count drops, as the last answered() wakes the caller,
            // who reads it.
            answers->fail(fmt::format("RemoteDesktop.Session.{}: {}", member, std::strerror(-r)));
            answers->answered();
        }
    }
}

void InputSender::give_up(const std::string& why) {
    // Calls in flight still point at these entries, so the bus must dispatch no answer after the
    // clear.
    for (Pending& p : pending_) p.answers->give_up(why);
    pending_.clear();
}

// The compositor says a session is closed (the person stopped the sharing, say) before it drops
// the session's object, and messages are handled in the order they came: a call that failed on
// its absence finds the session closed.
int InputSender::on_answer(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* p = static_cast<Pending*>(data);
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
        const std::string text = e->message && *e->message ? e->message : (e->name ? e->name : "erro");
        p->answers->fail(fmt::format("RemoteDesktop.Session.{}: {}", p->member, text));
    }
    p->answers->answered();
    // Found by address, as calls of one batch can have equal fields; `p` dangles from here on.
    p->sender->pending_.remove_if([p](const Pending& q) { return &q == p; });
    return 0;
}

}  // namespace telvano::platform::remote_desktop
