#include "host/session.hpp"

#include <fmt/format.h>

#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "host/file_state.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/log_fields.hpp"
#include "telvano/core/text/debug_render.hpp"
#include "telvano/core/wire/wire.hpp"

namespace telvano::app::host {

namespace {

using core::SessionMessage;
using Msg = SessionMessage;
using namespace asio::experimental::awaitable_operators;

std::shared_ptr<spdlog::logger> logger() {
    static const auto log = core::log::get("telvano_app::host");
    return log;
}

template <class T, class V>
struct TagOf;
template <class T, class... Ts>
struct TagOf<T, std::variant<Ts...>> {
    static constexpr std::size_t value = [] {
        constexpr bool same[] = {std::is_same_v<T, Ts>...};
        for (std::size_t i = 0; i < sizeof...(Ts); ++i) {
            if (same[i]) return i;
        }
        return sizeof...(Ts);
    }();
};
template <class T>
inline constexpr std::size_t kTag = TagOf<T, Msg>::value;

bool cancelled(const asio::cancellation_state& cs) {
    return cs.cancelled() != asio::cancellation_type::none;
}

void log_ignored(DispatchContext& ctx, const Msg& m, std::size_t size) {
    IgnoredLog& log = ctx.ignored;
    const auto now = log.now();
    const bool period_over = !log.last_line || now - *log.last_line >= log.period;
    if (period_over && log.pending == 0) {
        logger()->warn("mensagem ignorada do suporte: {} ({} bytes)", core::message_kind(m), size);
        log.last_line = now;
        return;
    }
    ++log.pending;
    if (period_over) flush_ignored(ctx);
}

// File messages go to the session's file-transfer handler, which the loop awaits before it
// reads on.
asio::awaitable<void> route_file_message(DispatchContext& ctx, Msg m, std::size_t size) {
    if (!ctx.files) {
        log_ignored(ctx, m, size);
        co_return;
    }
    co_await core::transfer::handle_message(std::move(m), ctx.files);
}

asio::awaitable<void> route_call_message(DispatchContext& ctx, Msg m) {
    std::shared_ptr<call::CallState> state = ctx.call.shared_from_this();
    co_await call::handle_message(std::move(state), std::move(m));
}

asio::awaitable<void> answer_ping(DispatchContext& ctx, const core::msg::Ping& ping) {
    std::uint64_t answer = ping.sent_at_ms;
    if ((ping.sent_at_ms & kCapabilityFlag) != 0 && ping.seq == kCapabilityMarker) {
        const std::uint64_t features = ping.sent_at_ms & call::kFeatureMask;
        ctx.call.features.store(features);
        // The notice about an old peer comes once per session, however often it pings.
        const bool first = !ctx.call.features_known.exchange(true);
        if ((features & call::kFeatureChat) != 0) {
            call::request_repaint(ctx.call);
        } else if (first) {
            call::push_notice(ctx.call,
                              fmt::format("{} usa uma versão antiga do Velmora: sem conversa, chamada nem "
                                          "gravação nesta sessão",
                                          ctx.call.customer ? "o suporte" : "o cliente"));
        }
        answer = kCapabilityAnswer;
    }
    Msg reply = core::msg::Pong{ping.seq, answer};
    co_await ctx.out.send(std::move(reply));
}

asio::awaitable<void> forward_control(DispatchContext& ctx, StreamControl c) {
    if (!ctx.control) co_return;
    // A stream that has gone refuses the send; nothing more to do then.
    co_await ctx.control->send(std::move(c));
}

// What becomes of an input event before any wait: true when it still needs a waiting send.
bool screen_input(DispatchContext& ctx, core::InputEvent& event) {
    if (!core::input::event_is_valid(event)) {
        logger()->warn("evento de entrada inválido ignorado");
        return false;
    }
    if (!ctx.control_allowed.load() || !ctx.input) return false;
    if (std::holds_alternative<core::input::MouseMove>(event)) {
        // Moves never wait: a stalled injector costs moves only.
        ctx.input->try_send(std::move(event));
        return false;
    }
    return true;
}

asio::awaitable<void> forward_input(DispatchContext& ctx, core::InputEvent event) {
    if (!screen_input(ctx, event)) co_return;
    const bool queued = co_await ctx.input->send(std::move(event));
    if (!queued) logger()->warn("thread de injeção encerrou");
    // Control revoked while the send waited for room: the revocation's discard may have come
    // before this event was queued.
    if (queued && !ctx.control_allowed.load()) discard_queued_input(ctx.input->purger());
}

}  // namespace

namespace {

enum class Route { Ping, Bye, Ack, Full, Input, Files, Call, Ignore };

Route route_of(const Msg& m) {
    switch (m.index()) {
        case kTag<core::msg::Ping>: return Route::Ping;
        case kTag<core::msg::Bye>: return Route::Bye;
        case kTag<core::msg::FrameAck>: return Route::Ack;
        case kTag<core::msg::RequestFull>: return Route::Full;
        case kTag<core::InputEvent>: return Route::Input;
        case kTag<core::msg::DirRequest>:
        case kTag<core::msg::DirReply>:
        case kTag<core::msg::FileStart>:
        case kTag<core::msg::FileChunk>:
        case kTag<core::msg::FileEnd>:
        case kTag<core::msg::FileAck>:
        case kTag<core::msg::FileCancel>:
        case kTag<core::msg::FileGet>:
        case kTag<core::msg::FileOpRequest>: return Route::Files;
        case kTag<core::msg::Chat>:
        case kTag<core::msg::MediaState>:
        case kTag<core::msg::CallInvite>:
        case kTag<core::AudioChunk>:
        case kTag<core::VideoFrame>:
        case kTag<core::msg::Recording>: return Route::Call;
        default:
            // Pong, SessionInfo, ScreenInfo, TileBatch, FrameEnd, Notice, FileOpResult: only the
            // host sends these.
            return Route::Ignore;
    }
}

StreamControl control_of(const Msg& m) {
    if (const auto* ack = std::get_if<core::msg::FrameAck>(&m))
        return core::screen::stream::control::Ack{ack->seq};
    return core::screen::stream::control::RequestFull{};
}

}  // namespace

// No switch here: g++ 12 mishandles locals of case blocks in coroutines.
asio::awaitable<bool> dispatch_message(DispatchContext& ctx, Msg message, std::size_t size) {
    const Route route = route_of(message);
    if (route == Route::Bye) co_return false;
    if (route == Route::Ping) {
        const core::msg::Ping ping = std::get<core::msg::Ping>(message);
        co_await answer_ping(ctx, ping);
    } else if (route == Route::Ack || route == Route::Full) {
        StreamControl c = control_of(message);
        co_await forward_control(ctx, std::move(c));
    } else if (route == Route::Input) {
        core::InputEvent event = std::move(std::get<core::InputEvent>(message));
        co_await forward_input(ctx, std::move(event));
    } else if (route == Route::Files) {
        co_await route_file_message(ctx, std::move(message), size);
    } else if (route == Route::Call) {
        co_await route_call_message(ctx, std::move(message));
    } else {
        log_ignored(ctx, message, size);
    }
    co_return true;
}

void flush_ignored(DispatchContext& ctx) {
    IgnoredLog& log = ctx.ignored;
    if (log.pending == 0) return;
    logger()->warn("outras mensagens ignoradas do suporte{}", core::log::field("mensagens", log.pending));
    log.pending = 0;
    log.last_line = log.now();
}

void discard_queued_input(const core::Purger<core::InputEvent>& input) {
    if (const std::size_t n = input.discard_queued(); n > 0)
        logger()->debug("eventos de entrada descartados{}", core::log::field("eventos", n));
}

asio::awaitable<void> forward_input_state(core::WatchReceiver<bool> blocked, core::Sender<Msg> out) {
    for (;;) {
        if (!co_await blocked.changed()) co_return;
        if (!blocked.get_and_mark_seen()) continue;
        Msg notice = core::Notice::InputBlocked;
        co_await out.send(std::move(notice));
        co_return;
    }
}

namespace {

// The receivers the sending side drains, in its fixed order. Each rings `bell` when an item
// arrives or it closes.
struct OutQueues {
    core::Receiver<Msg> out;
    std::optional<core::Receiver<Msg>> first_call;   // released once it has closed
    std::optional<core::Receiver<Msg>> second_call;  // likewise
    core::Receiver<Msg> files;
    core::Doorbell bell;

