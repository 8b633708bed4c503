/*
 * Copies and deletes whole folder trees by recursion, naming each entry relative to an open folder
 * descriptor so that a path swapped halfway cannot redirect the work. copy_tree_into creates the
 * destination root, notes its identity and hands over to TreeCopy, which sends links and files to
 * copy_entry and enters folders itself. remove_tree empties a folder depth first and then removes
 * it. Helpers at the bottom return an errno or the system's text, and TreeCopy adds the path
 * concerned. A copy that fails leaves what it had written so far in the destination folder.
 */
#include "file_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "files_detail.hpp"
#include "telvano/core/files/dir_walk.hpp"
#include "telvano/core/files/paths.hpp"

namespace telvano::core::files::detail {
namespace fs = std::filesystem;
namespace {

// Inode numbers repeat across file systems, so only the pair identifies a folder.
struct DevIno {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const DevIno&) const = default;
};

// write may take fewer bytes than asked, so the rest is offered again until none is left. Returns
// 0 or an errno.
int write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // No progress and no error would otherwise loop forever.
        if (w == 0) return EIO;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

int copy_contents(int in, int out) {
    // In-kernel copy where the file systems allow it; plain reads and writes otherwise.
    bool copied_any = false;
    for (;;) {
        // With null offsets both descriptors advance by themselves, so each call goes on where the
        // last one ended. The 1 GiB is only the limit per call.
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
        if (n > 0) {
            copied_any = true;
            continue;
        }
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        // These errors mean that the kernel will not copy between this pair of files, so the plain
        // loop takes over. Once some data has gone through, the same errors count as real
        // failures.
        if (copied_any ||
            (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM)) {
            return errno;
        }
        break;
    }
    std::vector<char> buf(std::size_t{1} << 18);
    for (;;) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        if (const int err = write_all(out, buf.data(), static_cast<std::size_t>(n)); err != 0) return err;
    }
}

std::unexpected<std::string> os_error(int err) {
    return std::unexpected(os_text(err));
}

std::expected<void, std::string> copy_link(int src_dir, const std::string& src_name, const struct stat& st,
                                           int dst_dir, const std::string& dst_name) {
    // For a link, st_size is normally the length of its target, but some file systems report 0,
    // and then 255 is the first guess. The extra byte matters because readlinkat cuts a long
    // target silently: a 10-byte target in 11 bytes returns 10 and is known to be whole, while a
    // result that fills the buffer may be cut and is read again at twice the size.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(src_dir, src_name.c_str(), target.data(), target.size());
        if (n < 0) return os_error(errno);
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            break;
        }
        target.resize(target.size() * 2);
    }
    // The target text is copied unchanged, so a relative link resolves from its new place.
    if (::symlinkat(target.c_str(), dst_dir, dst_name.c_str()) != 0) return os_error(errno);
    return {};
}

struct TreeCopy {
    DevIno writing;  // the destination root, never entered
    bool skipped = false;

    // Copies the entries of the open walk into the open folder dst.
    Status copy_folder(DirWalk& walk, const fs::path& src_path, int dst, const fs::path& dst_path) {
        for (;;) {
            // The descriptor belongs to the walk, which closes it only when no entry is left, so
            // it is valid for the whole pass below.
            const int src = walk.fd();
            auto e = next_dir_entry(walk);
            if (!e) break;
            const fs::path entry_path = src_path / e->name;
            const fs::path child_dst = dst_path / e->name;
            struct stat st {};
            if (::fstatat(src, e->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                return read_error(entry_path, errno);
            }
            if (!S_ISDIR(st.st_mode)) {
                if (auto ok = copy_entry(src, e->name, st, dst, e->name); !ok) {
                    return fail(
                        CoreError::files(fmt::format("copiando {}: {}", path_text(entry_path), ok.error())));
                }
                continue;
            }
            // Copying /a to /a/b makes the walk of /a come upon b, the folder being filled.
            // Entering it would copy the copy into itself without end.
            if (DevIno{st.st_dev, st.st_ino} == writing) {
                skipped = true;
                continue;
            }
            // If a link has replaced the folder since the fstatat, this open fails instead of
            // leading out of the tree.
            auto child = DirWalk::open_at(src, e->name);
            if (!child) return read_error(entry_path, child.error());
            // The owner needs write access while the folder is filled. The source's mode comes
            // last, because a mode such as 0555 would refuse the entries still to be created.
            if (::mkdirat(dst, e->name.c_str(), 0700) != 0) return create_error(child_dst, errno);
            UniqueFd child_fd(
                ::openat(dst, e->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child_fd.valid()) return create_error(child_dst, errno);
            // Each level of depth keeps two descriptors open, the walk and the destination folder.
            if (auto ok = copy_folder(*child, entry_path, child_fd.get(), child_dst); !ok) return ok;
            ::fchmod(child_fd.get(), st.st_mode & 07777);
        }
        // An enumeration that broke off would make a move delete what it never copied.
        if (walk.error() != 0) return read_error(src_path, walk.error());
        return {};
    }

    static std::unexpected<CoreError> read_error(const fs::path& p, int err) {
        return fail(CoreError::files(fmt::format("lendo {}: {}", path_text(p), os_text(err))));
    }
    static std::unexpected<CoreError> create_error(const fs::path& p, int err) {
        return fail(CoreError::files(fmt::format("criando {}: {}", path_text(p), os_text(err))));
    }
};

int remove_contents(int dir_fd, dev_t dev) {
    // Opening "." gives the walk a descriptor of its own, so dir_fd stays usable for the removals
    // after the walk has closed.
    auto walk = DirWalk::open_at(dir_fd, ".");
    if (!walk) return walk.error();
    // Names first: removing entries while reading the folder may hide others from readdir.
    std::vector<std::string> names;
    while (auto e = next_dir_entry(*walk)) names.push_back(std::move(e->name));
    // Checked before the first removal: an incomplete list of names deletes nothing in this
    // folder.
    if (walk->error() != 0) return walk->error();
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Something else removed the entry first, which is the result wanted anyway.
            if (errno == ENOENT) continue;
            return errno;
        }
        if (S_ISDIR(st.st_mode)) {
            // Another volume mounted inside is not part of the folder: never empty it from here.
            if (st.st_dev != dev) return EXDEV;
            UniqueFd child(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child.valid()) return errno;
            if (const int err = remove_contents(child.get(), dev); err != 0) return err;
        }
        // The mode comes from the entry itself, so a link to a folder is unlinked as a link.
        if (::unlinkat(dir_fd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
            errno != ENOENT) {
            return errno;
        }
    }
    return 0;
}

}  // namespace

