#pragma once
// A technician's put or get far larger than any session carries, for tests that end the host
// midway through it, and what the technician must then see.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "support/technician.hpp"

namespace telvano::test {

class EndlessTransfer {
public:
    enum class Way { Put, Get };

    // A 64 GiB file under `dir`, sparse, so that it costs no disk, and the folder it goes to:
    // the technician's own file to the host, or the host's to the technician.
    explicit EndlessTransfer(const std::filesystem::path& dir, Way way = Way::Put)
        : way_(way), source_(dir / "grande.bin"), dest_(dir / "parcial") {
        std::filesystem::create_directories(dest_);
        std::ofstream(source_).close();
        std::filesystem::resize_file(source_, std::uintmax_t{64} << 30);
    }

    // The transfer, then the wait for its outcome and Bye. The test's paths need no escapes.
    std::string script() const {
        if (way_ == Way::Get) return "get:" + source_.string() + ":" + received() + ",sync:60000,bye";
        return "put:" + source_.string() + ":" + dest_.string() + ",sync:60000,bye";
    }

    // Whether the receiving side has written part of the file within `limit`.
    bool midway(std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        const std::filesystem::path part =
            way_ == Way::Get ? std::filesystem::path(received()) : dest_ / "grande.bin.part";
        for (;;) {
            std::error_code ec;
            if (std::filesystem::file_size(part, ec) > 0 && !ec) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    std::string received() const { return (dest_ / "grande.bin").string(); }

    Way way_;
    std::filesystem::path source_;
    std::filesystem::path dest_;
};

// The technician whose host ended midway, `noticed` after the signal: its session ended on the
// host's close, at once. The relay's server tells it when the host's link drops; a direct
// connection must be closed by the host, or the technician learns of the end only at the QUIC
// idle timeout, 30 s on (the smaller of the two sides'); a third of that holds on a loaded
// machine.
inline void expect_ended_at_once(const TechnicianProcess::Outcome& out, const std::string& transport,
                                 std::chrono::steady_clock::duration noticed) {
    EXPECT_EQ(out.status, 0) << out.text();
    EXPECT_TRUE(out.has(transport == "direct" ? "transporte: direto" : "transporte: relay")) << out.text();
    EXPECT_TRUE(out.has("fim: conexão encerrada pelo outro lado")) << out.text();
    EXPECT_LT(noticed, std::chrono::seconds(10)) << out.text();
}

}  // namespace telvano::test
