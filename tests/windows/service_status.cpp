// Test tool: prints the state and exit code that the service control manager holds for the
// service "Alvorin", as "state=N exit=N", or "error=N" when it cannot be asked.
#include <windows.h>

#include <cstdio>

int main() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return std::printf("error=%lu\n", GetLastError()), 0;
    SC_HANDLE service = OpenServiceW(manager, L"Alvorin", SERVICE_QUERY_STATUS);
    if (service == nullptr) {
        std::printf("error=%lu\n", GetLastError());
    } else {
        SERVICE_STATUS status{};
        if (QueryServiceStatus(service, &status)) {
            std::printf("state=%lu exit=%lu\n", status.dwCurrentState, status.dwWin32ExitCode);
        } else {
            std::printf("error=%lu\n", GetLastError());
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return 0;
}
