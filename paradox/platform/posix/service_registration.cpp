// Registration with systemd: not managed by this build yet. Each operation says so and points to
// the unit file that an administrator installs by hand.
#include "paradox/platform/service_registration.hpp"

#include <cerrno>

namespace platform {

namespace {

RegistrationResult not_managed() {
    return {RegistrationStep::open_manager, ENOTSUP,
            "alvorin: this build does not manage its systemd unit; install "
            "packaging/alvorin.service and use systemctl (see README.md)"};
}

}  // namespace

RegistrationResult install_service(const std::wstring& /*program_path*/) { return not_managed(); }
RegistrationResult start_service() { return not_managed(); }
RegistrationResult stop_service() { return not_managed(); }
RegistrationResult delete_service() { return not_managed(); }

}  // namespace platform
