#include <gtest/gtest.h>

#include "support/xvfb.hpp"

// Xlib's macros clash with gtest: the X helper comes last.
#include "x11/x11_connection.hpp"

using telvano::platform::x11::Connection;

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

}  // namespace
