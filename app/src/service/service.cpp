/*
 * Installs the program as a systemd unit, removes it, reports its state, and runs as that unit's
 * main process. The commands reach systemd through one systemctl wrapper; install finishes its
 * checks of the program, its path and the unit text before it writes the machine folder, the
 * configuration and then the unit. Because the unit runs as root, each step of the program's path
 * and of the machine folder's path is checked for who could change it. While running, the calling
 * thread only waits for signals and a worker thread supervises the agents; a stop request and an
 * atomic flag link the two.
 */
#include "service/service.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "base/files_io.hpp"
#include "service/agent_launch.hpp"
#include "service/attempts_file.hpp"
#include "service/supervisor.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/text/unicode.hpp"
#include "telvano/platform/fd.hpp"
#include "telvano/platform/notify.hpp"
#include "telvano/platform/process.hpp"

namespace telvano::app::service {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kOpenManager = "abrindo o gerenciador de serviços (precisa de administrador)";
constexpr std::string_view kCreating = "criando o serviço";
constexpr std::string_view kRemoving = "removendo o serviço";

std::shared_ptr<spdlog::logger> logger() {
    return core::log::get("telvano_app::service");
}

std::string path_text(const fs::path& p) {
    return p.string();
}

// The service manager, reached through systemctl with an argument vector.
class Systemctl {
public:
    explicit Systemctl(const Settings& s) : program_(s.systemctl) {}

    // The command's output; a start failure or a non-zero exit status is an error naming it.
    Result<std::string> run(std::initializer_list<std::string_view> args) const {
        std::vector<std::string> argv{program_};
        for (std::string_view a : args) argv.emplace_back(a);
        // Errors show the plain command name in place of the configured program path, followed by
        // the same arguments.
        std::string shown = "systemctl";
        for (std::size_t i = 1; i < argv.size(); ++i) shown += " " + argv[i];
        auto out = platform::process::run(argv);
        if (!out) return fail(Error(std::move(out.error())).context(shown));
        if (out->status != 0) {
            // Keeps the first line of the error output. The end is trimmed before the cut, so
            // "Failed: x\nSee y\n" gives "Failed: x"; output with nothing on its first line falls
            // back to the exit status.
            std::string why = out->err;
            while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
            if (const auto nl = why.find('\n'); nl != std::string::npos) why.resize(nl);
            if (why.empty()) why = fmt::format("terminou com o status {}", out->status);
            return fail(Error::foreign(std::move(why)).context(shown));
        }
        return std::move(out->out);
    }

