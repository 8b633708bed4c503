/*
 * Loads and saves the per-user and per-machine settings as TOML. A load reads the file as text,
 * parses it into a table and lets a mapping function copy typed fields into a record; a save
 * renders the record to text and writes it to disk. Wrong types and missing required keys come
 * back as plain strings, which the parsing step wraps in an Error naming the file. The key names
 * appear once in the mapping and once in the text function, and both must agree.
 */
#include "base/config.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include "base/files_io.hpp"
#include "telvano/core/text/unicode.hpp"
#include "telvano/platform/folders.hpp"

namespace telvano::app::config {
namespace fs = std::filesystem;
namespace {

// Supplies the "found" half of a type mismatch message. The return after the switch covers a node
// type outside the listed ones.
std::string_view type_name(toml::node_type t) {
    switch (t) {
        case toml::node_type::none: return "nothing";
        case toml::node_type::table: return "a table";
        case toml::node_type::array: return "an array";
        case toml::node_type::string: return "a string";
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a floating-point number";
        case toml::node_type::boolean: return "a boolean";
        case toml::node_type::date: return "a date";
        case toml::node_type::time: return "a time";
        case toml::node_type::date_time: return "a date-time";
    }
    return "a value";
}

// Field readers in the reader's own wording; `record` names the record ("struct DeviceConfig").
struct Fields {
    // Only a reference, so the table must outlive this object; parse_record keeps it in a local
    // while the mapping runs.
    const toml::table& table;
    std::string_view record;

    // Three outcomes: an error for a wrong type, an empty optional for an absent key, or the
    // value. The caller decides whether absence is allowed.
    std::expected<std::optional<bool>, std::string> boolean(std::string_view key) const {
        const toml::node* node = table.get(key);
        if (!node) return std::nullopt;
        // value_exact does no conversion, so `allow_control = 1` is an error and is not read as
        // true.
        if (auto v = node->value_exact<bool>()) return *v;
        return std::unexpected(mismatch(key, *node, "a boolean"));
    }

    std::expected<std::optional<std::string>, std::string> string(std::string_view key) const {
        const toml::node* node = table.get(key);
        if (!node) return std::nullopt;
        if (auto v = node->value_exact<std::string>()) return *v;
        return std::unexpected(mismatch(key, *node, "a string"));
    }

