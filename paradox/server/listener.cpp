// The TCP listener for servers: one I/O context run by one I/O thread, always one accept pending.
// The thread may start first on its own, for the SDK host's channel.
#include "paradox/server/listener.hpp"

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <memory>
#include <optional>
#include <thread>

#include "paradox/config/settings.hpp"
#include "paradox/platform/listening_port.hpp"
#include "paradox/run_state/run_state.hpp"
#include "paradox/server/connection.hpp"
#include "paradox/server/connection_registry.hpp"
#include "paradox/server/login_budget.hpp"
#include "paradox/server/server_lines.hpp"

namespace paradox {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Pause after a failed accept, so that a lasting failure (no descriptors left) does not spin.
constexpr std::chrono::milliseconds accept_retry_delay{100};
// How often the I/O thread shows the service manager's watchdog that its event loop still runs.
constexpr std::chrono::seconds heartbeat_period{1};
// Most reads of what a server sent that nobody will handle any more, at the stop.
constexpr int drain_reads = 64;

struct Listener {
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::steady_timer> retry_timer;
    std::optional<asio::steady_timer> heartbeat_timer;
    std::thread thread;
};

std::unique_ptr<Listener> listener;

void check(const error_code& ec, const char* step) {
    if (ec) throw boost::system::system_error(ec, step);
}

void open_acceptor(Listener& state) {
    error_code ec;
    auto address = asio::ip::address_v4::any();
    if (local_address) address = asio::ip::make_address_v4(*local_address, ec);
    check(ec, "address");
    state.acceptor.emplace(state.io);
    listen_on(*state.acceptor, tcp::endpoint(address, local_port));
}

void start_accept(Listener& state);

void beat(Listener& state) {
    ++progress.io_thread;
    state.heartbeat_timer->expires_after(heartbeat_period);
    state.heartbeat_timer->async_wait([&state](const error_code& ec) {
        if (!ec) beat(state);
    });
}

void accept_later(Listener& state) {
    state.retry_timer->expires_after(accept_retry_delay);
    state.retry_timer->async_wait([&state](const error_code& ec) {
        if (!ec) start_accept(state);
    });
}

void start_accept(Listener& state) {
    auto connection = std::make_shared<KestrumConnection>(state.io, output_budget());
    state.acceptor->async_accept(connection->socket(), [&state, connection](const error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
            log_failure(state.io, ec, IoStep::accept);
            return accept_later(state);
        }
        connection->start();
        start_accept(state);
    });
}

// Reads, once the I/O thread has ended, what the logged-in servers sent and nobody will handle:
// a socket closed with unread input resets its connection, and the server would miss the frames
// still on their way to it.
void drain_connections() {
    std::array<uint8_t, 4096> scrap;
    for (const auto& connection :
         select_connections([](const KestrumConnection&) { return true; })) {
        tcp::socket& socket = connection->socket();
        error_code ec;
        socket.non_blocking(true, ec);
        for (int read = 0; read < drain_reads && !ec; ++read)
            socket.read_some(asio::buffer(scrap), ec);
    }
}

}  // namespace

void listen_on(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    check(ec, "open");
    platform::hold_listening_port(acceptor, ec);
    check(ec, "set_option");
    acceptor.bind(endpoint, ec);
    check(ec, "bind");
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    check(ec, "listen");
}

void start_io_thread() {
    if (listener) return;
    login_budget().renew();
    auto state = std::make_unique<Listener>();
    state->guard.emplace(state->io.get_executor());
    state->retry_timer.emplace(state->io);
    state->heartbeat_timer.emplace(state->io);
    Listener& running = *state;
    asio::post(running.io, [&running] { beat(running); });
    running.thread = std::thread([&running] { running.io.run(); });
    listener = std::move(state);
}

void start_listener() {
    if (listener && listener->acceptor) stop_listener();
    const bool thread_started_here = !listener;
    start_io_thread();
    try {
        open_acceptor(*listener);
    } catch (...) {
        if (thread_started_here) stop_listener();
        throw;
    }
    Listener& running = *listener;
    asio::post(running.io, [&running] { start_accept(running); });
}

boost::asio::io_context* listener_context() {
    return listener ? &listener->io : nullptr;
}

void stop_listener() {
    if (!listener) return;
    listener->io.stop();
    if (listener->thread.joinable()) listener->thread.join();
    drain_connections();
    error_code cancel_error, close_error;
    if (listener->acceptor) {
        listener->acceptor->cancel(cancel_error);
        listener->acceptor->close(close_error);
    }
    // Dropping the I/O context destroys the handlers it still holds, and with them every
    // connection, so a stopped listener holds no socket.
    listener.reset();
    forget_connections();
    check(cancel_error, "cancel");
    check(close_error, "close");
}

}  // namespace paradox
