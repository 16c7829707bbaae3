// Faults of a maker's library, played on a test's request.
#include "sdk/test_faults.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace paradox::sdk {

namespace {

const char* request_file() {
    static const char* const request = std::getenv("ALVORIN_TEST_SDK_FAULT");
    return request;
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

void play_test_fault(const char* where) {
    const char* request = request_file();
    if (request == nullptr) return;
    std::ifstream file(request);
    std::string action;
    std::string place;
    if (!(file >> action >> place) || place != where) return;
    file.close();
    if (action == "crash") {
        std::remove(request);
        // Near null rather than null, so that the undefined-behaviour checks let the access fault.
        volatile std::uintptr_t address = 16;
        *reinterpret_cast<volatile int*>(address) = 1;
    }
    while (action == "hang") std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace paradox::sdk
