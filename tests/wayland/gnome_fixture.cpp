#include "wayland/gnome_fixture.hpp"

namespace telvano::test {
namespace {

std::unique_ptr<GnomeSession> session;
std::string error;

// The program runs inside the session: the code under test finds its bus, PipeWire, Wayland and
// Xwayland where a program of the session finds them.
void export_env() {
    for (const std::string& entry : session->env()) {
        const auto eq = entry.find('=');
        ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
}

// Started on the main thread, before the first test: its processes die with the thread that
// started them.
class GnomeEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        // The stand-in for the person at the computer, for the sharing indicator's stop; IBus
        // runs, as on a default install.
        auto s = GnomeSession::start(
            {.extensions = {TELVANO_SOURCE_DIR "/tests/fixtures/gnome-shell/sharing-indicator@telvano.test"},
             .input_method = true});
        if (s) {
            session = std::move(*s);
            export_env();
        } else {
            error = "the GNOME session did not start: " + s.error();
        }
    }
    void TearDown() override { session.reset(); }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new GnomeEnvironment);

}  // namespace

GnomeSession* gnome_session() {
    return session.get();
}

const std::string& gnome_session_error() {
    return error;
}

std::expected<void, std::string> restart_compositor() {
    auto r = session->restart_compositor();
    if (r) export_env();
    return r;
}

}  // namespace telvano::test
