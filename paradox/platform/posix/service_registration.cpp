// Registration with systemd over its D-Bus interface (sd-bus, never a systemctl child): install
// writes the unit file and has the manager reload; start, stop and reload ask the manager for a job
// in "replace" mode (a reload runs the unit's ExecReload, the word "reload" with the service's
// process number, which checks the file and sends the service SIGHUP); delete
// removes the unit file and has the manager reload. Error codes are the positive errno values of
// the failed request.
//
// The system bus is the one sd-bus finds, which DBUS_SYSTEM_BUS_ADDRESS may name (tests point it
// at a private bus); the unit folder is unit_folder()'s.
#include "paradox/platform/service_registration.hpp"

#include <fcntl.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "paradox/platform/posix/unit_file.hpp"
#include "src/text.hpp"

namespace platform {

namespace {

constexpr const char* manager_name = "org.freedesktop.systemd1";
constexpr const char* manager_path = "/org/freedesktop/systemd1";
constexpr const char* manager_interface = "org.freedesktop.systemd1.Manager";

// Errors that systemd names itself, as the errno values systemd gives them; the bus's standard
// errors (access denied, file not found, ...) are mapped by sd-bus already.
const sd_bus_error_map systemd_errors[] = {
    SD_BUS_ERROR_MAP("org.freedesktop.systemd1.NoSuchUnit", ENOENT),
    SD_BUS_ERROR_MAP("org.freedesktop.systemd1.UnitMasked", ERFKILL),
    SD_BUS_ERROR_MAP("org.freedesktop.systemd1.JobTypeNotApplicable", EBADR),
    SD_BUS_ERROR_MAP("org.freedesktop.systemd1.OnlyByDependency", EINVAL),
    SD_BUS_ERROR_MAP("org.freedesktop.systemd1.TransactionIsDestructive", EDEADLK),
    SD_BUS_ERROR_MAP_END};

struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

RegistrationResult failure(RegistrationStep step, int negative_errno) {
    return {step, static_cast<uint32_t>(-negative_errno), {}};
}

// One call of a method without a result we use; the negative errno value on failure.
template <typename... Arguments>
int call(sd_bus* bus, const char* destination, const char* path, const char* interface,
         const char* method, const char* types, Arguments... arguments) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int result = sd_bus_call_method(bus, destination, path, interface, method, &error, &reply,
                                    types, arguments...);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return result < 0 ? result : 0;
}

template <typename... Arguments>
int call_manager(sd_bus* bus, const char* method, const char* types, Arguments... arguments) {
    return call(bus, manager_name, manager_path, manager_interface, method, types, arguments...);
}

// Connects to the system bus and makes sure the manager is on it.
int open_manager(Bus& bus) {
    sd_bus_error_add_map(systemd_errors);
    sd_bus* opened = nullptr;
    int result = sd_bus_open_system(&opened);
    if (result < 0) return result;
    bus.reset(opened);
    return call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "GetNameOwner", "s", manager_name);
}

// The manager knows the unit: by its file (in any of its unit folders), or, once delete has removed
// the file, as a unit that still runs and can still be stopped.
int open_unit(sd_bus* bus) {
    int result = call_manager(bus, "GetUnitFileState", "s", unit_name);
    if (result < 0 && call_manager(bus, "GetUnit", "s", unit_name) >= 0) return 0;
    return result;
}

// Both opened for a request on the installed unit; a failure names the step.
RegistrationResult open_both(Bus& bus) {
    if (int result = open_manager(bus); result < 0) {
        return failure(RegistrationStep::open_manager, result);
    }
    if (int result = open_unit(bus.get()); result < 0) {
        return failure(RegistrationStep::open_service, result);
    }
    return {};
}

int write_all(int file, const std::string& text) {
    for (size_t written = 0; written < text.size();) {
        ssize_t count = write(file, text.data() + written, text.size() - written);
        if (count < 0 && errno != EINTR) return -errno;
        if (count > 0) written += static_cast<size_t>(count);
    }
    return fsync(file) < 0 ? -errno : 0;
}

// Created exclusively: an existing unit is never overwritten. A file left half written is removed.
int create_unit_file(const std::filesystem::path& file, const std::string& text) {
    int handle = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (handle < 0) return -errno;
    int result = write_all(handle, text);
    if (close(handle) < 0 && result == 0) result = -errno;
    if (result < 0) unlink(file.c_str());
    return result;
}

