// Test support for the document tests. send_update is defined here so that the tests see every
// broadcast; the server library's own definition is then not linked in.
#include "support.hpp"

#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "paradox/log/change_lines.hpp"
#include "paradox/log/log.hpp"
#include "paradox/panel/documents/monitoring.hpp"
#include "paradox/panel/panel_sdk.hpp"
#include "paradox/server/broadcast.hpp"
#include "src/text.hpp"

namespace test_support {

namespace {

// The texts as the SDK's units (UTF-16 in char16_t, or in wchar_t on Windows), kept for the test.
using SdkText = std::optional<std::basic_string<sdk_char>>;
SdkText areas_text, zones_text, pgms_text;
std::vector<Update> recorded_updates;

SdkText sdk_units(const std::optional<std::u16string>& text) {
    if (!text) return std::nullopt;
    return std::basic_string<sdk_char>(text->begin(), text->end());
}

int32_t hand_out(const SdkText& text, sdk_char** out) {
    *out = text ? const_cast<sdk_char*>(text->c_str()) : nullptr;
    return 0;
}

int32_t PARADOX_API_CALL read_areas(uint32_t, sdk_char** out) {
    return hand_out(areas_text, out);
}
int32_t PARADOX_API_CALL read_zones(uint32_t, sdk_char** out) {
    return hand_out(zones_text, out);
}
int32_t PARADOX_API_CALL read_pgms(uint32_t, sdk_char** out) {
    return hand_out(pgms_text, out);
}

std::string read_file(const std::filesystem::path& path) {
    // Text mode, as the service writes its log: Windows line ends read as "\n".
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

LogCapture::LogCapture() {
    static int serial = 0;
    path_ =
        std::filesystem::temp_directory_path() /
        ("alvorin-documents-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + ".log");
    std::filesystem::remove(path_);
    paradox::open_log(path_.wstring());
    // Each capture sees a panel's change lines in full, whatever the tests before it changed.
    paradox::state_change_lines().clear();
}

LogCapture::~LogCapture() {
    paradox::close_log();
    std::filesystem::remove(path_);
}

std::string LogCapture::text() const {
    static const std::regex stamp(R"((^|\n)\d\d-\d\d-\d{4} \d\d:\d\d:\d\d )");
    return std::regex_replace(read_file(path_), stamp, "$1");
}

void install_sdk(const SdkTexts& texts) {
    areas_text = sdk_units(texts.areas);
    zones_text = sdk_units(texts.zones);
    pgms_text = sdk_units(texts.pgms);
    paradox::panel_sdk = paradox::PanelSdk{};
    paradox::panel_sdk.ReadAllAreas = read_areas;
    paradox::panel_sdk.ReadAllZones = read_zones;
    paradox::panel_sdk.ReadAllPGMs = read_pgms;
}

const std::vector<Update>& updates() {
    return recorded_updates;
}

void clear_updates() {
    recorded_updates.clear();
}

std::wstring fixture(const std::string& name) {
    return util::wide_from_utf8(read_file(std::filesystem::path(ALVORIN_FIXTURES) / name));
}

std::u16string fixture16(const std::string& name) {
    return util::utf16_from_wide(fixture(name));
}

}  // namespace test_support

namespace paradox {

// Called with model_mutex held, possibly from several threads at once in the concurrency test.
void send_update(const PanelObject& object, uint32_t panel_id, bool /*write_line*/) {
    test_support::recorded_updates.push_back({panel_id, object});
}

}  // namespace paradox
