// The connection driver: ngtcp2's connection, fed with datagrams, its packets written out, its
// timers run, its callbacks answered, and its end.

#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sodium.h>

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <cstring>

#include "quic_core.hpp"
#include "telvano/core/p2p/punch_packet.hpp"

namespace telvano::core::quic::detail {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

// Flow-control windows offered to the peer, and how far ngtcp2 may grow them as the reader keeps
// up. The receive buffer never holds more than the stream window.
constexpr std::uint64_t kStreamWindow = 2 * 1024 * 1024;
constexpr std::uint64_t kConnWindow = 3 * 1024 * 1024;
constexpr std::uint64_t kMaxStreamWindow = 16 * 1024 * 1024;
constexpr std::uint64_t kMaxConnWindow = 24 * 1024 * 1024;
// How long a released connection may take to deliver its last bytes before it closes anyway.
constexpr auto kLinger = 2s;
constexpr std::size_t kMaxPacketsPerWrite = 64;
// How much earlier than needed the timer may wake before it is moved.
constexpr ngtcp2_duration kEarlyWakeLimit = 5 * NGTCP2_MILLISECONDS;

ngtcp2_tstamp now_ns() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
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
    return core_of(ud)->on_stream_close(stream_id);
}
int cb_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t, void* ud, void*) {
    return core_of(ud)->on_stream_reset(stream_id);
}
int cb_stream_stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* ud, void*) {
    return core_of(ud)->on_stream_stop_sending(stream_id);
}
int cb_recv_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t offset,
                        const std::uint8_t* data, std::size_t len, void* ud) {
    core_of(ud)->on_peer_heard();
    return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, ud);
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
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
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
    if (server) {
        // The host answers every packet of the technician's (input, frame acknowledgements) in
        // the write that follows its read, rather than at a delayed-ACK timer of its own. All that
        // one wake-up read is acknowledged together, so bulk data from the technician still
        // costs one ACK per read, not per packet.
        settings.ack_thresh = 1;
    }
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

    ngtcp2_cid scid;
    random_cid(scid, kCidLen);
    remote_ = remote;
    ngtcp2_path path{addr_of(local_), addr_of(remote_), nullptr};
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
    state_ = State::Idle;
    timer_.set(UINT64_MAX);
    timer_at_ = UINT64_MAX;
}

void Core::read_packet(const udp::endpoint& from, ByteView d) {
    ngtcp2_path path{addr_of(local_), addr_of(from), nullptr};
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, d.data(), d.size(), now_ns());
    if (rv != 0) {
        on_read_error(rv);
        return;
    }
    after_events();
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
    if (handshake_done_ && !server_side_ && stream_id_ < 0) {
        std::int64_t sid = -1;
        if (ngtcp2_conn_open_bidi_stream(conn_, &sid, nullptr) == 0) stream_id_ = sid;
    }
    maybe_deliver_channel();
    serve_write();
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

// ---- Writing packets and timers.

void Core::flush() {
    if (state_ != State::Closed) apply_credit();
    const bool more = write_packets();
    check_linger();
    // A write cut at the send quantum goes on at once, after the readers and writers this entry
    // completed, rather than at a pacing timer: on a fast path the next burst is due within
    // ngtcp2's allowance, and a timer per burst costs more than the burst. Where pacing holds it
    // back, the next write sends nothing and the timer below waits for the pacing time.
    if (more) schedule_flush();
    arm_timer();
}

void Core::schedule_flush() {
    if (deferring()) {
        flush_wanted_ = true;
    } else {
        post_flush();
    }
}

void Core::post_flush() {
    if (flush_posted_) return;
    flush_posted_ = true;
    asio::post(strand_, [self = shared_from_this()] {
        self->flush_posted_ = false;
        self->in_entry([&] { self->flush(); });
    });
}

void Core::post_expiry() {
    if (expiry_posted_) return;
    expiry_posted_ = true;
    asio::post(strand_, [self = shared_from_this()] {
        self->expiry_posted_ = false;
        self->in_entry([&] { self->on_expiry(); });
    });
}

