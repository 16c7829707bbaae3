// Fuzzes every panel document reader and the state mapping. The first input byte picks the
// reader; each further byte is one UTF-16 unit, except 0xFF, which takes the next two bytes as a
// little-endian unit. Plain XML files thus serve as seeds, and any unit (surrogates included)
// stays reachable.
// Run: <fuzz build>/bin/documents_fuzz -max_total_time=60 fuzz/documents/corpus
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "paradox/model/panel_model.hpp"
#include "paradox/panel/documents/monitoring.hpp"
#include "paradox/panel/documents/panel_info.hpp"
#include "paradox/panel/documents/state_mapping.hpp"
#include "paradox/panel/documents/status_lists.hpp"
#include "paradox/panel/panel_sdk.hpp"
#include "src/assertion.hpp"
#include "src/text.hpp"

namespace {

using namespace paradox;

constexpr uint32_t panel = 5;
std::u16string sdk_text;

int32_t hand_out(uint32_t, sdk_char** text) {
    *text = sdk_text.data();
    return 0;
}

void fill_model_once() {
    static bool filled = false;
    if (filled) return;
    filled = true;
    for (ObjectType type : {Area, Zone, Pgm}) {
        for (int32_t number = 1; number <= 16; ++number) {
            PanelObject object;
            object.type = type;
            object.number = number;
            append_object(panel, object);
        }
    }
    panel_sdk.ReadAllAreas = hand_out;
    panel_sdk.ReadAllZones = hand_out;
    panel_sdk.ReadAllPGMs = hand_out;
}

// Readers whose errors escape by design: any std::exception is a valid outcome.
template <typename Read>
void escaping(Read read) {
    try {
        read();
    } catch (const std::exception&) {
    }
}

void run(uint8_t selector, const std::u16string& text) {
    const std::wstring wide = util::wide_from_utf16(text);
    ConnectionSettings entry;
    entry.panel_id = panel + 1;
    switch (selector % 8) {
        case 0: {
            PanelDescription description;
            parse_panel_info(wide, description);
            break;
        }
        case 1:
            escaping([&] { read_areas(entry); });
            break;
        case 2:
            escaping([&] { read_zones(entry, "SP"); });
            break;
        case 3:
            escaping([&] { read_pgms(entry); });
            break;
        case 4:
            escaping([&] { parse_monitoring_info(panel, wide); });
            break;
        case 5:
            on_monitoring_status(panel, text.c_str());
            break;
        case 6:
            parse_troubles_info(wide);
            break;
        default: {
            int32_t arm = 0;
            const int32_t state = map_state(wide, to_utf8_for_log(wide), arm);
            ALVORIN_ASSERT(state >= 0 && state <= 7);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    fill_model_once();
    std::u16string text;
    for (size_t at = 1; at < size; ++at) {
        if (data[at] == 0xFF && at + 2 < size) {
            text.push_back(static_cast<char16_t>(data[at + 1] | (data[at + 2] << 8)));
            at += 2;
        } else if (data[at] != 0) {
            text.push_back(data[at]);
        }
    }
    sdk_text = text;
    run(data[0], text);
    // Nothing may leave the model locked, and the read panel must not grow without end.
    ALVORIN_ASSERT(model_mutex.try_lock());
    model_mutex.unlock();
    clear_objects(panel + 1);
    return 0;
}
