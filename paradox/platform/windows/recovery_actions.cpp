// Restart actions of the installed service: a record of its own so that tests can read what is
// registered, whatever the service manager keeps of it.
#include "paradox/platform/windows/recovery_actions.hpp"

namespace platform {

SERVICE_FAILURE_ACTIONSW recovery_record() {
    SERVICE_FAILURE_ACTIONSW record{};
    record.dwResetPeriod = failure_count_reset_seconds;
    record.cActions = static_cast<DWORD>(restart_actions.size());
    record.lpsaActions = const_cast<SC_ACTION*>(restart_actions.data());
    return record;
}

std::string set_recovery_actions(SC_HANDLE service) {
    SERVICE_FAILURE_ACTIONSW record = recovery_record();
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &record)) {
        return "Service recovery actions not set: error " + std::to_string(GetLastError());
    }
    SERVICE_FAILURE_ACTIONS_FLAG on_any_failure{TRUE};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &on_any_failure)) {
        return "Service restart on a non-crash failure not set: error " +
               std::to_string(GetLastError());
    }
    return {};
}

}  // namespace platform
