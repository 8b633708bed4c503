// The connection driver: ngtcp2's connection, fed with datagrams, its packets written out, its
// timers run, its callbacks answered, and its end.

#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "quic_core.hpp"
#include "telvano/core/p2p/punch_packet.hpp"

namespace telvano::core::quic::detail {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

// Flow-control windows offered to the peer, and how far ngtcp2 may grow them as the reader keeps
// up. The receive buffer never holds more than the stream window. The first window covers a few
// round trips of a lossy path at tens of MB/s: the bytes behind a lost packet wait in it until
// the packet comes again.
constexpr std::uint64_t kStreamWindow = 8 * 1024 * 1024;
constexpr std::uint64_t kConnWindow = 12 * 1024 * 1024;
constexpr std::uint64_t kMaxStreamWindow = 16 * 1024 * 1024;
constexpr std::uint64_t kMaxConnWindow = 24 * 1024 * 1024;
// How long a released connection may take to deliver its last bytes before it closes anyway.
constexpr auto kLinger = 2s;
constexpr std::size_t kMaxPacketsPerWrite = 64;
// The close's packet, written beside whatever a full socket left of the last write.
constexpr std::size_t kClosePacket = 1500;

ngtcp2_tstamp now_ns() {
    return steady_ns();
}

ngtcp2_duration to_ns(std::chrono::milliseconds d) {
    return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_MILLISECONDS;
}

ngtcp2_addr addr_of(const udp::endpoint& ep) {
    return ngtcp2_addr{const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(ep.data())),
                       static_cast<ngtcp2_socklen>(ep.size())};
}

udp::endpoint endpoint_of(const ngtcp2_addr& a) {
    udp::endpoint ep;
    std::memcpy(ep.data(), a.addr, std::min<std::size_t>(a.addrlen, ep.capacity()));
    ep.resize(a.addrlen);
    return ep;
}

void random_cid(ngtcp2_cid& cid, std::size_t len) {
    std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> b;
    randombytes_buf(b.data(), len);
    ngtcp2_cid_init(&cid, b.data(), len);
}

CoreError peer_closed(const ngtcp2_connection_close_error& e) {
    if (e.error_code == 0) return CoreError::p2p("conexão encerrada pelo outro lado");
    if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT &&
        (e.error_code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
        return CoreError::p2p("o outro lado recusou o TLS: " +
                              alert_name(static_cast<std::uint8_t>(e.error_code)));
    }
    return CoreError::p2p(fmt::format("o outro lado encerrou a conexão (código {:#x})", e.error_code));
}

// ---- ngtcp2 callbacks: thin forwards to the Core.

Core* core_of(void* user_data) {
    return static_cast<Core*>(user_data);
}

int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* ud, void*) {
    return core_of(ud)->on_recv_stream_data(flags, stream_id, data, len);
}
int cb_acked_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t len,
                         void* ud, void*) {
    return core_of(ud)->on_acked_stream_data(stream_id, offset, len);
}
int cb_stream_open(ngtcp2_conn*, std::int64_t stream_id, void* ud) {
    return core_of(ud)->on_stream_open(stream_id);
}
int cb_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t, void* ud, void*) {
    return core_of(ud)->on_stream_event(stream_id, &Stream::on_close);
}
int cb_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t, void* ud, void*) {
    return core_of(ud)->on_stream_event(stream_id, &Stream::on_reset);
}
int cb_stream_stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* ud, void*) {
    return core_of(ud)->on_stream_event(stream_id, &Stream::on_stop_sending);
}
int cb_recv_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t offset,
                        const std::uint8_t* data, std::size_t len, void* ud) {
    core_of(ud)->on_peer_heard();
    return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, ud);
}
// The driver reading a 1-RTT packet whose header protection it wants to learn; ngtcp2's mask
// callback carries no user data, and the read runs on this thread.
thread_local Core* t_seeking_hp = nullptr;

int cb_hp_mask(std::uint8_t* dest, const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* hp_ctx,
               const std::uint8_t* sample) {
    // The first mask of the read is that of the packet's own header.
    if (Core* core = std::exchange(t_seeking_hp, nullptr)) core->on_hp_mask(hp, hp_ctx);
    return ngtcp2_crypto_hp_mask_cb(dest, hp, hp_ctx, sample);
}

// The driver reading a datagram: the packets that open in it are told to it.
thread_local Core* t_reading = nullptr;

