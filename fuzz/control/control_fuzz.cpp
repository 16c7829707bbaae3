// Fuzzes a server's control text on its whole way to the panel. The input is the text. A command
// read from it must read the same when written out again; executed, it must hand the SDK exactly
// one control document (for an area or an output, none for other types) that the stand-in SDK
// reads back to the same word and number, for the same panel.
// Run: <fuzz build>/bin/control_fuzz -max_total_time=60 fuzz/control/corpus
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "paradox/model/panel_model.hpp"
#include "paradox/panel/commands.hpp"
#include "paradox/panel/panel_sdk.hpp"
#include "paradox/server/control_queue.hpp"
#include "sdk/documents.hpp"
#include "src/assertion.hpp"
#include "src/text.hpp"

namespace {

using namespace paradox;

struct Handed {
    int calls = 0;
    uint32_t panel_id = 0;
    std::optional<sdk::ControlAction> action;
    bool area = false;
};
Handed handed;

std::wstring text_of(const sdk_char* document) {
    std::u16string units;
    for (const sdk_char* at = document; *at != 0; ++at) units.push_back(static_cast<char16_t>(*at));
    return util::wide_from_utf16(units);
}

int32_t take(uint32_t panel_id, sdk_char* document, bool area) {
    ++handed.calls;
    handed.panel_id = panel_id;
    handed.action = sdk::read_control_document(text_of(document));
    handed.area = area;
    return 0;
}

int32_t take_area(uint32_t panel_id, sdk_char* document) {
    return take(panel_id, document, true);
}
int32_t take_pgm(uint32_t panel_id, sdk_char* document) {
    return take(panel_id, document, false);
}

// Whether a scan for "%d" gets a number at all: blanks, an optional sign, then a digit.
bool starts_with_number(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    return at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]));
}

bool same(const ControlCommand& a, const ControlCommand& b) {
    return a.type == b.type && a.number == b.number && a.panel_id == b.panel_id && a.on == b.on;
}

void check_round_trip(const ControlCommand& command) {
    std::string written = std::to_string(command.type) + ":" + (command.on ? "1" : "0") + ":" +
                          std::to_string(command.panel_id) + ":" + std::to_string(command.number);
    std::optional<ControlCommand> again = parse_control_text(written).command;
    ALVORIN_ASSERT(again && same(*again, command));
}

void check_execution(const ControlCommand& command) {
    handed = {};
    execute_command(command);
    if (command.type != Area && command.type != Pgm) {
        ALVORIN_ASSERT(handed.calls == 0);
        return;
    }
    ALVORIN_ASSERT(handed.calls == 1);
    ALVORIN_ASSERT(handed.area == (command.type == Area));
    ALVORIN_ASSERT(handed.panel_id == static_cast<uint32_t>(command.panel_id));
    ALVORIN_ASSERT(handed.action && handed.action->number == command.number);
    const char* word =
        command.type == Area ? (command.on ? "Arm" : "Disarm") : (command.on ? "On" : "Off");
    ALVORIN_ASSERT(handed.action->command == word);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    panel_sdk.ControlArea = take_area;
    panel_sdk.ControlPGM = take_pgm;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    ControlText parsed = parse_control_text(text);
    std::optional<ControlCommand>& command = parsed.command;
    ALVORIN_ASSERT(command.has_value() ==
                   (starts_with_number(text.substr(0, text.find('\0'))) && !parsed.out_of_range));
    if (!command) return 0;
    check_round_trip(*command);
    check_execution(*command);
    return 0;
}
