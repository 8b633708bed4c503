#include <gtest/gtest.h>
#include <pthread.h>
#include <spdlog/sinks/base_sink.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "telvano/core/input/input.hpp"
#include "telvano/core/log.hpp"

using namespace telvano::core;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

namespace {

// Collects the lines of one log target.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    Strings lines(std::string_view target) {
        std::lock_guard lock(mutex_);
        Strings out;
        for (const auto& [name, text] : lines_)
            if (name == target) out.push_back(text);
        return out;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.emplace_back(std::string(msg.logger_name.data(), msg.logger_name.size()),
                            fmt::format("{} {}", spdlog::level::to_string_view(msg.level),
                                        std::string_view(msg.payload.data(), msg.payload.size())));
    }
    void flush_() override {}

private:
    std::vector<std::pair<std::string, std::string>> lines_;
};

// What a fake injector saw, shared with the test after the injector is gone.
struct Record {
    std::mutex mu;
    std::vector<InputEvent> injected;
    // At each injection: the flag when it changed since the previous one, else nothing.
    std::vector<std::optional<bool>> flag_changes;
    std::string thread_name;
    bool dropped = false;
    std::condition_variable changed;  // on `dropped`

    // Whether the injector is released, or gets released within a while.
    bool dropped_within(std::chrono::seconds limit = 10s) {
        std::unique_lock lock(mu);
        return changed.wait_for(lock, limit, [&] { return dropped; });
    }
};

class FakeInjector final : public InputInjector {
public:
    FakeInjector(std::shared_ptr<Record> record, std::vector<bool> fails,
                 std::optional<WatchReceiver<bool>> flag, std::chrono::steady_clock::time_point* clock)
        : record_(std::move(record)), fails_(std::move(fails)), flag_(std::move(flag)), clock_(clock) {}
    ~FakeInjector() override {
        std::lock_guard lock(record_->mu);
        record_->dropped = true;
        record_->changed.notify_all();
    }

    Status inject(const InputEvent& event) override {
        if (clock_) *clock_ += 100ms;
        std::lock_guard lock(record_->mu);
        if (record_->injected.empty()) {
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            record_->thread_name = name;
        }
        const std::size_t n = record_->injected.size();
        record_->injected.push_back(event);
        if (flag_) {
            record_->flag_changes.push_back(flag_->has_changed() ? std::optional(flag_->get_and_mark_seen())
                                                                 : std::nullopt);
        }
        if (n < fails_.size() && fails_[n]) return fail(CoreError::input("bloqueado"));
        return {};
    }

private:
    std::shared_ptr<Record> record_;
    std::vector<bool> fails_;
    std::optional<WatchReceiver<bool>> flag_;
    std::chrono::steady_clock::time_point* clock_;
};

InputEvent move_to(std::uint32_t i) {
    return input::MouseMove{i, 0};
}

class InjectionWorkerTest : public ::testing::Test {
protected:
    void SetUp() override { log::configure({sink_}, log::Filter{}); }

    struct Outcome {
        Strings lines;
        std::vector<std::optional<bool>> flag_changes;  // one per injection after the first
        std::optional<bool> flag_at_end;                // the flag when it changed after the last one
        bool closed = false;
    };

    // Runs the worker on this thread over `fails.size()` queued events (the queue already closed):
    // `events`, else pointer moves; each injection takes 100 ms of the fake clock.
    Outcome run(std::vector<bool> fails, std::vector<InputEvent> events = {}) {
        auto [tx, rx] = make_queue<InputEvent>(input::kQueueCapacity);
        for (std::uint32_t i = 0; i < fails.size(); ++i)
            EXPECT_EQ(tx.try_send(i < events.size() ? events[i] : move_to(i)), TrySend::Sent);
        { auto gone = std::move(tx); }

        auto [flag_tx, flag_rx] = make_watch<bool>(false);
        auto record = std::make_shared<Record>();
        const std::size_t count = fails.size();
        input::InjectionWorker worker{
            .blocked_tx = std::move(flag_tx),
            .injector = std::make_unique<FakeInjector>(record, std::move(fails), flag_rx, &clock_),
            .events = std::move(rx),
            .now = [this] { return clock_; },
        };
        input::injection_worker(std::move(worker));

        Outcome out;
        out.lines = sink_->lines("telvano_core::input");
        std::lock_guard lock(record->mu);
        EXPECT_EQ(record->injected.size(), count);
        EXPECT_TRUE(record->dropped);
        if (!record->flag_changes.empty()) {
            EXPECT_EQ(record->flag_changes.front(), std::nullopt);  // nothing before the first event
            out.flag_changes.assign(record->flag_changes.begin() + 1, record->flag_changes.end());
        }
        if (flag_rx.has_changed()) out.flag_at_end = flag_rx.get_and_mark_seen();
        out.closed = flag_rx.is_closed();
        return out;
    }

