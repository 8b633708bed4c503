/*
 * Follows GNOME's input source settings on a GLib main loop in its own thread and publishes the
 * source in use with its layout's XKB name. InputSourceWatch::shared starts the thread and waits
 * until Impl::open has read the settings once or failed. After that each change of a key updates
 * the SourceOrder, and refresh works out the first source's name and stores it under the mutex,
 * where selected() copies it from any thread. The settings and the order belong to the thread
 * alone and need no lock.
 */
#include "wayland/input_sources.hpp"

// g_settings_backend_get_default: which backend GSettings reads, to tell the memory one.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <pthread.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "telvano/core/log.hpp"
#include "wayland/compositor_keymap.hpp"

namespace telvano::platform::wayland {
namespace {

constexpr const char* kSchema = "org.gnome.desktop.input-sources";

std::shared_ptr<spdlog::logger> logger() {
    static const auto l = core::log::get("telvano_platform");
    return l;
}

// A value of another type than a(ss) gives an empty list. The "&s" strings point into the variant,
// so they are copied into InputSource before it is released.
std::vector<InputSource> read_sources(GSettings* settings, const char* key) {
    std::vector<InputSource> out;
    GVariant* value = g_settings_get_value(settings, key);
    if (!value) return out;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE("a(ss)"))) {
        GVariantIter it;
        g_variant_iter_init(&it, value);
        const char* type = nullptr;
        const char* id = nullptr;
        while (g_variant_iter_next(&it, "(&s&s)", &type, &id)) out.push_back({type, id});
    }
    g_variant_unref(value);
    return out;
}

// The XKB data's name of a layout, as the compositor's keymap names its group.
std::string layout_name(const std::string& layout, const std::string& variant) {
    const auto km = XkbKeymap::from_names(layout.c_str(), variant.c_str());
    // The keymap is built from this one layout, so the name wanted is that of its group 0.
    if (!km || xkb_keymap_num_layouts(km->get()) == 0) return {};
    const char* name = xkb_keymap_layout_get_name(km->get(), 0);
    return name ? name : "";
}

// The sources of `first` that are in `sources`, in the order of `first`, then the rest of
// `sources` in its order.
std::vector<InputSource> ordered(std::span<const InputSource> sources, std::span<const InputSource> first) {
    // With `sources` us, br, de and `first` br, fr, br the result is br, us, de: fr is no longer a
    // source and the second br is a repeat. It is built apart because sources_changed passes
    // order_ itself as `first`.
    std::vector<InputSource> out;
    for (const InputSource& f : first)
        if (std::find(sources.begin(), sources.end(), f) != sources.end() &&
            std::find(out.begin(), out.end(), f) == out.end())
            out.push_back(f);
    for (const InputSource& s : sources)
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    return out;
}

}  // namespace

void SourceOrder::reset(std::span<const InputSource> sources, std::span<const InputSource> mru) {
    order_ = ordered(sources, mru);
}

void SourceOrder::sources_changed(std::span<const InputSource> sources) {
    // An order br, us with sources now us, de, br becomes br, us, de, and br stays selected. An
    // order of us alone with sources now br, us becomes br, us, which selects br.
    order_ = order_.size() > 1 ? ordered(sources, order_) : ordered(sources, {});
}

InputSource SourceOrder::selected() const {
    if (order_.empty()) return {"xkb", "us"};
    return order_.front();
}

std::optional<std::pair<std::string, std::string>> xkb_layout(const InputSource& source) {
    std::string_view id = source.id;
    if (source.type == "ibus") {
        // IBus's layouts are engines named "xkb:LAYOUT:VARIANT:LANGUAGES".
        if (!id.starts_with("xkb:")) return std::nullopt;
        // "xkb:us:intl:eng" is now "us:intl:eng": the layout ends at the first colon and the
        // variant at the next, giving "us" and "intl". "xkb:br::por" has nothing between its
        // colons, so its variant is empty.
        id.remove_prefix(4);
        const auto colon = id.find(':');
        const std::string_view layout = id.substr(0, colon);
        std::string_view variant = colon == std::string_view::npos ? "" : id.substr(colon + 1);
        variant = variant.substr(0, variant.find(':'));
        if (layout.empty()) return std::nullopt;
        return std::pair{std::string(layout), std::string(variant)};
    }
    if (source.type != "xkb" || id.empty()) return std::nullopt;
    const auto plus = id.find('+');
    if (plus == std::string_view::npos) return std::pair{std::string(id), std::string()};
    return std::pair{std::string(id.substr(0, plus)), std::string(id.substr(plus + 1))};
}

struct InputSourceWatch::Impl {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GSettings* settings = nullptr;  // used on the thread alone
    std::thread thread;

    SourceOrder order;  // on the thread alone

    mutable std::mutex mutex;
    SelectedLayout selected;  // guarded by mutex

