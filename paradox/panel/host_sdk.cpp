// The forwarding entry points of the SDK in its hosts: each finds the pool and passes its call on.
// A text handed out lives until the calling thread's next read, as the library keeps its own.
#include "paradox/panel/host_sdk.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "paradox/log/log.hpp"
#include "paradox/panel/panel_sdk.hpp"
#include "paradox/panel/sdk_host_pool.hpp"
#include "paradox/platform/system_string.hpp"
#include "paradox/sdk_channel/channel.hpp"
#include "sdk_api/sdk_text.hpp"
#include "src/text.hpp"

namespace paradox {

namespace {

using sdk_channel::Entry;
using sdk_channel::text_of;

// Handed to the pool that start_sdk_host builds; set_sdk_host_limits replaces it and
// sdk_host_limits returns it.
SdkHostLimits limits;
// The pool, from start_sdk_host to stop_sdk_host; the entry points find it here.
std::mutex pool_mutex;
// Shared so that a caller holding a copy from current_pool keeps its pool alive while
// stop_sdk_host takes this one away and stops it.
std::shared_ptr<SdkHostPool> pool;
SdkHostFigures figures_at_stop;  // what the last pool showed, once it is gone

// Copies the pointer under the lock and lets the lock go before any call is made. A call that
// waits on a host therefore never holds pool_mutex, and start_sdk_host or stop_sdk_host can
// replace the pool meanwhile.
std::shared_ptr<SdkHostPool> current_pool() {
    std::lock_guard lock(pool_mutex);
    return pool;
}

// Gives -1 when no pool is current, as after stop_sdk_host. Otherwise it gives the number from the
// host's answer. The text and number travel only for the entries that take them.
int32_t forward(Entry entry, uint32_t panel_id, std::optional<std::string> text = std::nullopt,
                int32_t number = 0) {
    std::shared_ptr<SdkHostPool> hosts = current_pool();
    if (!hosts) return -1;
    return hosts->call(entry, panel_id, std::move(text), number).number;
}

// Kept per thread, so a read on one thread never replaces the text another thread was handed.
thread_local sdk_text::SdkString held_text;

// The previous text is released first, so a read frees the thread's last text even when it fails.
// *out is written only when the answer carries text. For example, an answer with a number and no
// text leaves *out as the caller set it, and the thread holds no text afterwards.
int32_t read_through_host(Entry entry, uint32_t panel_id, sdk_char** out) {
    release_sdk_host_text();
    std::shared_ptr<SdkHostPool> hosts = current_pool();
    if (!hosts) return -1;
    sdk_channel::Message result = hosts->call(entry, panel_id, std::nullopt, 0);
    if (result.text) {
        held_text = sdk_channel::text_units<sdk_text::SdkString>(*result.text);
        *out = held_text.data();
    }
    return result.number;
}

// Each register entry sets its own callback on the pool before the call is forwarded and passes
// nullptr for the other one. With no pool, forward gives -1.
int32_t PARADOX_API_CALL register_connection(ConnectionStatusCallback callback) {
    if (std::shared_ptr<SdkHostPool> hosts = current_pool())
        hosts->set_callbacks(callback, nullptr);
    return forward(Entry::register_connection_status, 0);
}
int32_t PARADOX_API_CALL register_monitoring(MonitoringStatusCallback callback) {
    if (std::shared_ptr<SdkHostPool> hosts = current_pool())
        hosts->set_callbacks(nullptr, callback);
    return forward(Entry::register_monitoring_status, 0);
}
int32_t PARADOX_API_CALL connect_panel(uint32_t panel_id, sdk_char* document, int32_t timeout) {
    return forward(Entry::connect_panel, panel_id, text_of(document), timeout);
}
int32_t PARADOX_API_CALL retrieve_panel_info(uint32_t panel_id, sdk_char** out) {
    return read_through_host(Entry::retrieve_panel_info, panel_id, out);
}
int32_t PARADOX_API_CALL read_all_areas(uint32_t panel_id, sdk_char** out) {
    return read_through_host(Entry::read_all_areas, panel_id, out);
}
int32_t PARADOX_API_CALL read_all_zones(uint32_t panel_id, sdk_char** out) {
    return read_through_host(Entry::read_all_zones, panel_id, out);
}
int32_t PARADOX_API_CALL read_all_pgms(uint32_t panel_id, sdk_char** out) {
    return read_through_host(Entry::read_all_pgms, panel_id, out);
}
int32_t PARADOX_API_CALL start_monitoring(uint32_t panel_id) {
    return forward(Entry::start_monitoring, panel_id);
}
int32_t PARADOX_API_CALL read_monitoring(uint32_t panel_id, sdk_char** out) {
    return read_through_host(Entry::read_monitoring, panel_id, out);
}
int32_t PARADOX_API_CALL control_area(uint32_t panel_id, sdk_char* document) {
    return forward(Entry::control_area, panel_id, text_of(document));
}
int32_t PARADOX_API_CALL control_pgm(uint32_t panel_id, sdk_char* document) {
    return forward(Entry::control_pgm, panel_id, text_of(document));
}
int32_t PARADOX_API_CALL unregister_all() {
    return forward(Entry::unregister_all, 0);
}
int32_t PARADOX_API_CALL disconnect_panel(uint32_t panel_id) {
    return forward(Entry::disconnect_panel, panel_id);
}

// The forwarding entry points for those the library holds: bit (entry - 1) of `held`.
void fill_table(int32_t held) {
    // Entry n is held when bit n - 1 is set. For example, held = 5 (binary 101) sets bits 0 and 2,
    // so the entries numbered 1 and 3 are filled in.
    auto has = [held](Entry entry) { return (held >> (static_cast<int>(entry) - 1) & 1) != 0; };
    // Starts from an empty table, so an entry the library lacks keeps its default. The table is
    // then assigned to panel_sdk in one step.
    PanelSdk table;
    if (has(Entry::register_connection_status))
        table.RegisterConnectionStatusChangedCallback = register_connection;
    if (has(Entry::register_monitoring_status))
        table.RegisterMonitoringStatusChangedCallback = register_monitoring;
    if (has(Entry::connect_panel)) table.ConnectPanel = connect_panel;
    if (has(Entry::retrieve_panel_info)) table.RetrievePanelInfo = retrieve_panel_info;
    if (has(Entry::read_all_areas)) table.ReadAllAreas = read_all_areas;
    if (has(Entry::read_all_zones)) table.ReadAllZones = read_all_zones;
    if (has(Entry::read_all_pgms)) table.ReadAllPGMs = read_all_pgms;
    if (has(Entry::start_monitoring)) table.StartMonitoring = start_monitoring;
    if (has(Entry::read_monitoring)) table.ReadMonitoring = read_monitoring;
    if (has(Entry::control_area)) table.ControlArea = control_area;
    if (has(Entry::control_pgm)) table.ControlPGM = control_pgm;
    if (has(Entry::unregister_all)) table.UnregisterAllCallback = unregister_all;
    if (has(Entry::disconnect_panel)) table.DisconnectPanel = disconnect_panel;
    panel_sdk = table;
}

}  // namespace

void sdk_read_monitoring_ahead(const std::vector<uint32_t>& panels) {
    // Acts only when the table holds this file's forwarder, that is, when reads go through the
    // host pool.
    if (panel_sdk.ReadMonitoring != read_monitoring) return;
    if (std::shared_ptr<SdkHostPool> hosts = current_pool())
        hosts->read_ahead(Entry::read_monitoring, panels);
}

void sdk_drop_reads_ahead() {
    if (std::shared_ptr<SdkHostPool> hosts = current_pool()) hosts->drop_reads_ahead();
}

void sdk_start_hosts_ahead(const std::vector<uint32_t>& panels,
                           const std::function<std::wstring(uint32_t)>& settings_document) {
    // Starts hosts ahead only when ConnectPanel forwards through the pool.
    if (panel_sdk.ConnectPanel != connect_panel) return;
    std::shared_ptr<SdkHostPool> hosts = current_pool();
    if (!hosts) return;
    // Each document as ConnectPanel hands it on, so that the pool sees the entry it will see then.
    std::vector<std::pair<uint32_t, std::optional<std::string>>> documents;
    for (uint32_t panel_id : panels) {
        // Converted as a caller's document would reach connect_panel, through the system string
        // and text_of.
        platform::SystemString text(settings_document(panel_id));
        documents.emplace_back(panel_id, text_of(text.get()));
    }
    hosts->start_ahead(documents);
}

void sdk_forget_panel(uint32_t panel_id) {
    if (std::shared_ptr<SdkHostPool> hosts = current_pool()) hosts->forget_panel(panel_id);
}

void release_sdk_host_text() {
    // Swapping with an empty string gives back the buffer itself, which clear() would keep as
    // capacity.
    sdk_text::SdkString().swap(held_text);
}

void set_sdk_host_limits(const SdkHostLimits& changed_limits) {
    limits = changed_limits;
}

SdkHostLimits sdk_host_limits() {
    return limits;
}

bool start_sdk_host(const std::filesystem::path& program, boost::asio::io_context* io,
                    bool isolated) {
    // Emptied before the start, so a failed start leaves the table empty.
    panel_sdk = PanelSdk{};
    auto hosts = std::make_shared<SdkHostPool>(program, io, limits, isolated);
    {
        std::lock_guard lock(pool_mutex);
        // Published before the start; the previous pool's figures are dropped with it.
        pool = hosts;
        figures_at_stop = {};
    }
    // The greeting's number is the mask of held entries and its text names the library. Without it
    // the call returns false, and the pool stays current until stop_sdk_host.
    std::optional<sdk_channel::Message> greeting = hosts->start();
    if (!greeting || !greeting->text) {
        log_line("Paradox: Paradox API can not be loaded\n");
        return false;
    }
    // The host's words, like any text from outside, cannot forge a line of the log.
    log_line("Paradox: Paradox API loaded from %s\n", util::printable(*greeting->text).c_str());
    fill_table(greeting->number);
    return true;
}

void stop_sdk_host() {
    std::shared_ptr<SdkHostPool> hosts;
    {
        std::lock_guard lock(pool_mutex);
        // Taken out under the lock but stopped outside it. Entry points called during the stop
        // find no pool and return -1 instead of waiting on pool_mutex.
        hosts.swap(pool);
    }
    if (hosts) {
        const bool ended = hosts->stop();
        std::lock_guard lock(pool_mutex);
        // Read after stop, so the saved figures include this end.
        figures_at_stop = hosts->figures();
        // A host whose end is still under way reports to its pool: that pool stays.
        static std::vector<std::shared_ptr<SdkHostPool>> lingering;
        if (!ended) lingering.push_back(hosts);
    }
    // The table is cleared last, after the pool has been stopped.
    panel_sdk = PanelSdk{};
}

void notify_sdk_host_of_stop() {
    if (std::shared_ptr<SdkHostPool> hosts = current_pool()) hosts->notify_stop();
}

// Shows the running pool's live figures, and once it is gone, the last pool's saved ones.
SdkHostFigures sdk_host_figures() {
    std::shared_ptr<SdkHostPool> hosts = current_pool();
    if (hosts) return hosts->figures();
    std::lock_guard lock(pool_mutex);
    return figures_at_stop;
}

}  // namespace paradox