    // `systemctl show` of the unit: property name to value.
    Result<std::map<std::string, std::string>> show(const std::string& unit) const {
        auto text = run({"show", "--property=LoadState,ActiveState", unit});
        if (!text) return fail(std::move(text.error()));
        std::map<std::string, std::string> props;
        std::string_view rest = *text;
        while (!rest.empty()) {
            const std::size_t nl = rest.find('\n');
            // Without a newline nl is npos and substr takes the whole remainder, so a last line
            // that lacks one still counts. The split below is at the first '=', which leaves later
            // ones in the value.
            const std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            if (const std::size_t eq = line.find('='); eq != std::string_view::npos)
                props.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
        }
        // Callers read both properties with at(), which throws on a missing key; this check is
        // what lets them.
        if (!props.contains("LoadState") || !props.contains("ActiveState"))
            return fail(
                Error::foreign("resposta inesperada do systemctl show").context("systemctl show " + unit));
        return props;
    }

private:
    std::string program_;
};

// systemctl show succeeds for a unit that does not exist and says so in LoadState, so its exit
// status can't answer this.
bool unit_known(const std::map<std::string, std::string>& props) {
    return props.at("LoadState") != "not-found";
}

// The step that stands for opening the service manager: systemd answers and the unit folder
// can be written.
Result<std::map<std::string, std::string>> open_manager(const Settings& settings,
                                                        const Systemctl& systemctl) {
    // The properties are handed back so that install and uninstall decide on this one answer
    // without asking again.
    auto props = systemctl.show(settings.unit_name());
    if (!props) return fail(std::move(props.error()).context(std::string(kOpenManager)));
    // Making or removing an entry needs both write and search permission on the folder. Testing it
    // here turns a call without administrator rights away before it changes anything.
    if (::access(settings.unit_dir.c_str(), W_OK | X_OK) != 0) {
        return fail(Error::io(core::IoError::from_errno(errno))
                        .context(path_text(settings.unit_dir))
                        .context(std::string(kOpenManager)));
    }
    return props;
}

bool unit_file_exists(const Settings& settings) {
    // lstat counts a dangling link as a unit file too: its name is taken, and the rename in
    // write_unit would refuse it.
    struct stat st;
    return ::lstat(settings.unit_path().c_str(), &st) == 0;
}

Result<fs::path> program_path() {
    std::error_code ec;
    // The kernel's link names the binary that is running, whatever name or relative path it was
    // started by.
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return fail(
            Error::io(core::IoError::from_error_code(ec)).context("descobrindo o caminho do executável"));
    return p;
}

// Writes the unit beside its final name, syncs it and moves it in without replacing anything.
// The error is the errno of the failed step.
std::expected<void, int> write_unit(const Settings& settings, std::string_view text) {
    const fs::path target = settings.unit_path();
    // In the unit folder itself, so that the rename stays within one filesystem. The unlink clears
    // what an interrupted install left behind, which O_EXCL below would otherwise refuse.
    const fs::path temp = settings.unit_dir / ("." + settings.unit_name() + ".tmp");
    ::unlink(temp.c_str());
    // O_EXCL makes the open fail if anything has taken the name since the unlink, so the text goes
    // into a file made here.
    platform::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return std::unexpected(errno);
    // err holds the first failure and the later steps are skipped once it is set, so the caller
    // learns the cause and not a consequence.
    int err = platform::write_all(fd.get(), text.data(), text.size());
    // The umask may have taken bits from the mode given to open: under 077 the file starts as
    // 0600. fchmod is not subject to it.
    if (err == 0 && ::fchmod(fd.get(), 0644) != 0) err = errno;
    if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
    // The close stands in the if's initializer, so it runs after a failure too, but its error
    // counts only when nothing failed before.
    if (const int close_err = fd.close_checked(); err == 0) err = close_err;
    // RENAME_NOREPLACE gives EEXIST if a unit appeared after install looked for one; install
    // reports that as already installed.
    if (err == 0 && ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
        err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return std::unexpected(err);
    }
    // Syncing the folder makes the new name itself last through a power cut. The unit is already
    // in place by now, so a failure here is not reported.
    if (const platform::Fd dir(::open(settings.unit_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
        ::fsync(dir.get());
    return {};
}

std::string already_installed(const Settings& settings) {
    return fmt::format("o serviço {} já está instalado ({}); remova-o antes com: telvano service uninstall",
                       kServiceName, path_text(settings.unit_path()));
}

}  // namespace

// A variable that is set but empty counts as unset and leaves the default.
Settings Settings::from_env() {
    Settings s;
    if (const char* v = std::getenv("TELVANO_SYSTEMCTL"); v && *v) s.systemctl = v;
    if (const char* v = std::getenv("TELVANO_UNIT_DIR"); v && *v) s.unit_dir = v;
    return s;
}

// Quotes a word for a unit file so that systemd reads back the same bytes. The argument a "b" 50%
// becomes "a \"b\" 50%%", since a single % would start a specifier. With `executable` a $ stays
// single, because systemd expands variables in a command's arguments but not in its program path.
std::string exec_word(std::string_view word, bool executable) {
    std::string out = "\"";
    for (std::size_t i = 0; i < word.size();) {
        const auto c = static_cast<unsigned char>(word[i]);
        if (c >= 0x80) {
            // A valid multi-byte character is copied whole and the index moves past all its bytes.
            // A byte that belongs to none is escaped alone: 0xff becomes \xff.
            if (const std::size_t n = core::unicode::valid_sequence_at(word, i); n > 0) {
                out.append(word.substr(i, n));
                i += n;
            } else {
                out += fmt::format("\\x{:02x}", c);
                ++i;
            }
            continue;
        }
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '%': out += "%%"; break;
            case '$': out += executable ? "$" : "$$"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                // The control characters without a short form above, such as escape (0x1b),
                // written \x1b.
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\x{:02x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
    return out;
}

namespace {

// Quoting alone does not make these paths usable: systemd checks the program path after it has
// undone the escapes. Refusing them at install time gives a clear error in place of a unit that
// can't start.
Status usable_program(const fs::path& program) {
    const std::string path = program.string();
    if (!program.is_absolute() || !core::unicode::valid_utf8(path))
        return fail(
            Error::message(fmt::format("o systemd só executa caminhos absolutos em UTF-8: {}", path)));
    for (const char ch : path) {
        // Where char is signed, a byte of a UTF-8 letter is negative and would pass for a control
        // character without the cast.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f || ch == '"' || ch == '\'' || ch == '\\') {
            return fail(Error::message(fmt::format(
                "o systemd recusa executar um caminho com aspas, apóstrofo, barra invertida ou caractere de "
                "controle: {}; instale o programa em outra pasta",
                path)));
        }
    }
    return {};
}

// What makes one step of a path root relies on unsafe, if anything: an owner other than root
// (or `owner`), or a mode that lets group or others change it. In a sticky folder (as /tmp)
// only an entry's owner can rename or remove it, and the walk checks the entry below too.
std::optional<std::string> unsafe_step(const fs::path& at, const struct stat& st, bool is_program, bool last,
                                       uid_t owner) {
    const bool link = S_ISLNK(st.st_mode);
    const std::string what = fmt::format("{} {}",
                                         is_program ? "o programa"
                                         : link     ? "o link"
                                                    : "a pasta",
                                         path_text(at));
    // Root is accepted whoever `owner` is; passing 0 as `owner` therefore means root alone.
    if (st.st_uid != 0 && st.st_uid != owner)
        return fmt::format("{} pertence ao uid {}, não ao root", what, st.st_uid);
    // A link's own mode means nothing; the folder it lies in was checked.
    if (link) return std::nullopt;
    // The last step gets no such allowance: anyone can add entries to a sticky folder, and the
    // service keeps its own files in the last one. /tmp with mode 1777 passes on the way to a
    // folder below it, but is refused as the folder itself.
    const bool sticky = !last && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    // Either write bit is enough: 0775 and 0757 are refused, 0755 passes.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky) {
        return fmt::format("{} pode ser {} pelo grupo ou por outros usuários (modo {:04o})", what,
                           is_program ? "alterado" : "alterada", st.st_mode & 07777);
    }
    return std::nullopt;
}

// Walks the absolute `path` from "/" down as the kernel resolves it and checks every step,
// symbolic links included, whose targets are walked in their place: who may change any step
// chooses what the path names. A step that does not exist ends the walk when `missing_ok`, as
// whatever is made there is made inside folders that passed. The first step at fault and why.
Result<std::optional<std::string>> first_unsafe_step(const fs::path& path, bool missing_ok, bool is_program,
                                                     uid_t owner) {
    std::vector<fs::path> rest;  // the steps still to take, the next one last
    // Puts a path's steps on the stack in reverse: "/usr/local/bin" is stored as bin, local, usr,
    // so back() gives usr first. Empty parts, as after a trailing slash, and "." name no new step
    // and are dropped.
    const auto push = [&rest](const fs::path& p) {
        std::vector<fs::path> parts;
        for (const fs::path& part : p.relative_path()) {
            if (!part.empty() && part != ".") parts.push_back(part);
        }
        rest.insert(rest.end(), parts.rbegin(), parts.rend());
    };
    const auto io_error = [](const fs::path& at, int err) {
        return fail(Error::io(core::IoError::from_errno(err)).context(path_text(at)));
    };
    push(path);
    fs::path at = "/";
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) return io_error(at, errno);
    // "/" is checked before the loop, which starts below it. For the path "/" nothing is left to
    // take, so it counts as the last step as well.
    if (auto why = unsafe_step(at, st, is_program && rest.empty(), rest.empty(), owner)) return why;
    int links = 0;
    while (!rest.empty()) {
        const fs::path part = std::move(rest.back());
        rest.pop_back();
        if (part == "..") {
            // `at` holds folders already resolved, with no link among them, so its textual parent
            // is the real one. The parent of "/" is "/" itself, as in the kernel.
            at = at.parent_path();
            continue;
        }
        const fs::path next = at / part;
        if (::lstat(next.c_str(), &st) != 0) {
            // Any other failure, such as a folder that can't be searched, is an error even with
            // `missing_ok`, because what lies there is unknown.
            if (errno == ENOENT && missing_ok) return std::nullopt;
            return io_error(next, errno);
        }
        const bool last = rest.empty();
        if (S_ISLNK(st.st_mode)) {
            // The link's owner matters because the owner can put another link in its place. It is
            // passed as no program, whose own checks come when the walk reaches the target.
            if (auto why = unsafe_step(next, st, false, last, owner)) return why;
            // The limit Linux itself uses, so two links that point at each other end in ELOOP and
            // not in an endless walk.
            if (++links > 40) return io_error(path, ELOOP);
            std::error_code ec;
            const fs::path target = fs::read_symlink(next, ec);
            if (ec) return fail(Error::io(core::IoError::from_error_code(ec)).context(path_text(next)));
            // A relative target starts at the folder that holds the link, which `at` still is,
            // since it does not move onto links. The target's steps go on top of those left: with
            // /bin linked to usr/bin, the path /bin/ls goes on as usr, bin, ls.
            if (target.is_absolute()) at = "/";
            push(target);
            continue;
        }
        // Only the final step can be the program; the folders above it are judged and worded as
        // folders.
        if (auto why = unsafe_step(next, st, is_program && last, last, owner)) return why;
        at = next;
    }
    return std::nullopt;
}

Status usable_program_data(const fs::path& program_data) {
    const std::string dir = program_data.string();
    // systemd ignores an assignment that is not UTF-8 or holds control characters.
    const bool control = std::any_of(dir.begin(), dir.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7f;
    });
    if (!program_data.is_absolute() || !core::unicode::valid_utf8(dir) || control) {
        return fail(Error::message(
            fmt::format("o systemd só aceita em ProgramData um caminho absoluto em UTF-8, sem caracteres de "
                        "controle: {}",
                        core::unicode::lossy_utf8(dir))));
    }
    return {};
}

}  // namespace

Status root_only_program(const fs::path& program) {
    std::error_code ec;
    // The program must exist, so its links are resolved first and the walk covers the path it
    // really lies at, which is also the one an error shows.
    const fs::path real = fs::canonical(program, ec);
    if (ec) return fail(Error::io(core::IoError::from_error_code(ec)).context(path_text(program)));
    // Owner 0 leaves no other account, not even the caller's own.
    auto why = first_unsafe_step(real, false, true, 0);
    if (!why) return fail(std::move(why.error()));
    if (*why) {
        return fail(Error::message(**why + "; instale-o numa pasta do root que ninguém mais possa alterar "
                                           "(por exemplo /usr/local/bin)")
                        .context(fmt::format("o programa {} não pode rodar como serviço", path_text(real))));
    }
    return {};
}

Status root_only_machine_dir(const fs::path& dir) {
    std::error_code ec;
    // Not fs::canonical, since the folder may not exist before the first install; the walk follows
    // the links itself and stops at the first missing step.
    const fs::path absolute = fs::absolute(dir, ec);
    if (ec) return fail(Error::io(core::IoError::from_error_code(ec)).context(path_text(dir)));
    // The account that runs this may own steps of the path too. For root that adds nothing.
    auto why = first_unsafe_step(absolute, true, false, ::geteuid());
    if (!why) return fail(std::move(why.error()));
    if (*why) {
        return fail(Error::message(**why + "; use uma pasta do root que ninguém mais possa alterar "
                                           "(por exemplo /var/lib)"));
    }
    return {};
}

Result<std::string> unit_text(const fs::path& program, const std::optional<fs::path>& program_data) {
    if (auto r = usable_program(program); !r) return fail(std::move(r.error()));
    // The machine folder the install wrote to must be the one `service run` reads.
    std::string environment;
    if (program_data) {
        if (auto r = usable_program_data(*program_data); !r) return fail(std::move(r.error()));
        // Name and value are quoted together as one word, so a space does not split the
        // assignment: "ProgramData=/srv/my data". The flag is true because $ has no special
        // meaning in Environment=, and a doubled one would stay doubled in the value.
        environment = "Environment=" + exec_word("ProgramData=" + program_data->string(), true) + "\n";
    }
    const std::string path = program.string();
    std::string description = std::string(kDisplayName) + ": " + std::string(kDescription);
    std::string escaped;
    // systemd expands specifiers in Description= too, so a % has to be doubled to be shown as one.
    for (const char c : description) escaped += c == '%' ? std::string("%%") : std::string(1, c);
    // Type=notify holds the start open until service_main sends READY=1, and NotifyAccess=main
    // accepts that message from the main process alone. With KillMode=mixed a stop sends SIGTERM
    // only to the main process, which gives the supervisor the chance to end its agents; what is
    // left in the group is killed afterwards.
    return fmt::format(
        "[Unit]\n"
        "Description={}\n"
        "Wants=network-online.target\n"
        "After=network-online.target systemd-logind.service\n"
        "\n"
        "[Service]\n"
        "Type=notify\n"
        "NotifyAccess=main\n"
        "{}"
        "ExecStart={} service run\n"
        "KillMode=mixed\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n",
        escaped, environment, exec_word(path, true));
}

Result<std::string_view> state_name(std::string_view active_state) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kNames{{
        {"inactive", "Stopped"},
        {"failed", "Stopped"},
        {"activating", "StartPending"},
        {"deactivating", "StopPending"},
        {"active", "Running"},
        {"reloading", "Running"},
    }};
    // A state outside the table is an error and not a guess, so a state systemd may report beyond
    // these six shows up by its own name.
    for (const auto& [state, name] : kNames) {
        if (state == active_state) return name;
    }
    return fail(Error::foreign(fmt::format("invalid service status value: {}", active_state)));
}