    OutQueues(core::Receiver<Msg> o, core::Receiver<Msg> c1, core::Receiver<Msg> c2, core::Receiver<Msg> f)
        : out(std::move(o)), first_call(std::move(c1)), second_call(std::move(c2)), files(std::move(f)) {
        out.ring_on_change(bell);
        first_call->ring_on_change(bell);
        second_call->ring_on_change(bell);
        files.ring_on_change(bell);
    }

    void close_all() {
        out.close();
        if (first_call) first_call->close();
        if (second_call) second_call->close();
        files.close();
    }
};

// A call queue that has closed and drained is let go.
std::optional<Msg> take_call(std::optional<core::Receiver<Msg>>& rx) {
    if (!rx) return std::nullopt;
    std::optional<Msg> m = rx->try_recv();
    if (!m && rx->ended()) rx.reset();
    return m;
}

// The next message in the fixed order; nullopt once the outgoing or the file queue has closed
// and drained. One wait on the doorbell serves all four queues: a wait per queue would cost
// several hand-offs between the runtime's threads for every message sent.
asio::awaitable<std::optional<Msg>> next_outgoing(OutQueues& q) {
    for (;;) {
        if (auto m = q.out.try_recv()) co_return m;
        if (auto m = take_call(q.first_call)) co_return m;
        if (auto m = take_call(q.second_call)) co_return m;
        if (auto m = q.files.try_recv()) co_return m;
        if (q.out.ended() || q.files.ended()) co_return std::nullopt;
        co_await q.bell.wait();
    }
}

struct SendSide {
    core::SessionTransport& transport;
    core::SessionCipher cipher;
    OutQueues& queues;
    const core::Sender<std::monostate>& failed;

