// The Windows platform layer on its own: program path, system strings, the dispatcher outside the
// service manager, the restart actions that install registers, the SDK host's channel and the
// choice of host by the library's header.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <thread>

#include "paradox/platform/child_process.hpp"
#include "paradox/sdk_channel/channel.hpp"
#include "src/pe_header.hpp"

#include "paradox/platform/program.hpp"
#include "paradox/platform/secret_file.hpp"
#include "paradox/platform/service_manager.hpp"
#include "paradox/platform/system_string.hpp"
#include "paradox/platform/windows/recovery_actions.hpp"

namespace {

namespace sdk_channel = paradox::sdk_channel;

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

std::filesystem::path beside_the_test(const wchar_t* name) {
    return std::filesystem::path(platform::program_path()).parent_path() / name;
}

// Both builds' stand-in libraries (the x64 build makes the x86 one for this): the header tells
// which host can load each; anything else is no Windows library.
TEST(WindowsPlatformTest, LibraryHeaderTellsWhichHostCanLoadIt) {
    const std::filesystem::path not_pe = std::filesystem::temp_directory_path() / L"alvorin-not-pe";
    std::ofstream(not_pe) << "MZ, but nothing after it";
    struct Case {
        std::filesystem::path file;
        std::optional<uint16_t> machine;
        const char* name;
    };
    const Case cases[] = {
#if defined(_WIN64)
        {beside_the_test(L"ParadoxAPI.dll"), util::pe_machine_x64, "x64"},
        {beside_the_test(L"x86\\ParadoxAPI.dll"), util::pe_machine_x86, "x86"},
#else
        {beside_the_test(L"ParadoxAPI.dll"), util::pe_machine_x86, "x86"},
#endif
        {not_pe, std::nullopt, "no Windows library"},
        {beside_the_test(L"missing.dll"), std::nullopt, "no Windows library"},
    };
    for (const Case& library : cases) {
        EXPECT_EQ(util::pe_machine(library.file), library.machine) << library.file;
        EXPECT_EQ(util::pe_machine_name(util::pe_machine(library.file)), library.name);
    }
    std::filesystem::remove(not_pe);
    std::string unloadable;
    EXPECT_EQ(platform::sdk_host_program(unloadable), beside_the_test(L"alvorin-sdk-host.exe"));
    EXPECT_EQ(unloadable, "");
}

// The host greets over the inherited pipe with the library it loaded, ends when the channel ends,
// and a killed host is seen as ended.
TEST(WindowsPlatformTest, SdkHostTalksOverItsPipeAndEndsWithIt) {
    for (bool kill : {false, true}) {
        std::string error;
        std::unique_ptr<platform::ChildProcess> host =
            platform::start_child(beside_the_test(L"alvorin-sdk-host.exe"), error);
        ASSERT_TRUE(host) << error;
        sdk_channel::Decoder decoder;
        std::optional<sdk_channel::Message> hello;
        uint8_t buffer[4096];
        while (!hello) {
            const std::size_t count = host->read(buffer, sizeof buffer);
            ASSERT_GT(count, 0u);
            decoder.feed(buffer, count);
            hello = decoder.next();
        }
        EXPECT_EQ(hello->kind, sdk_channel::Kind::hello);
        EXPECT_NE(hello->text.value_or("").find("ParadoxAPI.dll"), std::string::npos);
        if (kill) {
            host->kill();
        } else {
            host->close_channel();
        }
        EXPECT_EQ(host->wait(std::chrono::seconds(10)), kill ? "exit code 1" : "exit code 0");
        EXPECT_EQ(host->read(buffer, sizeof buffer), 0u);
    }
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
