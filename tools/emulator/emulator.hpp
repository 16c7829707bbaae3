// panel-emulator's network side: the module port the SDK connects to (one client at a time)
// and the control port through which scenarios drive the panel. Everything runs on the one
// thread that runs the io_context given.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/streambuf.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "tools/emulator/panel.hpp"

namespace paradox::emulator {

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 10000;          // module port; 0 picks a free one
    uint16_t control_port = 10001;  // 0 picks a free one
};

class ModuleClient;

class Emulator {
  public:
    // Binds both ports; throws boost::system::system_error when one cannot be bound.
    Emulator(boost::asio::io_context& io, Panel panel, const Options& options);
    ~Emulator();
    uint16_t module_port() const;
    uint16_t control_port() const;

    // Runs one control line and returns its one-line answer ("ok ..." or "error ...").
    std::string execute(const std::string& line);

    // For ModuleClient: forgets the client whose link ended (why is logged when given); the
    // panel it works on; the states it is told of once it monitors.
    void client_gone(const ModuleClient* client, const char* why);
    Panel& panel() { return panel_; }
    // Module faults played on request: no answer and no heartbeat at all, or every link dropped
    // right after the first answer that follows its login.
    bool hanging() const { return hanging_; }
    bool stalling() const { return stalling_; }
    bool flapping() const { return flapping_; }
    void publish_changes();
    void start_monitoring();

  private:
    void accept_module();
    void accept_control();
    std::string execute_link(const std::string& action);

    boost::asio::io_context& io_;
    Panel panel_;
    boost::asio::ip::tcp::acceptor module_acceptor_;
    boost::asio::ip::tcp::acceptor control_acceptor_;
    std::shared_ptr<ModuleClient> client_;
    bool accepting_ = true;
    bool hanging_ = false;
    bool stalling_ = false;  // answers no request, but the link's heartbeat goes on
    bool flapping_ = false;
    std::map<std::string, std::string> reported_;  // states the client last heard of
};

// A held connection to a running emulator's control port, for drivers that send many lines.
// Throws boost::system::system_error when the port cannot be reached or does not answer in time.
class ControlConnection {
  public:
    ControlConnection(const std::string& host, uint16_t port,
                      std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Sends one line and returns its answer line.
    std::string run(const std::string& line,
                    std::chrono::milliseconds limit = std::chrono::seconds(5));

  private:
    // Runs the operations started until they end or the limit passes.
    void finish(boost::system::error_code& result, std::chrono::milliseconds limit);

    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_{io_};
    boost::asio::streambuf reply_;
};

// Sends one line to a running emulator's control port on a connection of its own and returns its
// answer line; throws as ControlConnection does.
std::string send_control_line(const std::string& host, uint16_t port, const std::string& line,
                              std::chrono::milliseconds limit = std::chrono::seconds(5));

// Prints a line of the emulator's log on standard output at once.
void log(const std::string& line);

}  // namespace paradox::emulator