void Core::settle() {
    if (deferring()) return;
    settling_ = true;
    // Bursts taken in one entry before the rest goes behind whatever else waits on the strand.
    constexpr int kMaxRounds = 16;
    int rounds = 0;
    for (;;) {
        if (!completed_.empty()) {
            // The callers go on in turn on this thread; what they start completes into the list
            // again and is taken here, so the stack never deepens.
            Completed c = std::move(completed_.front());
            completed_.pop_front();
            c.op->finish(c.ec, c.n, context_);
            continue;
        }
        if (!flush_wanted_ && !expiry_due_) break;
        if (++rounds > kMaxRounds) {
            if (flush_wanted_) post_flush();
            if (expiry_due_) post_expiry();
            flush_wanted_ = expiry_due_ = false;
            break;
        }
        if (expiry_due_) {
            // The expiry flushes too.
            expiry_due_ = flush_wanted_ = false;
            on_expiry();
        } else {
            flush_wanted_ = false;
            flush();
        }
    }
    settling_ = false;
}

bool Core::write_packets() {
    if (!conn_ || state_ == State::Idle || state_ == State::Closed) return false;
    if (send_blocked_ && !retry_blocked()) return false;
    const ngtcp2_tstamp ts = now_ns();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
    const std::size_t max_packets =
        std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / max_udp, 1, kMaxPacketsPerWrite);
    bool stream_open = stream_id_ >= 0;
    bool stream_blocked = false;
    std::size_t packets = 0;
    bool more = false;
    // Packets of one size to one address form a run in txbuf_, each leaving as one segmented
    // datagram; the runs of the write leave together. runs[nruns] is the open run, of `count`
    // packets.
    std::array<OutgoingRun, kMaxRunsPerSend> runs;
    std::array<udp::endpoint, kMaxRunsPerSend> dests;
    std::size_t nruns = 0;
    std::size_t count = 0;
    std::size_t used = 0;
    auto close_run = [&] {
        if (count == 0) return;
        ++nruns;
        count = 0;
    };
    auto send_runs = [&]() -> bool {
        close_run();
        const bool ok = transmit(std::span<const OutgoingRun>(runs.data(), nruns));
        nruns = 0;
        used = 0;
        return ok;
    };
    for (;;) {
        // A packet that cannot join the open run closes it and opens one more: room for both.
        if ((nruns + 1 >= runs.size() || txbuf_.size() - used < max_udp) && !send_runs()) break;
        std::array<ngtcp2_vec, 16> vec;
        std::size_t nvec = 0;
        std::size_t unsent = 0;
        std::int64_t sid = -1;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
        bool with_fin = false;
        if (stream_open && !stream_blocked) {
            nvec = tx_.unsent(vec.data(), vec.size(), unsent);
            // The end goes with the last bytes, once the vectors reach them.
            with_fin = fin_requested_ && !fin_sent_ && (nvec < vec.size());
            if (nvec > 0 || with_fin) {
                sid = stream_id_;
                flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (with_fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
            }
        }
        ngtcp2_ssize ndatalen = -1;
        const ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(
            conn_, &ps.path, &pi, txbuf_.data() + used, max_udp, &ndatalen, flags, sid, vec.data(), nvec, ts);
        if (ndatalen >= 0 && sid >= 0) {
            tx_.mark_sent(static_cast<std::size_t>(ndatalen));
            if (with_fin && static_cast<std::size_t>(ndatalen) == unsent) fin_sent_ = true;
        }
        if (nwrite < 0) {
            switch (nwrite) {
                case NGTCP2_ERR_WRITE_MORE: continue;
                case NGTCP2_ERR_STREAM_DATA_BLOCKED: stream_blocked = true; continue;
                case NGTCP2_ERR_STREAM_SHUT_WR:
                case NGTCP2_ERR_STREAM_NOT_FOUND: stream_open = false; continue;
                default: break;
            }
            (void)send_runs();
            fail_connection(
                static_cast<int>(nwrite),
                CoreError::p2p(std::string("erro QUIC: ") + ngtcp2_strerror(static_cast<int>(nwrite))));
            return false;
        }
        if (nwrite == 0) break;
        const auto n = static_cast<std::size_t>(nwrite);
        const udp::endpoint dest = endpoint_of(ps.path.remote);
        if (count > 0 && (dest != dests[nruns] || n > runs[nruns].seg)) close_run();
        OutgoingRun& run = runs[nruns];
        if (count == 0) {
            dests[nruns] = dest;
            run = OutgoingRun{txbuf_.data() + used, 0, n, &dests[nruns]};
        }
        run.len += n;
        used += n;
        ++count;
        ++packets;
        if (n < run.seg || count == kMaxSegments || run.len + max_udp > kMaxSegmentedBytes) close_run();
        if (packets >= max_packets) {
            more = true;
            break;
        }
    }
    if (!send_runs()) more = false;
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    return more && !send_blocked_;
}

