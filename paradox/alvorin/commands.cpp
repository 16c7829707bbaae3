// Command words: the help text, and the service operations, whose requests cross the platform's
// service-manager seam while their texts stay the same on every platform.
#include "paradox/alvorin/commands.hpp"

#include <iostream>

#include "paradox/alvorin/seal.hpp"
#include "paradox/config/file_paths.hpp"
#include "paradox/platform/program.hpp"
#include "paradox/platform/service_registration.hpp"
#include "src/text.hpp"

namespace paradox {

namespace {

using platform::RegistrationResult;
using platform::RegistrationStep;

void print_help() {
    std::cout << "Alvorin communication service" << std::endl;
    std::cout << "Options:" << std::endl;
    std::cout << "\"install\" - install service" << std::endl;
    std::cout << "\"start\" - start service" << std::endl;
    std::cout << "\"stop\" - stop service" << std::endl;
    std::cout << "\"reload\" - reload service settings" << std::endl;
    std::cout << "\"delete\" - delete service" << std::endl;
    std::cout << "\"seal\" - seal the panels' passwords in connection.ini" << std::endl;
}

// What one operation prints for each step that can fail, and on success.
struct OperationTexts {
    const char* open_service_error;
    const char* request_error;
    const char* success;
};

constexpr OperationTexts install_texts{
    "Service create error: ", "Service create error: ", "Success install service"};
constexpr OperationTexts start_texts{
    "Open service error: ", "Start service error: ", "Success start service"};
constexpr OperationTexts stop_texts{
    "Open service error: ", "Stop service error: ", "Success stop service"};
constexpr OperationTexts reload_texts{
    "Open service error: ", "Reload service error: ", "Success reload service"};
// A refused deletion is said as such rather than reported as a success.
constexpr OperationTexts delete_texts{
    "Open service error: ", "Delete service error: ", "Success delete service"};

void print_outcome(const RegistrationResult& result, const OperationTexts& texts) {
    if (!result.warning.empty()) std::cerr << result.warning << std::endl;
    switch (result.failed) {
        case RegistrationStep::none:
            std::cout << texts.success << std::endl;
            return;
        case RegistrationStep::open_manager:
            std::cout << "Open Service Control Manager error: " << result.error << std::endl;
            return;
        case RegistrationStep::open_service:
            std::cout << texts.open_service_error << result.error << std::endl;
            return;
        case RegistrationStep::request:
            std::cout << texts.request_error << result.error << std::endl;
            return;
    }
}

}  // namespace

void run_command_word(const std::string& word) {
    if (word == "help") {
        print_help();
    } else if (word == "install") {
        print_outcome(platform::install_service(platform::program_path()), install_texts);
    } else if (word == "start") {
        print_outcome(platform::start_service(), start_texts);
    } else if (word == "stop") {
        print_outcome(platform::stop_service(), stop_texts);
    } else if (word == "reload") {
        print_outcome(platform::reload_service(), reload_texts);
    } else if (word == "delete") {
        print_outcome(platform::delete_service(), delete_texts);
    } else if (word == "seal") {
        seal_passwords(util::path_from_wide(settings_path));
    }
}

}  // namespace paradox
