// Panel passwords sealed on disk: the settings file may hold, in a password's place, a value that
// only this machine opens. Windows seals with the Data Protection API in machine scope; Linux keeps
// each password as a systemd credential encrypted with the machine's credential key (and its TPM2
// when it has one), which systemd hands the service at its start.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The two forms of a sealed value. Both are written in the characters the settings file's value
// pattern reads whole (letters, digits, "_" and "."), so that the reader never cuts one.
// Windows: "sealed." and the Data Protection API's blob in lowercase hexadecimal.
inline constexpr std::string_view sealed_prefix = "sealed.";
// Linux: "credential." and the credential's name, which the service finds in its credentials
// folder as "alvorin_" and that name.
inline constexpr std::string_view credential_prefix = "credential.";

// Whether a password value of the settings file is sealed, in either system's form; each system
// refuses the other's rather than taking it for a clear password.
inline bool is_sealed(std::string_view value) {
    return value.substr(0, sealed_prefix.size()) == sealed_prefix ||
           value.substr(0, credential_prefix.size()) == credential_prefix;
}

// A credential's name as a reference may give it: letters, digits and "_", 1 to 64 of them, so
// that it names a file inside the credentials folder and nothing outside it.
inline bool is_credential_name(std::string_view name) {
    constexpr size_t longest = 64;
    if (name.empty() || name.size() > longest) return false;
    for (char c : name) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(c >= '0' && c <= '9') && c != '_') return false;
    }
    return true;
}

// The password that a value of the settings file stands for: a clear value as it is, a sealed
// one opened. Nothing when a sealed value cannot be opened here (sealed on another machine,
// damaged, or, on Linux, its credential not handed over by systemd); fault then says why, in
// words that never hold the value.
std::optional<std::string> unseal_password(const std::string& value, std::string& fault);

// For a command word that checks the settings file outside the service (check, reload): a sealed
// password that the process was not handed is opened from its file beside settings_file, as the
// service will be handed it at its next start (Linux: decrypted by systemd-creds, as root; for
// another user, who cannot, a reference stands for a password that is set, and the service's
// own reading decides). The service itself never does this: outside systemd a reference to a
// credential is a fault. An empty path switches it off.
void open_sealed_passwords_from_files(const std::filesystem::path& settings_file);

// Seals the clear passwords of one settings file, for the command word "seal".
class PasswordSealer {
  public:
    explicit PasswordSealer(std::filesystem::path settings_file);
    // The sealed value that takes the place of a clear password of the panel entry counted from 1.
    // Linux: the credential is written into the folder "credentials" beside the settings file, and
    // the first one also gives the unit its line that loads that folder. Nothing, with why in
    // fault, when it cannot be sealed.
    std::optional<std::string> seal(const std::string& clear, size_t entry, std::string& fault);
    // When the service reads newly sealed passwords, for the operator.
    static std::string when_read();

  private:
    std::filesystem::path settings_file_;
    bool prepared_ = false;  // Linux: the credentials folder and the unit's line are in place
};

}  // namespace platform
