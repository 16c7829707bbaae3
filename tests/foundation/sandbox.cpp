// Temporary folders and file helpers for the foundation tests.
#include "tests/foundation/sandbox.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "src/text.hpp"

namespace testing_support {

Sandbox::Sandbox() {
    // A random name, created only when it does not exist yet (as mkdtemp does, on every platform).
    std::random_device random;
    // Up to 100 random names are tried; create_directory returns false when the name already
    // exists, so an existing folder is never taken over, and the constructor throws after the
    // hundredth clash.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path candidate =
            std::filesystem::temp_directory_path() / ("alvorin-test-" + std::to_string(random()));
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("no temporary folder could be created");
}

void forget_environment_variable(const char* name) {
#ifdef _WIN32
    // On Windows, setting the variable to an empty value through _putenv_s removes it.
    _putenv_s(name, "");
#else
    unsetenv(name);
#endif
}

Sandbox::~Sandbox() {
    // Removal errors go into this code and are dropped, so a failed cleanup does not throw from
    // the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::wstring Sandbox::wide(const std::filesystem::path& name) const {
    return util::wide_from_path(path_ / name);
}

std::string read_file(const std::filesystem::path& path) {
    // Text mode, as the service writes its log and settings: Windows line ends read as "\n".
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    // Binary mode keeps "\r\n" and every other byte as given, and trunc replaces whatever the file
    // held.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> log_messages(const std::filesystem::path& path) {
    // The stamp is 20 characters: "15-12-2026 01:00:00 Service started" yields "Service
    // started\n".
    static const std::regex stamp(R"(\d{2}-\d{2}-\d{4} \d{2}:\d{2}:\d{2} )");
    std::istringstream text(read_file(path));
    std::vector<std::string> messages;
    for (std::string line; std::getline(text, line);) {
        bool stamped = line.size() >= 20 && std::regex_match(line.substr(0, 20), stamp);
        EXPECT_TRUE(stamped) << "entry without a stamp: " << line;
        // A line without a stamp is kept whole, so the test fails but later entries are still
        // collected.
        messages.push_back((stamped ? line.substr(20) : line) + "\n");
    }
    return messages;
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // The condition is checked once before the deadline is looked at, then every 10 ms.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace testing_support