    ~Impl() {
        if (thread.joinable()) {
            // The quit runs as a source on the watch's thread, which has owned the context since
            // it pushed it as its default. A quit asked for before the loop starts is thus handled
            // once it runs, and the join ends.
            g_main_context_invoke(
                context,
                [](gpointer l) {
                    g_main_loop_quit(static_cast<GMainLoop*>(l));
                    return G_SOURCE_REMOVE;
                },
                loop);
            thread.join();
        }
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    // On the thread, with its context the thread's default: GSettings delivers its changes, and
    // the backend made now (the first in the process) its file monitors, there.
    std::optional<std::string> open() {
        GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
        // Looked up first because GSettings aborts the process when asked for a schema that is not
        // installed.
        GSettingsSchema* schema = schemas ? g_settings_schema_source_lookup(schemas, kSchema, TRUE) : nullptr;
        if (!schema) return std::string("o esquema ") + kSchema + " do GNOME não está instalado";
        GSettingsBackend* backend = g_settings_backend_get_default();
        const std::string kind = G_OBJECT_TYPE_NAME(backend);
        if (kind == "GMemorySettingsBackend") {
            g_settings_schema_unref(schema);
            return std::string(
                "o GLib não alcança as configurações da sessão (só guarda os padrões na memória)");
        }
        settings = g_settings_new_full(schema, backend, nullptr);
        g_settings_schema_unref(schema);
        // The handler runs on the watch's thread, from its main loop, so it may use the settings
        // and the order without the mutex.
        g_signal_connect(settings, "changed", G_CALLBACK(+[](GSettings*, const char* key, gpointer data) {
                             auto* self = static_cast<Impl*>(data);
                             const std::string_view k(key);
                             const auto sources = read_sources(self->settings, "sources");
                             if (k == "sources")
                                 self->order.sources_changed(sources);
                             else if (k == "mru-sources")
                                 self->order.reset(sources, read_sources(self->settings, "mru-sources"));
                             else
                                 return;
                             self->refresh();
                         }),
                         this);
        // Read only after the handler is connected: GSettings promises "changed" for a key only
        // once it has been read with a handler in place.
        order.reset(read_sources(settings, "sources"), read_sources(settings, "mru-sources"));
        refresh();
        return std::nullopt;
    }

    void refresh() {
        SelectedLayout now{order.selected(), {}};
        // The keymap is compiled before the mutex is taken, so selected() never waits for it.
        if (const auto layout = xkb_layout(now.source)) now.name = layout_name(layout->first, layout->second);
        {
            std::lock_guard lock(mutex);
            // A change further down the order leaves the first source as it was, and is neither
            // stored nor logged.
            if (now == selected) return;
            selected = now;
        }
        if (now.name.empty())
            logger()->info("fonte de entrada em uso: {} {}, sem layout do teclado conhecido", now.source.type,
                           now.source.id);
        else
            logger()->info("layout do teclado em uso: {} ({})", now.source.id, now.name);
    }

    void run() {
        g_main_loop_run(loop);
        // Released on the thread that used it, while its context is still the thread's default.
        g_object_unref(settings);
    }
};

InputSourceWatch::InputSourceWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, so that the unique_ptr can delete it and so stop the
// thread.
InputSourceWatch::~InputSourceWatch() = default;

SelectedLayout InputSourceWatch::selected() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->selected;
}

std::expected<std::shared_ptr<InputSourceWatch>, std::string> InputSourceWatch::shared() {
    static std::mutex mutex;
    static std::shared_ptr<InputSourceWatch> watch;
    static std::optional<std::string> error;
    // Held through the whole start, so callers that come meanwhile wait and get the same watch. A
    // failure is kept as well: later calls return it without another try.
    std::lock_guard lock(mutex);
    if (watch) return watch;
    if (error) return std::unexpected(*error);

    auto impl = std::make_unique<Impl>();
    Impl* raw = impl.get();
    std::promise<std::optional<std::string>> opened;
    auto result = opened.get_future();
    try {
        impl->thread = std::thread([raw, &opened] {
            pthread_setname_np(pthread_self(), "fontes-entrada");
            // Has to come before open(), since GSettings delivers its signals to the context that
            // is the default when it is created.
            g_main_context_push_thread_default(raw->context);
            auto why = raw->open();
            const bool ok = !why;
            opened.set_value(std::move(why));
            if (ok) raw->run();
            g_main_context_pop_thread_default(raw->context);
        });
    } catch (const std::system_error& e) {
        error = "thread das fontes de entrada: " + e.code().message();
        return std::unexpected(*error);
    }
    // Blocks until open() is done, so a watch that is handed out already has its first selection.
    if (auto why = result.get()) {
        // The thread skips the loop after a failure and ends by itself, but it still pops its
        // context, so Impl has to outlive it.
        impl->thread.join();
        error = std::move(*why);
        return std::unexpected(*error);
    }
    // The constructor is private, which rules out make_shared.
    watch.reset(new InputSourceWatch(std::move(impl)));
    return watch;
}

}  // namespace telvano::platform::wayland
