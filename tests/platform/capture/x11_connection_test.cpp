#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "support/xvfb.hpp"

// Xlib's macros clash with gtest: the X helper comes last.
#include "x11/x11_connection.hpp"

using telvano::platform::x11::Connection;
using telvano::platform::x11::process_exiting;

namespace {

TEST(X11Connection, ProtocolErrorsAreReturnedOnceAndTheConnectionLivesOn) {
    auto server = telvano::test::Xvfb::start();
    ASSERT_TRUE(server) << server.error();
    auto conn = Connection::open((*server)->display());
    ASSERT_TRUE(conn) << conn.error();
    Display* dpy = (*conn)->display();

    // Two failing requests: the first error is the one reported.
    XMapWindow(dpy, 0x7fffff);
    XDestroyWindow(dpy, 0x7ffffe);
    auto first = (*conn)->sync();
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().starts_with("erro do servidor X: BadWindow")) << first.error();
    EXPECT_NE(first.error().find("(pedido 8.0)"), std::string::npos) << first.error();  // X_MapWindow

    EXPECT_TRUE((*conn)->sync());
    XNoOp(dpy);
    EXPECT_TRUE((*conn)->sync());
    EXPECT_FALSE((*conn)->lost());
}

TEST(X11Connection, OpenNeedsADisplay) {
    unsetenv("DISPLAY");
    auto conn = Connection::open(std::nullopt);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), "nenhum display X (DISPLAY não definido)");
}

// What the child of the exit test sees after the connection layer's exit handler has run: this
// handler is registered first, so exit() runs it later.
int exit_test_fd = -1;
std::string exit_test_display;

void report_at_exit() {
    if (exit_test_fd >= 0 && fcntl(exit_test_fd, F_GETFD) == -1 && errno == EBADF)
        std::fputs("connection closed\n", stderr);
    if (!Connection::open(exit_test_display)) std::fputs("open refused\n", stderr);
}

// libX11 frees its locks in a library destructor: a detached thread that closes its display while
// the process exits must be done before that, or it crashes once main has returned.
TEST(X11Connection, ExitWaitsForConnectionsStillOpenOnOtherThreads) {
    // A fresh process for the child, so that its exit handlers come in the order registered here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto server = telvano::test::Xvfb::start();
    ASSERT_TRUE(server) << server.error();
    exit_test_display = (*server)->display();
    EXPECT_EXIT(
        {
            std::atexit(report_at_exit);
            std::promise<bool> opened;
            auto ready = opened.get_future();
            std::thread([&opened] {
                auto conn = Connection::open(exit_test_display);
                if (conn) exit_test_fd = ConnectionNumber((*conn)->display());
                opened.set_value(conn.has_value());
                if (!conn) return;
                // Busy until the exit has begun, as a capture thread between two passes.
                while (!process_exiting()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                XSync((*conn)->display(), False);
                conn->reset();
            }).detach();
            if (!ready.get()) std::exit(3);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "connection closed\nopen refused");
}

}  // namespace