int cb_decrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
               const std::uint8_t* ciphertext, std::size_t ciphertextlen, const std::uint8_t* nonce,
               std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen) {
    const int rv = t_reading && t_reading->reuse_opened(dest, aead, aead_ctx, ciphertext, ciphertextlen,
                                                        nonce, noncelen, aad, aadlen)
                       ? 0
                       : ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce,
                                                  noncelen, aad, aadlen);
    if (rv == 0 && t_reading) t_reading->on_opened(aead, aead_ctx, nonce, noncelen, aad, aadlen);
    return rv;
}

void cb_delete_crypto_aead_ctx(ngtcp2_conn* conn, ngtcp2_crypto_aead_ctx* aead_ctx, void* ud) {
    core_of(ud)->on_aead_ctx_deleted(aead_ctx);
    ngtcp2_crypto_delete_crypto_aead_ctx_cb(conn, aead_ctx, ud);
}

// The largest UDP payload the peer may send: a 1-RTT packet beyond it is dropped unread.
constexpr std::size_t kMaxUdpPayload = PacketOrder::kMaxPacket;
// The key phase bit of a short header's first byte, once unprotected (RFC 9000, 17.3.1).
constexpr std::uint8_t kKeyPhaseBit = 0x04;

// A short header: the 1-RTT packets, the last in a datagram.
bool is_short_header(ByteView d) {
    return !d.empty() && (d[0] & 0x80) == 0;
}
int cb_handshake_completed(ngtcp2_conn*, void* ud) {
    return core_of(ud)->on_handshake_completed();
}
int cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                             void* ud) {
    return core_of(ud)->on_new_connection_id(cid, token, cidlen);
}
int cb_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    return core_of(ud)->on_remove_connection_id(cid);
}
void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    randombytes_buf(dest, len);
}
ngtcp2_callbacks make_callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = cb_recv_crypto_data;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = cb_decrypt;
    cb.hp_mask = cb_hp_mask;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = cb_delete_crypto_aead_ctx;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = cb_rand;
    cb.get_new_connection_id = cb_get_new_connection_id;
    cb.remove_connection_id = cb_remove_connection_id;
    cb.handshake_completed = cb_handshake_completed;
    cb.recv_stream_data = cb_recv_stream_data;
    cb.acked_stream_data_offset = cb_acked_stream_data;
    cb.stream_open = cb_stream_open;
    cb.stream_close = cb_stream_close;
    cb.stream_reset = cb_stream_reset;
    cb.stream_stop_sending = cb_stream_stop_sending;
    return cb;
}

}  // namespace

ngtcp2_conn* cb_get_conn(ngtcp2_crypto_conn_ref* ref) {
    return core_of(ref->user_data)->conn();
}

// ---- Creating the connection and reading packets.

bool Core::create_connection(const udp::endpoint& remote, const ngtcp2_pkt_hd* client_initial) {
    const bool server = client_initial != nullptr;
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ns();
    settings.max_window = kMaxConnWindow;
    settings.max_stream_window = kMaxStreamWindow;
    // A path that loses and reorders packets (a home link, Wi-Fi) keeps its rate: BBR takes loss
    // for congestion only beside a growing queue, where Cubic halves its window for every loss
    // and every reordering that looks like one. Acknowledgements follow ngtcp2's own delay: one
    // per two packets at most, sooner only for a gap.
    settings.cc_algo = NGTCP2_CC_ALGO_BBR2;
    if (options_.initial_rtt && options_.initial_rtt->count() > 0) {
        settings.initial_rtt = static_cast<ngtcp2_duration>(options_.initial_rtt->count());
    }

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = kStreamWindow;
    params.initial_max_stream_data_bidi_remote = kStreamWindow;
    params.initial_max_stream_data_uni = 0;
    params.initial_max_data = kConnWindow;
    // Only the connecting side opens a stream, and only one.
    params.initial_max_streams_bidi = server ? 1 : 0;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = to_ns(options_.transport.idle_timeout);
    params.max_udp_payload_size = kMaxUdpPayload;

    ngtcp2_cid scid;
    random_cid(scid, kCidLen);
    remote_ = remote;
    ngtcp2_path path{addr_of(port_.local()), addr_of(remote_), nullptr};
    const ngtcp2_callbacks callbacks = make_callbacks(server);
    int rv;
    if (server) {
        params.original_dcid = client_initial->dcid;
        params.stateless_reset_token_present = 1;
        ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret_.data(),
                                                     reset_secret_.size(), &scid);
        rv = ngtcp2_conn_server_new(&conn_, &client_initial->scid, &scid, &path, client_initial->version,
                                    &callbacks, &settings, &params, nullptr, this);
        if (rv == 0) cids_.push_back(client_initial->dcid);
    } else {
        ngtcp2_cid dcid;
        random_cid(dcid, kCidLen);
        rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                    &params, nullptr, this);
    }
    if (rv != 0) {
        conn_ = nullptr;
        reason_ = CoreError::p2p(std::string("erro QUIC: ") + ngtcp2_strerror(rv));
        return false;
    }
    cids_.push_back(scid);
    auto session = make_session(*creds_, server, options_.alpn, &conn_ref_);
    if (!session) {
        ngtcp2_conn_del(conn_);
        conn_ = nullptr;
        cids_.clear();
        reason_ = session.error();
        return false;
    }
    tls_ = *session;
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    if (options_.transport.keep_alive.count() > 0) {
        ngtcp2_conn_set_keep_alive_timeout(conn_, to_ns(options_.transport.keep_alive));
    }
    server_side_ = server;
    state_ = State::Handshaking;
    return true;
}

