#pragma once
// What the vault backends share: their names, file helpers, and the rule of set_if_absent.

#include <filesystem>
#include <string_view>
#include <utility>

#include "telvano/core/error.hpp"
#include "telvano/core/crypto/secrets.hpp"
#include "telvano/platform/fd.hpp"

namespace telvano::platform::secrets {
namespace fs = std::filesystem;
using core::ByteView;
using core::CoreError;
using core::Result;
using core::SecretBytes;
using core::Status;

namespace detail {

// Secrets("<verb> <path>: <I/O error>").
CoreError file_error(std::string_view verb, const fs::path& path, int err);
CoreError file_error(std::string_view verb, const fs::path& path, std::string_view text);

// Creates dir and its missing parents: the parents 0755, dir itself 0700 (the umask can only
// narrow them). An existing folder is no error. Returns the errno of the first failure, or 0.
int make_private_dirs(const fs::path& dir);

// An exclusive flock on the lock file at path (created 0600, never followed as a symlink),
// released when the Fd closes. dirfd >= 0 makes path relative to that folder.
// Returns the Fd or the errno.
std::pair<Fd, int> lock_exclusive(int dirfd, const fs::path& path);

// set_if_absent once the caller holds its lock: an entry already there wins and is returned,
// never overwritten; otherwise value is written. read() gives Result<optional<SecretBytes>>,
// write() a Status.
template <class Read, class Write>
Result<core::SetIfAbsent> keep_or_store(ByteView value, Read&& read, Write&& write) {
    auto existing = read();
    if (!existing) return core::fail(existing.error());
    if (*existing) return core::SetIfAbsent{std::move(**existing), false};
    if (auto st = write(); !st) return core::fail(st.error());
    return core::SetIfAbsent{core::to_secret_bytes(value), true};
}

}  // namespace detail
}  // namespace telvano::platform::secrets
