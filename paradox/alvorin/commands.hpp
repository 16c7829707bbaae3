// The command words the program takes when it is not run as the service.
#pragma once
#include <string>

namespace paradox {

// Runs the operation named by word ("help", "install", "start", "stop", "delete"; exact and
// case-sensitive). Any other word does nothing. Output goes to standard output only.
void run_command_word(const std::string& word);

}  // namespace paradox