void Core::discard_connection() {
    ngtcp2_conn_del(conn_);
    conn_ = nullptr;
    gnutls_deinit(tls_);
    tls_ = nullptr;
    cids_.clear();
    peer_heard_ = false;
    order_.clear();
    rx_hp_ = nullptr;
    rx_hp_ctx_ = nullptr;
    rx_aead_ctx_ = nullptr;
    ++rx_key_generation_;
    state_ = State::Idle;
    timer_.disarm();
}

void Core::read_in_order(const udp::endpoint& from, ByteView d) {
    if (state_ != State::Open || !is_short_header(d)) {
        (void)read_packet(from, d);
        return;
    }
    // Larger than the peer may send: forged, and not worth opening.
    if (d.size() > kMaxUdpPayload) return;
    if (!rx_hp_) {
        seeking_hp_ = true;
        t_seeking_hp = this;
        const bool opened = read_packet(from, d);
        t_seeking_hp = nullptr;
        seeking_hp_ = false;
        // The first packet that opened with the key: the order starts at its number.
        if (opened && rx_hp_ && state_ == State::Open) {
            if (const auto h = short_header(d)) order_.start(h->pn);
        }
        return;
    }
    const auto h = short_header(d);
    if (!h) {
        (void)read_packet(from, d);
        return;
    }
    order_.take(
        h->pn, from, d, now_ns(), order_wait_,
        [this](const udp::endpoint& f, ByteView p, ByteView opened) {
            return live() && read_packet(f, p, opened);
        },
        [&] { return opens(d, *h); });
}

void Core::release_held(std::uint64_t now) {
    order_.release(now, [this](const udp::endpoint& f, ByteView p, ByteView opened) {
        return live() && read_packet(f, p, opened);
    });
    stream_.batch_done();
}

void Core::on_hp_mask(const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* hp_ctx) {
    if (!seeking_hp_) return;
    rx_hp_ = hp;
    rx_hp_ctx_ = hp_ctx;
}

