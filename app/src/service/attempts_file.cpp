/*
 * Turns the saved attempt counts into a three-line text and back, and keeps that text in a file
 * whose folder only this account may enter. Loading and saving both go through the same folder
 * check, so a folder open to others is refused for reading as well as for writing. A missing
 * folder or file loads as nothing saved, while damaged text is an error, so counts that can't be
 * read are not taken for zero.
 */
#include "service/attempts_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/files_io.hpp"

namespace telvano::app::service {
namespace fs = std::filesystem;
namespace {

Error io_error(int err, const fs::path& at, std::string_view verb) {
    return Error::io(core::IoError::from_errno(err)).context(fmt::format("{} {}", verb, at.string()));
}

// The folder exists, is this account's and no one else may enter it.
Status private_folder(const fs::path& dir, std::string_view verb) {
    // lstat does not follow a link, so a link in the folder's place fails the S_ISDIR test even
    // when it points to a private folder. The mask 077 covers every group and other bit: 0700
    // passes, 0750 does not.
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return fail(io_error(errno, dir, verb));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        return fail(Error::message(fmt::format("a pasta {} não é só do root (modo {:04o}, uid {})",
                                               dir.string(), st.st_mode & 07777, st.st_uid))
                        .context(fmt::format("{} {}", verb, dir.string())));
    }
    return {};
}

}  // namespace

fs::path attempts_path(const fs::path& machine_dir) {
    return machine_dir / "state" / "attempts";
}

std::string attempts_text(const SavedAttempts& saved) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(saved.not_before.time_since_epoch()).count();
    return fmt::format("wrong_passwords = {}\nwithout_proof = {}\nnot_before = {}\n",
                       saved.counts.wrong_passwords, saved.counts.without_proof, ms);
}

// Strict on purpose: the keys come in this order, each line ends in a newline and the number fills
// the rest of it. "wrong_passwords = 3\n" gives 3; "= 3x", "= -1" and an empty number are refused.
std::optional<SavedAttempts> parse_attempts(std::string_view text) {
    constexpr std::string_view kKeys[] = {"wrong_passwords", "without_proof", "not_before"};
    SavedAttempts out;
    for (const std::string_view key : kKeys) {
        const std::size_t nl = text.find('\n');
        if (nl == std::string_view::npos) return std::nullopt;
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        if (!line.starts_with(key) || !line.substr(key.size()).starts_with(" = ")) return std::nullopt;
        line.remove_prefix(key.size() + 3);
        std::uint64_t v = 0;
        const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
        if (ec != std::errc() || end != line.data() + line.size()) return std::nullopt;
        if (key == "not_before") {
            if (v > static_cast<std::uint64_t>(INT64_MAX / 1000)) return std::nullopt;
            out.not_before = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::milliseconds(static_cast<std::int64_t>(v))));
        } else {
            // The counts are 32 bits wide: 4294967296 is refused here, where the cast would turn
            // it into 0.
            if (v > UINT32_MAX) return std::nullopt;
            (key == "wrong_passwords" ? out.counts.wrong_passwords : out.counts.without_proof) =
                static_cast<std::uint32_t>(v);
        }
    }
    if (!text.empty()) return std::nullopt;
    return out;
}

Result<std::optional<SavedAttempts>> load_attempts(const fs::path& file) {
    constexpr std::string_view kVerb = "lendo";
    const fs::path dir = file.parent_path();
    struct stat st;
    // Only a missing folder means nothing saved. Another lstat failure goes on to private_folder,
    // which meets it again and reports it.
    if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return std::optional<SavedAttempts>{};
    if (auto r = private_folder(dir, kVerb); !r) return fail(std::move(r.error()));
    auto text = files_io::read_file(file);
    if (!text) {
        if (text.error().code == ENOENT) return std::optional<SavedAttempts>{};
        return fail(Error::io(std::move(text.error())).context(fmt::format("{} {}", kVerb, file.string())));
    }
    auto saved = parse_attempts(*text);
    if (!saved)
        return fail(Error::message("conteúdo inválido").context(fmt::format("{} {}", kVerb, file.string())));
    return std::optional<SavedAttempts>(*saved);
}

Status save_attempts(const fs::path& file, const SavedAttempts& saved) {
    constexpr std::string_view kVerb = "gravando";
    const fs::path dir = file.parent_path();
    // mkdir makes the last level alone, so the machine folder must exist already. EEXIST says
    // nothing about what is there, which is why the check below runs in both cases.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(io_error(errno, dir, kVerb));
    if (auto r = private_folder(dir, kVerb); !r) return r;
    if (auto r = files_io::write_file_atomic(file, attempts_text(saved), 0600); !r)
        return fail(Error::io(std::move(r.error())).context(fmt::format("{} {}", kVerb, file.string())));
    return {};
}

}  // namespace telvano::app::service
