// Every connection of the listener, held weakly, so that the broadcasts can reach them.
#pragma once
#include <functional>
#include <memory>
#include <vector>

#include "paradox/server/connection.hpp"

namespace paradox {

using ConnectionFilter = std::function<bool(const KestrumConnection&)>;

// Enters a connection that has just logged in (broadcasts reach no other); drops the entries of
// ended connections.
void register_connection(const std::shared_ptr<KestrumConnection>& connection);
// Forgets every entry (the listener has stopped).
void forget_connections();
// Strong references to the live connections that `wanted` picks, in list order.
std::vector<std::shared_ptr<KestrumConnection>> select_connections(const ConnectionFilter& wanted);
// Closes every live connection that `wanted` picks; I/O thread only.
void close_selected(const ConnectionFilter& wanted);
// Hands one shared frame to every live connection that `wanted` picks, in one post to the I/O
// thread. The post is made under the list's mutex, so each connection gets the frames of all
// broadcasts in the order of the calls.
void post_to_selected(const ConnectionFilter& wanted, const SharedFrame& frame);

}  // namespace paradox
