// Registration with the service control manager: each operation opens the manager and the
// service with only the rights it needs, makes its one request and closes every handle it opened.
#include "paradox/platform/service_registration.hpp"

#include <windows.h>

#include <memory>
#include <string>

#include "paradox/platform/service_manager.hpp"
#include "paradox/platform/windows/recovery_actions.hpp"

namespace platform {

namespace {

// Rights asked for, per request.
constexpr DWORD manager_create_right = SC_MANAGER_CREATE_SERVICE;  // 0x0002
constexpr DWORD manager_all_access = SC_MANAGER_ALL_ACCESS;        // 0xF003F
constexpr DWORD service_all_access = SERVICE_ALL_ACCESS;           // 0xF01FF
constexpr DWORD service_stop_right = SERVICE_STOP;                 // 0x0020
constexpr DWORD service_delete_rights = DELETE | SERVICE_STOP;     // 0x10020

struct HandleCloser {
    void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
// Declared service after manager, so the service handle is closed first.
using Handle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, HandleCloser>;

RegistrationResult failure(RegistrationStep step) {
    return {step, static_cast<uint32_t>(GetLastError()), {}};
}

// Quoted, so that a folder with a blank cannot make the manager run another program instead.
std::wstring quoted(const std::wstring& path) {
    return L"\"" + path + L"\"";
}

Handle create_service(SC_HANDLE manager, const std::wstring& program_path) {
    return Handle(CreateServiceW(manager, service_name, service_name, service_all_access,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                 SERVICE_ERROR_NORMAL, quoted(program_path).c_str(), nullptr,
                                 nullptr, nullptr, nullptr, nullptr));
}

// Opens the manager and the service for one request; on failure says which and why.
RegistrationResult open_both(DWORD service_rights, Handle& manager, Handle& service) {
    manager.reset(OpenSCManagerA(nullptr, nullptr, manager_all_access));
    if (!manager) return failure(RegistrationStep::open_manager);
    service.reset(OpenServiceW(manager.get(), service_name, service_rights));
    if (!service) return failure(RegistrationStep::open_service);
    return {};
}

}  // namespace

RegistrationResult install_service(const std::wstring& program_path) {
    Handle manager(OpenSCManagerA(nullptr, nullptr, manager_create_right));
    if (!manager) return failure(RegistrationStep::open_manager);
    Handle service = create_service(manager.get(), program_path);
    if (!service) return failure(RegistrationStep::open_service);
    RegistrationResult result;
    result.warning = set_recovery_actions(service.get());
    return result;
}

RegistrationResult start_service() {
    Handle manager, service;
    RegistrationResult opened = open_both(service_all_access, manager, service);
    if (opened.failed != RegistrationStep::none) return opened;
    if (!StartServiceA(service.get(), 0, nullptr)) return failure(RegistrationStep::request);
    return {};
}

RegistrationResult stop_service() {
    Handle manager, service;
    RegistrationResult opened = open_both(service_stop_right, manager, service);
    if (opened.failed != RegistrationStep::none) return opened;
    SERVICE_STATUS status{};
    if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
        return failure(RegistrationStep::request);
    }
    return {};
}

RegistrationResult delete_service() {
    Handle manager, service;
    RegistrationResult opened = open_both(service_delete_rights, manager, service);
    if (opened.failed != RegistrationStep::none) return opened;
    if (!DeleteService(service.get())) return failure(RegistrationStep::request);
    return {};
}

}  // namespace platform