Status prepare_machine_dir(const fs::path& dir) {
    const std::string context = "criando " + path_text(dir);
    // Before anything is created: otherwise root could make folders inside one that another
    // account controls.
    if (auto r = root_only_machine_dir(dir); !r) return fail(std::move(r.error()).context(context));
    if (auto r = files_io::create_dirs(dir, 0755); !r) return fail(Error::io(r.error()).context(context));
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0)
        return fail(Error::io(core::IoError::from_errno(errno)).context(context));
    // Looks at the folder itself once it exists, whether it was just made or found. lstat sees a
    // link as a link, so a link in its place is refused here even if its target passed the walk.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return fail(
            Error::message("a pasta já existe, mas não pertence ao root ou pode ser alterada por outros "
                           "usuários; corrija o dono e as permissões ou remova-a")
                .context(context));
    }
    return {};
}

Status install(const config::ServiceConfig& config, const Settings& settings) {
    const Systemctl systemctl(settings);
    auto props = open_manager(settings, systemctl);
    if (!props) return fail(std::move(props.error()));
    // A second install must fail before it changes anything.
    if (unit_known(*props) || unit_file_exists(settings))
        return fail(Error::message(already_installed(settings)).context(std::string(kCreating)));

    auto program = program_path();
    if (!program) return fail(std::move(program.error()));
    // Checked before the ownership walk so that a path systemd can't run is reported as that.
    if (auto r = usable_program(*program); !r)
        return fail(std::move(r.error()).context("descobrindo o caminho do executável"));
    if (auto r = root_only_program(*program); !r)
        return fail(std::move(r.error()).context(std::string(kCreating)));
    // systemd starts the service in "/": a relative folder is made absolute against ours.
    std::optional<fs::path> program_data;
    // The value is taken from this command's environment and written into the unit, as systemd
    // does not hand the installer's environment to the service.
    if (const char* v = std::getenv("ProgramData"); v && *v) {
        std::error_code ec;
        program_data = fs::absolute(v, ec);
        if (ec) return fail(Error::io(core::IoError::from_error_code(ec)).context(std::string(kCreating)));
        if (auto r = usable_program_data(*program_data); !r)
            return fail(std::move(r.error()).context(std::string(kCreating)));
    }
    // Built before the first write, so a refused path leaves the disk as it was.
    auto text = unit_text(*program, program_data);
    if (!text) return fail(std::move(text.error()).context(std::string(kCreating)));

    // The folder is made and checked before the configuration is saved, and the unit comes last:
    // once it can be started, its configuration is there.
    if (auto r = prepare_machine_dir(config::machine_dir()); !r) return r;
    if (auto r = config::save_service_config(config); !r) return r;

    if (auto r = write_unit(settings, *text); !r) {
        // EEXIST means that another install put its unit there in the meantime, so it gets the
        // same words as the check at the top.
        Error e = r.error() == EEXIST ? Error::message(already_installed(settings))
                                      : Error::io(core::IoError::from_errno(r.error()))
                                            .context("gravando " + path_text(settings.unit_path()));
        return fail(std::move(e).context(std::string(kCreating)));
    }
    // systemd reads unit files into memory, so it has to load the new one before it is enabled. If
    // this or the enable fails, the unit file stays and uninstall can remove it.
    if (auto r = systemctl.run({"daemon-reload"}); !r)
        return fail(std::move(r.error()).context(std::string(kCreating)));
    if (auto r = systemctl.run({"enable", settings.unit_name()}); !r)
        return fail(std::move(r.error()).context(std::string(kCreating)));
    logger()->info("serviço instalado; inicie com: systemctl start {} (ou reinicie a máquina)", kServiceName);
    return {};
}

