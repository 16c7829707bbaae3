// The settings' values before the settings file is read: the defaults.
#include "paradox/config/settings.hpp"

namespace paradox {

uint16_t local_port = 10050;
std::optional<std::string> local_address;
std::optional<uint16_t> status_port;
std::string status_address;
SdkProcess sdk_process = SdkProcess::separate;
ReloadFigures reload_figures;
std::atomic<bool> settings_file_writable_by_all{false};

}  // namespace paradox
