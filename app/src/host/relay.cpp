/*
 * Turns a server address text into a link whose server has signed a fresh challenge. connect runs
 * the steps in a fixed order: split and resolve the address, try the endpoints one by one, tune
 * the socket, then send the challenge and check the answer. Each step feeds the next, and a
 * failure ends the call with that step's error, except in tuning, which is best effort. A
 * ServerLink exists only once the hello has passed.
 */
#include "host/relay.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <string>
#include <vector>

#include "telvano/core/runtime/blocking.hpp"
#include "telvano/core/crypto/crypto.hpp"
#include "telvano/core/crypto/id.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/socket_addr.hpp"
#include "telvano/platform/net.hpp"

namespace telvano::app::relay {
namespace {

using asio::ip::tcp;
using core::CoreError;
using core::IoError;

// Errors arrive as a value in the result tuple instead of being thrown, so connect_first can go on
// to the next endpoint.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

std::shared_ptr<spdlog::logger> logger() {
    static const auto l = core::log::get("telvano_app::relay");
    return l;
}

CoreError io_error(const std::error_code& ec) {
    return CoreError::io_code(ec);
}

struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};

// "host:port" split at the last colon; a bracketed host loses its brackets. The port is
// required: nothing adds a default one.
core::Result<HostPort> split_host_port(std::string_view text) {
    // The last colon is the separator because an IPv6 host has colons of its own: "[::1]:7000"
    // gives host "[::1]" and port "7000".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return core::fail(CoreError::io(IoError::other("invalid socket address")));
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end check refuses trailing text such as "80x", and the range check comes before the
    // narrowing below, which would turn 65536 into 0.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
        return core::fail(CoreError::io(IoError::other("invalid port value")));
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return HostPort{std::string(host), static_cast<std::uint16_t>(value)};
}

// An IPv4 literal, or an IPv6 literal written in brackets, is used as it stands.
std::optional<tcp::endpoint> literal_endpoint(std::string_view text, const HostPort& hp) {
    std::error_code ec;
    // Brackets are looked for in the original text, since split_host_port has already removed them
    // from hp.host.
    const bool bracketed = text.starts_with('[');
    if (bracketed) {
        const asio::ip::address_v6 a = asio::ip::make_address_v6(hp.host, ec);
        if (!ec) return tcp::endpoint(a, hp.port);
        return std::nullopt;
    }
    const asio::ip::address_v4 a = asio::ip::make_address_v4(hp.host, ec);
    if (!ec) return tcp::endpoint(a, hp.port);
    return std::nullopt;
}

// The text is read only before the first suspension; the job owns its host and port, as it runs on
// another thread.
asio::awaitable<core::Result<std::vector<tcp::endpoint>>> resolve(std::string_view text) {
    auto hp = split_host_port(text);
    if (!hp) co_return core::fail(std::move(hp.error()));
    if (auto ep = literal_endpoint(text, *hp)) co_return std::vector<tcp::endpoint>{*ep};
    // The system resolver blocks, so it runs on the blocking pool.
    auto job = [hp = std::move(*hp)]() -> core::Result<std::vector<tcp::endpoint>> {
        // This context is never run: the resolver needs one to be built, but the synchronous
        // resolve does its work in the calling thread.
        asio::io_context ctx;
        tcp::resolver resolver(ctx);
        std::error_code ec;
        const auto results =
            resolver.resolve(hp.host, std::to_string(hp.port), tcp::resolver::numeric_service, ec);
        if (ec) return core::fail(io_error(ec));
        std::vector<tcp::endpoint> out;
        for (const auto& entry : results) out.push_back(entry.endpoint());
        return out;
    };
    co_return co_await core::spawn_blocking(std::move(job));
}

// Tries the endpoints in the given order and returns the first socket that connects. When all
// fail, the error of the last attempt is the one reported.
asio::awaitable<core::Result<tcp::socket>> connect_first(const std::vector<tcp::endpoint>& endpoints) {
    tcp::socket socket(co_await asio::this_coro::executor);
    if (endpoints.empty())
        co_return core::fail(CoreError::io(IoError::other("could not resolve to any address")));
    std::error_code last;
    for (const tcp::endpoint& ep : endpoints) {
        std::error_code ignored;
        // A failed attempt leaves the socket open with that endpoint's protocol. Closing it lets
        // async_connect open a new one, which matters when an IPv4 address follows an IPv6 one.
        socket.close(ignored);
        auto [ec] = co_await socket.async_connect(ep, kNoThrow);
        if (!ec) co_return std::move(socket);
        last = ec;
    }
    co_return core::fail(io_error(last));
}

// Failures here never end the connection. The probe times are set only once keep-alive itself is
// on.
void tune(tcp::socket& socket) {
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::error_code ec;
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    if (ec) {
        logger()->debug("keepalive não pôde ser ligado: {}", IoError::from_error_code(ec).display());
        return;
    }
    if (auto r = platform::net::set_keepalive(socket.native_handle(), kKeepAliveIdle, kKeepAliveInterval);
        !r) {
        logger()->debug("keepalive não pôde ser ligado: {}", r.error().display());
    }
}

// The server's answer to our hello, checked in order: version, then (with a pinned key) the
// key itself, then the signature over our challenge.
core::Result<std::array<std::uint8_t, 32>> check_hello(const core::ServerMessage& answer,
                                                       const std::array<std::uint8_t, 32>& challenge,
                                                       const std::optional<ServerKey>& pinned) {
    if (const auto* e = std::get_if<core::server::Error>(&answer)) {
        return core::fail(CoreError::server(std::string(core::wire::fmt_error_code(e->code))));
    }
    const auto* hello = std::get_if<core::server::Hello>(&answer);
    // An Error message was reported above with its code; any other message that is not a Hello is
    // out of order here.
    if (!hello) return core::fail(CoreError::unexpected());
    if (hello->version != core::kLinkVersion)
        return core::fail(CoreError::version(core::kLinkVersion, hello->version));
    // A pinned key decides whose signature counts: a server presenting any other key is refused
    // before anything it signed is looked at.
    if (pinned && !core::crypto::ct_eq32(hello->public_key, *pinned)) {
        return core::fail(CoreError::server_key_mismatch());
    }
    // The signature must cover the challenge drawn for this connection, so an answer recorded from
    // an earlier one does not verify.
    if (!core::id::verify_server_auth(hello->public_key, challenge, core::ByteView(hello->signature))) {
        return core::fail(CoreError::crypto());
    }
    if (pinned) {
        logger()->info("identidade do servidor verificada (chave fixada)");
    } else {
        // Without a pin the signature proves only that the peer holds the key it presented, not
        // whose key that is. Each byte prints as two digits, so 5 shows as "05".
        logger()->warn(
            "chave do servidor NÃO fixada; conectado sem verificar identidade. Chave apresentada: {:02x}",
            fmt::join(hello->public_key, ""));
    }
    return hello->nonce;
}

}  // namespace