Status uninstall(const Settings& settings) {
    const Systemctl systemctl(settings);
    auto props = open_manager(settings, systemctl);
    if (!props) return fail(std::move(props.error()));
    // The file decides here, not LoadState: systemd can still hold a unit in memory after its file
    // is gone.
    if (!unit_file_exists(settings)) {
        return fail(Error::message(fmt::format("o serviço {} não está instalado ({} não existe)",
                                               kServiceName, path_text(settings.unit_path())))
                        .context("abrindo o serviço"));
    }
    const std::string& active = props->at("ActiveState");
    if (active != "inactive" && active != "failed") {
        // Waits until the service has stopped; a failure is no reason to keep the unit.
        (void)systemctl.run({"stop", settings.unit_name()});
    }
    // Before the unlink, since systemctl finds what to disable through the unit file.
    if (auto r = systemctl.run({"disable", settings.unit_name()}); !r)
        return fail(std::move(r.error()).context(std::string(kRemoving)));
    // A file that has gone by now is the result wanted, so ENOENT is no failure.
    if (::unlink(settings.unit_path().c_str()) != 0 && errno != ENOENT) {
        return fail(Error::io(core::IoError::from_errno(errno))
                        .context(path_text(settings.unit_path()))
                        .context(std::string(kRemoving)));
    }
    // Makes systemd drop the definition it still holds in memory.
    if (auto r = systemctl.run({"daemon-reload"}); !r)
        return fail(std::move(r.error()).context(std::string(kRemoving)));
    logger()->info("serviço removido");
    return {};
}

