// The status listener, with Boost.Beast's HTTP parser and serializer. One request per connection:
// every answer closes it, so a client holds nothing between scrapes; one deadline covers the
// request head, another the answer. Nothing runs while no client is connected.
#include "paradox/status/status_listener.hpp"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "paradox/log/log_summary.hpp"
#include "paradox/server/listener.hpp"
#include "paradox/status/status_page.hpp"

namespace paradox {

std::chrono::milliseconds status_head_deadline{2000};
std::chrono::milliseconds status_answer_deadline{5000};

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using Response = http::response<http::string_body>;

constexpr std::chrono::milliseconds accept_retry_delay{100};
// Whatever clients of the status do, these lines are written at most once a minute each.
constexpr std::chrono::minutes summary_period{1};
SummarisedLine refused_line("%zu more status connections refused in the last %lld s\n",
                            summary_period);
SummarisedLine bad_request_line("%zu more bad status requests in the last %lld s\n",
                                summary_period);
SummarisedLine made_room_line(
    "%zu more status connections without a whole request closed in the last %lld s\n",
    summary_period);

class StatusConnection;
// Connections open now, oldest first; the I/O thread alone keeps the list.
std::vector<StatusConnection*> open_connections;

std::string peer_of(const tcp::socket& socket) {
    error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    return ec ? std::string("an unknown address") : endpoint.address().to_string();
}

Response plain(http::status status, std::string body) {
    Response response{status, 11};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = std::move(body);
    return response;
}

Response page(const http::request_header<>& request) {
    std::string_view target = request.target();
    target = target.substr(0, target.find('?'));
    bool head = request.method() == http::verb::head;
    if (request.method() != http::verb::get && !head) {
        Response response = plain(http::status::method_not_allowed, "Only GET is served.\n");
        response.set(http::field::allow, "GET, HEAD");
        return response;
    }
    Response response;
    if (target == "/metrics") {
        response = plain(http::status::ok, metrics_text(take_snapshot()));
        response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    } else if (target == "/status") {
        response = plain(http::status::ok, status_json(take_snapshot()));
        response.set(http::field::content_type, "application/json");
    } else {
        response = plain(http::status::not_found, "Try /metrics or /status.\n");
    }
    response.prepare_payload();
    if (head) response.body().clear();
    return response;
}

class StatusConnection : public std::enable_shared_from_this<StatusConnection> {
  public:
    explicit StatusConnection(tcp::socket socket)
        : socket_(std::move(socket)), deadline_(socket_.get_executor()) {
        open_connections.push_back(this);
    }
    ~StatusConnection() { leave_open_connections(); }

    void start() {
        parser_.header_limit(static_cast<std::uint32_t>(max_status_head));
        arm_deadline(status_head_deadline);
        do_read();
    }

    // Still waiting for its whole request head: it may make room for a newer connection.
    bool asking() const { return !answering_; }

    void close() {
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        deadline_.cancel();
        leave_open_connections();
    }

    const std::string& peer() {
        if (peer_.empty()) peer_ = peer_of(socket_);
        return peer_;
    }

  private:
    // A pending wait of an earlier deadline ends as cancelled.
    void arm_deadline(std::chrono::milliseconds limit) {
        deadline_.expires_after(limit);
        deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
            if (!ec) self->close();
        });
    }

    void leave_open_connections() {
        auto place = std::find(open_connections.begin(), open_connections.end(), this);
        if (place != open_connections.end()) open_connections.erase(place);
    }

    void do_read() {
        http::async_read_header(
            socket_, buffer_, parser_,
            [self = shared_from_this()](const error_code& ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(const error_code& ec) {
        if (!ec) return answer(page(parser_.get()));
        if (!socket_.is_open() || ec == http::error::end_of_stream || ec == asio::error::eof ||
            ec == asio::error::operation_aborted) {
            return close();
        }
        bool too_long = ec == http::error::header_limit || ec == http::error::buffer_overflow;
        bad_request_line.write(context(), "bad status request from %s: %s\n", peer().c_str(),
                               ec.message().c_str());
        answer(too_long ? plain(http::status::request_header_fields_too_large,
                                "The request head is over 8 KiB.\n")
                        : plain(http::status::bad_request, "Bad request.\n"));
    }

    void answer(Response response) {
        answering_ = true;
        arm_deadline(status_answer_deadline);
        response_ = std::move(response);
        response_.keep_alive(false);
        // A page already carries its length, which a HEAD request's answer keeps without a body.
        if (!response_.has_content_length()) response_.prepare_payload();
        http::async_write(
            socket_, response_,
            [self = shared_from_this()](const error_code&, std::size_t) { self->close(); });
    }

    asio::io_context& context() {
        return static_cast<asio::io_context&>(
            asio::query(socket_.get_executor(), asio::execution::context));
    }

    tcp::socket socket_;
    asio::steady_timer deadline_;
    boost::beast::flat_buffer buffer_{max_status_head + 1024};
    http::request_parser<http::empty_body> parser_;
    Response response_;
    bool answering_ = false;
    std::string peer_;
};

// At the bound, the oldest connection still without its whole request is closed for a new one;
// false when every open connection is being answered.
bool make_room(asio::io_context& io) {
    auto oldest_asking = std::find_if(open_connections.begin(), open_connections.end(),
                                      [](StatusConnection* open) { return open->asking(); });
    if (oldest_asking == open_connections.end()) return false;
    StatusConnection& closed = **oldest_asking;
    made_room_line.write(io,
                         "status connection from %s closed without a whole request: %zu are "
                         "open and another came\n",
                         closed.peer().c_str(), max_status_connections);
    closed.close();
    return true;
}

struct StatusAcceptor : std::enable_shared_from_this<StatusAcceptor> {
    explicit StatusAcceptor(asio::io_context& io) : io(io), acceptor(io), retry_timer(io) {}

    void do_accept() {
        acceptor.async_accept(
            [self = shared_from_this()](const error_code& ec, tcp::socket socket) {
                self->on_accept(ec, std::move(socket));
            });
    }

    void on_accept(const error_code& ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (ec) return accept_later();
        if (open_connections.size() >= max_status_connections && !make_room(io)) {
            refused_line.write(io, "status connection from %s refused: %zu are being answered\n",
                               peer_of(socket).c_str(), max_status_connections);
        } else {
            std::make_shared<StatusConnection>(std::move(socket))->start();
        }
        do_accept();
    }

    // A lasting failure (no descriptors left) must not spin the I/O thread.
    void accept_later() {
        retry_timer.expires_after(accept_retry_delay);
        retry_timer.async_wait([self = shared_from_this()](const error_code& ec) {
            if (!ec) self->do_accept();
        });
    }

    asio::io_context& io;
    tcp::acceptor acceptor;
    asio::steady_timer retry_timer;
};

}  // namespace

void start_status_listener(asio::io_context& io, const std::string& address, uint16_t port) {
    error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address_v4(address, ec), port);
    if (ec) throw boost::system::system_error(ec, "address");
    auto state = std::make_shared<StatusAcceptor>(io);
    listen_on(state->acceptor, endpoint);
    // From here on the pending accept holds the acceptor; it goes when io drops its handlers.
    asio::post(io, [state] { state->do_accept(); });
}

}  // namespace paradox
