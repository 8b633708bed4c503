#pragma once
// fs.suid_dumpable is one setting for the whole machine: a test that changes it holds the lock
// exclusively while it does, and the tests that rely on its usual value hold it shared.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace telvano::test {

class SuidDumpableLock {
public:
    explicit SuidDumpableLock(bool exclusive)
        : fd_(::open("/run/telvano-test-suid-dumpable.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ >= 0) {
            while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
            }
        }
    }
    ~SuidDumpableLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    SuidDumpableLock(const SuidDumpableLock&) = delete;
    SuidDumpableLock& operator=(const SuidDumpableLock&) = delete;

private:
    int fd_;
};

// The setting's value, none when it cannot be read.
inline std::optional<std::string> suid_dumpable() {
    const int fd = ::open("/proc/sys/fs/suid_dumpable", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[16];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    std::string v(buf, static_cast<std::size_t>(n));
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
}

inline bool set_suid_dumpable(const std::string& value) {
    const int fd = ::open("/proc/sys/fs/suid_dumpable", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    ::close(fd);
    return ok;
}

}  // namespace telvano::test
