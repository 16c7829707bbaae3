// What the panel side tells the servers: each call encodes one frame, shared by every connection
// it reaches, and posts it to the I/O thread; no network I/O happens on the calling thread.
#include "paradox/server/broadcast.hpp"

#include "paradox/log/log.hpp"
#include "paradox/server/connection_registry.hpp"
#include "paradox/server/object_record.hpp"

namespace paradox {

namespace {

ConnectionFilter with_tree(uint32_t panel_id) {
    return [panel_id](const KestrumConnection& connection) {
        return connection.tree_sent() && connection.authorized() &&
               connection.panel_id() == panel_id;
    };
}

}  // namespace

void send_update(const PanelObject& object, uint32_t panel_id, bool write_line) {
    if (write_line) {
        log_line("send update panel_id %u, type %d number %d paradox state %d arm state %d\n",
                 panel_id, object.type, object.number, object.paradox_state, object.arm_state);
    }
    auto frame = make_frame_with(state_update, record_size(object),
                                 [&](uint8_t* out) { write_record(out, object); });
    post_to_selected(with_tree(panel_id), frame);
}

void send_trouble_text(const std::string& text, uint32_t panel_id) {
    post_to_selected(with_tree(panel_id), make_frame(trouble_text, text));
}

void send_link_status(const ConnectionSettings& entry) {
    std::string_view text = entry.runtime->connected ? "Connection established" : "Connection lost";
    uint32_t panel_id = entry.panel_id;
    post_to_selected(
        [panel_id](const KestrumConnection& connection) {
            return connection.authorized() && connection.panel_id() == panel_id;
        },
        make_frame(status_text, text));
}

void send_new_tree(uint32_t panel_id) {
    // Chosen under the connections' mutex, sent after it is let go: send_tree takes model_mutex,
    // under which it passes by the connections that already hold the whole tree.
    auto waiting = select_connections([panel_id](const KestrumConnection& connection) {
        return connection.authorized() && connection.panel_id() == panel_id;
    });
    for (const auto& connection : waiting) connection->send_tree(true);
}

}  // namespace paradox