    asio::awaitable<void> run() {
        for (;;) {
            std::optional<Msg> m = co_await next_outgoing(queues);
            if (!m) co_return;
            // Written with room for the record's header and tag, and sealed where it lies.
            core::Result<core::Bytes> plain =
                core::wire::encode_message(*m, core::session::kRecordHeader, core::session::kRecordTag);
            if (!plain) {
                // A text that is not UTF-8 or a Char of two characters spoils this message only.
                logger()->warn("mensagem descartada, não pôde ser codificada: {}", core::message_kind(*m));
                continue;
            }
            m.reset();
            const core::Status st = co_await send_one(std::move(*plain));
            if (!st) {
                logger()->warn("falha ao enviar: {}", st.error().message());
                // Nothing more reaches the technician: end the session, and let every producer
                // that waits for room see its queue closed rather than stall.
                queues.close_all();
                failed.try_send(std::monostate());
                co_return;
            }
        }
    }

    asio::awaitable<core::Status> send_one(core::Bytes record) {
        if (core::Status sealed = core::session::seal_in_place(cipher, record); !sealed)
            co_return core::fail(std::move(sealed.error()));
        co_return co_await transport.send(std::move(record));
    }
};

// What the receiving side owns; released in the order the end of the session needs.
struct RecvHandles {
    std::optional<core::Sender<StreamControl>> control;
    std::optional<core::Sender<core::InputEvent>> input;
    std::optional<core::Sender<Msg>> out;
    std::shared_ptr<core::Transfers> files;
};

struct RecvSide {
    core::SessionTransport& transport;
    core::SessionCipher cipher;
    RecvHandles handles;
    bool control_started;
    SessionFlags shared;
    call::CallState& call;
    core::Receiver<std::monostate>& failed;
    std::chrono::steady_clock::duration ignored_log_period;