void Core::on_opened(const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                     const std::uint8_t* nonce, std::size_t noncelen, const std::uint8_t* aad,
                     std::size_t aadlen) {
    opened_ = true;
    if (aadlen == 0 || (aad[0] & 0x80) != 0 || noncelen > rx_iv_.size() || noncelen < 8) return;
    // The nonce is the key's IV with the packet number in its last bytes (RFC 9001, 5.3); the
    // number is the one the header carries, expanded as ngtcp2 does.
    const std::size_t pn_len = static_cast<std::size_t>((aad[0] & 0x03) + 1);
    if (aadlen < 1 + kCidLen + pn_len) return;
    std::uint64_t truncated = 0;
    for (std::size_t i = aadlen - pn_len; i < aadlen; ++i) truncated = (truncated << 8) | aad[i];
    const std::uint64_t pn = order_.expand(truncated, pn_len);
    std::memcpy(rx_iv_.data(), nonce, noncelen);
    for (std::size_t i = 0; i < 8; ++i) rx_iv_[noncelen - 1 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
    rx_iv_len_ = noncelen;
    rx_aead_ = *aead;
    rx_aead_ctx_ = aead_ctx;
    rx_key_phase_ = aad[0] & kKeyPhaseBit;
}

void Core::on_aead_ctx_deleted(const ngtcp2_crypto_aead_ctx* aead_ctx) {
    if (aead_ctx == rx_aead_ctx_) rx_aead_ctx_ = nullptr;
    ++rx_key_generation_;
}

bool Core::reuse_opened(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
                        const ngtcp2_crypto_aead_ctx* aead_ctx, const std::uint8_t* ciphertext,
                        std::size_t ciphertextlen, const std::uint8_t* nonce, std::size_t noncelen,
                        const std::uint8_t* aad, std::size_t aadlen) {
    if (feeding_opened_.size() < sizeof(Opened)) return false;
    Opened o;
    std::memcpy(&o, feeding_opened_.data(), sizeof(o));
    const ByteView plain = feeding_opened_.subspan(sizeof(o));
    feeding_opened_ = {};
    // The same bytes opened with the same key, nonce and header give the same plaintext.
    if (o.aead_ctx != aead_ctx || o.generation != rx_key_generation_ || o.nonce_len != noncelen ||
        o.aad_len != aadlen || aadlen > feeding_.size() || ciphertext != feeding_.data() + aadlen ||
        ciphertextlen != feeding_.size() - aadlen || ciphertextlen < aead->max_overhead ||
        plain.size() != ciphertextlen - aead->max_overhead ||
        std::memcmp(o.nonce.data(), nonce, noncelen) != 0 || std::memcmp(o.aad.data(), aad, aadlen) != 0) {
        return false;
    }
    std::memcpy(dest, plain.data(), plain.size());
    return true;
}

std::optional<Core::ShortHeader> Core::short_header(ByteView d) {
    // Flags, our connection ID, then up to four bytes of packet number; the sample starts four
    // bytes after the number's first.
    constexpr std::size_t kPnOffset = 1 + kCidLen;
    if (d.size() < kPnOffset + 4 + NGTCP2_HP_SAMPLELEN) return std::nullopt;
    std::array<std::uint8_t, 32> mask{};
    if (ngtcp2_crypto_hp_mask_cb(mask.data(), rx_hp_, rx_hp_ctx_, d.data() + kPnOffset + 4) != 0) {
        return std::nullopt;
    }
    const std::uint8_t first = d[0] ^ (mask[0] & 0x1f);
    const std::size_t len = static_cast<std::size_t>((first & 0x03) + 1);
    std::uint64_t truncated = 0;
    for (std::size_t i = 0; i < len; ++i) truncated = (truncated << 8) | (d[kPnOffset + i] ^ mask[1 + i]);
    return ShortHeader{order_.expand(truncated, len), first, len};
}

ByteView Core::opens(ByteView d, const ShortHeader& h) {
    // After a key update the peer's packets carry the other phase until one of them has opened
    // through ngtcp2.
    if (!rx_aead_ctx_ || (h.first & kKeyPhaseBit) != rx_key_phase_) return {};
    const std::size_t header = 1 + kCidLen + h.pn_len;
    if (d.size() < header + rx_aead_.max_overhead || d.size() > PacketOrder::kMaxPacket) return {};
    Opened o{rx_aead_ctx_, rx_key_generation_, rx_iv_len_, header, {}, {}};
    std::memcpy(o.aad.data(), d.data(), header);
    o.aad[0] = h.first;
    for (std::size_t i = 0; i < h.pn_len; ++i) {
        o.aad[1 + kCidLen + i] = static_cast<std::uint8_t>(h.pn >> (8 * (h.pn_len - 1 - i)));
    }
    std::memcpy(o.nonce.data(), rx_iv_.data(), rx_iv_len_);
    for (std::size_t i = 0; i < 8; ++i)
        o.nonce[rx_iv_len_ - 1 - i] ^= static_cast<std::uint8_t>(h.pn >> (8 * i));
    if (ngtcp2_crypto_decrypt(opened_scratch_.data() + sizeof(o), &rx_aead_, rx_aead_ctx_, d.data() + header,
                              d.size() - header, o.nonce.data(), rx_iv_len_, o.aad.data(), header) != 0) {
        return {};
    }
    std::memcpy(opened_scratch_.data(), &o, sizeof(o));
    return ByteView(opened_scratch_.data(), sizeof(o) + d.size() - header - rx_aead_.max_overhead);
}

bool Core::read_packet(const udp::endpoint& from, ByteView d, ByteView opened) {
    ngtcp2_path path{addr_of(port_.local()), addr_of(from), nullptr};
    ngtcp2_pkt_info pi{};
    opened_ = false;
    feeding_ = d;
    feeding_opened_ = opened;
    t_reading = this;
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, d.data(), d.size(), now_ns());
    t_reading = nullptr;
    feeding_opened_ = {};
    if (rv != 0) {
        on_read_error(rv);
        return false;
    }
    after_events();
    return opened_;
}

