// Faults of a maker's library, played on a test's request.
#include "sdk/test_faults.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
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

const char* request_file() {
    static const char* const request = std::getenv("ALVORIN_TEST_SDK_FAULT");
    return request;
}

// The fault the file asks for at `where`, if any.
std::optional<Request> request_at(const char* where) {
    if (request_file() == nullptr) return std::nullopt;
    std::ifstream file(request_file());
    Request request;
    if (!(file >> request.action >> request.place) || request.place != where) return std::nullopt;
    file >> request.panel_id >> request.delay_ms;
    return request;
}

[[noreturn]] void crash() {
    // Near null rather than null, so that the undefined-behaviour checks let the access fault.
    volatile std::uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
    std::abort();
}

}  // namespace

std::optional<TestLoad> test_load(const char* action, const char* where) {
    const char* request = request_file();
    if (request == nullptr) return std::nullopt;
    std::ifstream file(request);
    std::string asked;
    std::string place;
    TestLoad load;
    if (!(file >> asked >> place >> load.amount >> load.seconds) || asked != action ||
        place != where) {
        return std::nullopt;
    }
    return load;
}

void play_test_fault(const char* where, uint32_t panel_id) {
    const std::optional<Request> request = request_at(where);
    if (!request) return;
    if (request->action == "crash") {
        std::remove(request_file());
        crash();
    }
    if (request->action == "panel-crash" && request->panel_id == panel_id) crash();
    while (request->action == "hang" ||
           (request->action == "panel-hang" && request->panel_id == panel_id))
        std::this_thread::sleep_for(std::chrono::hours(1));
}

void play_test_fault_later(const char* where, uint32_t panel_id) {
    const std::optional<Request> request = request_at(where);
    if (!request || request->action != "panel-crash-later" || request->panel_id != panel_id) return;
    const auto delay = std::chrono::milliseconds(request->delay_ms);
    std::thread([delay] {
        std::this_thread::sleep_for(delay);
        crash();
    }).detach();
}

}  // namespace paradox::sdk
