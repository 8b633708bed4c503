#include "host/console_host.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <thread>

#include "telvano/core/log.hpp"

namespace telvano::app::main {
namespace {

// What the host task left: its error, or a description of how it failed to finish.
using HostEnd = Error;

std::string describe(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return fmt::format("a tarefa do host falhou: {}", x.what());
    } catch (...) {
        return "a tarefa do host falhou";
    }
}

asio::awaitable<void> host_task(host::HostConfig settings, core::WatchSender<host::HostStatus> status,
                                core::Receiver<host::HostCommand> commands, core::Sender<HostEnd> done) {
    Error end = co_await host::run(std::move(settings), std::move(status), std::move(commands));
    done.try_send(std::move(end));
}

// Prints the link-down line for every Stopped it sees; ends when the channel closes.
asio::awaitable<void> watch_status(core::WatchReceiver<host::HostStatus>& status) {
    while (co_await status.changed()) {
        const host::HostStatus now = status.get();
        if (const auto* stopped = std::get_if<host::status::Stopped>(&now)) {
            const std::string line = link_down_line(*stopped);
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
        }
    }
}

}  // namespace

std::string link_down_line(const host::status::Stopped& stopped) {
    return fmt::format("sem ligação com o servidor ({}); nova tentativa em {}s\n", stopped.reason,
                       std::chrono::duration_cast<std::chrono::seconds>(stopped.retry_in).count());
}

asio::awaitable<Status> async_main(host::HostConfig settings, asio::any_io_executor runtime) {
    using namespace asio::experimental::awaitable_operators;
    auto status = core::make_watch<host::HostStatus>(host::status::Connecting{});
    core::WatchReceiver<host::HostStatus>& status_rx = status.second;
    // The sending end is kept for the whole task and never used: the host's listener just waits.
    auto commands = core::make_queue<host::HostCommand>(1);
    auto done = core::make_queue<HostEnd>(1);
    core::Receiver<HostEnd>& done_rx = done.second;

    asio::signal_set signals(co_await asio::this_coro::executor);
    std::error_code ec;
    signals.add(SIGINT, ec);
    if (!ec) signals.add(SIGTERM, ec);
    if (ec) co_return fail(Error(core::CoreError::io_code(ec)).context("instalando a escuta de Ctrl-C"));

    // One strand for the host and everything it starts: their racing waits (awaitable
    // operators, parallel groups) hand cancellations between operations, which is safe only
    // when those operations do not run at the same time.
    asio::co_spawn(
        asio::make_strand(runtime),
        host_task(std::move(settings), std::move(status.first), std::move(commands.second), done.first),
        [failed = done.first](std::exception_ptr e) {
            if (e) failed.try_send(Error::message(describe(e)));
        });

    auto first = co_await (done_rx.recv() || watch_status(status_rx) ||
                           signals.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    switch (first.index()) {
        case 0: {
            auto end = std::move(std::get<0>(first));
            if (!end) co_return fail(Error::message("a tarefa do host terminou sem resultado"));
            co_return fail(std::move(*end));
        }
        case 1: {
            // The host closes its status channel just before it ends with its error.
            auto end = co_await done_rx.recv();
            if (!end) co_return fail(Error::message("a tarefa do host terminou sem resultado"));
            co_return fail(std::move(*end));
        }
        default: core::log::get("telvano")->info("encerrando"); co_return Status();
    }
}

Status run_console_host(host::HostConfig settings) {
    std::optional<asio::thread_pool> runtime;
    try {
        runtime.emplace(std::max(1u, std::thread::hardware_concurrency()));
    } catch (const std::exception& e) {
        return fail(Error::foreign(e.what()).context("iniciando runtime assíncrono"));
    }
    asio::io_context main_thread;
    std::optional<Status> result;
    asio::co_spawn(main_thread, async_main(std::move(settings), runtime->get_executor()),
                   [&](std::exception_ptr e, Status r) {
                       result = e ? Status(fail(Error::message(describe(e)))) : std::move(r);
                   });
    main_thread.run();
    // Whatever the host still runs is dropped with the runtime.
    runtime->stop();
    runtime->join();
    runtime.reset();
    return result ? std::move(*result) : fail(Error::message("a tarefa principal não terminou"));
}

}  // namespace telvano::app::main