void Core::on_read_error(int rv) {
    if (server_side_ && state_ == State::Handshaking && !peer_heard_) {
        // Nothing of it ever opened: no attempt was made, the endpoint waits on.
        discard_connection();
        return;
    }
    switch (rv) {
        case NGTCP2_ERR_DRAINING: {
            ngtcp2_connection_close_error ccerr;
            ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
            const bool clean = ccerr.error_code == 0;
            terminate(peer_closed(ccerr), clean ? make_error_code(asio::error::eof) : not_connected(),
                      not_connected());
            return;
        }
        case NGTCP2_ERR_DROP_CONN:
        case NGTCP2_ERR_RETRY:
            terminate(CoreError::p2p("conexão QUIC descartada"), not_connected(), not_connected());
            return;
        case NGTCP2_ERR_CRYPTO: {
            const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
            ngtcp2_connection_close_error ccerr;
            ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
            send_close(ccerr);
            terminate(CoreError::p2p("falha no TLS: " + alert_name(alert)), not_connected(), not_connected());
            return;
        }
        case NGTCP2_ERR_CALLBACK_FAILURE:
            if (callback_close_) {
                send_close(*callback_close_);
                terminate(callback_reason_.value_or(CoreError::p2p("erro QUIC")), not_connected(),
                          not_connected());
                return;
            }
            break;
        default: break;
    }
    fail_connection(rv, CoreError::p2p(std::string("erro QUIC: ") + ngtcp2_strerror(rv)));
}

// After ngtcp2 has taken packets or a timer: give back window, open the connecting side's
// stream, hand out the channel once it is complete.
void Core::after_events() {
    if (!conn_ || state_ == State::Closed) return;
    apply_credit();
    if (handshake_done_ && !server_side_ && !stream_.is_open()) {
        std::int64_t sid = -1;
        if (ngtcp2_conn_open_bidi_stream(conn_, &sid, nullptr) == 0) stream_.open(sid);
    }
    maybe_deliver_channel();
    if (stream_.serve_write(ended())) scheduler_.want(Work::Flush);
}

// ---- Connection callbacks.

int Core::on_handshake_completed() {
    // ALPN is required by the TLS configuration; checked here again so that a peer which
    // offered none, or a server that picked none, never gets a connection.
    const std::string proto = selected_alpn(tls_);
    if (options_.alpn.empty() || proto != options_.alpn) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, GNUTLS_A_NO_APPLICATION_PROTOCOL,
                                                                    nullptr, 0);
        callback_close_ = ccerr;
        callback_reason_ = CoreError::p2p("falha no TLS: " + alert_name(GNUTLS_A_NO_APPLICATION_PROTOCOL));
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    handshake_done_ = true;
    peer_cert_ = peer_certificate(tls_);
    return 0;
}

int Core::on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
    random_cid(*cid, cidlen);
    if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(), reset_secret_.size(),
                                                     cid) != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    cids_.push_back(*cid);
    return 0;
}

int Core::on_remove_connection_id(const ngtcp2_cid* cid) {
    std::erase_if(cids_, [&](const ngtcp2_cid& c) { return ngtcp2_cid_eq(&c, cid); });
    return 0;
}

// ---- The stream's events and operations.

int Core::on_recv_stream_data(std::uint32_t flags, std::int64_t stream_id, const std::uint8_t* data,
                              std::size_t len) {
    if (stream_id != stream_.id()) {
        // Not our stream (the limits leave none other); its bytes still count against the window.
        ngtcp2_conn_extend_max_offset(conn_, len);
        return 0;
    }
    stream_.on_data(data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0, state_ == State::Lingering);
    return 0;
}

int Core::on_acked_stream_data(std::int64_t stream_id, std::uint64_t offset, std::uint64_t len) {
    if (stream_id == stream_.id()) stream_.on_acked(offset, len);
    return 0;
}

