// Control commands: one path for both kinds, parameterised by the words, the SDK entry point and
// the log lines that differ between an area and a PGM output.
#include "paradox/panel/commands.hpp"

#include <string>

#include "paradox/config/settings.hpp"
#include "paradox/log/log_summary.hpp"
#include "paradox/model/panel_model.hpp"
#include "paradox/panel/documents/request_document.hpp"
#include "paradox/panel/panel_sdk.hpp"

namespace paradox {

namespace {

struct ControlKind {
    const wchar_t* on_word;
    const wchar_t* off_word;
    SdkResult (*call)(uint32_t panel_id, const std::wstring& document);
    const char* done_line;    // number, narrow word
    const char* failed_line;  // no arguments
    // What the lines are called when a server's flood of commands has them counted.
    const char* done_kind;
    const char* failed_kind;
};

const ControlKind area_kind{L"Arm",
                            L"Disarm",
                            sdk_control_area,
                            "Paradox: area %i setup %s\n",
                            "Paradox: can't set status on area\n",
                            "area setup",
                            "can't set status on area"};
const ControlKind pgm_kind{L"On",
                           L"Off",
                           sdk_control_pgm,
                           "Paradox: pgm %i setup %s\n",
                           "Paradox: can't set status on pgm\n",
                           "pgm setup",
                           "can't set status on pgm"};

// lines: the bounded lines of the server that sent the command, if any.
void control(const ControlKind& kind, bool on, int32_t number, int32_t panel_id,
             ConnectionLines* lines = nullptr) {
    const std::wstring word = on ? kind.on_word : kind.off_word;
    // The server's panel id goes to the SDK bit for bit; the SDK's ids are unsigned.
    SdkResult result =
        kind.call(static_cast<uint32_t>(panel_id), build_control_document(word, number));
    if (PanelEntry entry = entry_for_panel(static_cast<uint32_t>(panel_id))) {
        PanelActivity& activity = entry->runtime->activity;
        ++(result.ok ? activity.commands_done : activity.commands_failed);
    }
    if (result.ok) {
        const std::string narrow_word(word.begin(), word.end());  // ASCII words only
        log_bounded(lines, kind.done_kind, kind.done_line, number, narrow_word.c_str());
    } else {
        log_bounded(lines, kind.failed_kind, "%s", kind.failed_line);
    }
}

}  // namespace

void execute_command(const ControlCommand& command) {
    if (command.type == Area) {
        control(area_kind, command.on, command.number, command.panel_id, command.lines.get());
    } else if (command.type == Pgm) {
        control(pgm_kind, command.on, command.number, command.panel_id, command.lines.get());
    }
}

void control_area(bool on, int32_t number, int32_t panel_id) {
    control(area_kind, on, number, panel_id);
}

void control_pgm(bool on, int32_t number, int32_t panel_id) {
    control(pgm_kind, on, number, panel_id);
}

}  // namespace paradox
