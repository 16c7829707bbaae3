// Command words: the help text, and the service operations, which this build leaves to systemd.
#include "paradox/alvorin/commands.hpp"

#include <iostream>

namespace paradox {

namespace {

void print_help() {
    std::cout << "Alvorin communication service" << std::endl;
    std::cout << "Options:" << std::endl;
    std::cout << "\"install\" - install service" << std::endl;
    std::cout << "\"start\" - start service" << std::endl;
    std::cout << "\"stop\" - stop service" << std::endl;
    std::cout << "\"delete\" - delete service" << std::endl;
}

// Registration with systemd comes later; until then the operator uses the unit file and
// systemctl, and the program says so instead of pretending to have done anything.
void print_not_available(const std::string& word, const char* meanwhile) {
    std::cout << word << ": not available in this build; " << meanwhile << std::endl;
}

}  // namespace

void run_command_word(const std::string& word) {
    if (word == "help") {
        print_help();
    } else if (word == "install") {
        print_not_available(word, "install the unit packaging/alvorin.service (see README.md)");
    } else if (word == "start") {
        print_not_available(word, "use: systemctl start alvorin");
    } else if (word == "stop") {
        print_not_available(word, "use: systemctl stop alvorin");
    } else if (word == "delete") {
        print_not_available(word, "use: systemctl disable --now alvorin, then remove the unit");
    }
}

}  // namespace paradox
