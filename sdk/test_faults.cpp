// Faults of a maker's library, played on a test's request.
#include "sdk/test_faults.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace paradox::sdk {

namespace {

struct Request {
    std::string action;
    std::string place;
    uint32_t panel_id = 0;
    unsigned delay_ms = 0;
};

// Read from the environment once, on first use; later changes to the variable are not seen, though
// the file it names is read again on every call.
const char* request_file() {
    static const char* const request = std::getenv("ALVORIN_TEST_SDK_FAULT");
    return request;
}

bool for_one_panel(const std::string& action) {
    return action.rfind("panel-", 0) == 0;
}

// The first of the file's requests at `where` that concerns `panel_id`, if any: a request for
// one panel concerns that panel only.
std::optional<Request> request_at(const char* where, uint32_t panel_id) {
    if (request_file() == nullptr) return std::nullopt;
    std::ifstream file(request_file());
    // A missing or unreadable file yields no lines, so nothing is found.
    for (std::string line; std::getline(file, line);) {
        std::istringstream words(line);
        Request request;
        // Lines with fewer than two words or another place are skipped, so the first matching line
        // wins.
        if (!(words >> request.action >> request.place) || request.place != where) continue;
        // Both numbers are optional: a missing one stays zero, so "panel-crash-later X 3" crashes
        // without delay.
        words >> request.panel_id >> request.delay_ms;
        // Other actions ignore the panel id and match any panel.
        if (for_one_panel(request.action) && request.panel_id != panel_id) continue;
        return request;
    }
    return std::nullopt;
}

[[noreturn]] void crash() {
    // Near null rather than null, so that the undefined-behaviour checks let the access fault.
    volatile std::uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
    // Reached only if the write does not fault, so the process still ends.
    std::abort();
}

}  // namespace

std::optional<TestLoad> test_load(const char* action, const char* where) {
    const char* request = request_file();
    if (request == nullptr) return std::nullopt;
    std::ifstream file(request);
    for (std::string line; std::getline(file, line);) {
        std::istringstream words(line);
        std::string asked;
        std::string place;
        TestLoad load;
        // A line counts only with all four fields, e.g. "flood StartMonitoring 500 10" gives
        // amount 500 and seconds 10.
        if ((words >> asked >> place >> load.amount >> load.seconds) && asked == action &&
            place == where)
            return load;
    }
    return std::nullopt;
}

void play_test_fault(const char* where, uint32_t panel_id) {
    const std::optional<Request> request = request_at(where, panel_id);
    if (!request) return;
    if (request->action == "crash") {
        std::remove(request_file());
        crash();
    }
    if (request->action == "panel-crash") crash();
    // Sleeps in bounded steps forever, since the condition never changes.
    while (request->action == "hang" || request->action == "panel-hang")
        std::this_thread::sleep_for(std::chrono::hours(1));
}

void play_test_fault_later(const char* where, uint32_t panel_id) {
    const std::optional<Request> request = request_at(where, panel_id);
    if (!request || request->action != "panel-crash-later") return;
    const auto delay = std::chrono::milliseconds(request->delay_ms);
    // Detached so that the entry point returns at once; the thread ends the whole process later.
    std::thread([delay] {
        std::this_thread::sleep_for(delay);
        crash();
    }).detach();
}

void start_test_helper() {
    if (std::optional<TestLoad> helper = test_load("helper", "load"))
        start_helper_process(helper->seconds);
}

}  // namespace paradox::sdk
