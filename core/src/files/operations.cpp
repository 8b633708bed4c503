/*
 * Makes folders and renames, deletes, copies and moves entries, answering with the resulting path
 * or with a files error whose text is in Portuguese. Operations on an existing entry pass
 * check_op_path first and then drop trailing slashes, so that the system calls act on the entry
 * itself and not on what a link leads to. New names come from unique_path, except in rename, which
 * refuses a name that is taken. The only shared state is the recycle handler, which has to be set
 * before a delete in Recycle mode can succeed.
 */
#include "telvano/core/files/operations.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "file_tree.hpp"
#include "files_detail.hpp"
#include "telvano/core/files/names.hpp"
#include "telvano/core/files/paths.hpp"
#include "telvano/core/log_fields.hpp"

namespace telvano::core::files {
namespace fs = std::filesystem;
using detail::os_text;
namespace {

// Null until set_recycle_handler stores a handler; atomic, so that delete_entry may read it on
// another thread.
std::atomic<RecycleHandler> g_recycle_handler{nullptr};

// Returns only the error side, so one call converts to Result<fs::path>, Result<bool> or Status at
// the return.
std::unexpected<CoreError> refuse(std::string text) {
    return fail(CoreError::files(std::move(text)));
}

// The folder's path components, so that "/a//b/" and "/a/b" compare equal.
std::vector<std::string_view> components(std::string_view path) {
    // The views point into path, so the caller's string has to outlive them.
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < path.size();) {
        // find gives npos once no slash is left, and min turns that into the end. In "/a//b" the
        // ends are 0, 2, 3 and 5: the empty pieces at 0 and 3 are skipped, leaving "a" and "b".
        const std::size_t end = std::min(path.find('/', i), path.size());
        if (end > i) out.push_back(path.substr(i, end - i));
        i = end + 1;
    }
    return out;
}

// Lexical only: links and ".." are not resolved. The first test keeps "/a" apart from the relative
// "a", whose components are the same.
bool same_components(std::string_view a, std::string_view b) {
    return (a.starts_with('/') == b.starts_with('/')) && components(a) == components(b);
}

// Whether the folder dir is root or lies inside it, after resolving links and "..": a lexical
// test would let a link or ".." in to_dir nest a copy inside its own source.
Result<bool> resolves_inside(const fs::path& dir, const fs::path& root) {
    const auto resolve = [](const fs::path& p) -> Result<std::string> {
        // With a null buffer realpath allocates the result with malloc, hence free as the deleter.
        // It fails when a component is missing, and that comes back as an error and not as
        // "outside".
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr), &std::free);
        if (!real) return refuse(fmt::format("lendo {}: {}", path_text(p), os_text(errno)));
        return std::string(real.get());
    };
    auto d = resolve(dir);
    if (!d) return fail(std::move(d.error()));
    auto r = resolve(root);
    if (!r) return fail(std::move(r.error()));
    // "/" needs its own case: the test below would look at index 1 of "/home", find 'h' and say it
    // is outside.
    if (*r == "/" || *d == *r) return true;
    // The slash after the prefix keeps siblings apart: with root "/a/b", "/a/b/c" has a slash at
    // index 4 and is inside, while "/a/bc" has 'c' there and is not.
    return d->size() > r->size() && d->starts_with(*r) && (*d)[r->size()] == '/';
}

std::string name_or_default(const fs::path& path) {
    return last_component(path.native()).value_or(std::string("arquivo"));
}

}  // namespace

Result<fs::path> make_dir(const fs::path& parent, std::string_view name) {
    if (!is_folder(parent)) return refuse(fmt::format("{} não é uma pasta", path_text(parent)));
    const fs::path target = unique_path(parent, sanitize_name(name));
    // mkdir fails if something took the name after unique_path chose it, so an existing entry is
    // never reported as the new folder. The umask reduces 0777.
    if (::mkdir(target.c_str(), 0777) != 0) {
        return refuse(fmt::format("criando {}: {}", path_text(target), os_text(errno)));
    }
    detail::logger()->info("pasta criada{}", log::field("pasta", path_text(target)));
    return target;
}

