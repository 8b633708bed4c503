/*
 * Sets, removes or shows the fixed password for unattended access in whichever vault the caller
 * passes in. Each action first loads the device key, since the password is stored for that
 * device's ID and the messages show it. The prompt and the output stream are parameters, so the
 * same code serves the user's vault and the machine's.
 */
#include "service/unattended.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include "telvano/core/crypto/identity.hpp"
#include "telvano/platform/password_prompt.hpp"

namespace telvano::app {
namespace {

void print(std::FILE* out, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

// A view, not a copy: it holds only while `b` lives unchanged, and leaves no second copy of the
// secret in memory.
std::string_view as_text(const core::SecretBytes& b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

Status set(const core::SecretStore& store, core::DeviceId id, const PasswordPrompt& prompt, std::FILE* out) {
    auto first = prompt("Senha fixa: ");
    if (!first) return fail(Error::io(first.error()).context("lendo a senha"));
    auto second = prompt("Confirme:   ");
    if (!second) return fail(Error::io(second.error()).context("lendo a confirmação"));
    // Sizes are compared first because sodium_memcmp reads first->size() bytes from both buffers:
    // "abc" against "abcd" is refused before it runs. The comparison itself takes the same time
    // wherever the bytes differ.
    if (first->size() != second->size() || sodium_memcmp(first->data(), second->data(), first->size()) != 0)
        return fail(Error::message("as senhas não conferem"));
    auto key = core::identity::store_unattended(store, id, as_text(*first));
    if (!key) return fail(Error(std::move(key.error())));
    // The vault has its copy by now and the returned key isn't needed here, so it is wiped from
    // memory at once.
    key->wipe();
    print(out, fmt::format("Acesso não supervisionado ATIVADO para o ID {}.\n"
                           "A senha não foi gravada; só o material derivado, no cofre.\n",
                           core::id::fmt_device_id(id)));
    return {};
}

}  // namespace

PasswordPrompt console_prompt() {
    return [](std::string_view prompt) { return platform::console::read_password(prompt); };
}

Status unattended_command(cli::UnattendedAction action, const core::SecretStore& store,
                          const PasswordPrompt& prompt, std::FILE* out) {
    // Creates the key when the vault has none, so even a status query on an empty vault writes to
    // it and reports a lasting ID.
    auto identity = core::identity::load_or_create_device_key(store);
    if (!identity) return fail(Error(std::move(identity.error())));
    const core::DeviceId id = (*identity)->device_id();
    switch (action) {
        case cli::UnattendedAction::Set: return set(store, id, prompt, out);
        case cli::UnattendedAction::Off:
            if (auto r = store.remove(core::secrets::kUnattended); !r)
                return fail(
                    Error(std::move(r.error())).context("removendo o acesso não supervisionado do cofre"));
            print(out, "Acesso não supervisionado desativado.\n");
            return {};
        case cli::UnattendedAction::Status: {
            auto key = core::identity::load_unattended(store);
            if (!key) return fail(Error(std::move(key.error())));
            // Only the key's presence matters here. It is noted before the wipe, so the message
            // doesn't depend on the wiped value.
            const bool active = key->has_value();
            if (active) (*key)->wipe();
            print(out, fmt::format("ID {}: acesso não supervisionado {}\n", core::id::fmt_device_id(id),
                                   active ? "ATIVO" : "desativado"));
            return {};
        }
    }
    return {};
}

}  // namespace telvano::app
