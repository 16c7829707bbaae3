// Loading the panel SDK library and the wrappers that keep callers away from missing entry points.
#include "paradox/panel/panel_sdk.hpp"

#include <boost/dll/shared_library.hpp>
#include <filesystem>
#include <memory>

#include "paradox/log/log.hpp"
#include "paradox/panel/host_sdk.hpp"
#include "paradox/platform/program.hpp"
#include "paradox/platform/system_string.hpp"
#include "sdk_api/sdk_text.hpp"
#include "src/text.hpp"

namespace paradox {

PanelSdk panel_sdk;

namespace {

// The loaded library; empty when none could be loaded.
std::unique_ptr<boost::dll::shared_library> sdk_library;

// A full path is opened as it is, its own dependencies searched for as the platform says; a bare
// name is searched for as the system searches for a library (on Linux LD_LIBRARY_PATH, the
// linker's cache and folders). Without the flag, Boost.DLL would look for a bare name in the
// working directory only.
boost::dll::load_mode::type load_mode_for(const std::filesystem::path& candidate) {
    if (!candidate.has_parent_path()) return boost::dll::load_mode::search_system_folders;
    return static_cast<boost::dll::load_mode::type>(platform::panel_sdk_dependency_search());
}

std::unique_ptr<boost::dll::shared_library> open_first_candidate(
    const std::vector<std::filesystem::path>& candidates) {
    for (const std::filesystem::path& candidate : candidates) {
        std::error_code error;
        auto library = std::make_unique<boost::dll::shared_library>(
            candidate, load_mode_for(candidate), error);
        if (!error && library->is_loaded()) return library;
    }
    return nullptr;
}

// The full path of the library file that the system loaded, as UTF-8 for the log.
std::string loaded_file() {
    std::error_code error;
    std::u8string path = sdk_library->location(error).u8string();
    return error ? std::string("(unknown path)") : std::string(path.begin(), path.end());
}

// Resolves one entry point; a name the library lacks stays null.
template <typename Function>
void resolve(const boost::dll::shared_library& library, const char* name, Function& slot) {
    slot = library.has(name) ? library.get<std::remove_pointer_t<Function>>(name) : nullptr;
}

void resolve_all(const boost::dll::shared_library& library) {
    resolve(library, "RegisterConnectionStatusChangedCallback",
            panel_sdk.RegisterConnectionStatusChangedCallback);
    resolve(library, "RegisterMonitoringStatusChangedCallback",
            panel_sdk.RegisterMonitoringStatusChangedCallback);
    resolve(library, "ConnectPanel", panel_sdk.ConnectPanel);
    resolve(library, "RetrievePanelInfo", panel_sdk.RetrievePanelInfo);
    resolve(library, "ReadAllAreas", panel_sdk.ReadAllAreas);
    resolve(library, "ReadAllZones", panel_sdk.ReadAllZones);
    resolve(library, "ReadAllPGMs", panel_sdk.ReadAllPGMs);
    resolve(library, "StartMonitoring", panel_sdk.StartMonitoring);
    resolve(library, "ReadMonitoring", panel_sdk.ReadMonitoring);
    resolve(library, "ControlArea", panel_sdk.ControlArea);
    resolve(library, "ControlPGM", panel_sdk.ControlPGM);
    resolve(library, "UnregisterAllCallback", panel_sdk.UnregisterAllCallback);
    resolve(library, "DisconnectPanel", panel_sdk.DisconnectPanel);
}

// Calls a reading entry point with its out-argument set to null first; copies the text at once.
using ReadEntry = int32_t(PARADOX_API_CALL*)(uint32_t, sdk_char**);

std::optional<std::wstring> read_text(ReadEntry entry, uint32_t panel_id, bool result_counts) {
    if (entry == nullptr) return std::nullopt;
    sdk_char* text = nullptr;
    int32_t result = entry(panel_id, &text);
    if (text == nullptr || (result_counts && result < 0)) return std::nullopt;
    std::wstring copied = sdk_text::wide_from_sdk(text);
    // Copied at once: the host's copy of a large list need not last through its reading.
    release_sdk_host_text();
    return copied;
}

template <typename Entry>
SdkResult call_with_document(Entry entry, uint32_t panel_id, const std::wstring& document) {
    if (entry == nullptr) return {};
    platform::SystemString text(document);
    int32_t result = entry(panel_id, text.get());
    return {result >= 0, result};
}

}  // namespace

bool load_panel_sdk() {
    return load_panel_sdk_from(platform::panel_sdk_library_candidates());
}

bool load_panel_sdk_from(const std::vector<std::filesystem::path>& candidates) {
    panel_sdk = PanelSdk{};
    sdk_library = open_first_candidate(candidates);
    if (!sdk_library) {
        log_line("Paradox: Paradox API can not be loaded\n");
        return false;
    }
    log_line("Paradox: Paradox API loaded from %s\n", loaded_file().c_str());
    resolve_all(*sdk_library);
    return true;
}

void unload_panel_sdk() {
    panel_sdk = PanelSdk{};
    sdk_library.reset();
}

std::string loaded_panel_sdk_file() {
    return sdk_library ? loaded_file() : std::string();
}

void sdk_register_callbacks(ConnectionStatusCallback connection,
                            MonitoringStatusCallback monitoring) {
    if (panel_sdk.RegisterConnectionStatusChangedCallback)
        panel_sdk.RegisterConnectionStatusChangedCallback(connection);
    if (panel_sdk.RegisterMonitoringStatusChangedCallback)
        panel_sdk.RegisterMonitoringStatusChangedCallback(monitoring);
}

SdkResult sdk_connect_panel(uint32_t panel_id, const std::wstring& settings_document,
                            int32_t timeout) {
    if (panel_sdk.ConnectPanel == nullptr) return {};
    platform::SystemString text(settings_document);
    int32_t result = panel_sdk.ConnectPanel(panel_id, text.get(), timeout);
    return {result >= 0, result};
}

std::optional<std::wstring> sdk_read(SdkText which, uint32_t panel_id) {
    switch (which) {
        case SdkText::panel_info:
            return read_text(panel_sdk.RetrievePanelInfo, panel_id, true);
        case SdkText::areas:
            return read_text(panel_sdk.ReadAllAreas, panel_id, false);
        case SdkText::zones:
            return read_text(panel_sdk.ReadAllZones, panel_id, false);
        case SdkText::pgms:
            return read_text(panel_sdk.ReadAllPGMs, panel_id, false);
        case SdkText::monitoring:
            return read_text(panel_sdk.ReadMonitoring, panel_id, true);
    }
    return std::nullopt;
}

bool sdk_has_read_monitoring() {
    return panel_sdk.ReadMonitoring != nullptr;
}

void sdk_start_monitoring(uint32_t panel_id) {
    if (panel_sdk.StartMonitoring) panel_sdk.StartMonitoring(panel_id);
}

SdkResult sdk_control_area(uint32_t panel_id, const std::wstring& control_document) {
    return call_with_document(panel_sdk.ControlArea, panel_id, control_document);
}

SdkResult sdk_control_pgm(uint32_t panel_id, const std::wstring& control_document) {
    return call_with_document(panel_sdk.ControlPGM, panel_id, control_document);
}

void sdk_unregister_all_callbacks() {
    if (panel_sdk.UnregisterAllCallback) panel_sdk.UnregisterAllCallback();
}

void sdk_disconnect_panel(uint32_t panel_id) {
    if (panel_sdk.DisconnectPanel) panel_sdk.DisconnectPanel(panel_id);
}

}  // namespace paradox