int Core::on_stream_open(std::int64_t stream_id) {
    // The peer's first bidirectional stream is the one; the limits allow no other.
    if (server_side_ && !stream_.is_open() && ngtcp2_is_bidi_stream(stream_id) &&
        !ngtcp2_conn_is_local_stream(conn_, stream_id)) {
        stream_.open(stream_id);
    }
    return 0;
}

int Core::on_stream_event(std::int64_t stream_id, void (Stream::*event)()) {
    if (stream_id != stream_.id()) return 0;
    (stream_.*event)();
    serve_stream();
    return 0;
}

void Core::submit_io(IoKind kind, std::shared_ptr<PendingIo> op) {
    enter([kind, op = std::move(op)](Core& c) mutable {
        if (c.stream_.submit(kind, std::move(op), c.ended())) c.scheduler_.want(Work::Flush);
    });
}

void Core::cancel_io(IoKind kind, std::shared_ptr<PendingIo> op) {
    enter([kind, op = std::move(op)](Core& c) { c.stream_.cancel(kind, op); });
}

void Core::finish_stream() {
    enter([](Core& c) {
        if (c.stream_.finish(c.ended())) c.scheduler_.want(Work::Flush);
    });
}

void Core::serve_stream() {
    // Outside ngtcp2's callbacks the window goes back with the flush; inside, after_events
    // gives it back.
    const bool read = stream_.serve_read(ended());
    if (stream_.serve_write(ended()) || read) scheduler_.want(Work::Flush);
}

void Core::apply_credit() {
    if (!conn_ || !stream_.is_open()) return;
    const std::uint64_t credit = stream_.take_credit();
    if (credit == 0) return;
    ngtcp2_conn_extend_max_stream_offset(conn_, stream_.id(), credit);
    ngtcp2_conn_extend_max_offset(conn_, credit);
}

// ---- Writing packets and timers.

void Core::flush() {
    if (state_ != State::Closed) apply_credit();
    const bool more = write_packets();
    check_linger();
    // A write cut at the send quantum goes on at once, after the readers and writers this entry
    // completed, rather than at a pacing timer: on a fast path the next burst is due within
    // ngtcp2's allowance, and a timer per burst costs more than the burst. Where pacing holds it
    // back, the next write sends nothing and the timer below waits for the pacing time.
    if (more) scheduler_.want(Work::Flush);
    arm_timer();
}

bool Core::write_packets() {
    if (!live()) return false;
    PacketRuns& out = port_.out();
    if (out.blocked() && !send_runs()) return false;
    const ngtcp2_tstamp ts = now_ns();
    const std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
    const std::size_t max_packets =
        std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / max_udp, 1, kMaxPacketsPerWrite);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    bool offering = stream_.is_open();
    bool stream_bytes = false;
    bool more = false;
    bool blocked = false;
    for (std::size_t packets = 0;;) {
        if (!out.has_room(max_udp) && !send_runs()) {
            blocked = true;
            break;
        }
        const ngtcp2_ssize n = write_packet(out.next(), max_udp, ps,
                                            offering ? stream_.offer() : StreamOffer(), ts, stream_bytes);
        if (n == NGTCP2_ERR_WRITE_MORE) continue;
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
            n == NGTCP2_ERR_STREAM_NOT_FOUND) {
            offering = false;
            continue;
        }
        if (n < 0) {
            (void)send_runs();
            const int rv = static_cast<int>(n);
            fail_connection(rv, CoreError::p2p(std::string("erro QUIC: ") + ngtcp2_strerror(rv)));
            return false;
        }
        if (n == 0) break;
        out.add(static_cast<std::size_t>(n), endpoint_of(ps.path.remote));
        if (++packets == max_packets) {
            more = true;
            break;
        }
    }
    if (!blocked && !send_runs()) blocked = true;
    // The pacing clock counts the writes that carry stream bytes. One of acknowledgements alone
    // would set the next packet's time, a wake-up that nothing to send waits for.
    if (stream_bytes || more) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    return more && !blocked;
}

