/*
 * Changes state outside the test's own objects and undoes it in destructors, so the cleanup also
 * runs when an exception unwinds the scope. EnvGuard records the old value before each change and
 * plays the record backwards; TempDir owns a directory tree on disk. The free functions read and
 * write whole files in binary mode.
 */
#pragma once
// Test helpers: environment variables set for one scope, and a temporary folder.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace telvano::test {

// Sets (or unsets) variables and restores the previous values when it goes.
class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard() {
        // Newest first, so the oldest saved value is written last and wins when a name was changed
        // twice. With A unset at first, setting it to 1 and then 2 saves none and "1"; going back
        // gives A=1, then unsets it.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }
    EnvGuard& set(const std::string& name, const std::string& value) {
        save(name);
        ::setenv(name.c_str(), value.c_str(), 1);
        return *this;
    }
    EnvGuard& unset(const std::string& name) {
        save(name);
        ::unsetenv(name.c_str());
        return *this;
    }

private:
    void save(const std::string& name) {
        const char* v = ::getenv(name.c_str());
        // The value is copied because a later setenv may invalidate getenv's pointer; nullopt
        // keeps an unset variable apart from an empty one.
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh folder under the system's temporary folder (or `under`), removed with everything in it.
class TempDir {
public:
    explicit TempDir(const std::filesystem::path& under = std::filesystem::temp_directory_path()) {
        std::string tmpl = (under / "telvano-test-XXXXXX").string();
        // mkdtemp fills in the X's in place, so path_ is taken from the buffer afterwards.
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A file that can't be opened gives an empty string, just as an empty file does.
inline std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_all(const std::filesystem::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

// Writes an executable shell script.
inline void write_script(const std::filesystem::path& p, const std::string& body) {
    write_all(p, "#!/bin/sh\n" + body);
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

}  // namespace telvano::test
