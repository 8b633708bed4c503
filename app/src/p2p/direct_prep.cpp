/*
 * Settles, before the transport is chosen, whether the host has a UDP socket and peer addresses to
 * punch toward. The coroutine runs straight down: it opens the socket, hands socket and link to
 * the candidate exchange, then sorts what came back and returns at the first case that fits. An
 * empty NoDirectPath leaves the caller free to go on reading the link, while one carrying an error
 * makes it give up. The socket stays a local until a DirectPrep takes it, so any other return
 * after it was opened closes it.
 */
#include "p2p/direct_prep.hpp"

#include <asio/this_coro.hpp>
#include <optional>

#include "telvano/core/log.hpp"
#include "telvano/core/log_fields.hpp"
#include "telvano/core/text/debug_render.hpp"

namespace telvano::app::p2p {

using asio::ip::udp;

asio::awaitable<Prepared> prepare_direct(const core::P2pTicket& ticket, const core::SocketAddr& server_addr,
                                         core::relay::LinkReader& reader, core::relay::LinkWriter& writer,
                                         bool no_p2p, PrepTiming timing) {
    const auto log = core::log::get("telvano_app::p2p");

    if (no_p2p) {
        // Tells the server that this side takes no part; whether that arrives changes nothing.
        const core::ClientMessage none = core::client::Candidates{};
        (void)co_await core::relay::send_to_server(writer, none);
        co_return NoDirectPath{};
    }

    core::Result<udp::socket> opened =
        core::punch::open_session_socket(co_await asio::this_coro::executor, server_addr);
    if (!opened) {
        log->warn("sem socket UDP para conexão direta: {}", opened.error().io_error().display());
        co_return NoDirectPath{};
    }
    udp::socket socket = std::move(*opened);

    core::Result<core::punch::CandidateWait> waited = co_await core::punch::exchange_candidates(
        socket, ticket, server_addr, reader, writer, timing.candidate_wait, timing.probe_period);
    if (!waited) co_return NoDirectPath{};
    if (auto* probe_end = std::get_if<core::punch::ProbeFailed>(&*waited)) {
        log->warn("sonda UDP falhou: {}",
                  core::debug_string(std::optional<core::CoreError>(probe_end->error)));
        co_return NoDirectPath{};
    }
    if (std::holds_alternative<core::punch::CandidateWaitOver>(*waited)) {
        log->warn("servidor não devolveu candidatos a tempo");
        co_return NoDirectPath{};
    }
    // Two results are nested: the outer one, checked above, belongs to the exchange, and this
    // inner one to the read from the link. Only a failure of the inner one is handed to the
    // caller.
    core::Result<core::ServerMessage>& message = std::get<core::Result<core::ServerMessage>>(*waited);
    if (!message) {
        log->warn("ligação com o servidor falhou durante a preparação: {}", message.error().message());
        Prepared failed = NoDirectPath{std::move(message.error())};
        co_return failed;
    }
    if (auto* peer = std::get_if<core::server::PeerCandidates>(&*message)) {
        // The family of the server's address selects the candidates, because the socket is bound
        // to that family and cannot send to the other.
        core::punch::PunchTargets targets = core::punch::punch_targets(*peer, server_addr.v6);
        if (targets.over_limit > 0) {
            log->warn("candidatos do outro par limitados a {}{}{}", core::punch::kMaxPunchCandidates,
                      core::log::field("descartados", targets.over_limit),
                      core::log::field("outra_familia", targets.other_family));
        } else if (targets.other_family > 0) {
            log->debug("candidatos do outro par de outra família descartados{}",
                       core::log::field("descartados", targets.other_family));
        }
        // Candidates of the other family only still make a path: the host then sends no punch
        // but answers the technician's, which reach it from wherever its program punches.
        std::vector<core::SocketAddr> candidates = std::move(targets.kept);
        // With nothing kept but two candidates of the other family this is false, and the empty
        // list goes on into a DirectPrep. With nothing kept and none of the other family there is
        // no one to answer, so the socket is given up.
        if (candidates.empty() && targets.other_family == 0) {
            log->debug("outro lado não participa da conexão direta");
            co_return NoDirectPath{};
        }
        log->debug("candidatos do outro par{}",
                   core::log::field("candidates", core::debug_string(candidates)));
        Prepared prep = DirectPrep{std::move(socket), std::move(candidates), ticket.nonce};
        co_return prep;
    }
    if (auto* relayed = std::get_if<core::server::Relay>(&*message)) {
        log->debug("outro lado já decidiu pelo relay antes dos candidatos");
        Prepared early = EarlyChoice{std::move(relayed->data)};
        co_return early;
    }
    // Logged first, because the next step moves the message away.
    log->warn("esperava candidatos, veio {}; sem conexão direta", core::wire::debug_server_message(*message));
    // What relay::recv makes of the message it will no longer see.
    std::optional<core::Result<core::Bytes>> as_session = core::relay::session_payload(std::move(*message));
    core::CoreError ended = core::CoreError::unexpected();
    // Only an error from session_payload replaces the unexpected one. A payload or an empty
    // optional leaves it in place, so link_ended is set in either case.
    if (as_session && !*as_session) ended = std::move(as_session->error());
    Prepared gone = NoDirectPath{std::move(ended)};
    co_return gone;
}

}  // namespace telvano::app::p2p