    asio::awaitable<void> run() {
        // The send side failing cuts the reading short; the session ends either way.
        co_await (read_loop() || wait_failed());
        // The end of the receiving side, in this order. Input still queued is injected before
        // the injection thread ends: the technician's last clicks and keys precede its Bye.
        handles.control.reset();
        handles.input.reset();
        {
            std::optional<core::Sender<Msg>> old;
            std::lock_guard lk(shared.sender_mutex);
            old = std::exchange(shared.session_sender, std::nullopt);
            if (shared.session_input) shared.session_input->reset();
        }
        handles.out.reset();
        call::end_session(call);
    }

    asio::awaitable<void> wait_failed() { co_await failed.recv(); }

    asio::awaitable<void> read_loop() {
        DispatchContext ctx{
            *handles.out, std::move(handles.control), std::move(handles.input), shared.control_allowed,
            call,         std::move(handles.files)};
        ctx.ignored.period = ignored_log_period;
        // Hand the handles back however the loop ends, so that the end releases them in order.
        struct Return {
            DispatchContext& ctx;
            RecvHandles& h;
            ~Return() {
                flush_ignored(ctx);
                h.control = std::move(ctx.control);
                h.input = std::move(ctx.input);
            }
        } give_back{ctx, handles};

        Msg info = core::msg::SessionInfo{control_started && shared.control_allowed.load()};
        ctx.out.try_send(std::move(info));

        core::Bytes plain;
        for (;;) {
            core::Result<core::Bytes> record = co_await transport.recv();
            core::Status st;
            if (record) st = core::session::open_into(cipher, core::ByteView(*record), plain);
            core::Result<Msg> m = !record ? core::Result<Msg>(core::fail(std::move(record.error())))
                                  : !st   ? core::Result<Msg>(core::fail(std::move(st.error())))
                                          : core::wire::decode_message(core::ByteView(plain));
            if (!m) {
                if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
                if (!m.error().is(core::CoreError::Kind::Closed)) {
                    logger()->warn("erro na sessão: {}", m.error().message());
                }
                co_return;
            }
            if (!co_await dispatch_message(ctx, std::move(*m), plain.size())) co_return;
        }
    }
};

struct StreamOutcome {
    core::screen::stream::Outcome status;
    std::optional<std::string> fault;  // the task ended on an exception
};

std::string describe(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "exceção desconhecida";
    }
}

asio::awaitable<void> await_stream(core::Receiver<StreamOutcome>& done, std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (done.recv() || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) {
        logger()->warn("transmissão de tela não parou a tempo");
        co_return;
    }
    // An outcome was said when it came.
    if (!std::get<0>(r)) logger()->warn("tarefa de tela falhou: {}", "tarefa abandonada");
}

// The stream's end, said as it comes rather than when the session ends: the screen may stop long
// before. A sharing stopped at this computer ends the session.
void stream_ended(const StreamOutcome& outcome, const std::function<void(std::string_view)>& end_session) {
    if (outcome.fault) {
        logger()->warn("tarefa de tela falhou: {}", *outcome.fault);
    } else if (!outcome.status) {
        if (!outcome.status.error().is(core::CoreError::Kind::Closed))
            logger()->warn("transmissão de tela terminou com erro: {}", outcome.status.error().message());
    } else if (*outcome.status == core::screen::stream::Ended::SharingStopped && end_session) {
        end_session("a pessoa neste computador parou o compartilhamento da tela; encerrando a sessão");
    }
}

// Runs call::end_session however the session ends, cancellation included.
struct EndCall {
    call::CallState& call;
    ~EndCall() { call::end_session(call); }
};

}  // namespace

