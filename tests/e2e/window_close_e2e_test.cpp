// The host window's ends under Xvfb: the title bar's × during a session asks first and ends
// nothing, and a window that another client destroys ends the program as a close does, with
// status 0, instead of through Xlib's default handler.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/process.hpp"
#include "support/technician.hpp"

// Xlib after the project's headers (its macros clash with them).
#include <X11/Xlib.h>

#include "e2e/window_host_fixture.hpp"

namespace {

using namespace telvano;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::grouped;

class WindowHostClose : public test::WindowHostFixture {
protected:
    // The host window, once it is up and out of the capture.
    std::optional<Window> host_window(const std::string& id) {
        if (!await_output("janelas escondidas da captura de tela")) return std::nullopt;
        const std::string title = "Velmora — " + grouped(id);
        return test::top_level_window(painter_->display(), [&](const std::string& t) { return t == title; });
    }
};

TEST_F(WindowHostClose, TheCrossDuringASessionEndsNothing) {
    const std::string id = device_id();
    start_window({});
    ASSERT_TRUE(await_output("registrado no servidor")) << output();
    const fs::path go_on = tmp_.path() / "segue";
    auto tech = held_technician(id, go_on);
    ASSERT_TRUE(await_output("canal cifrado ativo")) << output();
    const auto window = host_window(id);
    ASSERT_TRUE(window) << output();

    test::send_window_manager_close(painter_->display(), *window);
    // The question shows in the window; the program, its session and its window stay.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(test::reap_within(pid_, 0s)) << output();
    EXPECT_EQ(output().find("janela fechada; encerrando"), std::string::npos) << output();
    EXPECT_EQ(output().find("interface pediu para encerrar"), std::string::npos) << output();

    std::ofstream(go_on).close();
    const auto out = tech.wait();
    EXPECT_EQ(out.status, 0) << out.text() << output();
    // SIGTERM still closes at once, without a question (the fixture's teardown checks status 0).
}

TEST_F(WindowHostClose, AWindowDestroyedByAnotherClientClosesTheProgram) {
    const std::string id = device_id();
    for (const char* renderer : {"VELMORA_RENDERER=software", "VELMORA_RENDERER=glow"}) {
        SCOPED_TRACE(renderer);
        start_window({renderer});
        const auto window = host_window(id);
        ASSERT_TRUE(window) << output();
        Display* dpy = painter_->display();
        XDestroyWindow(dpy, *window);
        XSync(dpy, False);
        const std::optional<int> code = test::reap_within(pid_, 30s);
        if (code) pid_ = -1;
        EXPECT_EQ(code, 0) << output();
        EXPECT_NE(output().find("a janela não existe mais no servidor X ("), std::string::npos) << output();
        EXPECT_NE(output().find("janela fechada; encerrando"), std::string::npos) << output();
        EXPECT_EQ(output().find("X Error of failed request"), std::string::npos) << output();
        fs::remove(out_);
    }
}

}  // namespace
