// The Windows platform layer on its own: program path, system strings, the dispatcher outside the
// service manager, and the restart actions that install registers.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>

#include "paradox/platform/program.hpp"
#include "paradox/platform/secret_file.hpp"
#include "paradox/platform/service_manager.hpp"
#include "paradox/platform/system_string.hpp"
#include "paradox/platform/windows/recovery_actions.hpp"

namespace {

TEST(WindowsPlatformTest, ProgramPathIsTheRunningExecutable) {
    std::wstring path = platform::program_path();
    const std::wstring name = L"windows_platform_test.exe";
    ASSERT_GT(path.size(), name.size());
    EXPECT_EQ(path.substr(path.size() - name.size()), name);
    EXPECT_EQ(path[path.size() - name.size() - 1], L'\\');
}

// Never a bare name, which the system would also look for in the working directory and on the PATH.
TEST(WindowsPlatformTest, SdkLibraryComesFromBesideTheProgramThenTheSystemFolder) {
    wchar_t system[MAX_PATH];
    UINT length = GetSystemDirectoryW(system, MAX_PATH);
    ASSERT_GT(length, 0u);
    std::vector<std::filesystem::path> expected{
        std::filesystem::path(platform::program_path()).parent_path() / L"ParadoxAPI.dll",
        std::filesystem::path(std::wstring(system, length)) / L"ParadoxAPI.dll"};
    EXPECT_EQ(platform::panel_sdk_library_candidates(), expected);
    EXPECT_EQ(
        platform::panel_sdk_dependency_search(),
        static_cast<unsigned>(LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32));
}

// The Windows form of 0600: a protected list for the local system account and Administrators.
TEST(WindowsPlatformTest, SecretFileIsClosedToUsers) {
    std::filesystem::path file = std::filesystem::temp_directory_path() / L"alvorin-secret.ini";
    std::ofstream(file) << "password\tvintare\n";
    EXPECT_TRUE(platform::readable_by_users(file));
    EXPECT_TRUE(platform::close_to_others(file));
    EXPECT_FALSE(platform::readable_by_users(file));
    std::filesystem::remove(file);
}

TEST(WindowsPlatformTest, SystemStringsHoldTheTextAndItsByteLength) {
    for (const std::wstring& text : {std::wstring(), std::wstring(L"<TPanel/>"),
                                     std::wstring(L"Z\u00fcrich \u5317 \U0001F6A8")}) {
        platform::SystemString document(text);
        EXPECT_EQ(std::wstring(document.get()), text);
        EXPECT_EQ(platform::system_string_byte_length(document.get()), text.size() * 2);
    }
}

TEST(WindowsPlatformTest, DispatcherOutsideTheServiceManagerFailsWith1063) {
    int error = 0;
    EXPECT_FALSE(platform::run_dispatcher([] {}, error));
    EXPECT_EQ(error, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
}

TEST(WindowsPlatformTest, RecoveryRestartsTheServiceWithGrowingDelays) {
    SERVICE_FAILURE_ACTIONSW record = platform::recovery_record();
    EXPECT_EQ(record.dwResetPeriod, 24u * 60 * 60);
    EXPECT_EQ(record.lpRebootMsg, nullptr);
    EXPECT_EQ(record.lpCommand, nullptr);
    ASSERT_EQ(record.cActions, 3u);
    const DWORD delays[] = {5000, 30000, 120000};
    for (DWORD i = 0; i < record.cActions; ++i) {
        EXPECT_EQ(record.lpsaActions[i].Type, SC_ACTION_RESTART);
        EXPECT_EQ(record.lpsaActions[i].Delay, delays[i]);
    }
}

}  // namespace
