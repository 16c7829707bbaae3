// The helper process a test may ask the stand-in library to start at its load: a plain program
// started with every inheritable handle, the way a careless library starts one.
#include <windows.h>

#include <string>

#include "sdk/test_faults.hpp"

namespace paradox::sdk {

void start_helper_process(unsigned seconds) {
    std::wstring command =
        L"cmd.exe /c ping -n " + std::to_wstring(seconds + 1) + L" 127.0.0.1 >nul";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                          nullptr, nullptr, &startup, &started))
        return;
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
}

}  // namespace paradox::sdk
