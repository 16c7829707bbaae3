// Test tool: prints a file's access list as GetNamedSecurityInfoW reads it: "protected=0|1", then
// one "allow SID MASK" line per allow entry (SIDs in their string form, such as S-1-1-0 for
// Everyone), or "error=N".
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t* argv[]) {
    if (argc != 2) return std::printf("usage: file_access PATH\n"), 2;
    PACL list = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD result = GetNamedSecurityInfoW(argv[1], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, &list, nullptr, &descriptor);
    if (result != ERROR_SUCCESS) return std::printf("error=%lu\n", result), 0;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    std::printf("protected=%d\n", (control & SE_DACL_PROTECTED) ? 1 : 0);
    for (DWORD index = 0; list != nullptr && index < list->AceCount; ++index) {
        void* entry = nullptr;
        if (!GetAce(list, index, &entry)) continue;
        if (static_cast<ACE_HEADER*>(entry)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        char* sid = nullptr;
        if (!ConvertSidToStringSidA(&allowed->SidStart, &sid)) continue;
        std::printf("allow %s 0x%lx\n", sid, allowed->Mask);
        LocalFree(sid);
    }
    LocalFree(descriptor);
    return 0;
}
