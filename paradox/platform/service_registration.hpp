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
// none waits for the result.
RegistrationResult start_service();
RegistrationResult stop_service();
RegistrationResult reload_service();
RegistrationResult delete_service();

}  // namespace platform