    // For `renderer = 5` in the device file this gives "invalid type: an integer, expected a
    // string for key `renderer` in struct DeviceConfig".
    std::string mismatch(std::string_view key, const toml::node& node, std::string_view expected) const {
        return fmt::format("invalid type: {}, expected {} for key `{}` in {}", type_name(node.type()),
                           expected, key, record);
    }
    std::string missing(std::string_view key) const {
        return fmt::format("missing field `{}` in {}", key, record);
    }
};

// Reads a whole file as UTF-8 text: "lendo {}" on failure.
Result<std::string> read_text(const fs::path& path) {
    auto text = files_io::read_file(path);
    if (!text) return fail(Error::io(text.error()).context("lendo " + path.string()));
    // Checked before parsing, so a badly encoded file is reported as a reading failure and not as
    // a TOML syntax error.
    if (!core::unicode::valid_utf8(*text)) {
        return fail(Error::foreign("o conteúdo não é texto UTF-8 válido").context("lendo " + path.string()));
    }
    return std::move(*text);
}

// Parses TOML text, then maps the table onto a record: "interpretando {}" on failure.
template <class Record, class Map>
Result<Record> parse_record(std::string_view text, const fs::path& path, std::string_view record, Map map) {
    const std::string context = "interpretando " + path.string();
    toml::table table;
    try {
        // toml::parse throws on bad syntax; the exception is turned into an Error here so that
        // callers only handle a Result.
        table = toml::parse(text, path.string());
    } catch (const toml::parse_error& e) {
        const auto& at = e.source().begin;
        return fail(
            Error::foreign(fmt::format("{} (line {}, column {})", e.description(), at.line, at.column))
                .context(context));
    }
    // The mapping sees only the keys it asks for, so unknown keys in the file are ignored without
    // an error.
    std::expected<Record, std::string> r = map(Fields{table, record});
    if (!r) return fail(Error::foreign(std::move(r.error())).context(context));
    return std::move(*r);
}

// A TOML basic string.
void append_string(std::string& out, std::string_view s) {
    out += '"';
    for (const char c : s) {
        // Plain char may be signed, which would make bytes from 0x80 up negative and so less than
        // 0x20. As unsigned they pass through unchanged, and multi-byte UTF-8 text stays intact.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    out += fmt::format("\\u{:04X}", u);
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// The key is written bare, without quotes or escaping, so it must be a valid bare TOML key.
void bool_line(std::string& out, std::string_view key, bool value) {
    out += key;
    out += value ? " = true\n" : " = false\n";
}

// The value is quoted and escaped: key `renderer` with value a"b gives the line renderer = "a\"b".
void string_line(std::string& out, std::string_view key, std::string_view value) {
    out += key;
    out += " = ";
    append_string(out, value);
    out += '\n';
}

// Shared by both saves. The folder has to exist before the file can be written, and each step adds
// its own context so the message tells which one failed.
Status write_config(const fs::path& path, std::string_view text) {
    const fs::path dir = path.parent_path();
    if (auto r = files_io::create_dirs(dir, 0755); !r) {
        return fail(Error::io(r.error()).context("criando " + dir.string()));
    }
    if (auto r = files_io::write_file_atomic(path, text, 0644); !r) {
        return fail(Error::io(r.error()).context("gravando " + path.string()));
    }
    return {};
}

}  // namespace

Result<fs::path> device_config_path() {
    auto dir = platform::config_dir();
    if (!dir)
        return fail(Error::message("não foi possível determinar o diretório de configuração do usuário"));
    return *dir / "device.toml";
}

Result<DeviceConfig> load_device_config() {
    auto path = device_config_path();
    if (!path) return fail(std::move(path.error()));
    struct stat st;
    // Without this early return an absent file would reach read_text and become an error instead
    // of the defaults.
    if (::stat(path->c_str(), &st) != 0) return DeviceConfig{};
    auto text = read_text(*path);
    if (!text) return fail(std::move(text.error()));
    return parse_record<DeviceConfig>(*text, *path, "struct DeviceConfig",
                                      [](const Fields& f) -> std::expected<DeviceConfig, std::string> {
                                          DeviceConfig c;
                                          auto allow = f.boolean("allow_control");
                                          if (!allow) return std::unexpected(allow.error());
                                          // The outer level is the type check, the inner one the
                                          // key's presence. An absent key leaves the record's
                                          // default of true in place.
                                          if (*allow) c.allow_control = **allow;
                                          auto renderer = f.string("renderer");
                                          if (!renderer) return std::unexpected(renderer.error());
                                          // Moves the whole optional, so an absent key stays
                                          // absent in the record.
                                          c.renderer = std::move(*renderer);
                                          return c;
                                      });
}

Status save_device_config(const DeviceConfig& config) {
    auto path = device_config_path();
    if (!path) return fail(std::move(path.error()));
    return write_config(*path, device_config_text(config));
}

fs::path machine_dir() {
    return platform::machine_base_dir() / "Telvano";
}

fs::path service_config_path() {
    return machine_dir() / "service.toml";
}

Result<ServiceConfig> load_service_config() {
    const fs::path path = service_config_path();
    auto text = read_text(path);
    if (!text) return fail(std::move(text.error()));
    return parse_record<ServiceConfig>(*text, path, "struct ServiceConfig",
                                       [](const Fields& f) -> std::expected<ServiceConfig, std::string> {
                                           ServiceConfig c;
                                           auto server = f.string("server");
                                           if (!server) return std::unexpected(server.error());
                                           // The reader treats an absent key as success, so a
                                           // required key needs this second check.
                                           if (!*server) return std::unexpected(f.missing("server"));
                                           c.server = std::move(**server);
                                           auto key = f.string("server_key");
                                           if (!key) return std::unexpected(key.error());
                                           c.server_key = std::move(*key);
                                           auto no_p2p = f.boolean("no_p2p");
                                           if (!no_p2p) return std::unexpected(no_p2p.error());
                                           // Tests whether the key is present, not its value:
                                           // `no_p2p = false` passes, while leaving the line out
                                           // is an error.
                                           if (!*no_p2p) return std::unexpected(f.missing("no_p2p"));
                                           c.no_p2p = **no_p2p;
                                           return c;
                                       });
}

Status save_service_config(const ServiceConfig& config) {
    return write_config(service_config_path(), service_config_text(config));
}

// The flag is written even when it equals the default, but the renderer only when set, so loading
// the text gives back an equal record.
std::string device_config_text(const DeviceConfig& config) {
    std::string out;
    bool_line(out, "allow_control", config.allow_control);
    if (config.renderer) string_line(out, "renderer", *config.renderer);
    return out;
}

// Both keys that loading requires are written unconditionally; only the optional server key may be
// left out.
std::string service_config_text(const ServiceConfig& config) {
    std::string out;
    string_line(out, "server", config.server);
    if (config.server_key) string_line(out, "server_key", *config.server_key);
    bool_line(out, "no_p2p", config.no_p2p);
    return out;
}

}  // namespace telvano::app::config
