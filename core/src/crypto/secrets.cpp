/*
 * Turns a key into either a length-checked credential record or the path of a .bin file, and wraps
 * each refusal in a Secrets error. The two routes judge keys differently: the record takes valid
 * UTF-8 without NUL, the file path only ASCII letters, digits, '-' and '_'. Nothing here reads or
 * writes storage.
 */
#include "telvano/core/crypto/secrets.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include "telvano/core/text/unicode.hpp"

namespace telvano::core {
namespace secrets {
namespace {

constexpr std::string_view kComment = "telvano vault client (libsecret 0.20)";

}  // namespace

CoreError too_long(std::string_view attribute, std::size_t limit) {
    return CoreError::secrets(
        fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit));
}

Result<CredentialEntry> credential_entry(std::string_view key) {
    // NUL is valid UTF-8, so it needs a test of its own.
    if (!unicode::valid_utf8(key) || key.find('\0') != std::string_view::npos) return fail(invalid_key(key));
    CredentialEntry e;
    e.username = std::string(key);
    e.target_name = fmt::format("{}.{}", key, kServiceWord);
    e.comment = std::string(kComment);
    // The limits are compared with byte counts: an "é" in the key uses two.
    if (e.username.size() > kMaxUsername) return fail(too_long("username", kMaxUsername));
    if (e.target_name.size() > kMaxTargetName) return fail(too_long("target_name", kMaxTargetName));
    if (e.target_alias.size() > kMaxTargetAlias) return fail(too_long("target_alias", kMaxTargetAlias));
    if (e.comment.size() > kMaxComment) return fail(too_long("comment", kMaxComment));
    return e;
}

Status check_secret_size(ByteView value) {
    if (value.size() > kMaxSecret) return fail(too_long("secret", kMaxSecret));
    return {};
}

bool valid_file_key(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

CoreError invalid_key(std::string_view key) {
    // The refused key may itself be broken UTF-8, hence the lossy conversion before it enters a
    // message.
    return CoreError::secrets("chave inválida: " + unicode::lossy_utf8(key));
}

Result<std::filesystem::path> entry_path(const std::filesystem::path& dir, std::string_view key) {
    // The permitted characters include neither '/' nor '.', so a key cannot name another folder,
    // and temp_path swaps exactly the ".bin" added here.
    if (!valid_file_key(key)) return fail(invalid_key(key));
    return dir / (std::string(key) + ".bin");
}

std::filesystem::path temp_path(const std::filesystem::path& entry) {
    std::filesystem::path p = entry;
    p.replace_extension(".tmp");
    return p;
}

std::string path_text(const std::filesystem::path& p) {
    return unicode::lossy_utf8(p.native());
}

namespace detail {
void wipe(void* p, std::size_t n) noexcept {
    // Unlike a plain memset, sodium_memzero is not dropped by the optimiser when the buffer is
    // about to die.
    if (p != nullptr && n != 0) sodium_memzero(p, n);
}
}  // namespace detail

}  // namespace secrets
}  // namespace telvano::core