    std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
    std::chrono::steady_clock::time_point clock_{};
};

const std::string kFirst = "warning falha ao injetar entrada: injeção de entrada: bloqueado";

TEST_F(InjectionWorkerTest, FailuresRaiseTheFlagAndOneSuccessLowersIt) {
    auto out = run({true, true, true, false});
    EXPECT_EQ(out.lines, (Strings{kFirst, "warning injeção de entrada voltou a funcionar bloqueados=3"}));
    // true after each of the three failures, false once after the success.
    EXPECT_EQ(out.flag_changes, (std::vector<std::optional<bool>>{true, true, true}));
    EXPECT_EQ(out.flag_at_end, false);
    EXPECT_TRUE(out.closed);
}

TEST_F(InjectionWorkerTest, APersistentFailureIsRemindedEveryFiveSeconds) {
    // One failure every 100 ms for 12 s.
    auto out = run(std::vector<bool>(120, true));
    EXPECT_EQ(out.lines,
              (Strings{
                  kFirst,
                  "warning injeção de entrada continua bloqueada: injeção de entrada: bloqueado eventos=51",
                  "warning injeção de entrada continua bloqueada: injeção de entrada: bloqueado eventos=101",
                  "warning sessão terminou com a injeção de entrada bloqueada eventos=120",
              }));
    // Ending blocked publishes no false: the watch just closes.
    EXPECT_EQ(out.flag_at_end, true);
    EXPECT_TRUE(out.closed);
}

TEST_F(InjectionWorkerTest, AFailureAfterRecoveryIsLoggedAtOnce) {
    auto out = run({true, false, true, false});
    EXPECT_EQ(out.lines, (Strings{kFirst, "warning injeção de entrada voltou a funcionar bloqueados=1",
                                  kFirst, "warning injeção de entrada voltou a funcionar bloqueados=1"}));
    EXPECT_EQ(out.flag_changes, (std::vector<std::optional<bool>>{true, false, true}));
    EXPECT_EQ(out.flag_at_end, false);
}

// A text the layout cannot type, then moves that work: input is not working again until a text
// does.
TEST_F(InjectionWorkerTest, OnlyAKindThatFailedWorkingAgainLowersTheFlag) {
    const InputEvent text = input::Text{"á"};
    auto out = run({true, false, false, true, false}, {text, move_to(1), move_to(2), text, text});
    EXPECT_EQ(out.lines, (Strings{kFirst, "warning injeção de entrada voltou a funcionar bloqueados=2"}));
    // Raised at the refusal, left up through the moves, raised again, lowered by the text.
    EXPECT_EQ(out.flag_changes, (std::vector<std::optional<bool>>{true, std::nullopt, std::nullopt, true}));
    EXPECT_EQ(out.flag_at_end, false);
}

TEST_F(InjectionWorkerTest, WorkingInjectionIsSilent) {
    auto out = run({false, false, false});
    EXPECT_EQ(out.lines, Strings{});
    EXPECT_EQ(out.flag_changes, (std::vector<std::optional<bool>>{std::nullopt, std::nullopt}));
    EXPECT_EQ(out.flag_at_end, std::nullopt);
    EXPECT_TRUE(out.closed);
}

// An injector that holds its first event until the test lets it go.
class GateInjector final : public InputInjector {
public:
    explicit GateInjector(std::shared_ptr<Record> record) : record_(std::move(record)) {}
    ~GateInjector() override {
        std::unique_lock lock(record_->mu);
        // Released like an X injector whose server hangs: only once the test lets it.
        changed_.wait(lock, [&] { return release_; });
        record_->dropped = true;
        record_->changed.notify_all();
    }

    Status inject(const InputEvent& event) override {
        std::unique_lock lock(record_->mu);
        if (record_->injected.empty()) {
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            record_->thread_name = name;
        }
        record_->injected.push_back(event);
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        return {};
    }

    void wait_first() {
        std::unique_lock lock(record_->mu);
        changed_.wait(lock, [&] { return !record_->injected.empty(); });
    }
    void open() {
        std::lock_guard lock(record_->mu);
        open_ = true;
        changed_.notify_all();
    }
    void release() {
        std::lock_guard lock(record_->mu);
        release_ = true;
        changed_.notify_all();
    }

private:
    std::shared_ptr<Record> record_;
    std::condition_variable changed_;
    bool open_ = false;     // guarded by record_->mu
    bool release_ = false;  // likewise
};

// Waits on an io_context until the flag's watch closes; false when it stays open for 10 s.
bool wait_closed(WatchReceiver<bool> flag) {
    asio::io_context io;
    bool closed = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Named: g++ 12 miscompiles a co_await in the condition of a coroutine without locals.
            for (bool open = co_await flag.changed(); open; open = co_await flag.changed()) {
            }
            closed = true;
        },
        asio::detached);
    io.run_for(10s);
    return closed;
}

