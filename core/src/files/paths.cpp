/*
 * Answers questions about paths, renames without overwriting, and finds the user's home and
 * configured folders. The existence and folder tests answer false for a path with an embedded NUL,
 * because the C calls would stop there and look at a shorter path. is_folder follows links, while
 * path_exists and is_plain_folder look at the link itself. rename_no_replace goes through a
 * replaceable call held in an atomic pointer and has a second way for systems where that call is
 * not supported.
 */
#include "telvano/core/files/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "telvano/core/text/unicode.hpp"

namespace telvano::core::files {
namespace fs = std::filesystem;

namespace {

// Returns 0, or -1 with the reason in errno. A replacement has to do the same, since
// rename_no_replace reads errno right after the call.
int system_rename_no_replace(const char* from, const char* to) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

// Never null, as rename_no_replace calls it without a check.
std::atomic<RenameNoReplaceCall> g_rename_call{&system_rename_no_replace};

}  // namespace

// Works on the text alone: "/usr/lib/" gives name "lib" and parent "/usr", "/a" gives parent "/",
// and "a" gives a name without a parent. "/" and the empty path give neither.
PathParts split_path(std::string_view path) {
    // std::filesystem calls the last component of "/usr/" empty and keeps "/a/.." as a name.
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.empty() || path == "/") return {};
    PathParts parts;
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // "/a/.." keeps its parent "/a" but gets no name.
    if (name != "." && name != "..") parts.name = std::string(name);
    if (slash != std::string_view::npos) {
        // Extra slashes go too: "/a//b" has parent "/a", and the parent of "//b" shrinks to
        // nothing, which stands for "/".
        std::string_view parent = path.substr(0, slash);
        while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
        parts.parent = parent.empty() ? std::string("/") : std::string(parent);
    }
    return parts;
}

// lstat on "link/" would follow the link, so callers strip the slash first. "/" itself is kept.
fs::path without_trailing_slash(const fs::path& path) {
    std::string_view s = path.native();
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    return fs::path(std::string(s));
}

// For messages and logs: a file name need not be valid UTF-8, so the result may no longer name the
// file.
std::string path_text(const fs::path& path) {
    return unicode::lossy_utf8(path.native());
}

bool path_exists(const fs::path& path) {
    if (path.native().find('\0') != std::string::npos) return false;
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_folder(const fs::path& path) {
    if (path.native().find('\0') != std::string::npos) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_plain_folder(const fs::path& path) {
    if (path.native().find('\0') != std::string::npos) return false;
    // "link/" and "link/." would name the link's target.
    std::string_view s = path.native();
    // Peels the endings in turn: "link/./" becomes "link/.", "link/" and then "link". The size
    // tests keep "/" and "/." from being emptied.
    for (;;) {
        if (s.size() > 1 && s.ends_with('/')) {
            s.remove_suffix(1);
        } else if (s.size() > 2 && s.ends_with("/.")) {
            s.remove_suffix(1);
        } else {
            break;
        }
    }
    struct stat st {};
    return ::lstat(std::string(s).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Returns 0 or an errno value; EEXIST means that to is taken.
int rename_no_replace(const fs::path& from, const fs::path& to) {
    if (g_rename_call.load(std::memory_order_acquire)(from.c_str(), to.c_str()) == 0) return 0;
    // Only these two, which mean that the flag or the call is not supported, lead to the fallback.
    // Others, such as EXDEV, go to the caller.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) {
        // A folder cannot be hard-linked. Something that appears at to between this check and
        // the rename is replaced (an empty folder) or makes the rename fail: that race is left.
        if (::lstat(to.c_str(), &st) == 0) return EEXIST;
        // Only ENOENT shows that the name is free; after another error the rename is not tried.
        if (errno != ENOENT) return errno;
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    }
    // A hard link never replaces either.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    // The file has both names for a moment. If the old one cannot be removed, the new one is taken
    // back, and errno is saved first because that unlink may change it.
    if (::unlink(from.c_str()) != 0) {
        const int err = errno;
        ::unlink(to.c_str());
        return err;
    }
    return 0;
}

// Null puts the system call back.
void set_rename_no_replace_call(RenameNoReplaceCall call) {
    g_rename_call.store(call ? call : &system_rename_no_replace, std::memory_order_release);
}

// An absolute HOME wins over the password database; a relative value from either is ignored.
std::optional<fs::path> home_dir() {
    if (const char* v = std::getenv("HOME"); v && *v == '/') return fs::path(v);
    // getpwuid_r: the file tasks run on several pool threads at once.
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    // A user without an entry gives 0 with found left null, so both are tested. pw_dir points into
    // buf and is copied into the returned path.
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
        *found->pw_dir == '/') {
        return fs::path(found->pw_dir);
    }
    return std::nullopt;
}

// Takes the first usable line for key in user-dirs.dirs, else fallback joined to the home folder.
// A missing file just yields no lines.
std::optional<fs::path> user_dir(std::string_view key, std::string_view fallback) {
    auto home = home_dir();
    if (!home) return std::nullopt;
    fs::path config;
    if (const char* v = std::getenv("XDG_CONFIG_HOME"); v && *v == '/') {
        config = v;
    } else {
        config = *home / ".config";
    }
    std::ifstream in(config / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        // The '=' right after the key keeps a longer key with the same start from matching, and
        // the size test keeps that index in range.
        if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=')
            continue;
        std::string value = line.substr(key.size() + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // "$HOME/" has six characters, so "$HOME/Docs" becomes "Docs" under the home folder.
        if (value.rfind("$HOME/", 0) == 0) return *home / value.substr(6);
        if (value == "$HOME") return *home;
        // A value in another form is passed over and the search goes on.
        if (!value.empty() && value.front() == '/') return fs::path(value);
    }
    return *home / fallback;
}

}  // namespace telvano::core::files
