/*
 * Prepares a direct UDP connection between two peers over an existing server link. It opens a UDP
 * socket, sends the server this side's local candidate, then probes the server's UDP port while
 * waiting for the other side's candidates. The outcome is one Prepared value: a DirectPrep with
 * the bound socket, an EarlyChoice with relay data that came first, or a NoDirectPath, which
 * carries an error when a failed read or an unexpected message has to be passed on.
 */
#include "direct_prep.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <optional>

#include "telvano/core/log.hpp"
#include "telvano/core/log_fields.hpp"
#include "telvano/core/render.hpp"

namespace telvano::app::p2p {

using asio::ip::udp;

asio::awaitable<Prepared> prepare_direct(const core::P2pTicket& ticket, const core::SocketAddr& server_addr,
                                         core::relay::LinkReader& reader, core::relay::LinkWriter& writer,
                                         bool no_p2p, PrepTiming timing) {
    using namespace asio::experimental::awaitable_operators;
    const auto log = core::log::get("telvano_app::p2p");

    if (no_p2p) {
        // Tells the server that this side takes no part; whether that arrives changes nothing.
        const core::ClientMessage none = core::client::Candidates{};
        (void)co_await core::relay::send_to_server(writer, none);
        co_return NoDirectPath{};
    }

    const auto executor = co_await asio::this_coro::executor;
    udp::socket socket(executor);
    // Same address family as the server, since the probes go to its address from this socket. Port
    // 0 in the bind lets the system pick a free port, read back below for the candidate.
    const udp protocol = server_addr.v6 ? udp::v6() : udp::v4();
    std::error_code ec;
    socket.open(protocol, ec);
    if (!ec) socket.bind(udp::endpoint(protocol, 0), ec);
    if (ec) {
        log->warn("sem socket UDP para conexão direta: {}", core::IoError::from_error_code(ec).display());
        co_return NoDirectPath{};
    }
    const udp::endpoint local = socket.local_endpoint(ec);
    if (ec) co_return NoDirectPath{};

    const core::ClientMessage mine =
        core::client::Candidates{core::punch::local_addr_toward(local.port(), server_addr)};
    if (!co_await core::relay::send_to_server(writer, mine)) co_return NoDirectPath{};

    // The limit counts from the moment the candidates are written.
    asio::steady_timer limit(executor, timing.candidate_wait);
    core::SocketAddr probe_to = server_addr;
    probe_to.port = ticket.udp_port;
    // The first to finish cancels the other two, and the index in the result says which it was.
    // The probe has no successful end here: if it finishes first, there is no direct path.
    auto first = co_await (
        core::relay::recv_from_server(reader) ||
        core::punch::probe(socket, core::punch::to_endpoint(probe_to), ticket.token, timing.probe_period) ||
        limit.async_wait(core::wire::detail::kNoThrow));

    if (auto* probe_end = std::get_if<1>(&first)) {
        log->warn("sonda UDP falhou: {}", core::debug_string(std::optional<core::CoreError>(*probe_end)));
        co_return NoDirectPath{};
    }
    if (first.index() == 2) {
        log->warn("servidor não devolveu candidatos a tempo");
        co_return NoDirectPath{};
    }
    core::Result<core::ServerMessage>& message = std::get<0>(first);
    if (!message) {
        log->warn("ligação com o servidor falhou durante a preparação: {}", message.error().message());
        Prepared failed = NoDirectPath{std::move(message.error())};
        co_return failed;
    }
    if (auto* peer = std::get_if<core::server::PeerCandidates>(&*message)) {
        std::vector<core::SocketAddr> candidates = core::punch::peer_candidates(*peer);
        // A side run with no_p2p sends an empty list, so this is an ordinary end and carries no
        // error.
        if (candidates.empty()) {
            log->debug("outro lado não participa da conexão direta");
            co_return NoDirectPath{};
        }
        log->debug("candidatos do outro par{}",
                   core::log::field("candidates", core::debug_string(candidates)));
        // The socket goes along, because its port is the one already announced and probed from.
        Prepared prep = DirectPrep{std::move(socket), std::move(candidates), ticket.nonce};
        co_return prep;
    }
    if (auto* relayed = std::get_if<core::server::Relay>(&*message)) {
        log->debug("outro lado já decidiu pelo relay antes dos candidatos");
        // This message has been read off the link and cannot be read again, so its data travels in
        // the result.
        Prepared early = EarlyChoice{std::move(relayed->data)};
        co_return early;
    }
    log->warn("esperava candidatos, veio {}; sem conexão direta", core::wire::debug_server_message(*message));
    // What relay::recv makes of the message it will no longer see.
    core::CoreError ended = core::CoreError::unexpected();
    if (std::holds_alternative<core::server::PeerGone>(*message)) ended = core::CoreError::closed();
    if (const auto* e = std::get_if<core::server::Error>(&*message)) {
        ended = core::CoreError::server(std::string(core::wire::fmt_error_code(e->code)));
    }
    Prepared gone = NoDirectPath{std::move(ended)};
    co_return gone;
}

}  // namespace telvano::app::p2p
