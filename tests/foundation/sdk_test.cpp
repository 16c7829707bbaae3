// Tests of panel SDK loading: a library with only some entry points, and no library at all.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "paradox/log/log.hpp"
#include "paradox/panel/host_sdk.hpp"
#include "paradox/panel/panel_sdk.hpp"
#include "paradox/platform/child_process.hpp"
#include "paradox/platform/program.hpp"
#include "tests/foundation/sandbox.hpp"

namespace paradox {
namespace {

using testing_support::log_messages;
using testing_support::Sandbox;

// Plain functions, not lambdas: callbacks use the SDK's calling convention (stdcall on x86).
void PARADOX_API_CALL never_called(uint32_t, const sdk_char*) {}
ConnectionStatusCallback never_called_connection = never_called;
MonitoringStatusCallback never_called_monitoring = never_called;

class SdkTest : public ::testing::Test {
  protected:
    void SetUp() override { open_log(sandbox.wide("alvorin.log")); }
    void TearDown() override {
        unload_panel_sdk();
        close_log();
    }
    std::vector<std::string> logged() const { return log_messages(sandbox.path() / "alvorin.log"); }

    Sandbox sandbox;
};

// A copy of the host program in the sandbox, where it looks for the library first.
std::filesystem::path host_in(const Sandbox& sandbox) {
    const std::filesystem::path host =
        sandbox.path() / std::filesystem::path(SDK_HOST_PROGRAM).filename();
    std::filesystem::copy_file(SDK_HOST_PROGRAM, host);
    return host;
}

// The library's file name as this system's host looks for it beside itself.
std::filesystem::path library_name() {
    return platform::panel_sdk_library_candidates().front().filename();
}

bool same(SdkResult a, SdkResult b) {
    return a.ok == b.ok && a.result == b.result;
}

// Every wrapper, with what a library that has ConnectPanel, ReadAllAreas, ReadMonitoring and
// ControlArea only must give.
void expect_partial_library_behaviour() {
    EXPECT_TRUE(same(sdk_connect_panel(1, L"<settings/>", 30), {false, -5}));
    EXPECT_EQ(sdk_read(SdkText::areas, 1), std::optional<std::wstring>(L"<Areas/>"));
    EXPECT_EQ(sdk_read(SdkText::monitoring, 1), std::nullopt);
    EXPECT_EQ(sdk_read(SdkText::zones, 1), std::nullopt);
    EXPECT_EQ(sdk_read(SdkText::pgms, 1), std::nullopt);
    EXPECT_EQ(sdk_read(SdkText::panel_info, 1), std::nullopt);
    EXPECT_TRUE(sdk_has_read_monitoring());
    EXPECT_TRUE(same(sdk_control_area(1, L"<Ä/>"), {true, 8}));
    EXPECT_TRUE(same(sdk_control_pgm(1, L"<a/>"), {false, 0}));
    // Missing: skipped without a call.
    sdk_register_callbacks(never_called_connection, never_called_monitoring);
    sdk_start_monitoring(1);
    sdk_unregister_all_callbacks();
    sdk_disconnect_panel(1);
}

void expect_everything_missing() {
    EXPECT_TRUE(same(sdk_connect_panel(1, L"<settings/>", 30), {false, 0}));
    for (SdkText which :
         {SdkText::panel_info, SdkText::areas, SdkText::zones, SdkText::pgms, SdkText::monitoring})
        EXPECT_EQ(sdk_read(which, 1), std::nullopt);
    EXPECT_FALSE(sdk_has_read_monitoring());
    EXPECT_TRUE(same(sdk_control_area(1, L"<a/>"), {false, 0}));
    EXPECT_TRUE(same(sdk_control_pgm(1, L"<a/>"), {false, 0}));
    sdk_register_callbacks(never_called_connection, never_called_monitoring);
    sdk_start_monitoring(1);
    sdk_unregister_all_callbacks();
    sdk_disconnect_panel(1);
}

TEST_F(SdkTest, LibraryWithSomeEntryPoints) {
    EXPECT_TRUE(load_panel_sdk_from(
        {(sandbox.path() / "missing/libParadoxAPI.so").string(), FAKE_PANEL_SDK}));
    // The log names the file the system loaded, in full.
    const std::string loaded = "Paradox: Paradox API loaded from ";
    const std::string name = std::filesystem::path(FAKE_PANEL_SDK).filename().string() + "\n";
    const std::vector<std::string> lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    EXPECT_EQ(line.rfind(loaded, 0), 0u) << line;
    EXPECT_TRUE(line.size() > name.size() && line.substr(line.size() - name.size()) == name)
        << line;
    EXPECT_NE(panel_sdk.ConnectPanel, nullptr);
    EXPECT_EQ(panel_sdk.ReadAllZones, nullptr);
    expect_partial_library_behaviour();

    unload_panel_sdk();
    EXPECT_EQ(panel_sdk.ConnectPanel, nullptr);
    expect_everything_missing();
}

// The same library run by the SDK host: the same results, texts and documents through the channel,
// and the same entry points missing.
TEST_F(SdkTest, LibraryWithSomeEntryPointsThroughTheHost) {
    if (!platform::child_processes_supported()) GTEST_SKIP() << "no SDK host on this system yet";
    const std::filesystem::path host = host_in(sandbox);
    std::filesystem::copy_file(FAKE_PANEL_SDK, sandbox.path() / library_name());
    EXPECT_TRUE(start_sdk_host(host));
    EXPECT_EQ(logged(),
              std::vector<std::string>{"Paradox: Paradox API loaded from " +
                                       (sandbox.path() / library_name()).string() + "\n"});
    EXPECT_NE(panel_sdk.ConnectPanel, nullptr);
    EXPECT_EQ(panel_sdk.ReadAllZones, nullptr);
    expect_partial_library_behaviour();
    stop_sdk_host();
    expect_everything_missing();
    EXPECT_EQ(sdk_host_figures().starts, 1u);
}

TEST_F(SdkTest, HostWithNoLibraryLeavesEveryEntryPointMissing) {
    if (!platform::child_processes_supported()) GTEST_SKIP() << "no SDK host on this system yet";
    const std::filesystem::path host = host_in(sandbox);
    EXPECT_FALSE(start_sdk_host(host));
    EXPECT_EQ(logged(), std::vector<std::string>{"Paradox: Paradox API can not be loaded\n"});
    expect_everything_missing();
    stop_sdk_host();
}

TEST_F(SdkTest, NoLibraryLeavesEveryEntryPointMissing) {
    EXPECT_FALSE(load_panel_sdk_from({(sandbox.path() / "missing/libParadoxAPI.so").string()}));
    EXPECT_EQ(logged(), std::vector<std::string>{"Paradox: Paradox API can not be loaded\n"});
    expect_everything_missing();
}

}  // namespace
}  // namespace paradox
