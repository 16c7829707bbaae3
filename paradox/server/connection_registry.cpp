// The list of connections the broadcasts walk. Its mutex may be taken while model_mutex is held,
// so nothing here ever takes model_mutex.
#include "paradox/server/connection_registry.hpp"

#include <boost/asio/post.hpp>
#include <mutex>

namespace paradox {

namespace {

std::vector<std::weak_ptr<KestrumConnection>> server_connections;
std::mutex server_connections_mutex;

using Targets = std::vector<std::shared_ptr<KestrumConnection>>;

Targets select_locked(const ConnectionFilter& wanted) {
    Targets targets;
    for (const auto& entry : server_connections) {
        auto connection = entry.lock();
        if (connection && wanted(*connection)) targets.push_back(std::move(connection));
    }
    return targets;
}

}  // namespace

void register_connection(const std::shared_ptr<KestrumConnection>& connection) {
    std::lock_guard lock(server_connections_mutex);
    std::erase_if(server_connections, [](const auto& entry) { return entry.expired(); });
    server_connections.push_back(connection);
}

void forget_connections() {
    std::lock_guard lock(server_connections_mutex);
    server_connections.clear();
}

Targets select_connections(const ConnectionFilter& wanted) {
    std::lock_guard lock(server_connections_mutex);
    return select_locked(wanted);
}

void close_selected(const ConnectionFilter& wanted) {
    // Closed after the mutex is let go: a connection's end may enter the list again.
    for (const auto& connection : select_connections(wanted)) connection->close_now();
}

void post_to_selected(const ConnectionFilter& wanted, const SharedFrame& frame) {
    std::lock_guard lock(server_connections_mutex);
    Targets targets = select_locked(wanted);
    if (targets.empty()) return;
    auto executor = targets.front()->socket().get_executor();
    boost::asio::post(executor, [targets = std::move(targets), frame] {
        for (const auto& connection : targets) connection->send_shared(frame);
    });
}

}  // namespace paradox
