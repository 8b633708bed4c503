#pragma once
// The keyboard layout the person at the machine has selected on GNOME, from the desktop's
// settings (org.gnome.desktop.input-sources), followed as it changes. The compositor tells the
// selected layout (the keymap's group) only to the program with the keyboard's focus, which the
// host never is. gnome-shell keeps its sources in the order of their last use, the one in use
// first: it starts from mru-sources, writes that key when the person switches (once IBus is up,
// as on GNOME's default install) and reorders by rules of its own when sources changes; the
// order is kept here by the same rules.

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace telvano::platform::wayland {

// One of GNOME's input sources: ("xkb", "br"), ("xkb", "us+intl"), ("ibus", "anthy").
struct InputSource {
    std::string type;
    std::string id;
    bool operator==(const InputSource&) const = default;
};

// gnome-shell's order of the sources by their last use.
class SourceOrder {
public:
    // As gnome-shell starts, and when it writes mru-sources: the sources of `mru` in its order,
    // then the others in the order of `sources`.
    void reset(std::span<const InputSource> sources, std::span<const InputSource> mru);
    // sources changed: those of an order of two or more keep it, the new ones follow in the
    // order of `sources`; an order of one or none starts again from `sources`.
    void sources_changed(std::span<const InputSource> sources);
    // The first in the order; with no sources at all GNOME's default, the us layout.
    InputSource selected() const;

private:
    std::vector<InputSource> order_;
};

// The XKB layout and variant of a source ("us+intl": "us", "intl"), also of IBus's plain layouts
// ("xkb:br::por"); none for an input method.
std::optional<std::pair<std::string, std::string>> xkb_layout(const InputSource& source);

// The selected source, and the name the XKB data gives its layout ("Portuguese (Brazil)"), the
// name of its group in the compositor's keymap; empty when it has no layout or the data lacks it.
struct SelectedLayout {
    InputSource source;
    std::string name;
    bool operator==(const SelectedLayout&) const = default;
};

// The desktop's input sources, read on a thread of their own that follows their changes and
// logs each selected layout as it comes.
class InputSourceWatch {
public:
    // The process's one, started at the first call and kept to the end (the settings' file
    // monitors live on its thread); why there is none when GNOME's settings cannot be read here
    // (no schema, or GLib's memory backend, which only holds defaults).
    static std::expected<std::shared_ptr<InputSourceWatch>, std::string> shared();
    ~InputSourceWatch();
    InputSourceWatch(const InputSourceWatch&) = delete;
    InputSourceWatch& operator=(const InputSourceWatch&) = delete;

    SelectedLayout selected() const;

    struct Impl;

private:
    explicit InputSourceWatch(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace telvano::platform::wayland