bool Core::transmit(std::span<const OutgoingRun> runs) {
    if (runs.empty()) return true;
    std::size_t partial = 0;
    bool would_block = false;
    const std::size_t done = sender_.send(socket_, runs, partial, would_block);
    if (!would_block) return true;
    keep_blocked(runs.subspan(done), partial);
    send_blocked_ = true;
    wait_writable();
    return false;
}

void Core::keep_blocked(std::span<const OutgoingRun> runs, std::size_t skip) {
    for (const OutgoingRun& r : runs) {
        blocked_.insert(blocked_.end(), r.p + skip, r.p + r.len);
        blocked_parts_.push_back({r.len - skip, r.seg, *r.to});
        skip = 0;
    }
}

bool Core::retry_blocked() {
    std::size_t at = 0;     // bytes of blocked_ gone
    std::size_t first = 0;  // runs of blocked_parts_ gone
    while (first < blocked_parts_.size()) {
        std::array<OutgoingRun, kMaxRunsPerSend> runs;
        std::size_t n = 0;
        for (std::size_t i = first, pos = at; i < blocked_parts_.size() && n < runs.size(); ++i, ++n) {
            const BlockedRun& b = blocked_parts_[i];
            runs[n] = OutgoingRun{blocked_.data() + pos, b.len, b.seg, &b.to};
            pos += b.len;
        }
        std::size_t partial = 0;
        bool would_block = false;
        const std::size_t done =
            sender_.send(socket_, std::span<const OutgoingRun>(runs.data(), n), partial, would_block);
        for (std::size_t i = 0; i < done; ++i) at += runs[i].len;
        first += done;
        if (would_block) {
            at += partial;
            blocked_parts_[first].len -= partial;
            blocked_.erase(blocked_.begin(), blocked_.begin() + static_cast<std::ptrdiff_t>(at));
            blocked_parts_.erase(blocked_parts_.begin(),
                                 blocked_parts_.begin() + static_cast<std::ptrdiff_t>(first));
            wait_writable();
            return false;
        }
    }
    blocked_.clear();
    blocked_parts_.clear();
    send_blocked_ = false;
    return true;
}

void Core::wait_writable() {
    if (write_wait_ || !socket_.is_open()) return;
    write_wait_ = true;
    socket_.async_wait(udp::socket::wait_write,
                       asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec) {
                           self->write_wait_ = false;
                           if (!ec) self->in_entry([&] { self->flush(); });
                       }));
}

void Core::arm_timer() {
    if (!conn_ || state_ == State::Closed || state_ == State::Idle) return;
    // A flush on its way looks again when it is done.
    if (flush_wanted_ || flush_posted_) return;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    if (expiry <= now_ns()) {
        // Already due: handled at the end of this entry, or next on the strand, without a round
        // through the timer.
        if (deferring()) {
            expiry_due_ = true;
        } else {
            post_expiry();
        }
        return;
    }
    // A wait that ends no later than needed, and not long before, stays: the expiry moves a little
    // with nearly every packet, and moving the timer costs a system call. One that would wake long
    // before anything is due (the loss timer of a burst that was acknowledged meanwhile) moves: a
    // wake-up for nothing costs more than the move.
    if (expiry >= timer_at_ && (timer_at_ == UINT64_MAX || expiry - timer_at_ < kEarlyWakeLimit)) return;
    timer_at_ = expiry;
    timer_.set(expiry);
    wait_timer();
}

