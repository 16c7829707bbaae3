// Restart actions of the service: a record of its own so that tests can read what is registered,
// whatever the service manager keeps of it. install sets them; the running service checks them on
// its own registration, so that one installed without them (a package's installer cannot say
// them all) restarts as well.
#include "paradox/platform/windows/recovery_actions.hpp"

#include <string>
#include <vector>

namespace platform {

namespace {

// What the manager holds of one configuration record; empty when it cannot be read.
std::vector<BYTE> query_config(SC_HANDLE service, DWORD level) {
    DWORD needed = 0;
    QueryServiceConfig2W(service, level, nullptr, 0, &needed);
    if (needed == 0) return {};
    std::vector<BYTE> buffer(needed);
    if (!QueryServiceConfig2W(service, level, buffer.data(), needed, &needed)) return {};
    return buffer;
}

}  // namespace

bool restarts_as_installed(SC_HANDLE service) {
    std::vector<BYTE> actions = query_config(service, SERVICE_CONFIG_FAILURE_ACTIONS);
    std::vector<BYTE> flag = query_config(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG);
    if (actions.empty() || flag.empty()) return false;
    auto* held = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(actions.data());
    if (held->cActions != restart_actions.size()) return false;
    for (DWORD i = 0; i < held->cActions; ++i) {
        if (held->lpsaActions[i].Type != restart_actions[i].Type) return false;
        if (held->lpsaActions[i].Delay != restart_actions[i].Delay) return false;
    }
    return reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(flag.data())
        ->fFailureActionsOnNonCrashFailures;
}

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
