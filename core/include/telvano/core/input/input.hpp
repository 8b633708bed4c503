#pragma once
// The sink of the technician's mouse and keyboard input, and the session's injection thread that
// feeds it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "telvano/core/error.hpp"
#include "telvano/core/runtime/queue.hpp"
#include "telvano/core/runtime/watch.hpp"
#include "telvano/core/wire/messages.hpp"

namespace telvano::core {

// Applies input events to this computer. Used by one thread at a time; dropping it releases every
// key and button it still holds.
class InputInjector {
public:
    virtual ~InputInjector() = default;
    // Applies one event synchronously; failures are CoreError::Input.
    virtual Status inject(const InputEvent& event) = 0;
    // Lets go of every key and button it holds down, as dropping it would; for when the events
    // that would have released them were discarded.
    virtual void release_held() {}
};

// Opens a new injector for one session; may be called from any thread.
using InputInjectorFactory = std::function<Result<std::unique_ptr<InputInjector>>()>;

namespace input {

inline constexpr std::size_t kQueueCapacity = 256;

// Bounds of remote input, checked before an event reaches an injector.
inline constexpr std::uint32_t kMaxPointer = 65'535;
inline constexpr std::uint32_t kMaxWheelStep = 1'000;
inline constexpr std::size_t kMaxTextBytes = 4'096;

// Whether an event from the technician may be injected: pointer coordinates, wheel steps,
// function keys F1..F24, and texts without control characters (tab and line feed excepted).
bool event_is_valid(const InputEvent& event);
// A failure that goes on is logged again at most this often.
inline constexpr std::chrono::seconds kReminderInterval{5};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Everything the injection thread owns. Members are released bottom-up: the queue is closed and
// what is left in it dropped, then the injector (releasing held keys), then the watch closes.
struct InjectionWorker {
    WatchSender<bool> blocked_tx;
    std::unique_ptr<InputInjector> injector;
    Receiver<InputEvent> events;
    Clock now = [] { return std::chrono::steady_clock::now(); };
};

// The thread body: applies the events in order until the queue is closed and empty, also those
// still queued when the last sender goes. A failure raises the input-blocked flag and never ends
// the loop; the first success of a kind of event that failed (a move, a key, a text...) lowers
// it again. After every discard of the queue
// (a Purger's) the injector releases what it holds: the releases may have been among the
// dropped events.
void injection_worker(InjectionWorker worker);

// Stores the flag and wakes the watch's receivers; every call counts as a change, also when
// the value stays the same.
void publish_blocked(WatchSender<bool>& sender, bool blocked);

// What the session keeps of its injection thread.
struct InjectionThread {
    Sender<InputEvent> events;  // releasing the last sender lets the thread drain and end
    WatchReceiver<bool> blocked;
};

// How long a session's start waits for the last session's injection thread to end.
inline constexpr std::chrono::seconds kTurnWait{20};

// Opens an injector with `factory` (its error is returned as it came), then starts the detached
// thread "injecao-entrada" on a queue of kQueueCapacity events and a flag that starts false.
// Injection threads take turns: the injector is opened only after the last thread ended (its
// injector released), at most `turn_wait` from now, else an input error.
Result<InjectionThread> start_injection_thread(const InputInjectorFactory& factory,
                                               std::chrono::milliseconds turn_wait = kTurnWait);

}  // namespace input
}  // namespace telvano::core
