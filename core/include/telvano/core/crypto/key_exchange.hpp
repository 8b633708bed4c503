#pragma once
// The session key agreement and key confirmation: an ephemeral X25519 exchange mixed with the
// password's key and proven by each side before either gets its pair of record ciphers.

#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <variant>

#include "telvano/core/error.hpp"
#include "telvano/core/wire/handshake.hpp"
#include "telvano/core/crypto/id.hpp"
#include "telvano/core/crypto/records.hpp"
#include "telvano/core/crypto/secret.hpp"
#include "telvano/core/wire/transport.hpp"

namespace telvano::core::session {

enum class Role { Host, Technician };

// A password as text, with the host's device ID that salts its key. The exchange wipes the
// text once the key is derived; a copy the caller kept is the caller's to wipe.
struct PasswordText {
    std::string text;
    DeviceId host;

    PasswordText(std::string t, DeviceId h) noexcept : text(std::move(t)), host(h) {}
    PasswordText(PasswordText&& o) noexcept : text(std::move(o.text)), host(o.host) { wipe_string(o.text); }
    PasswordText& operator=(PasswordText&& o) noexcept {
        if (this != &o) {
            wipe_string(text);
            text = std::move(o.text);
            host = o.host;
            wipe_string(o.text);
        }
        return *this;
    }
    ~PasswordText() { wipe_string(text); }
};

// A ready key (shared, read only) or a text to derive it from; both give the same exchange.
using PasswordInput = std::variant<std::shared_ptr<const PasswordKey>, PasswordText>;

struct CipherPair {
    SessionCipher sending;
    SessionCipher receiving;
};

// Runs the whole exchange for `role` on the transport, which the caller keeps owning. A text
// password is hashed on the blocking pool while the hellos travel. Failures: the transport's
// error, Unexpected, Version, Crypto (low-order peer key, failed derivation), BadPassword.
// `proof_checked`, when given, is set once the peer's proof has been compared with ours,
// whatever the comparison and the rest of the exchange then give.
asio::awaitable<Result<CipherPair>> handshake(SessionTransport& transport, Role role, PasswordInput password,
                                              bool* proof_checked = nullptr);

}  // namespace telvano::core::session
