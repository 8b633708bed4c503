/*
 * Carries one connection attempt from a fresh server link to a finished session. establish_session
 * turns the host's request into a configuration, flags and limits, then awaits establish_on_link,
 * which prepares a direct path if there is a ticket, obtains the peer's choice and builds a relay
 * or a QUIC transport. Both kinds end in authenticate_and_run, so the handshake and the session
 * loop are shared. A prepared UDP socket is either closed before a relay session or moved into the
 * QUIC endpoint, and the waits for the choice, the QUIC connection and the handshake have separate
 * limits.
 */
#include "p2p/p2p.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "telvano/core/crypto/key_exchange.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/p2p/choice.hpp"
#include "telvano/core/p2p/punch.hpp"
#include "telvano/core/p2p/quic.hpp"
#include "telvano/core/wire/transport.hpp"

namespace telvano::app::p2p {

namespace {

std::shared_ptr<spdlog::logger> logger() {
    static const auto log = core::log::get("telvano_app::host");
    return log;
}

// The operation's result, or none when the limit passed first (the operation is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op,
                                         std::optional<std::chrono::steady_clock::duration> limit) {
    using namespace asio::experimental::awaitable_operators;
    // An empty limit waits for as long as the operation takes; a limit of zero would instead
    // expire at once.
    if (!limit) co_return co_await std::move(op);
    asio::steady_timer timer(co_await asio::this_coro::executor, *limit);
    // The first of the two to finish cancels the other. as_tuple turns the timer's error code into
    // a plain value, so a cancelled wait does not throw. Index 0 means the operation won, index 1
    // that the limit passed.
    auto r = co_await (std::move(op) || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

// The technician's choice, read while punching toward its candidates. The punching is dropped as
// soon as the link delivers, so nothing goes out after the choice.
asio::awaitable<core::Result<core::Bytes>> choice_while_punching(core::relay::LinkReader& reader,
                                                                 DirectPrep& prep) {
    using namespace asio::experimental::awaitable_operators;
    // The punching uses the socket and the candidates inside prep by reference, so the caller has
    // to keep prep alive until this coroutine ends.
    auto first =
        co_await (core::relay::recv(reader) || core::punch::punch(prep.socket, prep.candidates, prep.nonce));
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    // The punching only stops by itself when its socket is gone; the choice is still to come.
    co_return co_await core::relay::recv(reader);
}

// The handshake on the chosen transport, then the session on it until it ends.
asio::awaitable<Status> authenticate_and_run(core::SessionTransport& transport, bool direct,
                                             std::shared_ptr<const core::PasswordKey> password_key,
                                             const host::SessionConfig& config, host::SessionFlags shared,
                                             host::StatusPublisher status, const SetupLimits& limits,
                                             bool* proof_checked) {
    core::session::PasswordInput password = std::move(password_key);
    std::optional<core::Result<core::session::CipherPair>> ciphers = co_await within(
        core::session::handshake(transport, core::session::Role::Host, std::move(password), proof_checked),
        limits.handshake);
    // Two layers to open: an empty optional means the limit passed, while a present result holding
    // an error means the handshake itself failed. Only after both tests may the cipher pair be
    // read.
    if (!ciphers) co_return fail(Error::message("o suporte não concluiu a autenticação a tempo"));
    if (!*ciphers) co_return fail(Error(std::move(ciphers->error())));
    logger()->info(direct ? "sessão autenticada (conexão direta); canal cifrado ativo"
                          : "sessão autenticada (via relay); canal cifrado ativo");
    co_await host::run_session(transport, std::move((*ciphers)->receiving), std::move((*ciphers)->sending),
                               direct, config, shared, std::move(status));
    logger()->info("sessão encerrada");
    co_return Status();
}

}  // namespace

asio::awaitable<Status> establish_on_link(std::optional<core::P2pTicket> ticket, SetupLink link,
                                          std::shared_ptr<const core::PasswordKey> password_key, bool no_p2p,
                                          const host::SessionConfig& config, host::SessionFlags shared,
                                          host::StatusPublisher status, SetupLimits limits,
                                          bool* proof_checked) {
    std::optional<DirectPrep> prep;
    std::optional<core::Bytes> early;
    if (ticket) {
        Prepared prepared =
            co_await prepare_direct(*ticket, link.server_addr, link.reader, link.writer, no_p2p, limits.prep);
        if (auto* direct = std::get_if<DirectPrep>(&prepared)) {
            prep.emplace(std::move(*direct));
        } else if (auto* choice = std::get_if<EarlyChoice>(&prepared)) {
            early = std::move(choice->payload);
        } else if (auto* none = std::get_if<NoDirectPath>(&prepared); none->link_ended) {
            // The pointer needs no null test before link_ended is read: the two other alternatives
            // of Prepared were ruled out by the branches above. Without an error here the attempt
            // goes on with neither prep nor early set, and the choice is read from the link.
            co_return fail(Error(std::move(*none->link_ended)));
        }
    }

    std::optional<core::Result<core::Bytes>> payload;
    // An early choice was already taken off the link during the preparation, so reading again
    // would wait for a second one that is not due. In the two other branches the limit starts only
    // now; the time spent on the preparation does not count against it.
    if (early) {
        payload.emplace(std::move(*early));
    } else if (prep) {
        payload = co_await within(choice_while_punching(link.reader, *prep), limits.choice);
    } else {
        payload = co_await within(core::relay::recv(link.reader), limits.choice);
    }
    if (!payload) co_return fail(Error::message("o suporte não escolheu o transporte a tempo"));
    if (!*payload) co_return fail(Error(std::move(payload->error())));
    const core::Result<core::P2pChoice> choice = core::p2p::decode_choice(core::ByteView(**payload));
    payload.reset();
    if (!choice) co_return fail(Error(choice.error()));

    if (!choice->direct) {
        // Closes the UDP socket, if there is one, before the relay session starts; nothing on this
        // branch uses it.
        prep.reset();
        // The session's records are read and written without a hand-off between the runtime's
        // threads whenever the socket is ready; the link goes back to its plain reads after it.
        struct AtOnce {
            SetupLink& link;
            explicit AtOnce(SetupLink& l) : link(l) { set(true); }
            ~AtOnce() { set(false); }
            void set(bool on) {
                link.reader.stream().take_at_once(on);
                link.writer.stream().take_at_once(on);
            }
        } at_once{link};
        // Declared after at_once and therefore destroyed before it, so the streams return to plain
        // reads only once the transport is gone. The destructor does this on a failed handshake as
        // well as after a full session.
        core::RelayTransport transport(link.reader, link.writer);
        co_return co_await authenticate_and_run(transport, false, std::move(password_key), config, shared,
                                                std::move(status), limits, proof_checked);
    }
    // Reached when the peer asks for a direct path although there was no ticket, no_p2p was set or
    // the preparation came to nothing. There is no socket to accept on, so the attempt ends here
    // and does not fall back to the relay.
    if (!prep) {
        logger()->warn("suporte pediu conexão direta sem preparação; recusando");
        co_return fail(Error(core::CoreError::unexpected()));
    }

    logger()->info("suporte escolheu conexão direta; aguardando QUIC");
    core::quic::EndpointOptions options;
    options.transport = limits.quic;
    core::Result<core::quic::Endpoint> endpoint = core::quic::make_endpoint(std::move(prep->socket), options);
    // The socket has moved into the endpoint, so what goes here is the empty shell with the
    // candidates and the nonce.
    prep.reset();
    if (!endpoint) co_return fail(Error(std::move(endpoint.error())));
    core::Result<core::quic::QuicChannel> channel = co_await core::quic::accept(*endpoint, limits.accept);
    if (!channel) co_return fail(Error(std::move(channel.error())));
    // The endpoint lives until the session has ended; releasing the transport then closes the
    // connection, so the technician does not wait for the idle timeout.
    std::unique_ptr<core::SessionTransport> transport = core::quic::make_transport(std::move(*channel));
    co_return co_await authenticate_and_run(*transport, true, std::move(password_key), config, shared,
                                            std::move(status), limits, proof_checked);
}

asio::awaitable<Status> establish_session(host::SetupRequest& request) {
    const host::HostConfig& hc = request.config;
    host::SessionConfig config;
    config.capture_factory = hc.capture_factory;
    config.input_factory = hc.input_factory;
    // A request without call state gets one without devices, so the session does not have to deal
    // with a missing one. The transfer list below is filled in likewise.
    config.call = hc.call ? hc.call : call::new_state_without_devices(true);
    config.lossy = hc.lossy;
    config.transfer_list = hc.transfer_list ? hc.transfer_list : core::make_transfer_list();
    host::SharedHostState& shared = *request.shared;
    host::SessionFlags flags{shared.control_allowed, shared.in_session, shared.session_sender_mu,
                             shared.session_sender, &shared.session_input};
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    // The session number is read now, not when the function is called, so a late call still names
    // this session even if the counter has moved on. Holding the shared pointer keeps the host
    // state alive for such a call.
    flags.end_session = [owner = request.shared, ex, number = shared.session_seq.load()](
                            std::string_view why) { host::end_session(owner, ex, why, number); };
    core::WatchSender<host::HostStatus>& status = request.status;
    // Captures the request's status by reference. That holds because this coroutine awaits the
    // whole attempt, and the request has to outlive it.
    host::StatusPublisher publish = [&status](const host::InSession& s) {
        status.send(host::status::InSession{s.since, s.direct});
    };
    const host::Durations& d = hc.durations;
    SetupLimits limits;
    limits.choice = d.real(d.choice_wait);
    limits.handshake = d.real(d.handshake_limit);
    // The cast drops fractions of a millisecond: 1.9 ms would become 1 ms. The probe period is not
    // taken from the durations and keeps its default from PrepTiming.
    limits.prep.candidate_wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(d.real(d.candidate_wait));
    limits.accept = d.real(d.direct_accept);
    limits.quic.keep_alive = std::chrono::duration_cast<std::chrono::milliseconds>(d.real(d.quic_keep_alive));
    limits.quic.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(d.real(d.quic_idle));
    const SetupLink link{request.link.server_addr, request.link.reader, request.link.writer};
    // Awaited here and not handed off, since config is passed by reference and lives in this
    // coroutine's frame.
    co_return co_await establish_on_link(request.ticket, link, request.key, hc.no_p2p, config, flags,
                                         std::move(publish), limits, &request.proof_checked);
}

}  // namespace telvano::app::p2p
