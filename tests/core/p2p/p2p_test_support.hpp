/*
 * Gives the peer-to-peer tests their common sockets, waits and names. The using directives stand
 * at global scope, so a test that includes this gets Asio's && and || for awaitables and the
 * chrono literals without more.
 */
#pragma once
// What the peer-to-peer tests share: the names they use, a loopback socket, a sleep.

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "core/async_support.hpp"
#include "telvano/core/wire/codec.hpp"

namespace telvano::test {

// Port 0 lets the system pick a free port, and the constructor binds at once, so local_endpoint()
// is valid on return.
inline asio::ip::udp::socket loopback_socket(asio::io_context& ctx) {
    return asio::ip::udp::socket(ctx, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace telvano::test

using namespace telvano::core;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::udp;
using telvano::test::loopback_socket;
using telvano::test::run;
using telvano::test::sleep_for;
