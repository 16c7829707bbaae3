// Test tool: prints the state and exit code that the service control manager holds for the
// service "Alvorin", as "state=N exit=N" (with the check point and wait hint while a stop is
// pending, and " specific=N" for a service-specific exit code), or "error=N" when it cannot be
// asked.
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
            std::printf("state=%lu exit=%lu", status.dwCurrentState, status.dwWin32ExitCode);
            if (status.dwCurrentState == SERVICE_STOP_PENDING) {
                std::printf(" checkpoint=%lu hint=%lu", status.dwCheckPoint, status.dwWaitHint);
            }
            if (status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
                std::printf(" specific=%lu", status.dwServiceSpecificExitCode);
            }
            std::printf("\n");
        } else {
            std::printf("error=%lu\n", GetLastError());
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return 0;
}
