// The server side of the service's wire protocol: building the frames a server sends.
#include "tools/client/protocol.hpp"

#include "src/base64.hpp"

namespace client {

std::vector<uint8_t> build_frame(uint8_t command, std::string_view payload) {
    return *paradox::make_frame(command, payload);
}

std::vector<uint8_t> build_login(uint32_t panel_id, const std::string& login,
                                 const std::string& password) {
    std::string payload(4, '\0');
    paradox::put_u32(reinterpret_cast<uint8_t*>(payload.data()), panel_id);
    payload += util::base64_encode(login + "@" + password);
    return build_frame(login_command, payload);
}

std::string control_text(int type, bool on, uint32_t panel_id, int number) {
    return std::to_string(type) + ":" + (on ? "1" : "0") + ":" + std::to_string(panel_id) + ":" +
           std::to_string(number);
}

}  // namespace client