// Changes only the last component, so the entry stays in its folder. Returns the path the entry
// has afterwards, which is the old one when the cleaned name is the same.
Result<fs::path> rename(const fs::path& requested, std::string_view new_name) {
    if (auto ok = check_op_path(requested, "renomear"); !ok) return fail(std::move(ok.error()));
    const fs::path path = without_trailing_slash(requested);
    if (!path_exists(path)) return refuse(fmt::format("{} não existe", path_text(path)));
    const PathParts parts = split_path(path.native());
    // "/" and a bare relative name such as "a" have no parent to build the target from.
    if (!parts.parent) return refuse("sem pasta de origem");
    const std::string cleaned = sanitize_name(new_name);
    const fs::path target = fs::path(*parts.parent) / cleaned;
    // Names compare exactly: a change of letter case alone is a rename.
    if (parts.name == cleaned) return path;
    if (path_exists(target)) return refuse(fmt::format("já existe algo chamado {}", cleaned));
    // The check above may be outdated by now, so EEXIST from the rename gets the same message.
    if (const int err = rename_no_replace(path, target); err != 0) {
        if (err == EEXIST) return refuse(fmt::format("já existe algo chamado {}", cleaned));
        return refuse(fmt::format("renomeando: {}", os_text(err)));
    }
    detail::logger()->info("renomeado{}{}", log::field("de", path_text(path)),
                           log::field("para", path_text(target)));
    return target;
}

// Recycle never falls back to a permanent delete: without a handler it refuses, and a handler's
// error goes to the caller as it is.
Status delete_entry(const fs::path& requested, DeleteMode mode) {
    if (auto ok = check_op_path(requested, "apagar"); !ok) return ok;
    const fs::path path = without_trailing_slash(requested);
    struct stat st {};
    // lstat also finds a link whose target is gone, so such a link can still be deleted.
    if (::lstat(path.c_str(), &st) != 0) return refuse(fmt::format("{} não existe", path_text(path)));
    if (mode == DeleteMode::Recycle) {
        const RecycleHandler handler = g_recycle_handler.load(std::memory_order_acquire);
        if (!handler) return refuse("Lixeira indisponível nesta máquina");
        if (auto ok = handler(path); !ok) return ok;
        detail::logger()->info("enviado para a Lixeira{}", log::field("alvo", path_text(path)));
        return {};
    }
    // lstat above: a link is removed itself, never what it points to.
    if (S_ISDIR(st.st_mode)) {
        if (const int err = detail::remove_tree(path); err != 0) {
            return refuse(fmt::format("apagando pasta: {}", os_text(err)));
        }
    } else if (::unlink(path.c_str()) != 0) {
        return refuse(fmt::format("apagando: {}", os_text(errno)));
    }
    detail::logger()->warn("apagado definitivamente{}", log::field("alvo", path_text(path)));
    return {};
}

