/*
 * Builds the TLS side of a QUIC connection with GnuTLS: a self-signed certificate made at run
 * time, the credentials and priorities that sessions share, and the sessions themselves, prepared
 * for ngtcp2. Credentials::generate() comes first, and make_session() then sets up a client or
 * server session from its result. The last functions read the negotiated protocol and the peer's
 * certificate from a session, and put a name to an alert. A failed set-up step returns an error
 * that names the step, after releasing what it had allocated.
 */
#include "quic_tls.hpp"

#include <fmt/format.h>
#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <array>
#include <ctime>

#include "telvano/core/p2p/quic_types.hpp"

namespace telvano::core::quic::detail {
namespace {

// TLS 1.3 alone, the library's default suites and groups; QUIC carries no middlebox
// compatibility records.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

CoreError tls_error(std::string_view step, int rc) {
    return CoreError::p2p(fmt::format("{}: {}", step, gnutls_strerror(rc)));
}

// Frees the generator's objects on every path.
struct CertParts {
    // Null until initialised, so after a failure half way the destructor frees only what exists.
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    ~CertParts() {
        if (crt) gnutls_x509_crt_deinit(crt);
        if (key) gnutls_x509_privkey_deinit(key);
    }
};

// Fills `p` with a new P-256 key and a certificate signed by that same key. After a failure `p`
// may be half filled, and its destructor cleans up.
Status make_certificate(CertParts& p) {
    int rc = gnutls_x509_privkey_init(&p.key);
    if (rc < 0) return fail(tls_error("chave do certificado", rc));
    rc = gnutls_x509_privkey_generate(p.key, GNUTLS_PK_ECDSA,
                                      GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    if (rc < 0) return fail(tls_error("chave do certificado", rc));
    rc = gnutls_x509_crt_init(&p.crt);
    if (rc < 0) return fail(tls_error("certificado", rc));

    std::array<std::uint8_t, 16> serial;
    randombytes_buf(serial.data(), serial.size());
    // DER integers are signed, so a set top bit would read as negative: 0xff becomes 0x7f here.
    serial[0] &= 0x7f;  // a positive number
    const std::time_t now = std::time(nullptr);
    const std::string name(kCertificateName);
    const std::string dn = "CN=" + name;
    const char* dn_error = nullptr;
    // The chain stops at the first failure, which leaves its code in rc. Signing has to come last,
    // since the signature covers the fields set before it. Validity starts 24 hours back, so a
    // clock that runs a few hours behind still finds the certificate valid.
    if ((rc = gnutls_x509_crt_set_version(p.crt, 3)) < 0 ||
        (rc = gnutls_x509_crt_set_serial(p.crt, serial.data(), serial.size())) < 0 ||
        (rc = gnutls_x509_crt_set_activation_time(p.crt, now - 24 * 3600)) < 0 ||
        (rc = gnutls_x509_crt_set_expiration_time(p.crt, now + 365 * 24 * 3600)) < 0 ||
        (rc = gnutls_x509_crt_set_dn(p.crt, dn.c_str(), &dn_error)) < 0 ||
        (rc = gnutls_x509_crt_set_subject_alt_name(p.crt, GNUTLS_SAN_DNSNAME, name.data(),
                                                   static_cast<unsigned>(name.size()), GNUTLS_FSAN_SET)) <
            0 ||
        (rc = gnutls_x509_crt_set_key(p.crt, p.key)) < 0 ||
        (rc = gnutls_x509_crt_sign2(p.crt, p.crt, p.key, GNUTLS_DIG_SHA256, 0)) < 0) {
        return fail(tls_error("certificado", rc));
    }
    return {};
}

// Runs once the ClientHello has been processed, when the protocol is already chosen; a negative
// return ends the handshake.
int require_alpn_hook(gnutls_session_t session, unsigned /*htype*/, unsigned /*when*/, unsigned /*incoming*/,
                      const gnutls_datum_t* /*msg*/) {
    // The server offers one protocol, so any negotiated one is ours; a client that offered none
    // gets no_application_protocol, as it does for offering only others.
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(session, &proto) < 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
    return 0;
}

}  // namespace

// Each early return drops `c`, whose destructor releases whatever was allocated by then.
Result<std::shared_ptr<Credentials>> Credentials::generate() {
    std::shared_ptr<Credentials> c(new Credentials());
    CertParts parts;
    if (Status st = make_certificate(parts); !st) return fail(st.error());

    int rc = gnutls_certificate_allocate_credentials(&c->server_);
    if (rc < 0) return fail(tls_error("credenciais TLS", rc));
    // GnuTLS keeps its own copy of the certificate and key, so `parts` can free its objects on
    // return.
    rc = gnutls_certificate_set_x509_key(c->server_, &parts.crt, 1, parts.key);
    if (rc < 0) return fail(tls_error("credenciais TLS", rc));
    // No trust anchors and no verification: the client accepts any certificate. TLS still makes
    // the server prove, by its handshake signature, that it holds the certificate's key.
    rc = gnutls_certificate_allocate_credentials(&c->client_);
    if (rc < 0) return fail(tls_error("credenciais TLS", rc));
    const char* where = nullptr;
    rc = gnutls_priority_init(&c->priority_, kPriority, &where);
    if (rc < 0) return fail(tls_error("prioridades TLS", rc));
    return c;
}

// Sessions point to these credentials rather than copy them, so this object must outlive each
// session made from it.
Credentials::~Credentials() {
    if (priority_) gnutls_priority_deinit(priority_);
    if (client_) gnutls_certificate_free_credentials(client_);
    if (server_) gnutls_certificate_free_credentials(server_);
}

// The caller owns the returned session and must end it with gnutls_deinit(); on failure it is
// freed here.
Result<gnutls_session_t> make_session(const Credentials& creds, bool server, std::string_view alpn,
                                      ngtcp2_crypto_conn_ref* conn_ref) {
    gnutls_session_t s = nullptr;
    // QUIC does not use TLS's EndOfEarlyData message, so both roles turn it off. Without tickets
    // there is no resumption, and each connection makes a full handshake.
    const unsigned flags = (server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT) |
                           GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
    int rc = gnutls_init(&s, flags);
    if (rc < 0) return fail(tls_error("sessão TLS", rc));
    auto failed = [&](std::string_view step, int code) {
        gnutls_deinit(s);
        return fail(tls_error(step, code));
    };
    if ((rc = gnutls_priority_set(s, creds.priority())) < 0) return failed("prioridades TLS", rc);
    rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, server ? creds.server() : creds.client());
    if (rc < 0) return failed("credenciais TLS", rc);
    rc = server ? ngtcp2_crypto_gnutls_configure_server_session(s)
                : ngtcp2_crypto_gnutls_configure_client_session(s);
    // The ngtcp2 helpers give no GnuTLS error code, so a general one supplies the text.
    if (rc != 0) return failed("sessão TLS", GNUTLS_E_INTERNAL_ERROR);
    // ngtcp2's TLS callbacks find the connection through this pointer, so `conn_ref` must stay
    // valid at the same address while the session is in use.
    gnutls_session_set_ptr(s, conn_ref);
    // An empty `alpn` skips the hook as well: with nothing to negotiate, it would turn every
    // client away.
    if (!alpn.empty()) {
        const gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                                   static_cast<unsigned>(alpn.size())};
        if ((rc = gnutls_alpn_set_protocols(s, &proto, 1, GNUTLS_ALPN_MANDATORY)) < 0)
            return failed("ALPN", rc);
        if (server) {
            gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                               require_alpn_hook);
        }
    }
    if (server) {
        // No client certificate is requested, so peer_certificate() returns empty on the server.
        gnutls_certificate_server_set_request(s, GNUTLS_CERT_IGNORE);
    } else {
        const std::string_view name = kCertificateName;
        if ((rc = gnutls_server_name_set(s, GNUTLS_NAME_DNS, name.data(), name.size())) < 0) {
            return failed("nome do servidor", rc);
        }
    }
    return s;
}

// Empty when no protocol was negotiated; otherwise a copy, independent of the session's memory.
std::string selected_alpn(gnutls_session_t session) {
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(session, &proto) < 0 || !proto.data) return {};
    return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

Bytes peer_certificate(gnutls_session_t session) {
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
    if (!certs || n == 0) return {};
    // The first entry is the peer's own certificate, in DER. The list belongs to the session,
    // hence the copy.
    return Bytes(certs[0].data, certs[0].data + certs[0].size);
}

std::string alert_name(std::uint8_t alert) {
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    // GnuTLS returns null for a number it does not know; an unknown 200 would read "alerta 200".
    return name ? std::string(name) : fmt::format("alerta {}", alert);
}

}  // namespace telvano::core::quic::detail
