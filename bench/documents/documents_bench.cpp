// Prints the cost of applying a large panel's monitoring document (log closed, and log open on
// a real file), of one state mapping, and of reading that panel's zone list.
// Run: <build>/bin/documents_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "paradox/log/log.hpp"
#include "paradox/model/panel_model.hpp"
#include "paradox/panel/documents/monitoring.hpp"
#include "paradox/panel/documents/state_mapping.hpp"
#include "paradox/panel/documents/status_lists.hpp"
#include "paradox/panel/panel_sdk.hpp"
#include "src/text.hpp"

namespace {

using namespace paradox;

// Every model call, monitoring document and zone read in this file uses this one panel id.
constexpr uint32_t panel = 1;
// 8 + 192 + 16 = 216 objects, which is both the monitoring document's attribute count and the
// items credited per applied document.
constexpr int areas = 8, zones = 192, pgms = 16;

std::u16string utf16(const std::wstring& text) {
    return util::utf16_from_wide(text);
}

// One element per kind, every object named once: 216 attributes.
std::u16string monitoring_document() {
    // Picked by n % 4, so Zone1 is "Opened", Zone2 "Closed,Bypassed", Zone3 "Alarm In Memory",
    // Zone4 "Closed", and the cycle repeats.
    const wchar_t* zone_states[] = {L"Closed", L"Opened", L"Closed,Bypassed", L"Alarm In Memory"};
    std::wstring text = L"<?xml version=\"1.0\"?>\n<PanelInfo>\n  <Areas";
    for (int n = 1; n <= areas; ++n) text += L" Area" + std::to_wstring(n) + L"=\"Armed,Ready\"";
    text += L"/>\n  <Zones";
    for (int n = 1; n <= zones; ++n)
        text += L" Zone" + std::to_wstring(n) + L"=\"" + zone_states[n % 4] + L"\"";
    text += L"/>\n  <PGMs";
    for (int n = 1; n <= pgms; ++n) text += L" PGM" + std::to_wstring(n) + L"=\"Off\"";
    text += L"/>\n</PanelInfo>\n";
    return utf16(text);
}

// Builds the answer that read_all_zones hands out: one TZoneXML object per zone, with its number,
// the label "Zone n", enabled True, and partition n % 4, so it ranges over 0 to 3.
std::u16string zone_list_document() {
    std::wstring text = L"<?xml version=\"1.0\"?>\n<objects>\n";
    for (int n = 1; n <= zones; ++n) {
        const std::wstring number = std::to_wstring(n);
        text +=
            L"  <object objectname=\"TZoneXML\" name=\"Zone\">\n    <published>\n"
            L"      <method name=\"ZoneNo\" readonly=\"True\" type=\"Integer\">" +
            number +
            L"</method>\n      <method name=\"ZoneLabel\" readonly=\"True\" "
            L"type=\"UnicodeString\">Zone " +
            number +
            L"</method>\n      <method name=\"ZoneEnabled\" readonly=\"True\" "
            L"type=\"Boolean\">True</method>\n      <method name=\"ZonePartition\" "
            L"readonly=\"True\" type=\"Integer\">" +
            std::to_wstring(n % 4) + L"</method>\n    </published>\n  </object>\n";
    }
    return utf16(text + L"</objects>\n");
}

// Clears the model, then adds areas, zones and PGMs, each numbered from 1, so every attribute of
// the monitoring document names an object that exists; each zone gets partition 1.
void fill_model() {
    clear_model();
    for (auto [type, count] : {std::pair{Area, areas}, {Zone, zones}, {Pgm, pgms}}) {
        for (int n = 1; n <= count; ++n) {
            PanelObject object;
            object.type = type;
            object.number = n;
            if (type == Zone) object.partitions = {1};
            append_object(panel, object);
        }
    }
}

// Both the document and the model are prepared before the timed loop, so each iteration times only
// on_monitoring_status on the same 216 attributes.
void apply_monitoring(benchmark::State& state) {
    const std::u16string document = monitoring_document();
    fill_model();
    for (auto _ : state) on_monitoring_status(panel, document.c_str());
    state.SetItemsProcessed(state.iterations() * (areas + zones + pgms));
}

void BM_MonitoringDocument_LogClosed(benchmark::State& state) {
    close_log();
    apply_monitoring(state);
}

void BM_MonitoringDocument_LogOpen(benchmark::State& state) {
    // The process id in the name keeps two runs at once from sharing a log file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("alvorin-bench-" + std::to_string(getpid()) + ".log");
    open_log(path.wstring());
    apply_monitoring(state);
    close_log();
    // The file's size over the iteration count gives the log bytes written per applied document;
    // the file is removed once it has been read.
    state.counters["log_bytes_per_document"] =
        benchmark::Counter(static_cast<double>(std::filesystem::file_size(path)) /
                           static_cast<double>(state.iterations()));
    std::filesystem::remove(path);
}

// The common callback: one object changed.
void BM_MonitoringOneChange_LogClosed(benchmark::State& state) {
    close_log();
    fill_model();
    // Zone100 lies within the 192 zones that fill_model adds.
    const std::u16string document = utf16(L"<PanelInfo><Zones Zone100=\"Opened\"/></PanelInfo>");
    for (auto _ : state) on_monitoring_status(panel, document.c_str());
}

// The XML reading alone (Boost.PropertyTree), for comparison with the whole document's cost.
void BM_MonitoringDocument_XmlOnly(benchmark::State& state) {
    close_log();
    // The conversion to wide text happens once, outside the loop, so only parse_troubles_info is
    // timed.
    const std::wstring document = util::wide_from_utf16(monitoring_document());
    for (auto _ : state) benchmark::DoNotOptimize(parse_troubles_info(document));
}

void BM_MapState_LogClosed(benchmark::State& state) {
    close_log();
    // The two arrays are paired by index; at cycles 0, 1, 2, 3 so each call maps a different kind
    // of object.
    const std::wstring statuses[] = {L"Closed", L"Armed,Ready", L"Closed,Bypassed", L"Off"};
    const std::string names[] = {"Zone12", "Area1", "Zone7", "PGM3"};
    size_t at = 0;
    for (auto _ : state) {
        // Each call gets a fresh zero for arm to write into.
        int32_t arm = 0;
        benchmark::DoNotOptimize(map_state(statuses[at], names[at], arm));
        at = (at + 1) % 4;
    }
}

// Kept at namespace scope because read_all_zones is a plain function with no context; the pointer
// it hands out points into this string, so the string must outlive every read.
std::u16string zone_list;
int32_t read_all_zones(uint32_t, sdk_char** text) {
    *text = zone_list.data();
    return 0;
}

void BM_ReadZoneList_LogClosed(benchmark::State& state) {
    close_log();
    zone_list = zone_list_document();
    // The table is reset so that only ReadAllZones is set, and reset again at the end so no later
    // benchmark finds read_all_zones installed.
    panel_sdk = PanelSdk{};
    panel_sdk.ReadAllZones = read_all_zones;
    ConnectionSettings entry;
    entry.panel_id = panel;
    for (auto _ : state) {
        // Each read starts from an empty object list for the panel.
        clear_objects(panel);
        read_zones(entry, "MG5050");
    }
    state.SetItemsProcessed(state.iterations() * zones);
    panel_sdk = PanelSdk{};
}

}  // namespace

BENCHMARK(BM_MonitoringDocument_LogClosed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MonitoringDocument_LogOpen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MonitoringOneChange_LogClosed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MonitoringDocument_XmlOnly)->Unit(benchmark::kMicrosecond);
// Left in the default unit because a single mapping takes far less than a microsecond.
BENCHMARK(BM_MapState_LogClosed);
BENCHMARK(BM_ReadZoneList_LogClosed)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
