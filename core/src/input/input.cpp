#include "telvano/core/input/input.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdint>
#include <exception>
#include <semaphore>
#include <system_error>
#include <thread>

#include "telvano/core/log.hpp"

namespace telvano::core::input {
namespace {

// One session's input at a time: the next session's injector starts only once the last one
// applied what its technician sent and let go of its keys. Two at once would mix their keys
// and modifiers on the one keyboard of the seat.
std::binary_semaphore turn{1};

}  // namespace

void publish_blocked(WatchSender<bool>& sender, bool blocked) {
    sender.send(blocked);
}

void injection_worker(InjectionWorker worker) {
    const auto log = log::get("telvano_core::input");
    auto last_line = worker.now();
    std::uint64_t blocked = 0;   // events that failed since the last success of a kind that failed
    std::uint32_t refused = 0;   // those events' kinds, a bit per alternative of InputEvent
    std::uint64_t discards = 0;  // the queue's discards seen so far
    for (;;) {
        const std::uint64_t discards_before = discards;
        auto event = worker.events.recv_blocking(discards);
        if (discards != discards_before) {
            worker.injector->release_held();
            continue;
        }
        if (!event) break;
        auto result = worker.injector->inject(*event);
        const std::uint32_t kind = std::uint32_t{1} << event->index();
        if (!result) {
            ++blocked;
            refused |= kind;
            publish_blocked(worker.blocked_tx, true);
            const auto now = worker.now();
            if (blocked == 1) {
                log->warn("falha ao injetar entrada: {}", result.error().message());
                last_line = now;
            } else if (std::chrono::duration_cast<std::chrono::seconds>(now - last_line) >=
                       kReminderInterval) {
                log->warn("injeção de entrada continua bloqueada: {} eventos={}", result.error().message(),
                          blocked);
                last_line = now;
            }
        } else if (blocked > 0 && (refused & kind)) {
            // Input of a kind that was refused works again: a move that works says nothing of a
            // text the layout could not type.
            log->warn("injeção de entrada voltou a funcionar bloqueados={}", blocked);
            blocked = 0;
            refused = 0;
            publish_blocked(worker.blocked_tx, false);
        }
    }
    // The flag is left as it is: the watch simply closes, before the injector goes. Releasing
    // the injector may wait on its display server, and the session's end must not wait with it.
    if (blocked > 0) log->warn("sessão terminou com a injeção de entrada bloqueada eventos={}", blocked);
    { auto closed = std::move(worker.blocked_tx); }
}

Result<InjectionThread> start_injection_thread(const InputInjectorFactory& factory,
                                               std::chrono::milliseconds turn_wait) {
    if (!turn.try_acquire_for(turn_wait))
        return fail(CoreError::input("a entrada do atendimento anterior ainda está sendo aplicada"));
    struct Turn {
        bool held = true;
        ~Turn() {
            if (held) turn.release();
        }
    } held;
    auto injector = factory();
    if (!injector) return fail(std::move(injector.error()));

    auto [events_tx, events_rx] = make_queue<InputEvent>(kQueueCapacity);
    auto [blocked_tx, blocked_rx] = make_watch<bool>(false);
    InjectionWorker worker{
        .blocked_tx = std::move(blocked_tx),
        .injector = std::move(*injector),
        .events = std::move(events_rx),
    };
    try {
        std::thread thread([worker = std::move(worker)]() mutable {
            pthread_setname_np(pthread_self(), "injecao-entrada");
            try {
                injection_worker(std::move(worker));
            } catch (const std::exception& e) {
                log::get("telvano_core::input")->error("thread de injeção falhou: {}", e.what());
            }
            turn.release();
        });
        held.held = false;
        thread.detach();
    } catch (const std::system_error& e) {
        return fail(CoreError::input(fmt::format("thread de injeção: {}", e.code().message())));
    }
    return InjectionThread{std::move(events_tx), std::move(blocked_rx)};
}

}  // namespace telvano::core::input
