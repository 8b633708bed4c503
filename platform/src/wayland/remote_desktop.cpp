// The compositor's remote-desktop session over sd-bus. sd-bus connections are not thread-safe:
// the opening thread sets the session up on its connection (SessionSetup), and from then on the
// session's bus thread alone uses it (BusLoop). That thread handles the signals (the session
// closed, the compositor gone, the stream's parameters), notices a lost bus and sends what
// callers queue for it: input (InputSender) and the few questions asked later (the monitors).

#include "telvano/platform/remote_desktop.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "telvano/core/log.hpp"
#include "telvano/core/log_fields.hpp"
#include "wayland/bus_loop.hpp"
#include "wayland/input_sender.hpp"
#include "wayland/pipewire_stream.hpp"
#include "wayland/session_setup.hpp"

namespace telvano::platform::remote_desktop {
namespace {

std::shared_ptr<spdlog::logger> logger() {
    static const auto l = core::log::get("telvano_platform::remote_desktop");
    return l;
}

std::optional<std::string_view> lookup(std::span<const std::string> env, std::string_view name) {
    for (const std::string& entry : env)
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
            return std::string_view(entry).substr(name.size() + 1);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> sharing_unavailable(const Options& options) {
    auto bus = connect_bus(options);
    if (!bus) return fmt::format("{}: {}", kCannotShare, bus.error());
    std::string rd_owner, sc_owner;
    auto missing = find_missing(*bus, rd_owner, sc_owner);
    sd_bus_flush_close_unref(*bus);
    // A bus that does not answer says nothing of the compositor: the session's set-up will.
    if (!missing || missing->empty()) return std::nullopt;
    return lacking(*missing);
}

bool probe_screen_cast(const Options& options) {
    auto bus = connect_bus(options);
    if (!bus) return false;
    Message m;
    Reply reply;
    BusError error;
    int r = sd_bus_message_new_method_call(*bus, &m.m, kScreenCast, kScreenCastPath,
                                           "org.freedesktop.DBus.Properties", "Get");
    if (r >= 0) r = sd_bus_message_append(m.m, "ss", kScreenCast, "Version");
    if (r >= 0)
        r = sd_bus_call(*bus, m.m, usec(std::min(options.timeout, std::chrono::milliseconds(2000))), &error.e,
                        &reply.m);
    sd_bus_flush_close_unref(*bus);
    return r >= 0;
}

bool wayland_session(std::span<const std::string> env) {
    const auto display = lookup(env, "WAYLAND_DISPLAY");
    return (display && !display->empty()) || lookup(env, "XDG_SESSION_TYPE") == "wayland";
}

bool wayland_session() {
    std::vector<std::string> env;
    for (const char* name : {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE"})
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    return wayland_session(env);
}

struct Session::Impl {
    Options options;
    SessionState state;
    SessionSetup setup{options, state};
    BusLoop loop;
    InputSender input;
    std::thread thread;
    std::optional<std::uint32_t> pipewire_at_open;
    bool ended = false;  // on the thread that has the connection

    ~Impl() {
        if (thread.joinable()) {
            loop.quit();
            thread.join();
        } else {
            end();
        }
    }

    // The one end of the connection, on the thread that has it, however the session ends: the
    // bus lost (`lost` says why) or the session object gone. It stops the session unless the
    // compositor closed it or cannot hear, closes the connection and gives up the answers still
    // awaited, once.
    void end(std::optional<std::string> lost = std::nullopt) {
        if (ended) return;
        ended = true;
        if (lost) state.mark_closed(std::move(*lost));
        setup.close(!lost && !state.is_closed.load());
        input.give_up(lost ? state.closed_text() : "sessão de desktop remoto encerrada");
    }

    // On the bus thread.
    void send_input(const std::vector<InputCall>& calls, const std::shared_ptr<Answers>& answers) {
        if (ended || state.is_closed.load()) return answers->give_up(state.closed_text());
        input.send(setup.bus(), setup.rd_path(), setup.stream(), options.timeout, calls, answers);
    }

    // The bus thread: runs what callers queued, in order, and handles what the bus sends, until
    // the session object goes.
    void run() {
        pthread_setname_np(pthread_self(), "desktop-remoto");
        loop.run([this] { return ended ? nullptr : setup.bus(); },
                 [this](int r) {
                     end(fmt::format("conexão com o barramento da sessão perdida: {}", std::strerror(-r)));
                 });
        end();
    }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::~Session() = default;

Expected<std::shared_ptr<Session>> Session::open(const Options& options) {
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    if (auto r = impl->setup.setup(); !r) return std::unexpected(std::move(r.error()));
    if (auto r = impl->loop.open(); !r) return std::unexpected(std::move(r.error()));
    // The server the stream runs on now, to tell later whether it went away.
    impl->pipewire_at_open = pipewire::server_instance(std::chrono::seconds(2));
    logger()->debug("sessão de desktop remoto iniciada{}{}{}",
                    core::log::field("sessao", impl->setup.rd_path()),
                    core::log::field("transmissao", impl->setup.stream()),
                    core::log::field("no", impl->setup.node.load(std::memory_order_relaxed)));
    Impl* raw = impl.get();
    std::shared_ptr<Session> session(new Session(std::move(impl)));
    try {
        raw->thread = std::thread([raw] { raw->run(); });
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("thread do desktop remoto: {}", e.code().message()));
    }
    return session;
}

const std::string& Session::stream_path() const {
    return impl_->setup.stream();
}
std::uint32_t Session::node_id() const {
    return impl_->setup.node.load(std::memory_order_relaxed);
}
CursorMode Session::cursor() const {
    return impl_->options.cursor;
}

Rect Session::monitor() const {
    std::lock_guard lock(impl_->state.mutex);
    return impl_->state.rect;
}

std::pair<int, int> Session::picture_size() const {
    std::lock_guard lock(impl_->state.mutex);
    return impl_->state.picture.value_or(std::pair{impl_->state.rect.width, impl_->state.rect.height});
}

void Session::note_picture_size(int width, int height) {
    std::lock_guard lock(impl_->state.mutex);
    impl_->state.picture = std::pair{width, height};
}

Expected<void> Session::notify(std::span<const InputCall> calls) {
    if (calls.empty()) return {};
    if (impl_->state.is_closed.load()) return std::unexpected(impl_->state.closed_text());
    auto answers = std::make_shared<Answers>();
    answers->waiting = calls.size();
    Impl* impl = impl_.get();
    if (!impl->loop.post([impl, answers, c = std::vector<InputCall>(calls.begin(), calls.end())] {
            impl->send_input(c, answers);
        }))
        return std::unexpected(impl->state.closed_text());
    auto r = answers->wait();
    if (!r && impl->state.is_closed.load()) return std::unexpected(impl->state.closed_text());
    return r;
}

bool Session::closed() const {
    return impl_->state.is_closed.load();
}

std::string Session::closed_reason() const {
    return impl_->state.closed_reason();
}

bool Session::wait_closed(std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->state.mutex);
    return impl_->state.closed_cv.wait_for(lock, limit, [&] { return impl_->state.is_closed.load(); });
}

Ending Session::ending() const {
    Impl* impl = impl_.get();
    if (impl->setup.monitors_at_open) {
        // Asked on the bus thread, which has the connection.
        auto now = std::make_shared<std::promise<std::optional<std::string>>>();
        auto got = now->get_future();
        if (impl->loop.post(
                [impl, now] { now->set_value(impl->ended ? std::nullopt : impl->setup.monitors_state()); })) {
            const std::optional<std::string> state = got.get();
            if (state && *state != *impl->setup.monitors_at_open) return Ending::Renewable;
        }
    }
    // A server that does not answer, or answers as another instance, has taken the compositor's
    // streams with it; the compositor streams again on the one that comes back.
    if (impl->pipewire_at_open &&
        pipewire::server_instance(std::chrono::seconds(1)) != impl->pipewire_at_open)
        return Ending::Renewable;
    std::lock_guard lock(impl->state.mutex);
    return impl->state.is_closed.load() && impl->state.by_compositor ? Ending::StoppedHere : Ending::BySystem;
}

Expected<std::shared_ptr<Session>> SessionShare::acquire() {
    std::lock_guard lock(mutex_);
    if (auto s = current_.lock(); s && !s->closed()) return s;
    auto opened = Session::open(options_);
    if (!opened) return opened;
    current_ = *opened;
    return opened;
}

Expected<std::shared_ptr<Session>> SessionShare::acquire_for_capture() {
    std::lock_guard lock(mutex_);
    if (auto s = current_.lock(); s && !s->closed() && !s->captured_) {
        s->captured_ = true;
        return s;
    }
    auto opened = Session::open(options_);
    if (!opened) return opened;
    (*opened)->captured_ = true;
    current_ = *opened;
    return opened;
}

}  // namespace telvano::platform::remote_desktop
