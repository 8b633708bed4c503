// telvano-rendezvous: the rendezvous server for tests and the demo, on loopback.

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <CLI/CLI.hpp>
#include <asio/signal_set.hpp>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "server.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/socket_addr.hpp"

namespace {

using namespace telvano;

// "[::1]:7000" gives host "[::1]" and port 7000. Searching for the last colon keeps those inside
// an IPv6 address out of the split. The host must be a numeric address; names are not resolved.
std::optional<asio::ip::tcp::endpoint> parse_listen(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    unsigned p = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The port is read into a wider type first, so 65536 is refused here instead of wrapping to 0
    // in the cast below.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p > 65535)
        return std::nullopt;
    // make_address takes an IPv6 address without the brackets.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::error_code aec;
    const asio::ip::address a = asio::ip::make_address(std::string(host), aec);
    if (aec) return std::nullopt;
    return asio::ip::tcp::endpoint(a, static_cast<std::uint16_t>(p));
}

// The key file holds the 32-byte seed as 64 hex digits, white space around them allowed.
std::optional<core::Secret<32>> read_seed(const std::string& path) {
    // Returns nothing both for a file that cannot be opened and for one with the wrong content;
    // the caller reports the two alike.
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string digits;
    for (const char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
    }
    // The file's text holds the private seed, so it is overwritten as soon as the digits are
    // copied out. The digits get the same treatment below, also when they do not parse.
    core::secure_wipe(text.data(), text.size());
    std::optional<core::Secret<32>> out;
    if (digits.size() == 64) {
        core::Secret<32> seed;
        bool ok = true;
        // Digits 2i and 2i+1 make byte i, so "0aff..." starts with 0x0a, 0xff. The first bad pair
        // ends the loop, and out stays empty.
        for (std::size_t i = 0; i < 32 && ok; ++i) {
            unsigned b = 0;
            const auto [end, ec] = std::from_chars(digits.data() + 2 * i, digits.data() + 2 * i + 2, b, 16);
            ok = ec == std::errc() && end == digits.data() + 2 * i + 2;
            seed.data()[i] = static_cast<std::uint8_t>(b);
        }
        if (ok) out = std::move(seed);
    }
    core::secure_wipe(digits.data(), digits.size());
    return out;
}

}  // namespace

// Exit codes: 0 after help or a stop by signal, 1 when the sockets cannot be opened, 2 for a bad
// option or key file. The options are all checked before a socket is opened.
int main(int argc, char** argv) {
    // The log goes to stderr, which leaves stdout to the line with the ports.
    core::log::configure({std::make_shared<spdlog::sinks::stderr_sink_mt>()}, core::log::Filter{});

    CLI::App app("Servidor de encontro do Telvano para testes e demonstração", "telvano-rendezvous");
    std::string listen = "127.0.0.1:7000";
    std::string key_file;
    std::uint16_t udp_port = 0;
    std::uint16_t hello_version = core::kLinkVersion;
    std::string signature = "good";
    std::vector<std::string> injections;
    bool no_ticket = false;
    bool withhold = false;
    unsigned delay_ms = 0;
    app.add_option("--listen", listen, "endereço e porta TCP (porta 0: qualquer uma livre)")
        ->capture_default_str();
    app.add_option("--key-file", key_file, "arquivo com a semente Ed25519 do servidor (64 dígitos hex)")
        ->required();
    app.add_option("--udp-port", udp_port, "porta UDP das sondas (0: qualquer uma livre)")
        ->capture_default_str();
    app.add_option("--hello-version", hello_version, "versão anunciada no Hello do servidor")
        ->capture_default_str();
    app.add_option("--signature", signature, "good, bad, short, long, missing, foreign ou invalid-key")
        ->capture_default_str();
    app.add_option(
        "--inject", injections,
        "MOMENTO[*N]=ITEM,...: hello, register, registered, connected, available; itens close, cut, "
        "malformed, oversize, wait:MS, hello, registered[:ID], peer-connected[:none], peer-candidates, "
        "peer-gone, relay[:HEX], error:CÓDIGO");
    app.add_flag("--no-ticket", no_ticket, "PeerConnected sem bilhete de conexão direta");
    app.add_flag("--withhold-candidates", withhold, "nunca envia PeerCandidates");
    app.add_option("--candidates-delay-ms", delay_ms, "atraso antes de enviar PeerCandidates");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports a request for help as a ParseError too, with exit code 0; other parse
        // errors become 2 whatever their own code.
        return app.exit(e) == 0 ? 0 : 2;
    }

    rendezvous::Options opt;
    const auto at = parse_listen(listen);
    if (!at) {
        std::cerr << "endereço inválido: " << listen << "\n";
        return 2;
    }
    opt.listen = *at;
    opt.udp_port = udp_port;
    auto seed = read_seed(key_file);
    if (!seed) {
        std::cerr << "semente ilegível em " << key_file << "\n";
        return 2;
    }
    opt.seed = std::move(*seed);
    opt.hello_version = hello_version;
    const auto sig = rendezvous::parse_signature_fault(signature);
    if (!sig) {
        std::cerr << "--signature desconhecido: " << signature << "\n";
        return 2;
    }
    opt.signature = *sig;
    // Order is kept, since take_injection picks the first entry that still applies. The first bad
    // entry ends the program.
    for (const std::string& text : injections) {
        auto parsed = rendezvous::parse_injection(text);
        if (auto* err = std::get_if<std::string>(&parsed)) {
            std::cerr << *err << "\n";
            return 2;
        }
        opt.injections.push_back(std::move(std::get<rendezvous::Injection>(parsed)));
    }
    opt.no_ticket = no_ticket;
    opt.withhold_candidates = withhold;
    opt.candidates_delay = std::chrono::milliseconds(delay_ms);

    // The context is declared before the server that refers to it, so it is destroyed after it. A
    // single thread runs it, and the server's maps and connections are used without locks.
    asio::io_context ctx(1);
    rendezvous::Server server(ctx, std::move(opt));
    if (auto err = server.start()) {
        std::cerr << "não foi possível escutar: " << *err << "\n";
        return 1;
    }
    // The handlers stand before the port line is printed, so a test may send SIGTERM as soon as it
    // has read that line.
    asio::signal_set signals(ctx, SIGINT, SIGTERM);
    signals.async_wait([&](const std::error_code&, int) { ctx.stop(); });
    // A write to a connection the peer has closed should come back as an error to the coroutine,
    // not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    // Tests read this line for the ports.
    fmt::print("ouvindo tcp={} udp={}\n", core::endpoint_addr(server.tcp_endpoint()).to_string(),
               server.udp_port());
    // stdout is block buffered when it is a pipe, and run does not return until the server stops;
    // without the flush a waiting test would not see the ports.
    std::fflush(stdout);
    ctx.run();
    return 0;
}
