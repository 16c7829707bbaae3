// The process entry's work: without an argument the program runs as the service, with one it runs
// a command word. The exit code is 0, except for a service that stopped itself because of a
// fault, so that the service manager sees the failure, and for the words that report an outcome
// (check, reload, seal); other failures are logged or printed.
#include <clocale>
#include <string>
#include <vector>

#include "paradox/alvorin/commands.hpp"
#include "paradox/alvorin/paths.hpp"
#include "paradox/alvorin/service.hpp"
#include "paradox/config/file_paths.hpp"
#include "paradox/log/log.hpp"
#include "paradox/platform/program.hpp"
#include "paradox/platform/service_manager.hpp"

namespace paradox {

namespace {

// The log's older files kept where the service rotates its own log.
constexpr int rotated_logs_kept = 5;

// The process's exit code: non-zero only when the service stopped itself because of a fault.
int run_as_service() {
    int error = 0;
    if (!platform::run_dispatcher(run_service, error)) {
        log_line("Service Dispatcher start error: %i\n", error);
        return 0;
    }
    return error == 0 ? 0 : 1;
}

}  // namespace

int run_program(int argc, char* argv[]) {
    // Wide text (labels, paths) is logged with "%ls", which converts by the C locale's encoding.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    std::wstring program = platform::program_path();
    log_path = path_beside_program(program, L"alvorin.log");
    settings_path = path_beside_program(program, L"connection.ini");
    const std::vector<std::string> words(argv + 1, argv + argc);
    // A check or a reload runs beside the running service: opening the log could rotate it.
    if (!words.empty() && leaves_the_log_alone(words.front())) return run_command_words(words);
    rotate_log_at(platform::own_log_rotation_size(), rotated_logs_kept);
    open_log(log_path);
    if (words.empty()) return run_as_service();
    return run_command_words(words);
}

}  // namespace paradox
