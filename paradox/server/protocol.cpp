// What a connection does with the bytes a server sends: framing, login, tree request, control.
#include <optional>
#include <string>

#include "paradox/config/settings.hpp"
#include "paradox/log/log.hpp"
#include "paradox/log/log_summary.hpp"
#include "paradox/server/connection.hpp"
#include "paradox/server/connection_registry.hpp"
#include "paradox/server/control_queue.hpp"
#include "paradox/server/login_budget.hpp"
#include "paradox/server/server_figures.hpp"
#include "src/base64.hpp"

namespace paradox {

namespace {

constexpr std::string_view wrong_format = "Wrong data format";
constexpr std::string_view unauthorized = "Unauthorized";

// Time depends on the lengths only, never on where the texts first differ.
bool equal_in_constant_time(std::string_view given, std::string_view expected) {
    unsigned difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        unsigned char other = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference |= other ^ static_cast<unsigned char>(expected[i]);
    }
    return difference == 0;
}

bool credential_matches(uint32_t panel_id, std::string_view credential) {
    const PanelEntry entry = entry_for_panel(panel_id);
    if (entry == nullptr) return false;
    return equal_in_constant_time(credential,
                                  util::base64_encode(entry->login + "@" + entry->password));
}

}  // namespace

bool KestrumConnection::handle_received(const uint8_t* bytes, std::size_t count) {
    frames_.feed(bytes, count);
    // A connection closed on the way (an answer put its output over the bound) handles none of
    // the frames after it, and its socket is not read again.
    while (socket_.is_open()) {
        // The bound is read for each frame: a login in this read lifts it for the frames after it.
        auto frame = frames_.next(authorized() ? max_received_payload : max_login_payload);
        if (!frame) break;
        if (!handle_frame(frame->command, frame->payload, frame->length)) return false;
    }
    if (!socket_.is_open()) return false;
    if (!frames_.malformed()) return true;
    send_final(wrong_format);
    return false;
}

bool KestrumConnection::handle_frame(uint8_t command, const uint8_t* payload, uint32_t length) {
    if (!authorized()) {
        if (command == login_command) return handle_login(payload, length);
        send_final(unauthorized);
        return false;
    }
    switch (command) {
        case login_command:
            break;
        case tree_request:
            answer_tree_request();
            break;
        case control_command:
            handle_control(payload, length);
            break;
        default:
            lines_->write("unknown cmd", "unknown cmd 0x%02x received\n", command);
    }
    return true;
}

bool KestrumConnection::handle_login(const uint8_t* payload, uint32_t length) {
    if (length < 4) return fail_login(0, LoginFailure::malformed, length);
    uint32_t panel_id = get_u32(payload);
    auto now = login_clock();
    // Counted when the comparison is made, so closing before the answer saves no guess.
    if (!login_budget().take(peer(), now)) {
        return fail_login(panel_id, LoginFailure::unchecked, length);
    }
    std::string_view credential(reinterpret_cast<const char*>(payload + 4), length - 4);
    if (!credential_matches(panel_id, credential)) {
        return fail_login(panel_id, LoginFailure::compared, length);
    }
    login_budget().succeeded(peer_, now);
    accept_login(panel_id);
    return true;
}

void KestrumConnection::accept_login(uint32_t panel_id) {
    // Marked before the answer is queued: a server that has read "OK" then receives every
    // broadcast, and none can overtake the answer, since broadcasts reach this thread by post.
    panel_id_.store(panel_id, std::memory_order_relaxed);
    authorized_.store(true, std::memory_order_release);
    stop_awaiting_login();
    login_timer_.cancel();
    lines_ = std::make_shared<ConnectionLines>(peer_, login_clock);
    ++server_figures.logged_in;
    ++server_figures.accepted_logins;
    register_connection(shared_from_this());
    send_frame(login_accepted, "OK", 2);
}

bool KestrumConnection::fail_login(uint32_t panel_id, LoginFailure failure, uint32_t length) {
    log_failed_login(panel_id, failure, length);
    login_timer_.expires_after(login_failure_delay);
    login_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->send_final(unauthorized);
    });
    return false;
}

void KestrumConnection::handle_control(const uint8_t* payload, uint32_t length) {
    ControlText text = parse_control_text({reinterpret_cast<const char*>(payload), length});
    if (text.out_of_range) {
        lines_->write("control out of range",
                      "control dropped: a number is outside the signed 32-bit range\n");
    }
    if (!text.command) return;
    ControlCommand& command = *text.command;
    // A server may control only the panel it logged in for.
    if (static_cast<uint32_t>(command.panel_id) != panel_id()) {
        lines_->write("dropped control",
                      "control for panel %d dropped: the server logged in for panel %u\n",
                      command.panel_id, panel_id());
        return;
    }
    command.lines = lines_;
    queue_command(command);
}

}  // namespace paradox
