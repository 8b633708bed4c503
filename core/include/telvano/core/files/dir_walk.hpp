#pragma once
// One step at a time through an open folder, for listings and tree copies.

#include <filesystem>
#include <optional>
#include <string>

#include "telvano/core/error.hpp"

namespace telvano::core::files {

struct DirEntry {
    enum class Kind : unsigned char { Unknown, Folder, File, Link, Other };
    std::string name;  // as on disk, not necessarily UTF-8
    Kind kind = Kind::Unknown;
};

class DirWalk {
public:
    // Opens a folder by path (a final link is followed). Error: the errno.
    static std::expected<DirWalk, int> open(const std::filesystem::path& dir);
    // Opens the entry name of the open folder dir_fd as a folder, never through a link.
    static std::expected<DirWalk, int> open_at(int dir_fd, const std::string& name);

    DirWalk(DirWalk&& other) noexcept;
    DirWalk& operator=(DirWalk&& other) noexcept;
    DirWalk(const DirWalk&) = delete;
    DirWalk& operator=(const DirWalk&) = delete;
    ~DirWalk();

    // The open folder, for *at calls on its entries; -1 once the walk has ended.
    int fd() const;
    // The errno that ended the walk early, 0 when it reached the end (or has not ended).
    int error() const { return error_; }

private:
    friend std::optional<DirEntry> next_dir_entry(DirWalk& walk);
    explicit DirWalk(void* dir) : dir_(dir) {}
    void close();

    void* dir_ = nullptr;  // DIR*
    int error_ = 0;
};

// The next entry, never "." or ".."; none at the end of the folder or after an enumeration error
// (kept in walk.error()). The folder is closed at the end; later steps return none.
std::optional<DirEntry> next_dir_entry(DirWalk& walk);

}  // namespace telvano::core::files
