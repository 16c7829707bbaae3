// Test tool: sends one control code to the service "Alvorin" through ControlService, as any user
// of the machine may, and prints "ok state=N" with the status the manager answered, or "error=N".
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[]) {
    if (argc != 2) return std::printf("usage: service_control CODE\n"), 2;
    DWORD code = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return std::printf("error=%lu\n", GetLastError()), 0;
    // The rights an interactive user holds on a service by default.
    SC_HANDLE service =
        OpenServiceW(manager, L"Alvorin",
                     SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL | SERVICE_QUERY_STATUS);
    if (service == nullptr) {
        std::printf("error=%lu\n", GetLastError());
    } else {
        SERVICE_STATUS status{};
        if (ControlService(service, code, &status)) {
            std::printf("ok state=%lu\n", status.dwCurrentState);
        } else {
            std::printf("error=%lu\n", GetLastError());
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return 0;
}
