// The program's own path from the module file name, and the panel SDK library's name.
#include "paradox/platform/program.hpp"

#include <windows.h>

namespace platform {

namespace {

// Longer paths are cut by the system and used as they come back.
constexpr DWORD program_path_capacity = 4096;

}  // namespace

std::wstring program_path() {
    std::wstring buffer(program_path_capacity, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), program_path_capacity);
    buffer.resize(length);
    return buffer;
}

std::vector<std::string> panel_sdk_library_candidates() {
    // A bare name, searched for as the system searches for a library: the program's folder first.
    return {"ParadoxAPI.dll"};
}

}  // namespace platform
