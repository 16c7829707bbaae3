// The panel SDK in host processes of its own: panel_sdk's entry points forward each call to the
// host of the call's panel and wait for its answer or for the call's limit. A host that crashes,
// exits, is killed or sends what is no message is ended; every panel it had linked is reported
// disconnected, exactly as the library itself would report it, and a new host starts after a
// growing delay. Panels share one host until the library faults on one of them, which then gets a
// host of its own. Server connections never notice more than those panels' link status.
#pragma once
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace paradox {

// How long calls may take. Tests shorten them.
struct SdkHostLimits {
    std::chrono::milliseconds call{30000};
    // ConnectPanel's own 30 s, plus this.
    std::chrono::milliseconds connect_extra{10000};
    // The unregister and disconnect calls of a stop, all together.
    std::chrono::milliseconds stop{2000};
    // The first delay before a new host; it doubles up to the longest, and starts again at the
    // first after a host has run quietly for `quiet`.
    std::chrono::milliseconds first_restart{1000};
    std::chrono::milliseconds longest_restart{60000};
    std::chrono::milliseconds quiet{600000};
    // Events of one host waiting for the service's callbacks: a host that sends faster than the
    // service takes them, past these, is not followed further.
    std::size_t queued_events = 65536;
    std::size_t queued_event_bytes = 64u << 20;
    // The same over all hosts, each event counted with a small overhead: past it, the host that
    // holds the most is ended.
    std::size_t all_queued_event_bytes = 128u << 20;
    // How long the healthy panels that a fault moved away stay in their hosts without a fault
    // before they return to the shared host. Tests shorten it.
    std::chrono::milliseconds return_after_quiet{600000};
};
void set_sdk_host_limits(const SdkHostLimits& limits);
SdkHostLimits sdk_host_limits();

// Starts the host program and fills panel_sdk with forwarding entry points for those the library
// holds; logs the library's file, or "Paradox: Paradox API can not be loaded". False when no
// library could be loaded (the table stays empty, as for a library missing inside the service).
// The host's channel is read on `io`'s thread where the system allows it (io, when given, runs
// until stop_sdk_host has returned), else on a thread of its own.
// isolated: every panel in a host of its own from the start.
bool start_sdk_host(const std::filesystem::path& program, boost::asio::io_context* io = nullptr,
                    bool isolated = false);
// The stop has begun (stop_requested is set): calls under way and to come share the stop's budget.
void notify_sdk_host_of_stop();
// Ends the host and clears the table; called after the panel worker has ended.
void stop_sdk_host();

// A text that a read through the host handed out lives until the calling thread's next read, as
// the library keeps its own; a caller that has copied it gives its memory back at once.
void release_sdk_host_text();

// The hosts' starts, ends and moves of panels, for the status listener.
struct SdkHostFigures {
    uint64_t starts = 0;
    std::map<std::string, uint64_t> ends;  // by reason: exit, signal, exception, limit, malformed
    uint64_t last_start_us = 0;            // UTC microseconds; 0: never
    uint64_t hosts = 0;                    // host processes running
    std::map<uint32_t, uint32_t> host_by_panel;  // the host each panel is served by (0: shared)
    std::map<uint32_t, std::string> set_apart;   // panels in a host of their own, and why
    std::map<std::string, uint64_t> moves;       // by reason: named, alone, split, rejoined
};
SdkHostFigures sdk_host_figures();

}  // namespace paradox
