// Command words: the help text, and the service operations, whose requests cross the platform's
// service-manager seam while their texts stay the same on every platform; the check of the
// settings file, and the reload, which checks the file before it asks and prints the answer.
#include "paradox/alvorin/commands.hpp"

#include <charconv>
#include <iostream>
#include <optional>

#include "paradox/alvorin/reload_answer.hpp"
#include "paradox/alvorin/seal.hpp"
#include "paradox/config/file_paths.hpp"
#include "paradox/config/settings_check.hpp"
#include "paradox/platform/program.hpp"
#include "paradox/platform/sealed_secret.hpp"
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
    std::cout << "\"check\" [file] [--json] - show what the service reads from connection.ini"
              << std::endl;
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

// The exit code of a word given arguments it does not take.
constexpr int invalid_arguments_code = 2;

int invalid_arguments() {
    std::cout << "Invalid arguments" << std::endl;
    return invalid_arguments_code;
}

// "check [file] [--json]": the file beside the program unless one is named.
int check_word(const std::vector<std::string>& arguments) {
    bool json = false;
    std::optional<std::string> file;
    for (const std::string& argument : arguments) {
        if (argument == "--json" && !json) {
            json = true;
        } else if (!file) {
            file = argument;
        } else {
            return invalid_arguments();
        }
    }
    std::wstring path = settings_path;
    try {
        if (file) path = util::wide_from_path(std::filesystem::path(*file));
    } catch (const std::exception&) {
        return invalid_arguments();
    }
    const SettingsCheck check = check_settings_file(path);
    std::cout << (json ? check_json(check) : check_lines(check)) << std::flush;
    return check.accepted() ? 0 : 1;
}

// The reason a reload would refuse the file, in the service's words; nothing when it would not.
std::optional<std::string> reload_refusal(const SettingsCheck& check) {
    if (check.missing) return "settings file " + check.file + " not found";
    if (check.unread) return "can't read settings file " + check.file + ": " + *check.unread;
    return check.reload_fault;
}

// How long the word waits for the service's answer once it has asked.
constexpr std::chrono::seconds answer_limit{10};

int print_answer(ReloadAnswerWatch& watch) {
    const std::vector<std::string> answer = watch.wait(answer_limit);
    if (answer.empty()) {
        std::cout << "No answer from the service within " << answer_limit.count()
                  << " s; its log is " << util::printable(log_path) << std::endl;
        return 1;
    }
    for (const std::string& line : answer) std::cout << line << std::endl;
    return reloaded(answer) ? 0 : 1;
}

// "reload [process]": checks the file with the service's reader, asks the service manager for a
// reload (or, as the systemd unit's ExecReload does, the service's process itself), and prints
// the service's answer. Exit code 0 only when the settings were reloaded.
int reload_word(const std::vector<std::string>& arguments) {
    std::optional<uint32_t> process;
    if (arguments.size() == 1) {
        const std::string& text = arguments.front();
        uint32_t number = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (error != std::errc() || end != text.data() + text.size() || number == 0) {
            return invalid_arguments();
        }
        process = number;
    } else if (arguments.size() > 1) {
        return invalid_arguments();
    }
    if (std::optional<std::string> refusal = reload_refusal(check_settings_file(settings_path))) {
        std::cout << "Settings not reloaded: " << util::printable(*refusal) << std::endl;
        std::cout << "The service was not asked; \"check\" shows what it reads" << std::endl;
        return 1;
    }
    ReloadAnswerWatch watch(util::path_from_wide(log_path));
    const RegistrationResult asked =
        process ? platform::reload_process(*process) : platform::reload_service();
    if (asked.failed != RegistrationStep::none) {
        print_outcome(asked, reload_texts);
        return 1;
    }
    return print_answer(watch);
}

}  // namespace

bool leaves_the_log_alone(const std::string& word) {
    return word == "check" || word == "reload";
}

int run_command_words(const std::vector<std::string>& words) {
    const std::string& word = words.front();
    const std::vector<std::string> arguments(words.begin() + 1, words.end());
    // Read outside the service: a sealed password is opened as the unit will hand it over.
    if (leaves_the_log_alone(word)) {
        platform::open_sealed_passwords_from_files(util::path_from_wide(settings_path));
    }
    if (word == "check") return check_word(arguments);
    if (word == "reload") return reload_word(arguments);
    if (!arguments.empty()) {
        std::cout << "Invalid arguments" << std::endl;
        return 0;
    }
    return run_command_word(word);
}

int run_command_word(const std::string& word) {
    if (word == "help") {
        print_help();
    } else if (word == "install") {
        print_outcome(platform::install_service(platform::program_path()), install_texts);
    } else if (word == "start") {
        print_outcome(platform::start_service(), start_texts);
    } else if (word == "stop") {
        print_outcome(platform::stop_service(), stop_texts);
    } else if (word == "delete") {
        print_outcome(platform::delete_service(), delete_texts);
    } else if (word == "seal") {
        return seal_passwords(util::path_from_wide(settings_path));
    }
    return 0;
}

}  // namespace paradox
