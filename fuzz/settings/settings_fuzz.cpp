// Fuzzes the settings file reader and its checks. The input is the file "connection.ini". Every
// occurrence of "host" starts one panel entry; the values taken are words and dots only; settings
// that pass the checks have a host, a port and a login for every panel, and a local port; the
// check of the file (`alvorin check`) reads the same entries, and the same outcome at start.
// Run: <fuzz build>/bin/settings_fuzz -max_total_time=60 fuzz/settings/corpus
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "paradox/config/file_paths.hpp"
#include "paradox/config/settings.hpp"
#include "paradox/config/settings_check.hpp"
#include "src/assertion.hpp"

namespace {

using namespace paradox;

// A private folder for the file, made once.
void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    std::string folder = (std::filesystem::temp_directory_path() / "settings_fuzz.XXXXXX").string();
    ALVORIN_ASSERT(::mkdtemp(folder.data()) != nullptr);
    settings_path = (std::filesystem::path(folder) / "connection.ini").wstring();
    // Values that are not numbers are reported on standard output; the runs need not show them.
    std::cout.rdbuf(nullptr);
}

void write_file(std::string_view text) {
    std::ofstream out(std::filesystem::path(settings_path), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    ALVORIN_ASSERT(out.good());
}

std::size_t occurrences(std::string_view text, std::string_view word) {
    std::size_t count = 0;
    for (std::size_t at = text.find(word); at != std::string_view::npos;
         at = text.find(word, at + 1)) {
        ++count;
    }
    return count;
}

bool is_word_value(const std::string& value) {
    for (unsigned char c : value) {
        if (!std::isalnum(c) && c != '_' && c != '.') return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    std::string_view text(reinterpret_cast<const char*>(data), size);
    write_file(text);
    install_panel_entries({});
    local_port = 0;
    local_address.reset();

    ALVORIN_ASSERT(read_settings());
    const PanelList entries = panel_entries();
    const SettingsCheck check = check_settings_file(settings_path);
    ALVORIN_ASSERT(check.entries.size() == entries->size());
    for (size_t i = 0; i < entries->size(); ++i) {
        const ConnectionSettings& entry = *(*entries)[i];
        const CheckedEntry& checked = check.entries[i];
        // A value a trap took from a password's line is not shown.
        const bool hidden = checked.host == hidden_value || checked.login == hidden_value;
        ALVORIN_ASSERT(hidden || (checked.host == entry.host && checked.login == entry.login));
        ALVORIN_ASSERT(checked.port == entry.port && checked.panel_id == entry.panel_id &&
                       checked.password_set == !entry.password.empty());
    }
    ALVORIN_ASSERT(!check_lines(check).empty() && !check_json(check).empty());
    ALVORIN_ASSERT(entries->size() == occurrences(text, "host"));
    for (const PanelEntry& entry : *entries) {
        ALVORIN_ASSERT(is_word_value(entry->host) && is_word_value(entry->login) &&
                       is_word_value(entry->password));
    }
    const bool valid = validate_settings();
    ALVORIN_ASSERT(valid == !check.start_fault.has_value());
    if (!valid) return 0;
    ALVORIN_ASSERT(local_port != 0 && !entries->empty());
    for (const PanelEntry& entry : *entries) {
        ALVORIN_ASSERT(!entry->host.empty() && entry->port != 0 && !entry->login.empty());
    }
    return 0;
}
