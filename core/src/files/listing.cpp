/*
 * Produces the folder listings shown to the user. Without a path, list_dir returns a start view of
 * the root and the user's usual folders; with one, it walks the folder, turns each name into a
 * FileEntry by lstat and sorts the result. Bad paths come back as Files errors, but an entry that
 * cannot be examined is still listed.
 */
#include "telvano/core/files/listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/ucasemap.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "files_detail.hpp"
#include "telvano/core/files/dir_walk.hpp"
#include "telvano/core/files/names.hpp"
#include "telvano/core/files/paths.hpp"
#include "telvano/core/text/unicode.hpp"

namespace telvano::core::files {
namespace fs = std::filesystem;
namespace {

struct Shortcut {
    std::string_view label, xdg_key, fallback;
};
constexpr std::array<Shortcut, 3> kShortcuts = {{
    {"Área de Trabalho", "XDG_DESKTOP_DIR", "Desktop"},
    {"Documentos", "XDG_DOCUMENTS_DIR", "Documents"},
    {"Downloads", "XDG_DOWNLOAD_DIR", "Downloads"},
}};

DirListing root_view() {
    DirListing listing;
    if (is_folder("/")) listing.entries.push_back(FileEntry{"/", true, 0, 0});
    // The shortcuts are the user's own folders, so without a home just "/" is offered.
    if (!home_dir()) return listing;
    for (const auto& s : kShortcuts) {
        auto folder = user_dir(s.xdg_key, s.fallback);
        if (!folder || !is_folder(*folder)) continue;
        // The name carries label and path together, as in "Downloads — /home/x/Downloads".
        listing.entries.push_back(FileEntry{fmt::format("{} — {}", s.label, path_text(*folder)), true, 0, 0});
    }
    return listing;
}

std::uint64_t unix_ms(const timespec& t) {
    // A time before 1970 would wrap to a huge unsigned number. Otherwise 5 s and 250,000,000 ns
    // give 5250.
    if (t.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000;
}

FileEntry entry_of(int dir_fd, const DirEntry& e) {
    FileEntry out{unicode::lossy_utf8(e.name), false, 0, 0};
    struct stat st {};
    // A link is listed as what it is, not as its target.
    if (::fstatat(dir_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Only the type from readdir is left to go by; an unknown type counts as not a folder, and
        // size and time stay 0.
        out.is_dir = e.kind == DirEntry::Kind::Folder;
        return out;
    }
    out.is_dir = S_ISDIR(st.st_mode);
    out.size = out.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
    out.modified_ms = unix_ms(st.st_mtim);
    return out;
}

// Full lower-casing in the root locale; a name ICU cannot map sorts by its own bytes.
std::string lower_case(const std::string& name) {
    UErrorCode status = U_ZERO_ERROR;
    // One case map per pool thread: opening one is dearer than mapping a short name.
    thread_local const std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                                                &ucasemap_close);
    if (!map) return name;
    // Lower-casing can lengthen a name: "İ" takes two bytes and its lower-case form three.
    std::string out(name.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        // ICU functions return at once when handed a failed status, so each attempt starts from a
        // clean one.
        status = U_ZERO_ERROR;
        const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                               name.data(), static_cast<int32_t>(name.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow ICU returns the length it needs, so the second attempt has room.
            out.assign(static_cast<std::size_t>(n), '\0');
            continue;
        }
        if (U_FAILURE(status)) return name;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return name;
}

}  // namespace

bool compare_entries(const FileEntry& a, const FileEntry& b) {
    // Folders come first: folder "b" precedes file "A". Names that differ only in case compare as
    // equal, and the stable sort keeps them in reading order.
    if (a.is_dir != b.is_dir) return a.is_dir;
    // std::string compares as unsigned bytes (char_traits<char>::compare), which is UTF-8 order.
    return lower_case(a.name) < lower_case(b.name);
}

Result<DirListing> list_dir(const std::optional<std::string>& path) {
    if (!path || path->empty()) return root_view();
    const std::string& text = *path;
    if (text.size() > kMaxPathBytes) return fail(CoreError::files("caminho longo demais"));
    // The system call would stop at the NUL and open a different folder: "/a", NUL, "b" would list
    // "/a".
    if (text.find('\0') != std::string::npos) {
        return fail(CoreError::files(fmt::format("{}: {}", text, detail::os_text(EINVAL))));
    }
    auto walk = DirWalk::open(fs::path(text));
    if (!walk) return fail(CoreError::files(fmt::format("{}: {}", text, detail::os_text(walk.error()))));

    DirListing listing;
    listing.path = text;
    listing.parent = parent_of(text);
    // The cap applies in reading order, before sorting, so a larger folder shows the entries read
    // first, not the first by alphabet.
    while (listing.entries.size() < kMaxListedEntries) {
        const int fd = walk->fd();
        auto e = next_dir_entry(*walk);
        if (!e) break;
        listing.entries.push_back(entry_of(fd, *e));
    }
    std::stable_sort(listing.entries.begin(), listing.entries.end(), compare_entries);
    return listing;
}

}  // namespace telvano::core::files
