// Sealed passwords on Linux: each one a systemd credential, encrypted by systemd-creds with the
// machine's credential key (the host key, with the TPM2 when there is one) into the folder
// "credentials" beside the settings file. A drop-in gives the unit one line that loads the whole
// folder at each start (systemd 252 takes a folder, not a pattern), and the service reads each
// password from the credentials folder systemd made for it.
#include "paradox/platform/sealed_secret.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "paradox/platform/posix/file_descriptor.hpp"
#include "paradox/platform/posix/unit_file.hpp"

extern char** environ;

namespace platform {

namespace {

// The unit's line names the folder's credentials by this and each file's name: a file F reaches
// the service as "alvorin_F", and is encrypted under that name, which systemd checks on loading.
constexpr const char* credential_id = "alvorin";
constexpr const char* credentials_folder = "credentials";
constexpr const char* drop_in_name = "credentials.conf";
constexpr size_t largest_password = 4096;
// An encrypted credential of a 4 KiB password is about 5.6 KiB of Base64.
constexpr size_t largest_credential = 64 * 1024;

// Set for a command word that reads the settings file as the service will: the folder whose
// credentials the unit loads.
std::optional<std::filesystem::path> files_of_the_unit;

// The credentials folder beside the settings file, made when missing: a folder of this user's
// that nobody else may change, since systemd reads every file in it as one of the service's
// credentials. Opened without following a link; -1 with why in fault.
int open_credentials_folder(const std::filesystem::path& folder, std::string& fault) {
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        fault = "can't make " + folder.string() + ": " + error_text(errno);
        return -1;
    }
    Descriptor opened(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat seen {};
    if (opened.get() < 0 || fstat(opened.get(), &seen) != 0) {
        fault = "can't open " + folder.string() + ": " + error_text(errno);
        return -1;
    }
    if (seen.st_uid != geteuid() || (seen.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        fault = folder.string() + " belongs to another user or others may change it";
        return -1;
    }
    return opened.release();
}

// A path written into a unit line as it is: systemd reads the rest of the line after "ID:" as the
// path, expands "%" specifiers and wants it absolute and normal.
std::optional<std::string> unit_path(const std::filesystem::path& folder) {
    const std::string text = folder.lexically_normal().string();
    if (!folder.is_absolute() || text != folder.string()) return std::nullopt;
    std::string written;
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') return std::nullopt;
        written += c;
        if (c == '%') written += '%';
    }
    return written;
}

// Asks systemd to read its unit files again, so that a new drop-in counts.
int reload_manager() {
    sd_bus* bus = nullptr;
    int result = sd_bus_open_system(&bus);
    if (result < 0) return result;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    result = sd_bus_call_method(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                "org.freedesktop.systemd1.Manager", "Reload", &error, nullptr, "");
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return result < 0 ? result : 0;
}

// Text written whole beside path and renamed over it; false with errno set.
bool write_file_whole(const std::filesystem::path& path, const std::string& text) {
    const std::filesystem::path made = path.string() + ".new";
    Descriptor file(
        open(made.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.get() < 0) return false;
    bool written = write_all(file.get(), text) && fsync(file.get()) == 0;
    file.reset();
    if (written && rename(made.c_str(), path.c_str()) == 0) return true;
    const int error = errno;
    unlink(made.c_str());
    errno = error;
    return false;
}

// The unit's drop-in that loads the credentials folder at each start; written, and systemd told,
// only when it is missing or says something else.
bool give_unit_its_credentials(const std::filesystem::path& folder, std::string& fault) {
    std::optional<std::string> path = unit_path(folder);
    if (!path) {
        fault = folder.string() + " cannot be written into a systemd unit";
        return false;
    }
    const std::string text =
        "# Written by \"alvorin seal\": the panels' passwords, sealed as systemd credentials,\n"
        "# handed to the service at each start.\n[Service]\nLoadCredentialEncrypted=" +
        std::string(credential_id) + ":" + *path + "\n";
    const std::filesystem::path drop_in_folder = unit_folder() / (std::string(unit_name) + ".d");
    const std::filesystem::path drop_in = drop_in_folder / drop_in_name;
    Descriptor existing(open(drop_in.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::string found;
    if (existing.get() >= 0 && read_all(existing.get(), text.size(), found) && found == text) {
        return true;
    }
    std::error_code made;
    std::filesystem::create_directories(drop_in_folder, made);
    if (made || !write_file_whole(drop_in, text)) {
        fault =
            "can't write " + drop_in.string() + ": " + (made ? made.message() : error_text(errno));
        return false;
    }
    // Taken back when systemd cannot be told, so that the next seal writes it and tells it again.
    if (int result = reload_manager(); result < 0) {
        unlink(drop_in.c_str());
        fault = "systemd did not reload its units (" + error_text(-result) + ")";
        return false;
    }
    return true;
}

// A name no credential of the folder has yet: the entry's number and a random part, so that a
// password sealed again gets a new name, which a reload then reports as not yet loaded rather
// than quietly keeping the old one.
std::string new_credential_name(size_t entry) {
    std::random_device random;
    const auto part = static_cast<unsigned>(random());
    std::array<char, 9> hex{};
    std::snprintf(hex.data(), hex.size(), "%08x", part);
    return "entry" + std::to_string(entry) + "_" + hex.data();
}

// Runs program with arguments, input on its standard input, and collects its standard output;
// its standard error stays the operator's. The password never appears on a command line.
bool run_with_input(const std::vector<std::string>& command, const std::string& input,
                    std::string& output, std::string& fault) {
    std::array<int, 2> to_child{-1, -1};
    std::array<int, 2> from_child{-1, -1};
    if (pipe2(to_child.data(), O_CLOEXEC) != 0 || pipe2(from_child.data(), O_CLOEXEC) != 0) {
        fault = "can't make a pipe: " + error_text(errno);
        for (int end : to_child) {
            if (end >= 0) close(end);
        }
        return false;
    }
    Descriptor child_in(to_child[0]), our_out(to_child[1]);
    Descriptor our_in(from_child[0]), child_out(from_child[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, child_in.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, child_out.get(), STDOUT_FILENO);
    std::vector<char*> arguments;
    for (const std::string& argument : command) {
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    pid_t child = 0;
    const int spawned =
        posix_spawn(&child, command[0].c_str(), &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    child_in.reset();
    child_out.reset();
    if (spawned != 0) {
        fault = "can't run " + command[0] + ": " + error_text(spawned);
        return false;
    }
    // The input is far smaller than a pipe holds: written whole before the output is read.
    const bool given = write_all(our_out.get(), input);
    our_out.reset();
    const bool read = read_all(our_in.get(), largest_credential, output);
    // Closed before the wait: a child with more to say than the bound gets a broken pipe.
    our_in.reset();
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (given && read && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
        output.size() <= largest_credential) {
        return true;
    }
    fault = command[0] + " failed" +
            (WIFEXITED(status) ? " with exit status " + std::to_string(WEXITSTATUS(status)) : "");
    return false;
}

// systemd-creds where Debian puts it; never looked up along a PATH that the caller chose.
std::string credential_tool() {
    for (const char* path : {"/usr/bin/systemd-creds", "/bin/systemd-creds"}) {
        if (access(path, X_OK) == 0) return path;
    }
    return "/usr/bin/systemd-creds";
}

// The encrypted credential written into the folder under name; created, never replaced.
bool store_credential(int folder, const std::string& name, const std::string& encrypted,
                      std::string& fault) {
    Descriptor file(
        openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() >= 0 && write_all(file.get(), encrypted) && fsync(file.get()) == 0) return true;
    fault = "can't write the credential " + name + ": " + error_text(errno);
    if (file.get() >= 0) unlinkat(folder, name.c_str(), 0);
    return false;
}

// A credential of the folder beside the settings file decrypted as systemd will decrypt it for the
// service (which takes root, who alone reads the machine's credential key), or why not.
std::optional<std::string> decrypt_credential_file(const std::filesystem::path& file,
                                                   const std::string& name, std::string& fault) {
    std::string clear;
    const std::vector<std::string> command{credential_tool(), "decrypt",
                                           "--name=" + std::string(credential_id) + "_" + name,
                                           file.string(), "-"};
    if (run_with_input(command, "", clear, fault) && clear.size() <= largest_password) {
        return clear;
    }
    fault = "its credential beside the settings file cannot be decrypted (" + fault + ")";
    return std::nullopt;
}

// The credential that systemd handed this process under the reference's name, or why not; closed
// tells whether the folder was closed to this process.
std::optional<std::string> handed_credential(const char* folder, const std::string& name,
                                             std::string& fault, bool& closed) {
    const std::string path = std::string(folder) + "/" + credential_id + "_" + name;
    Descriptor file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    closed = file.get() < 0 && errno == EACCES;
    std::string text;
    if (file.get() < 0 && errno == ENOENT) {
        fault =
            "systemd did not hand the service this credential: it was started before the "
            "password was sealed (restart it with systemctl)";
    } else if (file.get() < 0 || !read_all(file.get(), largest_password, text)) {
        fault = "its credential cannot be read: " + error_text(errno);
    } else if (text.size() > largest_password) {
        fault = "its credential is larger than 4 KiB";
    } else {
        return text;
    }
    return std::nullopt;
}

// The password a reference stands for, or why it cannot be had.
std::optional<std::string> read_credential(const std::string& name, std::string& fault) {
    const char* folder = std::getenv("CREDENTIALS_DIRECTORY");
    if (folder != nullptr && folder[0] == '/') {
        bool closed = false;
        std::optional<std::string> handed = handed_credential(folder, name, fault, closed);
        // systemd 252 closes the folder to a unit's other commands (its ExecReload, once the unit
        // has a mount namespace): a check run there leaves the opening to the service.
        if (handed || !closed || !files_of_the_unit) return handed;
    } else if (!files_of_the_unit) {
        fault =
            "it is a systemd credential, and the service has none: it runs outside systemd, or "
            "was started before the password was sealed (restart it with systemctl)";
        return std::nullopt;
    }
    // Only root reads the machine's credential key; for anyone else the reference stands for a
    // password that is set, and the service, reading the file, says whether it opens.
    if (geteuid() != 0) return std::string(credential_prefix) + name;
    return decrypt_credential_file(*files_of_the_unit / credentials_folder / name, name, fault);
}

}  // namespace

std::optional<std::string> unseal_password(const std::string& value, std::string& fault) {
    if (!is_sealed(value)) return value;
    if (value.rfind(sealed_prefix, 0) == 0) {
        fault = "it was sealed by the Windows service, and only that machine opens it";
        return std::nullopt;
    }
    const std::string name = value.substr(credential_prefix.size());
    if (!is_credential_name(name)) {
        fault = "it names no credential (letters, digits and \"_\", at most 64)";
        return std::nullopt;
    }
    return read_credential(name, fault);
}

void open_sealed_passwords_from_files(const std::filesystem::path& settings_file) {
    files_of_the_unit.reset();
    if (!settings_file.empty()) files_of_the_unit = settings_file.parent_path();
}

PasswordSealer::PasswordSealer(std::filesystem::path settings_file)
    : settings_file_(std::move(settings_file)) {}

std::optional<std::string> PasswordSealer::seal(const std::string& clear, size_t entry,
                                                std::string& fault) {
    if (clear.size() > largest_password) {
        fault = "the password is longer than 4 KiB";
        return std::nullopt;
    }
    const std::filesystem::path folder = settings_file_.parent_path() / credentials_folder;
    Descriptor opened(open_credentials_folder(folder, fault));
    if (opened.get() < 0) return std::nullopt;
    if (!prepared_ && !give_unit_its_credentials(folder, fault)) return std::nullopt;
    prepared_ = true;
    const std::string name = new_credential_name(entry);
    std::string encrypted;
    const std::vector<std::string> command{
        credential_tool(), "encrypt", "--name=" + std::string(credential_id) + "_" + name,
        "--with-key=auto", "-",       "-"};
    if (!run_with_input(command, clear, encrypted, fault) ||
        !store_credential(opened.get(), name, encrypted, fault)) {
        return std::nullopt;
    }
    return std::string(credential_prefix) + name;
}

std::string PasswordSealer::when_read() {
    return "systemd hands the service its sealed passwords at each start: restart it "
           "(systemctl restart alvorin) for newly sealed ones; a reload keeps those of the start";
}

}  // namespace platform