Status status(const Settings& settings, std::FILE* out) {
    // Asks systemctl directly and not through open_manager, so no write access to the unit folder
    // is needed.
    auto props = Systemctl(settings).show(settings.unit_name());
    if (!props) return fail(std::move(props.error()));
    std::string line;
    // Has to come first: systemd reports a missing unit as inactive, which state_name would show
    // as Stopped.
    if (!unit_known(*props)) {
        line = fmt::format("Serviço {}: não instalado\n", kServiceName);
    } else {
        auto name = state_name(props->at("ActiveState"));
        if (!name) return fail(std::move(name.error()));
        line = fmt::format("Serviço {}: {}\n", kServiceName, *name);
    }
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
    return {};
}

namespace {

// The service's main work, on its own thread: ready, supervise until the stop request,
// stopping.
Status service_main(const RunSettings& settings, StopRequest& stop) {
    // Root reads its server settings and secrets there: whoever could replace the folder would
    // choose them.
    const fs::path machine = config::machine_dir();
    // Again before each agent start, which reads the machine vault: the folder may have been
    // changed since.
    const auto machine_dir_safe = [machine]() -> Status {
        // The lambda holds its own copy of the path, so the copies given to the launcher and the
        // supervisor do not depend on this function's variables.
        if (auto r = root_only_machine_dir(machine); !r)
            return fail(std::move(r.error()).context("pasta do serviço recusada: " + path_text(machine)));
        return {};
    };
    // Ahead of READY=1, so that a refused folder makes the start itself fail in systemd's eyes.
    if (auto r = machine_dir_safe(); !r) return r;
    if (auto r = platform::notify::send("READY=1"); !r) return fail(Error(std::move(r.error())));
    auto config = config::load_service_config();
    // Without a configuration the service stays up and idle until it is told to stop; returning at
    // once would look to systemd like a service that ended by itself.
    if (!config) {
        logger()->warn("sem configuração do serviço ({}); nada a fazer", config.error().text());
        stop.wait();
        if (auto r = platform::notify::send("STOPPING=1"); !r) return fail(Error(std::move(r.error())));
        return {};
    }
    auto program = program_path();
    const std::string program_text = program ? program->string() : std::string("telvano");
    logger()->info("serviço em execução; supervisionando o agente");
    {
        // The block ends the supervisor, then the launcher and the sessions, in reverse order of
        // declaration, before the stop is logged and announced. Both helpers are declared first so
        // that they outlive the supervisor that uses them.
        LogindSessions sessions;
        LaunchSettings launch{program_text, settings.agent_secrets, settings.grace, {}, machine_dir_safe};
        // The service's own settings of the log filter and of tests' waits hold for its agents too.
        for (const char* name : {"SPDLOG_LEVEL", "TELVANO_TEST_TIME_SCALE"}) {
            // Only variables that are set are passed on; one that is set but empty goes along as
            // "NAME=".
            if (const char* value = std::getenv(name)) launch.env.push_back(std::string(name) + "=" + value);
        }
        SessionLauncher launcher(std::move(launch));
        SupervisorSettings supervision{std::move(*config), settings.period};
        supervision.time_scale = settings.time_scale;
        supervision.attempts_file = attempts_path(machine);
        // The attempts file lies under the machine folder, so its use is tied to the same check as
        // the agent starts.
        supervision.attempts_file_allowed = machine_dir_safe;
        Supervisor supervisor(sessions, launcher, std::move(supervision));
        // Holds this thread until the stop request, which comes from the signal loop in run.
        supervisor.run(stop);
    }
    logger()->info("serviço parando");
    if (auto r = platform::notify::send("STOPPING=1"); !r) return fail(Error(std::move(r.error())));
    return {};
}

}  // namespace

