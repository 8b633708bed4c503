#pragma once
// A small tmpfs mounted for one test in a private mount namespace, so files can sit on a volume
// other than the temporary folder's. Needs the right to mount; available() says whether it worked.

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/env_guard.hpp"

namespace telvano::test {

class ScratchVolume {
public:
    ScratchVolume() {
        // The namespace keeps the mount from the rest of the machine and ends with the process.
        if (::unshare(CLONE_NEWNS) != 0) {
            why_ = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
            return;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why_ = std::string("mount --make-rprivate /: ") + std::strerror(errno);
            return;
        }
        if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=16m,mode=0755") != 0) {
            why_ = std::string("mount tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ScratchVolume(const ScratchVolume&) = delete;
    ScratchVolume& operator=(const ScratchVolume&) = delete;
    ~ScratchVolume() {
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }

    bool available() const { return mounted_; }
    const std::string& why_not() const { return why_; }
    // The top folder of the volume.
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace telvano::test
