#include "telvano/platform/trash.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "telvano/core/files/names.hpp"
#include "telvano/core/files/paths.hpp"
#include "telvano/platform/fd.hpp"

namespace telvano::platform {
namespace fs = std::filesystem;
namespace files = core::files;
namespace {

// NAME.trashinfo must itself be a valid file name.
constexpr std::size_t kMaxTrashName = files::kMaxNameBytes - 10;

struct TrashError {
    int code;
};

template <class T>
using TrashResult = std::expected<T, TrashError>;

std::unexpected<TrashError> os_fail(int err) {
    return std::unexpected(TrashError{err});
}

// A trash folder of ours: files/ and info/ in it, opened without following links.
struct Trash {
    Fd files;
    Fd info;
    // Path= is written relative to this folder (the volume's top), or absolute when empty.
    std::string relative_to;
};

TrashResult<Fd> open_subdir(int parent, const char* name, bool create) {
    if (create && ::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return os_fail(errno);
    Fd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return os_fail(errno);
    return fd;
}

TrashResult<Trash> open_trash(int trash_dir, std::string relative_to) {
    auto f = open_subdir(trash_dir, "files", true);
    if (!f) return std::unexpected(f.error());
    auto i = open_subdir(trash_dir, "info", true);
    if (!i) return std::unexpected(i.error());
    return Trash{std::move(*f), std::move(*i), std::move(relative_to)};
}

// A per-user trash folder on another volume must be ours and a real folder, not a link that
// someone with write access to the volume planted.
bool owned_folder(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

// The home trash, made the user's alone when it is new. A link planted at its name is refused,
// and the mode is set on the folder opened, never through a path that may have been swapped.
TrashResult<Fd> open_home_trash(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return os_fail(ec.value());
    const bool made = ::mkdir(path.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return os_fail(errno);
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return os_fail(errno);
    // One that exists keeps its mode.
    if (made && ::fchmod(fd.get(), 0700) != 0) return os_fail(errno);
    return fd;
}

std::optional<fs::path> home_trash_path() {
    if (const char* v = std::getenv("XDG_DATA_HOME"); v && *v == '/') return fs::path(v) / "Trash";
    auto home = files::home_dir();
    if (!home) return std::nullopt;
    return *home / ".local/share/Trash";
}

// The device of the nearest folder of path that exists.
std::optional<dev_t> device_of_nearest(fs::path path) {
    for (;;) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) return st.st_dev;
        if (!path.has_relative_path()) return std::nullopt;
        path = path.parent_path();
    }
}

// The top folder of the volume that holds dir (a resolved path).
std::string volume_top(const std::string& dir, dev_t dev) {
    std::string top = dir;
    while (top != "/") {
        const std::string up = files::parent_of(top).value_or("/");
        struct stat st {};
        if (::stat(up.c_str(), &st) != 0 || st.st_dev != dev) break;
        top = up;
    }
    return top;
}

TrashResult<Trash> volume_trash(const std::string& top) {
    Fd top_fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top_fd) return os_fail(errno);
    const std::string uid = std::to_string(::getuid());
    const std::string relative_to = top;

    // $topdir/.Trash: shared by the volume's users, so only when sticky and not a link.
    struct stat st {};
    if (::fstatat(top_fd.get(), ".Trash", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        (st.st_mode & S_ISVTX)) {
        if (auto shared = open_subdir(top_fd.get(), ".Trash", false)) {
            if (auto mine = open_subdir(shared->get(), uid.c_str(), true);
                mine && owned_folder(mine->get())) {
                if (auto t = open_trash(mine->get(), relative_to)) return t;
            }
        }
    }
    const std::string own = ".Trash-" + uid;
    auto mine = open_subdir(top_fd.get(), own.c_str(), true);
    if (!mine) return std::unexpected(mine.error());
    if (!owned_folder(mine->get())) return os_fail(EPERM);
    return open_trash(mine->get(), relative_to);
}

std::string percent_encode(std::string_view path) {
    std::string out;
    for (const unsigned char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::string local_deletion_date() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

TrashResult<void> trash(const fs::path& path) {
    const files::PathParts parts = files::split_path(path.native());
    if (!parts.name || path.native().find('\0') != std::string::npos) return os_fail(EINVAL);
    // The folder is resolved, the entry itself is not: a link goes to the trash as a link.
    const std::string parent = parts.parent.value_or(".");
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(parent.c_str(), nullptr), &std::free);
    if (!real) return os_fail(errno);
    const std::string dir = real.get();
    const std::string absolute = (dir == "/" ? std::string() : dir) + "/" + *parts.name;
    struct stat st {};
    if (::lstat(absolute.c_str(), &st) != 0) return os_fail(errno);

    TrashResult<Trash> trash_dir = os_fail(ENOENT);
    const auto home_trash = home_trash_path();
    if (home_trash && device_of_nearest(*home_trash) == st.st_dev) {
        auto fd = open_home_trash(*home_trash);
        if (!fd) return std::unexpected(fd.error());
        trash_dir = open_trash(fd->get(), {});
    } else {
        trash_dir = volume_trash(volume_top(dir, st.st_dev));
    }
    if (!trash_dir) return std::unexpected(trash_dir.error());

    std::string info_path;
    if (trash_dir->relative_to.empty()) {
        info_path = absolute;
    } else if (trash_dir->relative_to == "/") {
        info_path = absolute.substr(1);
    } else {
        info_path = absolute.substr(trash_dir->relative_to.size() + 1);
    }
    const std::string contents = fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n",
                                             percent_encode(info_path), local_deletion_date());

    // The info file reserves the name: whoever creates it first owns that name in files/.
    const int files_fd = trash_dir->files.get();
    const int info_fd = trash_dir->info.get();
    const files::NameRule rule{kMaxTrashName, [&](const fs::path& candidate) {
                                   struct stat s {};
                                   const std::string name = candidate.filename().native();
                                   return ::fstatat(files_fd, name.c_str(), &s, AT_SYMLINK_NOFOLLOW) == 0 ||
                                          ::fstatat(info_fd, (name + ".trashinfo").c_str(), &s,
                                                    AT_SYMLINK_NOFOLLOW) == 0;
                               }};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = files::unique_path("/", *parts.name, rule).filename().native();
        const std::string info_name = name + ".trashinfo";
        Fd info(
            ::openat(info_fd, info_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!info) {
            if (errno == EEXIST) continue;
            return os_fail(errno);
        }
        int err = write_all(info.get(), contents.data(), contents.size());
        if (err == 0 && ::fsync(info.get()) != 0) err = errno;
        if (err == 0) err = info.close_checked();
        if (err == 0 &&
            ::renameat2(AT_FDCWD, absolute.c_str(), files_fd, name.c_str(), RENAME_NOREPLACE) != 0) {
            err = errno;
            if (err == EEXIST) {
                ::unlinkat(info_fd, info_name.c_str(), 0);
                continue;
            }
        }
        if (err != 0) {
            ::unlinkat(info_fd, info_name.c_str(), 0);
            return os_fail(err);
        }
        return {};
    }
    return os_fail(EEXIST);
}

}  // namespace

core::Status send_to_recycle_bin(const fs::path& path) {
    if (auto ok = trash(path); !ok) {
        return core::fail(core::CoreError::files(
            fmt::format("a Lixeira recusou {} (código {})", files::path_text(path), ok.error().code)));
    }
    return {};
}

}  // namespace telvano::platform
