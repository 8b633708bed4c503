#pragma once
// TLS for the QUIC endpoint: the endpoint's throw-away credentials and the per-connection
// GnuTLS sessions wired to ngtcp2.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <string>
#include <string_view>

#include "telvano/core/wire/codec.hpp"
#include "telvano/core/error.hpp"

namespace telvano::core::quic::detail {

// One endpoint's certificate and key (ECDSA P-256, self-signed, made fresh and held only in
// memory), the client credentials that verify no certificate, and the TLS 1.3 priorities.
class Credentials {
public:
    // P2p with the TLS library's text when something cannot be made.
    static Result<std::shared_ptr<Credentials>> generate();
    ~Credentials();
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;

    gnutls_certificate_credentials_t server() const { return server_; }
    gnutls_certificate_credentials_t client() const { return client_; }
    gnutls_priority_t priority() const { return priority_; }

private:
    Credentials() = default;
    gnutls_certificate_credentials_t server_ = nullptr;
    gnutls_certificate_credentials_t client_ = nullptr;
    gnutls_priority_t priority_ = nullptr;
};

// The GnuTLS session of one connection: QUIC's callbacks installed, ALPN set to `alpn` alone
// (none when empty) and required. `conn_ref` is how the callbacks find the ngtcp2 connection.
// On the server side a client hello that negotiated no protocol is refused with the
// no_application_protocol alert.
Result<gnutls_session_t> make_session(const Credentials& creds, bool server, std::string_view alpn,
                                      ngtcp2_crypto_conn_ref* conn_ref);

// The negotiated application protocol, empty when none.
std::string selected_alpn(gnutls_session_t session);
// The DER of the peer's first certificate, empty when it sent none.
Bytes peer_certificate(gnutls_session_t session);
// The name of a TLS alert, as the TLS library writes it.
std::string alert_name(std::uint8_t alert);

}  // namespace telvano::core::quic::detail
