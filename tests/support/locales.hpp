#pragma once
// Locales for tests that depend on the regional format: pt_BR.UTF-8 and en_US.UTF-8 built with
// localedef into a folder of this user's under the temporary folder, shared by the test
// processes of one machine and used through LOCPATH.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace telvano::test {

inline bool locales_ready(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    for (const char* name : {"pt_BR.UTF-8", "en_US.UTF-8"})
        if (!std::filesystem::exists(dir / name / "LC_TIME")) return false;
    return true;
}

// The folder for LOCPATH.
inline const std::filesystem::path& built_locales() {
    static const std::filesystem::path dir = [] {
        const std::filesystem::path target = std::filesystem::temp_directory_path() /
                                             ("telvano-test-locales-1-" + std::to_string(::geteuid()));
        if (locales_ready(target)) return target;
        // Built aside and moved in whole, so a parallel test never sees half a locale.
        std::string tmpl = (std::filesystem::temp_directory_path() / "telvano-locales-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        for (const char* name : {"pt_BR", "en_US"}) {
            const std::string cmd = "localedef -i " + std::string(name) + " -f UTF-8 '" + tmpl + "/" + name +
                                    ".UTF-8' >/dev/null 2>&1";
            const int rc = std::system(cmd.c_str());
            // localedef warns with status 1 and still writes the locale.
            if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) > 1)
                throw std::runtime_error("localedef failed for " + std::string(name));
        }
        if (std::rename(tmpl.c_str(), target.c_str()) != 0) {
            std::error_code ec;
            std::filesystem::remove_all(tmpl, ec);
        }
        if (!locales_ready(target)) throw std::runtime_error("no locales in " + target.string());
        return target;
    }();
    return dir;
}

// glibc keeps the LOCPATH list that newlocale splits to the end of the process; a sanitizer
// build must not count it as a leak, in the test binaries nor in the programs they start.
inline constexpr const char* kLocpathLeak = "leak:__argz_add_sep\n";

// The environment entries that give a child program the test's locales.
inline std::vector<std::string> locale_env(const std::string& locale) {
    const std::filesystem::path supp = built_locales() / "lsan.supp";
    if (!std::filesystem::exists(supp)) {
        const std::filesystem::path aside = supp.string() + "." + std::to_string(::getpid());
        std::ofstream(aside) << kLocpathLeak;
        std::filesystem::rename(aside, supp);
    }
    return {"LOCPATH=" + built_locales().string(), "LC_ALL=" + locale,
            "LSAN_OPTIONS=suppressions=" + supp.string()};
}

}  // namespace telvano::test
