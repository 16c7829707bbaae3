// The unit file's text: the shared template filled in with the program's path, quoted and
// escaped as systemd reads it, so that a folder with a blank or a percent sign stays one path.
#include "paradox/platform/posix/unit_file.hpp"

#include <cstdlib>

#include "paradox/platform/posix/unit_template.hpp"

namespace platform {

namespace {

// Characters systemd would read as something other than part of the path.
bool writable_in_unit(const std::string& path) {
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f || c == '$') return false;
    }
    return true;
}

// A double-quoted word: backslash and quote escaped, "%" doubled against specifier expansion.
std::string unit_word(const std::string& path) {
    std::string word = "\"";
    for (char c : path) {
        if (c == '\\' || c == '"') word += '\\';
        if (c == '%') word += '%';
        word += c;
    }
    return word + "\"";
}

void fill_in(std::string& text, const std::string& blank, const std::string& value) {
    for (size_t at = text.find(blank); at != std::string::npos; at = text.find(blank, at)) {
        text.replace(at, blank.size(), value);
        at += value.size();
    }
}

// Home folders are hidden from the service, unless the program itself lies in one: then they
// are only made read-only, and its own folder stays writable.
const char* protect_home(const std::string& folder) {
    for (const char* home : {"/home/", "/root/", "/run/user/"}) {
        if ((folder + "/").rfind(home, 0) == 0) return "read-only";
    }
    return "yes";
}

}  // namespace

std::optional<std::string> unit_text(const std::filesystem::path& program) {
    std::string path = program.lexically_normal().string();
    std::string folder = program.lexically_normal().parent_path().string();
    if (!program.is_absolute() || !writable_in_unit(path)) return std::nullopt;
    std::string text = unit_template;
    fill_in(text, "@program@", unit_word(path));
    fill_in(text, "@program_folder@", unit_word(folder));
    fill_in(text, "@protect_home@", protect_home(folder));
    // No service user can be assumed where the program was put by hand.
    fill_in(text, "@account@", "User=root");
    return text;
}

std::filesystem::path unit_folder() {
    if (const char* folder = std::getenv("ALVORIN_SYSTEMD_UNIT_DIR"); folder && *folder) {
        return folder;
    }
    return "/etc/systemd/system";
}

}  // namespace platform
