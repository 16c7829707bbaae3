// Registration with the service control manager: each operation opens the manager and the
// service with the rights listed below, makes its one request and closes every handle it opened.
// Install asks the manager only for the right to create; start, stop and delete ask it for all
// access, and start asks for all access to the service, as the registration always has: only an
// administrator holds those rights, which is what a machine's services call for.
#include "paradox/platform/service_registration.hpp"

#include <windows.h>

#include <memory>
#include <string>

#include "paradox/platform/service_manager.hpp"
#include "paradox/platform/windows/recovery_actions.hpp"
#include "paradox/platform/windows/service_handle.hpp"

namespace platform {

namespace {

// Rights asked for, per request.
constexpr DWORD manager_create_right = SC_MANAGER_CREATE_SERVICE;  // 0x0002
constexpr DWORD manager_all_access = SC_MANAGER_ALL_ACCESS;        // 0xF003F
constexpr DWORD service_all_access = SERVICE_ALL_ACCESS;           // 0xF01FF
constexpr DWORD service_stop_right = SERVICE_STOP;                 // 0x0020
constexpr DWORD service_delete_rights = DELETE | SERVICE_STOP;     // 0x10020
// The parameter-change control needs it; by default only administrators and the system hold it.
constexpr DWORD service_reload_right = SERVICE_PAUSE_CONTINUE;  // 0x0040

RegistrationResult failure(RegistrationStep step) {
    return {step, static_cast<uint32_t>(GetLastError()), {}};
}

// Quoted, so that a folder with a blank cannot make the manager run another program instead.
std::wstring quoted(const std::wstring& path) {
    return L"\"" + path + L"\"";
}

ServiceHandle create_service(SC_HANDLE manager, const std::wstring& program_path) {
    return ServiceHandle(CreateServiceW(manager, service_name, service_name, service_all_access,
                                        SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                        SERVICE_ERROR_NORMAL, quoted(program_path).c_str(), nullptr,
                                        nullptr, nullptr, nullptr, nullptr));
}

// The Event Log's source "Alvorin" in the Application log, whose texts are in the program itself.
// A package's installer writes the same values.
constexpr const wchar_t* event_source_key =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Alvorin";
constexpr DWORD event_types_supported =
    EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;  // 7

std::string event_source_refused(const char* what, LSTATUS status) {
    return std::string("Event log source ") + what + ": error " + std::to_string(status);
}

std::string register_event_source(const std::wstring& program_path) {
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, event_source_key, 0, nullptr, 0,
                                     KEY_SET_VALUE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return event_source_refused("not registered", status);
    auto bytes = static_cast<DWORD>((program_path.size() + 1) * sizeof(wchar_t));
    status = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                            reinterpret_cast<const BYTE*>(program_path.c_str()), bytes);
    if (status == ERROR_SUCCESS) {
        status = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&event_types_supported),
                                sizeof event_types_supported);
    }
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? std::string() : event_source_refused("not registered", status);
}

std::string remove_event_source() {
    LSTATUS status = RegDeleteKeyW(HKEY_LOCAL_MACHINE, event_source_key);
    if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) return {};
    return event_source_refused("not removed", status);
}

// Faults that did not undo a request, one line each.
std::string joined(const std::string& first, const std::string& second) {
    if (first.empty() || second.empty()) return first + second;
    return first + "\n" + second;
}

// Opens the manager and the service for one request; on failure says which and why.
RegistrationResult open_both(DWORD service_rights, ServiceHandle& manager, ServiceHandle& service) {
    manager.reset(OpenSCManagerA(nullptr, nullptr, manager_all_access));
    if (!manager) return failure(RegistrationStep::open_manager);
    service.reset(OpenServiceW(manager.get(), service_name, service_rights));
    if (!service) return failure(RegistrationStep::open_service);
    return {};
}

// Sends the running service a control that the right given allows.
RegistrationResult send_control(DWORD service_right, DWORD control) {
    ServiceHandle manager, service;
    RegistrationResult opened = open_both(service_right, manager, service);
    if (opened.failed != RegistrationStep::none) return opened;
    SERVICE_STATUS status{};
    if (!ControlService(service.get(), control, &status)) {
        return failure(RegistrationStep::request);
    }
    return {};
}

}  // namespace

RegistrationResult install_service(const std::wstring& program_path) {
    ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, manager_create_right));
    if (!manager) return failure(RegistrationStep::open_manager);
    ServiceHandle service = create_service(manager.get(), program_path);
    if (!service) return failure(RegistrationStep::open_service);
    RegistrationResult result;
    result.warning =
        joined(set_recovery_actions(service.get()), register_event_source(program_path));
    return result;
}

RegistrationResult start_service() {
    ServiceHandle manager, service;
    RegistrationResult opened = open_both(service_all_access, manager, service);
    if (opened.failed != RegistrationStep::none) return opened;
    if (!StartServiceA(service.get(), 0, nullptr)) return failure(RegistrationStep::request);
    return {};
}

RegistrationResult stop_service() {
    return send_control(service_stop_right, SERVICE_CONTROL_STOP);
}

RegistrationResult reload_service() {
    return send_control(service_reload_right, SERVICE_CONTROL_PARAMCHANGE);
}

RegistrationResult delete_service() {
    ServiceHandle manager, service;
    RegistrationResult opened = open_both(service_delete_rights, manager, service);
    if (opened.failed != RegistrationStep::none) return opened;
    if (!DeleteService(service.get())) return failure(RegistrationStep::request);
    RegistrationResult result;
    result.warning = remove_event_source();
    return result;
}

RegistrationResult reload_process(uint32_t /*process_id*/) {
    return {RegistrationStep::request, ERROR_NOT_SUPPORTED, {}};
}

}  // namespace platform