Status run(const RunSettings& settings) {
    // systemd sets NOTIFY_SOCKET for the unit; without it READY=1 could not be delivered, so a
    // start by hand ends here with a hint.
    if (!platform::notify::available()) {
        return fail(
            Error::message(fmt::format("NOTIFY_SOCKET não definido: \"service run\" é iniciado pelo systemd "
                                       "(systemctl start {})",
                                       kServiceName))
                .context("iniciando o despachante do serviço"));
    }
    // The signals wait for this thread alone; the service thread and its agents never see them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigset_t previous;
    // Must come before the worker is created, because a thread inherits the mask of the one that
    // makes it. With the signals blocked they stay pending for sigwait and do not end the process
    // by their default action.
    pthread_sigmask(SIG_BLOCK, &signals, &previous);

    StopRequest stop;
    std::atomic<bool> done{false};
    std::optional<Error> failure;
    const pthread_t control = pthread_self();
    // An exception that left the thread's function would end the whole process through
    // std::terminate, so each one becomes a failure that run can return.
    std::thread worker([&] {
        try {
            if (auto r = service_main(settings, stop); !r) failure = std::move(r.error());
        } catch (const std::exception& e) {
            failure = Error::foreign(e.what());
        } catch (...) {
            failure = Error::foreign("exceção desconhecida");
        }
        // Set before the signal is sent: in the other order the loop could wake, find the flag
        // still false, take the signal for a stop request and wait again with nobody left to wake
        // it.
        done.store(true);
        // Wakes the loop when the worker ends by itself, for example on a refused machine folder,
        // where no signal from systemd would come.
        pthread_kill(control, SIGTERM);
    });
    for (;;) {
        int sig = 0;
        if (sigwait(&signals, &sig) != 0) continue;
        // One SIGTERM has two meanings and the flag tells them apart. From systemd it finds `done`
        // false and asks for the stop; the loop then waits for the worker's own signal, finds
        // `done` true and leaves.
        if (done.load()) break;
        stop.request();
    }
    // `failure` is a plain variable written by the worker; the join makes it complete and visible
    // before it is read below.
    worker.join();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (failure) {
        logger()->warn("serviço terminou com erro: {}", failure->text());
        return fail(std::move(*failure));
    }
    return {};
}

}  // namespace telvano::app::service
