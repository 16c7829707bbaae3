// The command words the program takes when it is not run as the service.
#pragma once
#include <string>
#include <vector>

namespace paradox {

// Runs the operation named by word ("help", "install", "start", "stop", "delete", "seal"; exact
// and case-sensitive). Any other word does nothing. Output goes to standard output only. The
// exit code: 0, except for a seal that left a password clear.
int run_command_word(const std::string& word);
// Runs the word words[0] with the arguments after it: "check [file] [--json]" and
// "reload [process]" take some (their exit code says whether the file is accepted, or was
// reloaded; 2 for arguments they do not take); any other word with an argument prints "Invalid
// arguments".
int run_command_words(const std::vector<std::string>& words);
// Whether a word reads the service's files and writes none, the log included.
bool leaves_the_log_alone(const std::string& word);

}  // namespace paradox
