#pragma once
// The test program's one GNOME session, started before the first test and stopped after the
// last, and what the tests start in it: the Wayland test client. The program's own environment
// is the session's (XDG_RUNTIME_DIR, the bus, WAYLAND_DISPLAY, DISPLAY), as for a program of the
// session.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/gnome_session.hpp"

namespace telvano::test {

// The session, or the reason it could not start.
GnomeSession* gnome_session();
const std::string& gnome_session_error();
// A new compositor after a test ended the old one; the program's environment follows it.
std::expected<void, std::string> restart_compositor();

// Tests that need the session: the test fails with the reason when there is none.
class GnomeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(gnome_session(), nullptr) << gnome_session_error(); }
    GnomeSession& gnome() { return *gnome_session(); }
};

// telvano-wayland-client in the session, with `args`; its log lines come through output().
class WaylandClient {
public:
    WaylandClient(GnomeSession& session, std::vector<std::string> args) {
        args.insert(args.begin(), TELVANO_BINARY_DIR "/tools/telvano-wayland-client");
        std::vector<std::string> env = session.env();
        env.push_back("PATH=/usr/bin:/bin");
        child_ = std::make_unique<Child>(std::move(args), std::move(env));
    }
    // Waits for its first picture on screen: "pronto W H".
    bool ready(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return child_->wait_for("pronto", 1, limit);
    }
    bool wait_for(const std::string& text, std::size_t count = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return child_->wait_for(text, count, limit);
    }
    const std::string& output() const { return child_->output(); }
    void signal(int sig) { child_->signal(sig); }

private:
    std::unique_ptr<Child> child_;
};

}  // namespace telvano::test