ngtcp2_ssize Core::write_packet(std::uint8_t* dest, std::size_t max, ngtcp2_path_storage& ps,
                                const StreamOffer& offer, ngtcp2_tstamp ts, bool& stream_bytes) {
    const std::int64_t sid = offer.empty() ? -1 : stream_.id();
    const std::uint32_t flags =
        offer.empty() ? NGTCP2_WRITE_STREAM_FLAG_NONE
                      : NGTCP2_WRITE_STREAM_FLAG_MORE | (offer.fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize ndatalen = -1;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, dest, max, &ndatalen, flags, sid,
                                                     offer.vec.data(), offer.count, ts);
    if (sid >= 0 && ndatalen >= 0) {
        stream_.sent(offer, static_cast<std::size_t>(ndatalen));
        if (ndatalen > 0) stream_bytes = true;
    }
    return n;
}

bool Core::send_runs() {
    if (port_.send()) return true;
    port_.wait_writable(strand_, [self = shared_from_this()](std::error_code ec) {
        if (!ec) self->scheduler_.entry([&] { self->flush(); });
    });
    return false;
}

void Core::arm_timer() {
    if (!live()) return;
    scheduler_.set_timer([this] {
        const ngtcp2_tstamp expiry =
            std::min<ngtcp2_tstamp>(ngtcp2_conn_get_expiry(conn_), order_.deadline());
        if (expiry <= now_ns()) return false;
        timer_.arm(expiry,
                   [self = shared_from_this()] { self->scheduler_.entry([&] { self->on_expiry(); }); });
        return true;
    });
}

void Core::on_expiry() {
    if (!live()) return;
    if (!order_.empty()) {
        release_held(now_ns());
        if (!live()) return;
    }
    const int rv = ngtcp2_conn_handle_expiry(conn_, now_ns());
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        // Silent by design: the peer has gone quiet, there is nobody to tell.
        terminate(CoreError::p2p("tempo de inatividade esgotado"), not_connected(), not_connected());
        return;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        terminate(CoreError::p2p("tempo esgotado no handshake QUIC"), not_connected(), not_connected());
        return;
    }
    if (rv != 0) {
        fail_connection(rv, CoreError::p2p(std::string("erro QUIC: ") + ngtcp2_strerror(rv)));
        return;
    }
    after_events();
    flush();
}

// ---- Ending.

void Core::connection_released() {
    enter([](Core& c) {
        if (c.state_ == State::Open) {
            c.begin_linger();
        } else {
            c.maybe_close_socket();
        }
    });
}

void Core::begin_linger() {
    // What was written still goes out, then the stream's end, then CONNECTION_CLOSE; the peer
    // never waits for its idle timeout.
    state_ = State::Lingering;
    // Nothing waits for order any more.
    release_held(PacketOrder::kNever - 1);
    (void)stream_.finish(ended());
    serve_stream();
    apply_credit();
    const std::uint64_t generation = ++deadline_generation_;
    deadline_.expires_after(kLinger);
    deadline_.async_wait(entered([generation](Core& c, std::error_code ec) {
        if (ec || generation != c.deadline_generation_ || c.state_ != State::Lingering) return;
        c.close_now(CoreError::p2p("conexão encerrada"));
    }));
    scheduler_.want(Work::Flush);
}

void Core::check_linger() {
    if (state_ == State::Lingering && stream_.delivered()) close_now(CoreError::p2p("conexão encerrada"));
}

void Core::close_now(CoreError reason) {
    if (!conn_ || state_ == State::Closed) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    send_close(ccerr);
    terminate(std::move(reason), not_connected(), not_connected());
}

void Core::send_close(const ngtcp2_connection_close_error& ccerr, std::chrono::milliseconds room_wait) {
    if (!conn_ || state_ == State::Closed || !port_.is_open()) return;
    if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::array<std::uint8_t, kClosePacket> packet;
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, packet.data(),
                                                              packet.size(), &ccerr, now_ns());
    if (n <= 0) return;
    port_.send_now(ByteView(packet.data(), static_cast<std::size_t>(n)), endpoint_of(ps.path.remote),
                   room_wait);
}

void Core::fail_connection(int liberr, CoreError reason) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    send_close(ccerr);
    terminate(std::move(reason), not_connected(), not_connected());
}

void Core::terminate(CoreError reason, std::error_code read_end, std::error_code write_end) {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    reason_ = reason;
    order_.clear();
    stream_.end(read_end, write_end);
    timer_.disarm();
    fail_channel(std::move(reason));
    ++deadline_generation_;
    deadline_.cancel();
    serve_stream();
    maybe_close_socket();
}

}  // namespace telvano::core::quic::detail
