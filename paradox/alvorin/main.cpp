// Process entry of alvorin: without an argument it runs as the service, with one it runs a
// command word. The exit code is 0, except for a service that stopped itself because of a fault,
// so that the service manager sees the failure; other failures are logged or printed.
#include <clocale>
#include <iostream>
#include <string>

#include "paradox/alvorin/commands.hpp"
#include "paradox/alvorin/paths.hpp"
#include "paradox/alvorin/service.hpp"
#include "paradox/config/process_state.hpp"
#include "paradox/log/log.hpp"
#include "paradox/platform/program.hpp"
#include "paradox/platform/service_manager.hpp"

namespace {

// The process's exit code: non-zero only when the service stopped itself because of a fault.
int run_as_service() {
    int error = 0;
    if (!platform::run_dispatcher(paradox::run_service, error)) {
        paradox::log_line("Service Dispatcher start error: %i\n", error);
        return 0;
    }
    return error == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Wide text (labels, paths) is logged with "%ls", which converts by the C locale's encoding.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    std::wstring program = platform::program_path();
    paradox::log_path = paradox::path_beside_program(program, L"alvorin.log");
    paradox::settings_path = paradox::path_beside_program(program, L"connection.ini");
    paradox::open_log(paradox::log_path);
    if (argc == 1) {
        return run_as_service();
    } else if (argc == 2) {
        paradox::run_command_word(argv[1]);
    } else {
        std::cout << "Invalid arguments" << std::endl;
    }
    return 0;
}
