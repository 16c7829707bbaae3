// The table of panel SDK entry points, and the wrappers through which every SDK call goes.
// A missing entry point is never called: each wrapper applies the rule for a missing one.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sdk_api/paradox_api.h"

namespace paradox {

// Entry points resolved by name from the loaded library; null when missing.
struct PanelSdk {
    decltype(&::RegisterConnectionStatusChangedCallback) RegisterConnectionStatusChangedCallback =
        nullptr;
    decltype(&::RegisterMonitoringStatusChangedCallback) RegisterMonitoringStatusChangedCallback =
        nullptr;
    decltype(&::ConnectPanel) ConnectPanel = nullptr;
    decltype(&::RetrievePanelInfo) RetrievePanelInfo = nullptr;
    decltype(&::ReadAllAreas) ReadAllAreas = nullptr;
    decltype(&::ReadAllZones) ReadAllZones = nullptr;
    decltype(&::ReadAllPGMs) ReadAllPGMs = nullptr;
    decltype(&::StartMonitoring) StartMonitoring = nullptr;
    decltype(&::ReadMonitoring) ReadMonitoring = nullptr;
    decltype(&::ControlArea) ControlArea = nullptr;
    decltype(&::ControlPGM) ControlPGM = nullptr;
    decltype(&::UnregisterAllCallback) UnregisterAllCallback = nullptr;
    decltype(&::DisconnectPanel) DisconnectPanel = nullptr;
};

// The process-wide table. Tests may fill it with fakes directly.
extern PanelSdk panel_sdk;

// Loads the SDK library (beside the program first, then the platform's other safe place) and
// resolves every entry point; logs the file loaded. On failure logs "Paradox: Paradox API can not
// be loaded", leaves all missing and returns false.
bool load_panel_sdk();
// The same with the library files to try given, in order (tests load stand-ins this way).
bool load_panel_sdk_from(const std::vector<std::filesystem::path>& candidates);
// Clears the table and unloads the library; called after the panel worker has ended.
void unload_panel_sdk();
// The full path of the library loaded (UTF-8); empty when none is.
std::string loaded_panel_sdk_file();

// Result of a call whose result the caller looks at.
struct SdkResult {
    bool ok = false;     // result zero or more
    int32_t result = 0;  // 0 when the entry point is missing
};

// Which SDK text a read asks for.
enum class SdkText { panel_info, areas, zones, pgms, monitoring };

void sdk_register_callbacks(ConnectionStatusCallback connection,
                            MonitoringStatusCallback monitoring);
SdkResult sdk_connect_panel(uint32_t panel_id, const std::wstring& settings_document,
                            int32_t timeout);
// The text handed out, copied at once; nothing when the entry point is missing, leaves the text
// null or, for panel info and monitoring (whose result counts), fails.
std::optional<std::wstring> sdk_read(SdkText which, uint32_t panel_id);
bool sdk_has_read_monitoring();
void sdk_start_monitoring(uint32_t panel_id);
SdkResult sdk_control_area(uint32_t panel_id, const std::wstring& control_document);
SdkResult sdk_control_pgm(uint32_t panel_id, const std::wstring& control_document);
void sdk_unregister_all_callbacks();
void sdk_disconnect_panel(uint32_t panel_id);
// True when this thread's latest SDK call failed because the SDK host that served it ended
// meanwhile: the panel's link is lost with it, and the panel's pace is not to blame.
bool sdk_host_ended_during_last_call();
// The trouble reads that the worker is about to make for these panels, one after another. Where the
// SDK runs in host processes they are sent at once, so that the reads of many panels cross to the
// host and back together; inside the service nothing happens until each read is made.
void sdk_read_monitoring_ahead(const std::vector<uint32_t>& panels);
// Reads sent ahead and not made are no longer wanted (a pass ended early).
void sdk_drop_reads_ahead();
// The panels the worker is about to connect, one after another, and the settings document each
// is connected with. Where the SDK runs in host processes, the hosts they need are started at
// once, so that the starts of many hosts overlap; inside the service nothing happens, and no
// document is made.
void sdk_start_hosts_ahead(const std::vector<uint32_t>& panels,
                           const std::function<std::wstring(uint32_t)>& settings_document);
// The panel has left the settings, after its last call: where the SDK runs in host processes, a
// host that served it alone ends; inside the service nothing happens.
void sdk_forget_panel(uint32_t panel_id);
// How long this thread's latest read took the SDK host alone, when it had been sent ahead: the
// caller's own wait also held the reads before it. Nothing otherwise.
std::optional<std::chrono::steady_clock::duration> sdk_own_time_of_last_read();
// When this thread's latest connection attempt failed because its panel's SDK host waits out its
// restart delay: how long until that host may start. The panel is not to blame for that wait.
std::optional<std::chrono::steady_clock::duration> sdk_host_starts_in();

}  // namespace paradox