TEST(InjectionThread, DrainsItsBoundedQueueInOrderOnItsOwnThread) {
    auto record = std::make_shared<Record>();
    GateInjector* gate = nullptr;
    auto started = input::start_injection_thread([&]() -> Result<std::unique_ptr<InputInjector>> {
        auto injector = std::make_unique<GateInjector>(record);
        gate = injector.get();
        return injector;
    });
    ASSERT_TRUE(started) << started.error().message();
    auto [events, flag] = std::move(*started);

    ASSERT_EQ(events.try_send(move_to(0)), TrySend::Sent);
    gate->wait_first();
    // The thread holds event 0; the queue takes 256 more and refuses the next one.
    for (std::uint32_t i = 1; i <= input::kQueueCapacity; ++i)
        ASSERT_EQ(events.try_send(move_to(i)), TrySend::Sent);
    EXPECT_EQ(events.try_send(move_to(9999)), TrySend::Full);

    gate->open();
    { auto gone = std::move(events); }  // the session's end: what is queued still goes in
    // The flag's watch closes before the injector is released, which may wait on its display
    // server: the session's end does not wait for that.
    EXPECT_TRUE(wait_closed(std::move(flag)));
    EXPECT_FALSE(record->dropped_within(0s));
    gate->release();
    EXPECT_TRUE(record->dropped_within());

    std::lock_guard lock(record->mu);
    EXPECT_EQ(record->thread_name, "injecao-entrada");
    ASSERT_EQ(record->injected.size(), input::kQueueCapacity + 1);
    for (std::uint32_t i = 0; i < record->injected.size(); ++i) EXPECT_EQ(record->injected[i], move_to(i));
}

TEST(InjectionThread, AFactoryErrorComesBackUnchanged) {
    auto started = input::start_injection_thread([]() -> Result<std::unique_ptr<InputInjector>> {
        return fail(CoreError::input("nenhum display X (DISPLAY não definido)"));
    });
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), CoreError::input("nenhum display X (DISPLAY não definido)"));
}

}  // namespace

namespace {

// Two sessions' keys at once would mix on the seat's one keyboard: the next session's injector
// opens only once the last thread applied its queue and released its injector.
TEST(InjectionThread, TheNextSessionsInjectorOpensOnlyOnceTheLastOneIsReleased) {
    auto first = std::make_shared<Record>();
    GateInjector* gate = nullptr;
    auto started = input::start_injection_thread([&]() -> Result<std::unique_ptr<InputInjector>> {
        auto injector = std::make_unique<GateInjector>(first);
        gate = injector.get();
        return injector;
    });
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_EQ(started->events.try_send(move_to(0)), TrySend::Sent);
    ASSERT_EQ(started->events.try_send(move_to(1)), TrySend::Sent);
    gate->wait_first();
    { auto gone = std::move(*started); }  // that session ended with an event still queued

    // Meanwhile a session that cannot wait long gets no injector, and says why.
    auto refused = input::start_injection_thread(
        []() -> Result<std::unique_ptr<InputInjector>> {
            ADD_FAILURE() << "opened while the last session's input was being applied";
            return fail(CoreError::input("aberto cedo"));
        },
        50ms);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              CoreError::input("a entrada do atendimento anterior ainda está sendo aplicada"));

    std::mutex mu;
    std::condition_variable changed;
    bool opened = false;
    auto second = std::make_shared<Record>();
    std::optional<Result<input::InjectionThread>> next;
    std::thread starter([&] {
        auto r = input::start_injection_thread([&]() -> Result<std::unique_ptr<InputInjector>> {
            {
                // What the last session queued went in first.
                std::lock_guard last(first->mu);
                EXPECT_EQ(first->injected.size(), 2u);
                EXPECT_TRUE(first->dropped);
            }
            std::lock_guard lock(mu);
            opened = true;
            changed.notify_all();
            return std::make_unique<FakeInjector>(second, std::vector<bool>{}, std::nullopt, nullptr);
        });
        std::lock_guard lock(mu);
        next = std::move(r);
        changed.notify_all();
    });
    gate->open();
    {
        std::unique_lock lock(mu);
        EXPECT_FALSE(changed.wait_for(lock, 300ms, [&] { return opened; }))
            << "opened before the last injector was released";
    }
    gate->release();
    {
        std::unique_lock lock(mu);
        EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return next.has_value(); }));
    }
    starter.join();
    ASSERT_TRUE(next && *next) << (next ? next->error().message() : "");
    ASSERT_EQ((*next)->events.try_send(move_to(7)), TrySend::Sent);
    { auto gone = std::move(**next); }
    EXPECT_TRUE(second->dropped_within());
    std::lock_guard lock(second->mu);
    EXPECT_EQ(second->injected, std::vector<InputEvent>{move_to(7)});
}

}  // namespace