// A real folder goes through copy_tree, a link to a folder stays a link, and other sources go to
// copy_file. Unlike move_into, this has no early return when to_dir is the source's own folder;
// unique_path then picks the name.
Result<fs::path> copy(const fs::path& requested, const fs::path& to_dir) {
    if (auto ok = check_op_path(requested, "copiar"); !ok) return fail(std::move(ok.error()));
    const fs::path from = without_trailing_slash(requested);
    if (!is_folder(to_dir)) return refuse(fmt::format("{} não é uma pasta", path_text(to_dir)));
    const fs::path target = unique_path(to_dir, name_or_default(from));
    struct stat st {};
    if (is_plain_folder(from)) {
        // Tested before anything is written: for "/a" copied into "/a/b", the target would lie
        // inside the tree being read.
        auto inside = resolves_inside(to_dir, from);
        if (!inside) return fail(std::move(inside.error()));
        if (*inside) return refuse("não dá para copiar uma pasta para dentro dela mesma");
        if (auto ok = copy_tree(from, target); !ok) return fail(std::move(ok.error()));
    } else if (::lstat(from.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && is_folder(from)) {
        // A link to a folder is copied as a link, as the links inside a copied tree are.
        if (auto ok = detail::copy_entry(AT_FDCWD, from.native(), st, AT_FDCWD, target.native()); !ok)
            return refuse(fmt::format("copiando: {}", ok.error()));
    } else if (auto ok = detail::copy_file(AT_FDCWD, from.native(), true, AT_FDCWD, target.native()); !ok) {
        return refuse(fmt::format("copiando: {}", ok.error()));
    }
    detail::logger()->info("copiado{}{}", log::field("de", path_text(from)),
                           log::field("para", path_text(target)));
    return target;
}

// Tries a single rename and falls back to copy and delete. The source is removed only after the
// copy succeeded; if the removal then fails, the copy stays at target and an error is returned.
Result<fs::path> move_into(const fs::path& requested, const fs::path& to_dir) {
    if (auto ok = check_op_path(requested, "mover"); !ok) return fail(std::move(ok.error()));
    const fs::path from = without_trailing_slash(requested);
    if (!is_folder(to_dir)) return refuse(fmt::format("{} não é uma pasta", path_text(to_dir)));
    const PathParts parts = split_path(from.native());
    // Already there, so nothing is done: "/a/x" moved into "/a/" returns "/a/x". Otherwise the
    // entry's own name would count against it in unique_path and the move would rename it.
    if (parts.parent && same_components(*parts.parent, to_dir.native())) return from;
    // A link to a folder moves as a link: it cannot nest anything inside itself.
    const bool folder = is_plain_folder(from);
    // The kernel refuses to move a folder under itself with EINVAL, which would otherwise lead
    // into the copy fallback below.
    if (folder) {
        auto inside = resolves_inside(to_dir, from);
        if (!inside) return fail(std::move(inside.error()));
        if (*inside) return refuse("não dá para mover uma pasta para dentro dela mesma");
    }
    const fs::path target = unique_path(to_dir, name_or_default(from));

    // RENAME_NOREPLACE refuses an existing target, which covers an entry that appeared after
    // unique_path chose the name.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) {
            return refuse(fmt::format("já existe algo chamado {}", path_text(target.filename())));
        }
        // Another volume, or a rename the system refused: copy, then remove the source.
        struct stat st {};
        // The type decides how to copy. A source that does not exist also ends here: the rename
        // fails with ENOENT, and so does this lstat.
        if (::lstat(from.c_str(), &st) != 0) return refuse(fmt::format("copiando: {}", os_text(errno)));
        if (S_ISDIR(st.st_mode)) {
            // copy_tree_into can succeed and still set this, so both results are checked before
            // the source is touched.
            bool skipped = false;
            if (auto ok = detail::copy_tree_into(from, target, skipped); !ok)
                return fail(std::move(ok.error()));
            // The copy left out the folder it was writing: removing the source would lose it.
            if (skipped) return refuse("não dá para mover uma pasta para dentro dela mesma");
            if (const int err = detail::remove_tree(from); err != 0) {
                return refuse(fmt::format("removendo origem: {}", os_text(err)));
            }
        } else {
            // A link moves as a link, a file as its contents.
            if (auto ok = detail::copy_entry(AT_FDCWD, from.native(), st, AT_FDCWD, target.native()); !ok) {
                return refuse(fmt::format("copiando: {}", ok.error()));
            }
            // The copy is complete at this point; a failure leaves the entry in both places.
            if (::unlink(from.c_str()) != 0)
                return refuse(fmt::format("removendo origem: {}", os_text(errno)));
        }
    }
    detail::logger()->info("movido{}{}", log::field("de", path_text(from)),
                           log::field("para", path_text(target)));
    return target;
}

// Drops the skipped flag, which does no harm while src stays. Code that goes on to remove src has
// to call copy_tree_into and look at the flag, as move_into does.
Status copy_tree(const fs::path& src, const fs::path& dst) {
    bool skipped = false;
    return detail::copy_tree_into(src, dst, skipped);
}

void set_recycle_handler(RecycleHandler handler) {
    RecycleHandler empty = nullptr;
    // The exchange works only while the stored pointer is null, so the first handler stays and
    // later calls change nothing. Its release side pairs with the acquire load in delete_entry.
    g_recycle_handler.compare_exchange_strong(empty, handler, std::memory_order_acq_rel);
}

}  // namespace telvano::core::files
