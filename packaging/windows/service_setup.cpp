// The installer's custom actions for what its own tables cannot say: the program's path quoted, as
// `alvorin.exe install` registers it (Wine's installer registers it bare), the delayed start told
// to a running manager, and a removal that waits until the service's process has ended. Built as
// a DLL that the package carries and never installs.
#include <windows.h>
// After windows.h, which it needs.
#include <msi.h>

#include <string>
#include <vector>

#include "paradox/platform/service_manager.hpp"
#include "paradox/platform/windows/service_handle.hpp"

namespace {

// Long enough for the service's own bounded stop sequence.
constexpr DWORD process_end_timeout_ms = 60'000;

// The service with the rights asked for; declared after its manager, so it is closed first.
struct OpenedService {
    platform::ServiceHandle manager;
    platform::ServiceHandle service;
};

OpenedService open_service(DWORD rights) {
    OpenedService opened;
    opened.manager.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (opened.manager) {
        opened.service.reset(OpenServiceW(opened.manager.get(), platform::service_name, rights));
    }
    return opened;
}

std::wstring registered_path(SC_HANDLE service) {
    DWORD size = 0;
    QueryServiceConfigW(service, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(service, config, size, &size)) return {};
    return config->lpBinaryPathName;
}

// Quoted, so that a folder with a blank cannot make the manager run another program instead.
bool quote_path(SC_HANDLE service) {
    std::wstring path = registered_path(service);
    if (path.empty()) return false;
    if (path.front() == L'"') return true;
    std::wstring quoted = L"\"" + path + L"\"";
    return ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                quoted.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr) != FALSE;
}

// Started after the other automatic services, once the network is up. The package writes the
// value that the manager reads when the machine starts; this tells a running manager now. Wine's
// refuses the request (error 124) and keeps the package's value, which is enough.
void delay_start(SC_HANDLE service) {
    SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
    ChangeServiceConfig2W(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed);
}

// The service's process, for waiting on; none when the service is not running.
HANDLE running_process(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD size = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &size) ||
        status.dwCurrentState == SERVICE_STOPPED || status.dwProcessId == 0) {
        return nullptr;
    }
    return OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId);
}

}  // namespace

// Run by the installer after it has registered the service; a failure fails the installation.
extern "C" UINT __stdcall ConfigureService(MSIHANDLE) {
    OpenedService opened = open_service(SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG);
    if (!opened.service || !quote_path(opened.service.get())) return ERROR_INSTALL_FAILURE;
    delay_start(opened.service.get());
    return ERROR_SUCCESS;
}

// Run by the installer before it stops and deletes the service on removal: the service is stopped
// and its process waited for, so that the program file is no longer in use when it is removed
// (the service reports stopped before its process has ended, and Wine's installer does not wait
// at all). Never fails the removal: the installer's own stop follows.
extern "C" UINT __stdcall EndService(MSIHANDLE) {
    OpenedService opened = open_service(SERVICE_QUERY_STATUS | SERVICE_STOP);
    if (!opened.service) return ERROR_SUCCESS;
    HANDLE process = running_process(opened.service.get());
    if (process == nullptr) return ERROR_SUCCESS;
    SERVICE_STATUS status{};
    ControlService(opened.service.get(), SERVICE_CONTROL_STOP, &status);
    WaitForSingleObject(process, process_end_timeout_ms);
    CloseHandle(process);
    return ERROR_SUCCESS;
}