std::expected<void, std::string> copy_file(int src_dir, const std::string& src_name, bool follow, int dst_dir,
                                           const std::string& dst_name) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused just below.
    UniqueFd in(
        ::openat(src_dir, src_name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
    if (!in.valid()) return os_error(errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return os_error(errno);
    // Tested on the open descriptor, not on the name, so it holds for the very file that is read.
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("não é um arquivo comum"));
    UniqueFd out(
        ::openat(dst_dir, dst_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return os_error(errno);
    int err = copy_contents(in.get(), out.get());
    if (err == 0) {
        // Times are set after the last write, which would move the modification time again. Until
        // the fchmod, the new file is readable by its owner alone.
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out.get(), times);
        if (::fchmod(out.get(), st.st_mode & 07777) != 0) err = errno;
    }
    // Some file systems report a failed write only at close. release() gives up ownership first,
    // so the destructor does not close the descriptor again.
    if (err == 0 && ::close(out.release()) != 0) err = errno;
    if (err != 0) {
        // Ours alone (O_EXCL): a half copy must not pass for the file.
        ::unlinkat(dst_dir, dst_name.c_str(), 0);
        return os_error(err);
    }
    return {};
}

std::expected<void, std::string> copy_entry(int src_dir, const std::string& src_name, const struct stat& st,
                                            int dst_dir, const std::string& dst_name) {
    if (S_ISLNK(st.st_mode)) return copy_link(src_dir, src_name, st, dst_dir, dst_name);
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("não é um arquivo comum"));
    // follow is false because st described a regular file: a link put in its place since then is
    // refused.
    return copy_file(src_dir, src_name, false, dst_dir, dst_name);
}

Status copy_tree_into(const fs::path& src, const fs::path& dst, bool& skipped) {
    skipped = false;
    if (dst.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(dst.parent_path(), ec);
        if (ec) return TreeCopy::create_error(dst, ec.value());
    }
    // The destination is new: copying into a folder that appeared meanwhile would mix two trees.
    if (::mkdir(dst.c_str(), 0700) != 0) return TreeCopy::create_error(dst, errno);
    UniqueFd dst_fd(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dst_fd.valid()) return TreeCopy::create_error(dst, errno);
    struct stat dst_st {};
    // The identity must be known before the walk starts, since the new folder may lie inside src.
    if (::fstat(dst_fd.get(), &dst_st) != 0) return TreeCopy::create_error(dst, errno);

    auto walk = DirWalk::open(src);
    if (!walk) return TreeCopy::read_error(src, walk.error());
    struct stat src_st {};
    if (::fstat(walk->fd(), &src_st) != 0) return TreeCopy::read_error(src, errno);

    TreeCopy copy{DevIno{dst_st.st_dev, dst_st.st_ino}};
    auto ok = copy.copy_folder(*walk, src, dst_fd.get(), dst);
    skipped = copy.skipped;
    if (ok) ::fchmod(dst_fd.get(), src_st.st_mode & 07777);
    return ok;
}

int remove_tree(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return errno;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno;
    // The root's device is passed down through every level, so a mount at any depth stops the
    // removal.
    if (const int err = remove_contents(fd.get(), st.st_dev); err != 0) return err;
    fd.reset();
    if (::rmdir(path.c_str()) != 0) return errno;
    return 0;
}

}  // namespace telvano::core::files::detail
