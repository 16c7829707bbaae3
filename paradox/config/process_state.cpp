// Definitions of the files' paths and of the settings' values.
#include "paradox/config/process_state.hpp"

#include "paradox/config/settings.hpp"

namespace paradox {

std::wstring log_path = L"alvorin.log";
std::wstring settings_path = L"connection.ini";

uint16_t local_port = 10050;
std::optional<std::string> local_address;
std::optional<uint16_t> status_port;
std::string status_address;
SdkProcess sdk_process = SdkProcess::separate;
ReloadFigures reload_figures;

}  // namespace paradox
