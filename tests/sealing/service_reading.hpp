// A sandbox whose settings file the service's own reader reads, for the sealing tests.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "paradox/config/file_paths.hpp"
#include "paradox/config/settings.hpp"
#include "paradox/log/log.hpp"
#include "tests/foundation/sandbox.hpp"

namespace paradox {

class ServiceReadingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_path = sandbox_.wide("connection.ini");
        open_log(sandbox_.wide("alvorin.log"));
    }
    void TearDown() override { close_log(); }
    // The passwords the service takes from text as its settings file, one per panel entry.
    std::vector<std::string> passwords_read(const std::string& text) {
        testing_support::write_file(file_, text);
        EXPECT_TRUE(read_settings());
        std::vector<std::string> passwords;
        for (const PanelEntry& entry : *panel_entries()) passwords.push_back(entry->password);
        return passwords;
    }
    testing_support::Sandbox sandbox_;
    std::filesystem::path file_ = sandbox_.path() / "connection.ini";
};

}  // namespace paradox