asio::awaitable<core::Result<ServerLink>> connect(std::string_view server,
                                                  std::optional<ServerKey> server_key) {
    auto endpoints = co_await resolve(server);
    if (!endpoints) co_return core::fail(std::move(endpoints.error()));
    auto socket = co_await connect_first(*endpoints);
    if (!socket) co_return core::fail(std::move(socket.error()));
    tune(*socket);
    // Asking for the peer fails if the connection has already dropped. It has to be done here,
    // because split_link takes the socket over.
    std::error_code ec;
    const tcp::endpoint peer = socket->remote_endpoint(ec);
    if (ec) co_return core::fail(io_error(ec));

    auto halves = core::relay::split_link(std::move(*socket));
    core::relay::LinkReader& reader = halves.first;
    core::relay::LinkWriter& writer = halves.second;
    std::array<std::uint8_t, 32> challenge{};
    core::crypto::random_bytes(challenge);
    const core::ClientMessage hello = core::client::Hello{core::kLinkVersion, challenge};
    if (auto sent = co_await core::relay::send_to_server(writer, hello); !sent) {
        co_return core::fail(std::move(sent.error()));
    }
    auto answer = co_await core::relay::recv_from_server(reader);
    if (!answer) co_return core::fail(std::move(answer.error()));
    auto nonce = check_hello(*answer, challenge, server_key);
    if (!nonce) co_return core::fail(std::move(nonce.error()));
    // The reader and writer references point into halves, so both are moved out only now, after
    // the hello has finished using them.
    co_return ServerLink{core::endpoint_addr(peer), std::move(reader), std::move(writer), *nonce};
}

}  // namespace telvano::app::relay
