/*
 * Reads whole files into memory, replaces files in one step and creates folder chains, reporting
 * failed system calls as IoError values. A write goes through a randomly named sibling file, which
 * is removed if a step up to the rename fails. The error is taken from errno right after the
 * failing call, before closing a descriptor can change it.
 */
#include "base/files_io.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "telvano/platform/fd.hpp"

namespace telvano::app::files_io {
namespace fs = std::filesystem;
using platform::Fd;
namespace {

std::unexpected<core::IoError> last_error() {
    return std::unexpected(core::IoError::from_errno(errno));
}

// Six random bytes become twelve hex digits, high half first: 0xa3 adds "a3".
std::string temp_name(const fs::path& target) {
    std::array<unsigned char, 6> random;
    randombytes_buf(random.data(), random.size());
    std::string name = "." + target.filename().string() + ".tmp.";
    static constexpr char digits[] = "0123456789abcdef";
    for (unsigned char b : random) {
        name += digits[b >> 4];
        name += digits[b & 15];
    }
    return name;
}

}  // namespace

std::expected<std::string, core::IoError> read_file(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return last_error();
    std::string out;
    std::array<char, 16384> buf;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            // A signal came before any data did, so the read is tried again.
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) break;
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
    return out;
}

std::expected<void, core::IoError> write_file_atomic(const fs::path& path, std::string_view content,
                                                     mode_t mode) {
    // A bare file name has an empty parent path, which could not be opened for the folder sync at
    // the end.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const fs::path tmp = dir / temp_name(path);
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() < 0) return last_error();
    // Takes the error number as an argument because closing and unlinking can overwrite errno.
    auto fail_and_remove = [&](int err) {
        fd.reset();
        ::unlink(tmp.c_str());
        return std::unexpected(core::IoError::from_errno(err));
    };
    if (const int err = platform::write_all(fd.get(), content.data(), content.size()); err != 0)
        return fail_and_remove(err);
    if (::fsync(fd.get()) != 0) return fail_and_remove(errno);
    if (const int err = fd.close_checked(); err != 0) return fail_and_remove(err);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail_and_remove(errno);
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The new content is already in place here; an error means that the rename may not survive a
    // crash.
    if (dfd.get() < 0 || ::fsync(dfd.get()) != 0) return last_error();
    return {};
}

std::expected<void, core::IoError> create_dirs(const fs::path& dir, mode_t mode) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return {};
    // The root is its own parent, so the second test ends the recursion there.
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto r = create_dirs(dir.parent_path(), mode); !r) return r;
    }
    // EEXIST passes, since another process may have made the folder meanwhile; the check below
    // rejects a plain file of that name.
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return last_error();
    if (!fs::is_directory(dir, ec)) return std::unexpected(core::IoError::from_errno(ENOTDIR));
    return {};
}

}  // namespace telvano::app::files_io
