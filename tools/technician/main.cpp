// telvano-technician: a scriptable technician peer for tests and the demo.

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <CLI/CLI.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <charconv>
#include <csignal>
#include <iostream>

#include "peer.hpp"
#include "telvano/core/log.hpp"

namespace {

using namespace telvano;

// Turns 64 hex digits into 32 bytes, two digits per byte, so "0a" gives 10. The length is checked
// first, which keeps the pointer arithmetic below inside the string for all 32 rounds.
std::optional<std::array<std::uint8_t, 32>> parse_key(std::string_view hex) {
    if (hex.size() != 64) return std::nullopt;
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < 32; ++i) {
        unsigned b = 0;
        const auto [end, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, b, 16);
        // from_chars stops quietly at the first character that is no hex digit, so the end pointer
        // must be compared too: "1g" parses as 1 without an error and is refused only because one
        // character is left over.
        if (ec != std::errc() || end != hex.data() + 2 * i + 2) return std::nullopt;
        key[i] = static_cast<std::uint8_t>(b);
    }
    return key;
}

// "123 456 789" or "123456789".
std::optional<core::DeviceId> parse_id(std::string_view text) {
    // Spaces are dropped wherever they stand, and any other character that is no digit refuses the
    // whole text. Leading zeros count as digits: "000 000 012" is accepted and gives the id 12.
    std::string digits;
    for (const char c : text) {
        if (c == ' ') continue;
        if (c < '0' || c > '9') return std::nullopt;
        digits += c;
    }
    if (digits.size() != 9) return std::nullopt;
    // Nine digits reach at most 999,999,999, which fits 32 bits, so stoul cannot overflow here and
    // the cast loses nothing.
    return core::DeviceId{static_cast<std::uint32_t>(std::stoul(digits))};
}

}  // namespace

// Checks every option and parses the whole script before the network is touched, so a mistake in
// usage ends with status 2 and no connection made. After that the status is the one
// technician::run returns, or kExitFailed when it throws.
int main(int argc, char** argv) {
    // The log goes to stderr because the outcome lines are printed on stdout, where a test reads
    // them; mixing the two would disturb that output.
    core::log::configure({std::make_shared<spdlog::sinks::stderr_sink_mt>()}, core::log::Filter{});

    CLI::App app("Técnico de teste do Telvano: conecta a um dispositivo e segue um roteiro",
                 "telvano-technician");
    std::string server = "127.0.0.1:7000";
    std::string server_key;
    std::string id;
    std::string password;
    std::string script = "frames:1,bye";
    std::string png;
    std::string audio_out;
    std::string camera_png;
    std::string fault = "none";
    std::string transport = "relay";
    unsigned end_wait_ms = 10'000;
    unsigned busy_wait_ms = 0;
    unsigned candidate_wait_ms = 6'000;
    app.add_option("--server", server, "endereço do servidor de encontro (host:porta)")
        ->capture_default_str();
    app.add_option("--server-key", server_key, "chave pública Ed25519 do servidor a fixar (64 dígitos hex)");
    app.add_option("--id", id, "ID do dispositivo (9 dígitos)")->required();
    app.add_option("--password", password, "senha da sessão")->required();
    app.add_option(
           "--script", script,
           "passos separados por vírgula: frames[:N], wait:MS, ping, caps:F, move:X:Y, click[:left|right|"
           "middle], key:[ctrl+][alt+][shift+][win+]NOME, text:TEXTO (\\, vírgula, \\\\ barra invertida), "
           "full, save, bye, chat:TEXTO, invite:audio|video|both, "
           "media:MIC:CAM, "
           "record:full|call|off, audio:MS[:HZ], video:N, bad-audio, bad-video, until-chat:TEXTO, "
           "until-media:MIC:CAM, until-file:CAMINHO")
        ->capture_default_str();
    app.add_option("--png", png, "onde salvar a última tela (PNG)");
    app.add_option("--audio-out", audio_out, "onde salvar o áudio recebido (WAV de 16 kHz)");
    app.add_option("--camera-png", camera_png, "onde salvar a última imagem da câmera (PNG)");
    app.add_option("--fault", fault,
                   "none, wrong-password, wrong-version, proof-first, tampered-record, replayed-counter, "
                   "abrupt-close, vanish, no-quic, wrong-alpn, stray-punches")
        ->capture_default_str();
    app.add_option("--transport", transport,
                   "relay ou direct (direct: punches até o host responder; sem resposta, relay)")
        ->capture_default_str();
    app.add_option("--candidate-wait-ms", candidate_wait_ms, "quanto esperar os candidatos do host (direct)")
        ->capture_default_str();
    app.add_option("--end-wait-ms", end_wait_ms, "quanto esperar o host encerrar após o roteiro")
        ->capture_default_str();
    app.add_option("--busy-wait-ms", busy_wait_ms,
                   "por quanto tempo pedir de novo um dispositivo ocupado (aguardando após uma tentativa)")
        ->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports a request for help as a parse error too, with exit code 0. That stays a
        // success, while its other codes are folded into 2 like the checks below.
        return app.exit(e) == 0 ? 0 : 2;
    }

    technician::Options opt;
    opt.server = server;
    // Without the option, opt.server_key stays unset and the server's key is accepted with a
    // printed warning. A key that was given but does not parse must stop here, or the run would go
    // on unpinned.
    if (!server_key.empty()) {
        opt.server_key = parse_key(server_key);
        if (!opt.server_key) {
            std::cerr << "--server-key inválida\n";
            return 2;
        }
    }
    const auto target = parse_id(id);
    if (!target) {
        std::cerr << "--id inválido: " << id << "\n";
        return 2;
    }
    opt.target = *target;
    opt.password = password;
    auto steps = technician::parse_script(script);
    // parse_script returns either the steps or an error text ready to print, which already names
    // the step it refused.
    if (auto* err = std::get_if<std::string>(&steps)) {
        std::cerr << *err << "\n";
        return 2;
    }
    opt.script = std::move(std::get<std::vector<technician::Step>>(steps));
    if (!png.empty()) opt.png = png;
    if (!audio_out.empty()) opt.audio_out = audio_out;
    if (!camera_png.empty()) opt.camera_png = camera_png;
    const auto f = technician::parse_fault(fault);
    if (!f) {
        std::cerr << "--fault desconhecida: " << fault << "\n";
        return 2;
    }
    opt.fault = *f;
    if (transport != "relay" && transport != "direct") {
        std::cerr << "--transport deve ser relay ou direct\n";
        return 2;
    }
    opt.direct = transport == "direct";
    opt.end_wait = std::chrono::milliseconds(end_wait_ms);
    opt.busy_wait = std::chrono::milliseconds(busy_wait_ms);
    opt.candidate_wait = std::chrono::milliseconds(candidate_wait_ms);

    // A write to a socket the other end has closed raises SIGPIPE, which kills the process by
    // default. Ignored, it becomes an ordinary error that the sending code can report.
    std::signal(SIGPIPE, SIG_IGN);
    asio::io_context ctx(1);
    // Starts as a failure, so the process does not claim success if the loop runs dry before the
    // completion handler has set it.
    int status = technician::kExitFailed;
    // The handler receives whatever escaped the coroutine. It runs inside ctx.run(), so the
    // captured status is still alive and is set before main returns it.
    asio::co_spawn(ctx, technician::run(std::move(opt)), [&](std::exception_ptr e, int code) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                fmt::print("erro interno: {}\n", x.what());
            }
        }
        status = e ? technician::kExitFailed : code;
    });
    ctx.run();
    return status;
}
