/*
 * Runs the host task on a thread pool while the calling thread shows the host window, then takes
 * both down in a fixed order. `run_window` starts the host on a strand, tries one renderer after
 * another, and builds a `HostWindow` through the `create` callback it hands to `ui::run_native`.
 * Host and window share a status watch, a command queue and the transfer list. `CloseOnSignal` and
 * `ShowOnRequest` outlive each window attempt and carry requests from other threads to whichever
 * window is attached, remembering those that come in between.
 */
#include "ui/window_start.hpp"

#include <imgui.h>

#include <asio/co_spawn.hpp>
#include <asio/signal_set.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <csignal>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "telvano/core/crypto/id.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/log_fields.hpp"
#include "ui/host_app.hpp"
#include "ui/native_runner.hpp"

namespace telvano::app::render {
namespace {

std::shared_ptr<spdlog::logger> logger() {
    // Looked up once, on first use; C++ makes the initialisation of a local static safe when
    // several threads arrive together.
    static const auto l = core::log::get("telvano_app::render");
    return l;
}

// The program's arguments without its name, as the kernel has them.
std::vector<std::string> own_arguments() {
    // Arguments there are each ended by a NUL. "app\0-a\0" is 7 bytes: the first pass finds the
    // NUL at 3 and takes "app", the second finds the one at 6 and takes "-a", then start is 7 and
    // the loop ends, so the last NUL adds no empty argument. Two NULs in a row do yield one, as an
    // empty argument should. A file that can't be read gives an empty list.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        const std::size_t end = all.find('\0', start);
        args.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // Drops the program's name; the check is needed because erasing from an empty vector is
    // undefined.
    if (!args.empty()) args.erase(args.begin());
    return args;
}

// Ctrl-C and SIGTERM close the window as the user would, so that the program ends the same way:
// the window goes, then the runtime, and with it the session. Only a window that exists can be
// closed; a request made while none does stops the next from opening.
class CloseOnSignal {
public:
    // While a window is open: how to close it from any thread.
    void attach(std::function<void()> close) {
        // The callback is called with the mutex held, here and in `request`, so it must not call
        // back into this object: the mutex isn't recursive.
        std::lock_guard lock(mutex_);
        close_ = std::move(close);
        // A request that came before the window existed is carried out now, inside the
        // `HostWindow` constructor.
        if (requested_) close_();
    }
    void detach() {
        // Waits for a `request` that is in the middle of calling `close_`; once this returns, no
        // thread is running the callback or can start it.
        std::lock_guard lock(mutex_);
        close_ = nullptr;
    }
    void request() {
        std::lock_guard lock(mutex_);
        // Stays set for good, unlike `pending_` in `ShowOnRequest`, so every later window is
        // closed on attaching and the renderer loop stops.
        requested_ = true;
        if (close_) close_();
    }
    bool requested() const {
        std::lock_guard lock(mutex_);
        return requested_;
    }

private:
    mutable std::mutex mutex_;
    std::function<void()> close_;
    bool requested_ = false;
};

// A second start's request to show the window: it brings the window forward while one exists, and
// the next one to open when it came before.
class ShowOnRequest {
public:
    void attach(std::function<void()> show) {
        std::lock_guard lock(mutex_);
        show_ = std::move(show);
        // Clears the flag as it reads it: several requests made while no window was attached bring
        // the next one forward once, and the window after that not at all.
        if (std::exchange(pending_, false)) show_();
    }
    void detach() {
        std::lock_guard lock(mutex_);
        show_ = nullptr;
    }
    void request() {
        logger()->info("outra instância pediu a janela; trazendo-a para a frente");
        std::lock_guard lock(mutex_);
        if (show_) {
            show_();
        } else {
            pending_ = true;
        }
    }

private:
    std::mutex mutex_;
    std::function<void()> show_;
    bool pending_ = false;
};

// Passes the calls of the window's runner on to the `host_ui` functions and ties the two request
// objects to the window's lifetime. It owns the app but only refers to `CloseOnSignal` and
// `ShowOnRequest`, which must outlive it.
class HostWindow final : public ui::NativeApp {
public:
    // Closed on a signal from the time it exists until it goes, before the runner's window.
    HostWindow(std::unique_ptr<host_ui::HostApp> app, CloseOnSignal& on_signal, std::function<void()> close,
               std::shared_ptr<ui::Repainter> repainter, ShowOnRequest& on_request,
               std::function<void()> bring_forward)
        : app_(std::move(app)), on_signal_(on_signal), on_request_(on_request) {
        on_signal_.attach([close = std::move(close), repainter = std::move(repainter)] {
            close();
            repainter->request();
        });
        on_request_.attach(std::move(bring_forward));
    }
    ~HostWindow() override {
        // The destructor's body runs before `app_` is destroyed, so both callbacks are already
        // detached when the app goes.
        on_request_.detach();
        on_signal_.detach();
    }
    void raw_input_hook(RawInput& raw) override { host_ui::raw_input_hook(*app_, raw); }
    void build_fonts(std::optional<std::uint32_t> max_side) override {
        host_ui::build_font_atlas(*ImGui::GetIO().Fonts, app_->fonts, max_side);
    }
    bool add_glyphs(std::optional<std::uint32_t> max_side) override {
        return host_ui::add_glyphs(*ImGui::GetIO().Fonts, app_->fonts, max_side);
    }
    void update() override { host_ui::update(*app_); }
    bool close_requested() override { return host_ui::close_requested(*app_); }

private:
    std::unique_ptr<host_ui::HostApp> app_;
    CloseOnSignal& on_signal_;
    ShowOnRequest& on_request_;
};

// Parameters are taken by value so that the coroutine's frame owns them: it runs on the pool,
// after the `co_spawn` call in `run_window` has returned. `host::run` hands back an `Error`
// however it ends, hence the warning on every return.
asio::awaitable<void> host_task(host::HostConfig config, core::WatchSender<host::HostStatus> status,
                                core::Receiver<host::HostCommand> commands) {
    Error end = co_await host::run(std::move(config), std::move(status), std::move(commands));
    logger()->warn("o host terminou: {}", end.text());
}

}  // namespace

std::string window_title(core::DeviceId id) {
    return "Velmora — " + core::id::fmt_device_id(id);
}

Status run_window(host::HostConfig host, core::SharedSecretStore vault, config::DeviceConfig config,
                  platform::instance::Lock* instance) {
    // Optional so that it can be built inside the `try` and destroyed at a chosen point, before
    // the objects its handlers refer to.
    std::optional<asio::thread_pool> runtime;
    try {
        // `hardware_concurrency` may return 0 when the count is unknown; the pool then gets one
        // thread.
        runtime.emplace(std::max(1u, std::thread::hardware_concurrency()));
    } catch (const std::exception& e) {
        return fail(Error::foreign(e.what()).context("iniciando runtime assíncrono"));
    }
    // The ID, `unattended` and `call` are read out here because `host` is moved into the task
    // below and can't be used afterwards.
    const core::DeviceId id = host.identity->device_id();
    const std::string title = window_title(id);

    auto [status_tx, status_rx] = core::make_watch<host::HostStatus>(host::status::Connecting{});
    auto [commands_tx, commands_rx] = core::make_queue<host::HostCommand>(16);
    auto transfers = ui_links::new_transfer_list();
    host.transfer_list = transfers;
    host.wait_to_take_id_back = true;
    const bool unattended = host.unattended != nullptr;
    auto call = host.call;
    // One strand for the host and everything it starts, as in the console host.
    asio::co_spawn(asio::make_strand(runtime->get_executor()),
                   host_task(std::move(host), std::move(status_tx), std::move(commands_rx)),
                   [](std::exception_ptr e) {
                       // Null when the coroutine returned normally, in which case `host_task` has
                       // already logged the end.
                       if (!e) return;
                       try {
                           std::rethrow_exception(e);
                       } catch (const std::exception& x) {
                           logger()->error("a tarefa do host falhou: {}", x.what());
                       } catch (...) {
                           logger()->error("a tarefa do host falhou");
                       }
                   });

    CloseOnSignal on_signal;
    std::optional<asio::signal_set> signals;
    // Failing to register the signals isn't fatal: the window opens all the same, with a warning
    // in the log.
    try {
        signals.emplace(runtime->get_executor(), SIGINT, SIGTERM);
        signals->async_wait([&on_signal](std::error_code ec, int sig) {
            // Set when the wait is cancelled, as happens when `signals` is reset during shutdown;
            // that must not count as a request to close.
            if (ec) return;
            logger()->info("sinal {} recebido; fechando a janela", sig);
            on_signal.request();
        });
    } catch (const std::exception& e) {
        logger()->warn("sem escuta de Ctrl-C e SIGTERM: {}", e.what());
    }

    ShowOnRequest on_request;
    if (instance) instance->on_show([&on_request] { on_request.request(); });
    // Handed to `create_app` by reference and kept across attempts, so that a renderer that fails
    // early leaves the state for the next. An empty optional means it has been used up and no
    // other window can be built.
    std::optional<host_ui::CreatorState> creator(host_ui::CreatorState{
        std::move(status_rx), std::move(commands_tx), std::move(vault), std::move(config), transfers,
        std::move(call), id, unattended, runtime->get_executor()});
    const ui::AppCreator create =
        [&creator, &on_signal, &on_request](
            ui::CreationContext& ctx) -> std::expected<std::unique_ptr<ui::NativeApp>, std::string> {
        host_ui::Hooks hooks;
        hooks.process_args = own_arguments;
        hooks.close_window = ctx.close_window;
        hooks.viewport = ctx.viewport;
        hooks.textures = ctx.textures;
        host_ui::Fonts fonts = host_ui::load_fonts(*ImGui::GetIO().Fonts, ctx.scale);
        auto app = host_ui::create_app(creator, ctx.engine, ctx.repainter, std::move(hooks), fonts);
        if (!app) return std::unexpected(app.error());
        return std::make_unique<HostWindow>(std::move(*app), on_signal, ctx.close_window, ctx.repainter,
                                            on_request, ctx.bring_forward);
    };

    // Empty means success; it is set again by each failed attempt and cleared when a window ran to
    // its end.
    std::optional<std::string> failure;
    std::string last;
    for (const Attempt& attempt : attempt_order(renderer_choice(), RenderProfile::Robust)) {
        // A signal between two attempts counts as an ordinary close, so the error of the renderer
        // that failed before it is discarded.
        if (on_signal.requested()) {
            failure.reset();
            break;
        }
        ui::NativeOptions options;
        options.attempt = attempt;
        options.min_width = host_ui::kLeastWidth;
        options.min_height = host_ui::kLeastHeight;
        options.icon = icon_data();
        logger()->info("abrindo a janela{}{}{}", core::log::field("renderer", debug_name(attempt.renderer)),
                       core::log::field("software", attempt.software),
                       core::log::field("profile", debug_name(RenderProfile::Robust)));
        bool started = false;
        auto r = ui::run_native(title, options, create, started);
        if (r) {
            failure.reset();
            last.clear();
            break;
        }
        // Only a renderer that failed before starting, with `creator` still filled, lets the loop
        // go on; otherwise the error is final.
        if (started || !creator) {
            failure = "janela: " + r.error();
            break;
        }
        logger()->warn("{} não iniciou: {}{}{}", attempt_label(attempt), r.error(),
                       core::log::field("renderer", debug_name(attempt.renderer)),
                       core::log::field("software", attempt.software));
        last = r.error();
        // Overwritten each time: if two renderers fail to start, the result names the second one's
        // error and the first is found only in the log.
        failure = "nenhum motor de vídeo iniciou nesta máquina: " + last;
    }
    // The callback refers to the local `on_request`, so it is removed before this function
    // returns.
    if (instance) instance->on_show(nullptr);
    core::log::get("telvano_app::host_ui")->info("janela fechada; encerrando");
    // The listener's service lives in the runtime.
    signals.reset();
    // Without the stop, `join` would wait for the host task to finish by itself. The join then
    // lets running handlers end, so none can touch `on_signal` once it is gone.
    runtime->stop();
    runtime->join();
    runtime.reset();
    if (failure) return fail(Error::message("janela: " + *failure));
    return {};
}

}  // namespace telvano::app::render