// The unit's text for the program, or the errno value that says why it cannot have one.
int make_unit(const std::wstring& program_path, std::string& text) {
    try {
        std::optional<std::string> made = unit_text(util::path_from_wide(program_path));
        if (!made) return -EINVAL;
        text = *made;
        return 0;
    } catch (const std::exception&) {
        return -EILSEQ;
    }
}

// A reload refused after the file has changed does not undo the change: said as a warning.
std::string reload(sd_bus* bus, const char* changed) {
    int result = call_manager(bus, "Reload", "");
    if (result >= 0) return {};
    return std::string("alvorin: the unit file was ") + changed +
           ", but systemd could not be "
           "reloaded (" +
           std::strerror(-result) + "); run: systemctl daemon-reload";
}

// Asks the manager for a start or stop job on the installed unit.
RegistrationResult request_job(const char* method) {
    Bus bus;
    RegistrationResult opened = open_both(bus);
    if (opened.failed != RegistrationStep::none) return opened;
    int result = call_manager(bus.get(), method, "ss", unit_name, "replace");
    return result < 0 ? failure(RegistrationStep::request, result) : RegistrationResult{};
}

// Waits, within a bound, until a job of the manager has ended: its object is gone from the bus.
void wait_for_job_end(sd_bus* bus, const char* job) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        char* state = nullptr;
        int result = sd_bus_get_property_string(
            bus, manager_name, job, "org.freedesktop.systemd1.Job", "State", &error, &state);
        sd_bus_error_free(&error);
        std::free(state);
        if (result < 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The program a process runs, as /proc shows it; a program replaced on disk since it started (an
// upgrade) still counts as itself.
std::optional<std::filesystem::path> program_of(const std::string& process, int& error) {
    std::error_code failed;
    std::string program = std::filesystem::read_symlink("/proc/" + process + "/exe", failed);
    if (failed) {
        error = -failed.value();
        return std::nullopt;
    }
    const std::string replaced = " (deleted)";
    if (program.size() > replaced.size() &&
        program.compare(program.size() - replaced.size(), replaced.size(), replaced) == 0) {
        program.resize(program.size() - replaced.size());
    }
    return program;
}

}  // namespace

RegistrationResult install_service(const std::wstring& program_path) {
    Bus bus;
    if (int result = open_manager(bus); result < 0) {
        return failure(RegistrationStep::open_manager, result);
    }
    std::string text;
    int result = make_unit(program_path, text);
    if (result == 0) result = create_unit_file(unit_folder() / unit_name, text);
    if (result < 0) return failure(RegistrationStep::open_service, result);
    return {RegistrationStep::none, 0, reload(bus.get(), "written")};
}

RegistrationResult start_service() {
    return request_job("StartUnit");
}

RegistrationResult stop_service() {
    return request_job("StopUnit");
}

// The reload job runs the unit's ExecReload, the word that waits for the service's answer; the
// job is waited for too, so that the unit is no longer "reloading" once this word has printed the
// answer. A job that outlives the bound is left to the manager.
RegistrationResult reload_service() {
    Bus bus;
    RegistrationResult opened = open_both(bus);
    if (opened.failed != RegistrationStep::none) return opened;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int result = sd_bus_call_method(bus.get(), manager_name, manager_path, manager_interface,
                                    "ReloadUnit", &error, &reply, "ss", unit_name, "replace");
    sd_bus_error_free(&error);
    const char* job = nullptr;
    if (result >= 0 && sd_bus_message_read(reply, "o", &job) > 0) {
        wait_for_job_end(bus.get(), job);
    }
    sd_bus_message_unref(reply);
    return result < 0 ? failure(RegistrationStep::request, result) : RegistrationResult{};
}

// Like the Windows manager's deletion, it leaves a running service running.
RegistrationResult delete_service() {
    Bus bus;
    RegistrationResult opened = open_both(bus);
    if (opened.failed != RegistrationStep::none) return opened;
    std::filesystem::path file = unit_folder() / unit_name;
    if (unlink(file.c_str()) < 0) return failure(RegistrationStep::request, -errno);
    return {RegistrationStep::none, 0, reload(bus.get(), "removed")};
}

RegistrationResult reload_process(uint32_t process_id) {
    int error = -ESRCH;
    const std::optional<std::filesystem::path> target =
        program_of(std::to_string(process_id), error);
    if (!target) return failure(RegistrationStep::open_service, error);
    const std::optional<std::filesystem::path> own = program_of("self", error);
    if (!own || *own != *target) return failure(RegistrationStep::open_service, -ESRCH);
    if (kill(static_cast<pid_t>(process_id), SIGHUP) < 0) {
        return failure(RegistrationStep::request, -errno);
    }
    return {};
}

}  // namespace platform
