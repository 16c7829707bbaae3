// The service's registration with the platform's service manager: install, start, stop, delete.
// Each request reports the step that failed and the platform's error code; the caller prints.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

enum class RegistrationStep {
    none,          // every request succeeded
    open_manager,  // the service manager could not be reached
    open_service,  // the service could not be opened (install: could not be created)
    request,       // the start, stop, reload or deletion was refused
};

struct RegistrationResult {
    RegistrationStep failed = RegistrationStep::none;
    uint32_t error = 0;
    // A fault that did not undo the request, said on standard error (empty when there is none).
    std::string warning;
};

// Registers program_path, run without arguments, as the service "Alvorin", started on demand.
RegistrationResult install_service(const std::wstring& program_path);
// Asks for a start, a stop, a reload of the settings or the deletion of the registered service;
// none waits for the result, except that on systemd a reload waits (within a bound) for its job,
// whose ExecReload has the service's answer.
RegistrationResult start_service();
RegistrationResult stop_service();
RegistrationResult reload_service();
RegistrationResult delete_service();
// Asks a running process of this same program for a reload of its settings, as the systemd unit's
// ExecReload does with its main process: SIGHUP on Linux, sent only once the process is seen to
// run this program, since its number comes from the command line. Windows has no such request
// (the manager carries the control): the request step fails with ERROR_NOT_SUPPORTED.
RegistrationResult reload_process(uint32_t process_id);

}  // namespace platform