asio::awaitable<void> run_session(core::SessionTransport& transport, core::SessionCipher receiving,
                                  core::SessionCipher sending, bool direct, const SessionConfig& config,
                                  SessionFlags shared, StatusPublisher status) {
    auto ex = co_await asio::this_coro::executor;
    call::CallState& call = *config.call;

    // Start: nothing here waits for the network.
    auto [out_tx, out_rx] = core::make_queue<Msg>(kOutgoingCapacity);
    auto [files_tx, files_rx] = core::make_queue<Msg>(kFileCapacity);
    auto [control_tx, control_rx] = core::make_queue<StreamControl>(kStreamControlCapacity);
    call::CallQueues call_queues = call::begin_session(call);
    EndCall end_call{call};
    {
        std::optional<core::Sender<Msg>> old;
        std::lock_guard lk(shared.sender_mutex);
        old = std::exchange(shared.session_sender, out_tx);
    }
    shared.in_session.store(true);
    if (status) status(InSession{std::chrono::steady_clock::now(), direct});

    std::optional<core::Receiver<StreamControl>> unread_control;
    std::optional<core::Sender<StreamControl>> control_for_dispatch;
    auto [stream_done_tx, stream_done_rx] = core::make_queue<StreamOutcome>(1);
    bool stream_started = false;
    if (auto backend = config.capture_factory
                           ? config.capture_factory()
                           : core::Result<std::unique_ptr<core::screen::CaptureBackend>>(
                                 core::fail(core::CoreError::capture("sem fonte de captura")));
        backend) {
        core::screen::stream::StreamConfig sc{core::screen::stream::kBatchBudget, config.lossy,
                                              std::move(*backend), out_tx, std::move(control_rx)};
        asio::co_spawn(ex, core::screen::stream::run(std::move(sc)),
                       [done = stream_done_tx, end = shared.end_session](std::exception_ptr e,
                                                                         core::screen::stream::Outcome st) {
                           StreamOutcome o{std::move(st), std::nullopt};
                           if (e) o.fault = describe(e);
                           stream_ended(o, end);
                           done.try_send(std::move(o));
                       });
        stream_started = true;
        control_for_dispatch = std::move(control_tx);
    } else {
        logger()->warn("sem captura de tela nesta sessão: {}", backend.error().message());
        unread_control = std::move(control_rx);
    }
    { auto drop = std::move(stream_done_tx); }

    std::optional<core::Sender<core::InputEvent>> input_tx;
    const core::InputInjectorFactory no_injector =
        []() -> core::Result<std::unique_ptr<core::InputInjector>> {
        return core::fail(core::CoreError::input("sem injetor de entrada"));
    };
    if (auto injection =
            core::input::start_injection_thread(config.input_factory ? config.input_factory : no_injector)) {
        input_tx = std::move(injection->events);
        asio::co_spawn(ex, forward_input_state(std::move(injection->blocked), out_tx), asio::detached);
    } else {
        logger()->warn("sem controle remoto nesta sessão: {}", injection.error().message());
    }
    const bool control_started = input_tx.has_value();
    if (shared.session_input) {
        std::lock_guard lk(shared.sender_mutex);
        *shared.session_input = input_tx ? std::optional(input_tx->purger()) : std::nullopt;
    }
    // Released with the dispatch when the receiving side ends: every transfer's queue then ends.
    std::shared_ptr<core::Transfers> transfers = new_file_state(files_tx, config.transfer_list);

    {
        OutQueues queues{std::move(out_rx), std::move(call_queues.control), std::move(call_queues.media),
                         std::move(files_rx)};
        auto [failed_tx, failed_rx] = core::make_queue<std::monostate>(1);
        SendSide send_side{transport, std::move(sending), queues, failed_tx};
        RecvSide recv_side{transport,
                           std::move(receiving),
                           RecvHandles{std::move(control_for_dispatch), std::move(input_tx),
                                       std::move(out_tx), std::move(transfers)},
                           control_started,
                           shared,
                           call,
                           failed_rx,
                           config.ignored_log_period};
        co_await (send_side.run() && recv_side.run());

        // End, once both sides are done.
        shared.in_session.store(false);
        if (stream_started) co_await await_stream(stream_done_rx, config.stream_stop_wait);
        call::end_session(call);
        // The receivers and the ciphers go here, the call queues first; the file queue's sender
        // last of all, once nothing drains it any more.
    }
    { auto drop = std::move(unread_control); }
    { auto drop = std::move(files_tx); }
}

}  // namespace telvano::app::host
