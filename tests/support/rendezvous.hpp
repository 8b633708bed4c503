#pragma once
// Runs the real telvano-rendezvous on loopback for one test, with the test key pair of
// tests/fixtures/, and stops it at the end. Its log goes to the test's standard error. A server
// that did not end cleanly on the stop (it died on its own, or a sanitizer reported at its exit)
// fails the test: what its clients did after it died would go unseen.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace telvano::test {

inline std::string fixture_path(const std::string& name) {
    return std::string(TELVANO_SOURCE_DIR) + "/tests/fixtures/" + name;
}

// The public key of the test server, as 64 hex digits.
inline std::string server_public_key_hex() {
    std::ifstream in(fixture_path("server_key.pub"));
    std::string key;
    in >> key;
    return key;
}

class Rendezvous {
public:
    // `listen` is "127.0.0.1:0", "[::1]:0" or a fixed port (to come back on the same one).
    explicit Rendezvous(std::vector<std::string> args = {}, std::string listen = "127.0.0.1:0")
        : args_(std::move(args)), listen_(std::move(listen)) {
        start();
    }
    Rendezvous(const Rendezvous&) = delete;
    Rendezvous& operator=(const Rendezvous&) = delete;
    ~Rendezvous() { stop(); }

    // "127.0.0.1:45678" or "[::1]:45678".
    const std::string& address() const { return address_; }
    std::uint16_t port() const { return port_; }
    std::uint16_t udp_port() const { return udp_port_; }

    void stop() {
        if (pid_ <= 0) return;
        stop_cleanly(pid_, SIGTERM, std::chrono::seconds(20), "telvano-rendezvous",
                     [] { return std::string(); });
        pid_ = -1;
    }

    // Starts again on the same address and port, with other switches if given.
    void restart(std::optional<std::vector<std::string>> args = std::nullopt) {
        stop();
        if (args) args_ = std::move(*args);
        listen_ = address_;
        start();
    }

private:
    void start() {
        const std::string binary = TELVANO_BINARY_DIR "/tools/telvano-rendezvous";
        std::vector<std::string> argv_s = {binary, "--listen", listen_, "--key-file",
                                           fixture_path("server_key.seed")};
        argv_s.insert(argv_s.end(), args_.begin(), args_.end());
        ChildLaunch launch;
        launch.argv = std::move(argv_s);
        const Started child = start_child(std::move(launch), "telvano-rendezvous não iniciou");
        pid_ = child.pid;
        const int out = child.out;
        // The first line names the ports: "ouvindo tcp=127.0.0.1:45678 udp=45679".
        std::string line;
        char c = 0;
        pollfd pfd{out, POLLIN, 0};
        while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 10'000) > 0 &&
               ::read(out, &c, 1) == 1) {
            line += c;
        }
        ::close(out);
        static const std::regex ports(R"(ouvindo tcp=(.*):(\d+) udp=(\d+)\n)");
        std::smatch m;
        if (!std::regex_match(line, m, ports)) {
            stop();
            throw std::runtime_error("telvano-rendezvous: " + line);
        }
        address_ = m[1].str() + ":" + m[2].str();
        port_ = static_cast<std::uint16_t>(std::stoi(m[2].str()));
        udp_port_ = static_cast<std::uint16_t>(std::stoi(m[3].str()));
    }

    std::vector<std::string> args_;
    std::string listen_;
    pid_t pid_ = -1;
    std::string address_;
    std::uint16_t port_ = 0;
    std::uint16_t udp_port_ = 0;
};

}  // namespace telvano::test
