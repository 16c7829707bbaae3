// The command word "seal": the panels' passwords in the settings file sealed on disk.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace paradox {

// One password value of the settings file, where the service's reader finds it.
struct PasswordValue {
    size_t entry = 0;  // the panel entry, counted from 1
    size_t at = 0;     // byte offset of the value in the file's text
    std::string value;
};

// The password value of each panel entry that has one, in file order.
std::vector<PasswordValue> password_values(const std::string& text);

// Replaces each clear password of the settings file by a sealed value, keeping every other byte,
// and prints what it did; an entry already sealed stays as it is. The file is replaced whole or
// not at all. Exit status: 0 when every clear password is sealed, 1 otherwise.
int seal_passwords(const std::filesystem::path& settings_file);

}  // namespace paradox
