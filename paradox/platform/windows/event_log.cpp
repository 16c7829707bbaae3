// The Event Log on Windows: entries under the source "Alvorin", whose texts come from the message
// table compiled into the program (messages.mc). Entries are few, so the source is opened once and
// kept for the life of the process.
#include "paradox/platform/event_log.hpp"

#include <windows.h>

#include <exception>
#include <mutex>

#include "paradox/platform/service_manager.hpp"
#include "paradox/platform/windows/messages.h"
#include "src/text.hpp"

namespace platform {

namespace {

static_assert((MSG_SERVICE_STARTED & 0xFFFF) == static_cast<DWORD>(ServiceEvent::started));
static_assert((MSG_SDK_HOST_ENDED & 0xFFFF) == static_cast<DWORD>(ServiceEvent::sdk_host_ended));
static_assert((MSG_PANEL_SET_APART & 0xFFFF) == static_cast<DWORD>(ServiceEvent::panel_set_apart));

constexpr DWORD message_ids[] = {0,
                                 MSG_SERVICE_STARTED,
                                 MSG_SERVICE_STOPPED,
                                 MSG_SERVICE_STOPPED_FOR_FAULT,
                                 MSG_SETTINGS_INVALID,
                                 MSG_SDK_NOT_LOADED,
                                 MSG_LISTENER_FAILED,
                                 MSG_WATCHDOG_FIRED,
                                 MSG_PANEL_LINK_LOST,
                                 MSG_PANEL_LINK_BACK,
                                 MSG_STOP_STUCK,
                                 MSG_SDK_HOST_ENDED,
                                 MSG_PANEL_SET_APART};

std::mutex source_mutex;
HANDLE source = nullptr;

HANDLE event_source() {
    std::lock_guard lock(source_mutex);
    if (source == nullptr) source = RegisterEventSourceW(nullptr, service_name);
    return source;
}

// The entry's type follows the message's severity (its two top bits).
WORD entry_type(DWORD message_id) {
    switch (message_id >> 30) {
        case 3:
            return EVENTLOG_ERROR_TYPE;
        case 2:
            return EVENTLOG_WARNING_TYPE;
        default:
            return EVENTLOG_INFORMATION_TYPE;
    }
}

std::wstring wide(const std::string& text) {
    try {
        return util::wide_from_utf8(text);
    } catch (const std::exception&) {
        return L"?";
    }
}

}  // namespace

void write_event(ServiceEvent event, const std::vector<std::string>& texts) {
    HANDLE log = event_source();
    if (log == nullptr) return;
    DWORD message_id = message_ids[static_cast<size_t>(event)];
    std::vector<std::wstring> wide_texts;
    std::vector<LPCWSTR> pointers;
    for (const std::string& text : texts) wide_texts.push_back(wide(text));
    for (const std::wstring& text : wide_texts) pointers.push_back(text.c_str());
    ReportEventW(log, entry_type(message_id), 0, message_id, nullptr,
                 static_cast<WORD>(pointers.size()), 0, pointers.data(), nullptr);
}

}  // namespace platform