void Core::wait_timer() {
    if (timer_waiting_ || !timer_.is_open()) return;
    timer_waiting_ = true;
    // One wait stays pending while the timer is open, wherever the timer moves.
    timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec) {
        self->timer_waiting_ = false;
        if (ec) return;
        const bool fired = self->timer_.consume();
        self->wait_timer();
        if (!fired || self->timer_at_ == UINT64_MAX || now_ns() < self->timer_at_) return;
        self->timer_at_ = UINT64_MAX;
        self->in_entry([&] { self->on_expiry(); });
    }));
}

void Core::on_expiry() {
    if (!conn_ || state_ == State::Closed || state_ == State::Idle) return;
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
    asio::dispatch(strand_, [self = shared_from_this()] {
        if (self->state_ == State::Open) {
            self->begin_linger();
        } else {
            self->maybe_close_socket();
        }
    });
}

void Core::begin_linger() {
    // What was written still goes out, then the stream's end, then CONNECTION_CLOSE; the peer
    // never waits for its idle timeout.
    state_ = State::Lingering;
    fin_requested_ = true;
    if (!write_end_) write_end_ = not_connected();
    serve_read();
    serve_write();
    apply_credit();
    const std::uint64_t generation = ++deadline_generation_;
    deadline_.expires_after(kLinger);
    deadline_.async_wait(
        asio::bind_executor(strand_, [self = shared_from_this(), generation](std::error_code ec) {
            if (ec || generation != self->deadline_generation_ || self->state_ != State::Lingering) return;
            self->close_now(CoreError::p2p("conexão encerrada"));
        }));
    flush();
}

void Core::check_linger() {
    if (state_ != State::Lingering) return;
    // A stream that can carry nothing more (reset, stopped) has nothing left to deliver.
    const bool delivered = (fin_sent_ && tx_.all_acked()) || stream_id_ < 0 ||
                           write_end_ == make_error_code(asio::error::connection_reset);
    if (delivered) close_now(CoreError::p2p("conexão encerrada"));
}

void Core::close_now(CoreError reason) {
    if (!conn_ || state_ == State::Closed) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    send_close(ccerr);
    terminate(std::move(reason), not_connected(), not_connected());
}

void Core::send_close(const ngtcp2_connection_close_error& ccerr, std::chrono::milliseconds room_wait) {
    if (!conn_ || state_ == State::Closed || !socket_.is_open()) return;
    if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, txbuf_.data(),
                                                              txbuf_.size(), &ccerr, now_ns());
    if (n <= 0) return;
    const auto packet = asio::buffer(txbuf_.data(), static_cast<std::size_t>(n));
    const udp::endpoint to = endpoint_of(ps.path.remote);
    std::error_code ec;
    socket_.send_to(packet, to, 0, ec);
    if (ec != asio::error::would_block || room_wait.count() <= 0) return;
    pollfd p{socket_.native_handle(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(room_wait.count())) > 0) socket_.send_to(packet, to, 0, ec);
}

void Core::close_abandoned() {
    if (!conn_ || state_ == State::Idle || state_ == State::Closed) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    // Nothing waits on this side any more, and a full send buffer (a busy upload) must not eat the
    // one packet that tells the peer.
    send_close(ccerr, 200ms);
    state_ = State::Closed;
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
    if (!read_end_) read_end_ = read_end;
    if (!write_end_) write_end_ = write_end;
    timer_.set(UINT64_MAX);
    timer_at_ = UINT64_MAX;
    fail_channel(std::move(reason));
    ++deadline_generation_;
    deadline_.cancel();
    serve_read();
    serve_write();
    maybe_close_socket();
}

}  // namespace telvano::core::quic::detail
