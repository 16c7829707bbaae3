// The SDK host's calls and callbacks. One thread reads the channel. Calls from the service's
// panel worker run on the main thread, in order. A connection-status callback waits on the
// library's own thread until the service has handled it, running the calls the service makes
// meanwhile (its DisconnectPanel) right there, inside the callback, as the library expects.
#include "paradox/sdk_host/host.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "paradox/panel/panel_sdk.hpp"
#include "paradox/platform/system_string.hpp"
#include "paradox/sdk_channel/channel.hpp"
#include "sdk_api/sdk_text.hpp"

namespace paradox::sdk_host {

namespace {

using sdk_channel::Entry;
using sdk_channel::Kind;
using sdk_channel::Message;
using sdk_channel::text_of;

// Messages waiting for one thread: the main thread's calls, or a callback's calls and its end.
class Inbox {
  public:
    void put(Message message) {
        {
            std::lock_guard lock(mutex_);
            messages_.push_back(std::move(message));
        }
        ready_.notify_one();
    }
    Message take() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !messages_.empty(); });
        Message message = std::move(messages_.front());
        messages_.pop_front();
        return message;
    }

  private:
    std::deque<Message> messages_;
    std::mutex mutex_;
    std::condition_variable ready_;
};

platform::ParentChannel* channel = nullptr;
std::mutex send_mutex;
Inbox main_inbox;
// The connection-status callbacks under way, by event id.
std::mutex callbacks_mutex;
std::map<uint32_t, Inbox*> callbacks_under_way;
std::atomic<uint32_t> last_event_id{0};

void send(const Message& message) {
    const std::vector<uint8_t> bytes = sdk_channel::encode(message);
    std::lock_guard lock(send_mutex);
    // A channel that has ended is seen by the reader, which ends the host.
    channel->write(bytes.data(), bytes.size());
}

// A document from the service as the library takes it: a system string.
std::wstring document_of(const Message& call) {
    if (!call.text) return {};
    return sdk_text::wide_from_sdk(
        sdk_channel::text_units<sdk_text::SdkString>(*call.text).c_str());
}

using ReadEntry = int32_t(PARADOX_API_CALL*)(uint32_t, sdk_char**);
using DocumentEntry = int32_t(PARADOX_API_CALL*)(uint32_t, sdk_char*);

void PARADOX_API_CALL on_connection_status(uint32_t panel_id, const sdk_char* status);
void PARADOX_API_CALL on_monitoring_status(uint32_t panel_id, const sdk_char* document);

Message read(ReadEntry entry, const Message& call) {
    Message result = sdk_channel::make_message(Kind::result, call.entry, call.id);
    sdk_char* text = nullptr;
    result.number = entry(call.panel_id, &text);
    result.text = text_of(text);
    return result;
}

Message with_document(DocumentEntry entry, const Message& call) {
    Message result = sdk_channel::make_message(Kind::result, call.entry, call.id);
    platform::SystemString document(document_of(call));
    result.number = entry(call.panel_id, document.get());
    return result;
}

Message number_result(const Message& call, int32_t value) {
    Message result = sdk_channel::make_message(Kind::result, call.entry, call.id);
    result.number = value;
    return result;
}

int32_t entry_points_held();

// Whether the library holds the entry point that a call names.
bool holds(Entry entry) {
    return (entry_points_held() >> (static_cast<int>(entry) - 1) & 1) != 0;
}

// One call on the library. The service asks only for entry points that the greeting named; a
// call for any other (a service gone wrong, a library replaced meanwhile) is refused, never made
// through a null pointer.
Message carry_out(const Message& call) {
    const PanelSdk& sdk = panel_sdk;
    if (!holds(call.entry)) return number_result(call, -1);
    switch (call.entry) {
        case Entry::register_connection_status:
            return number_result(call,
                                 sdk.RegisterConnectionStatusChangedCallback(on_connection_status));
        case Entry::register_monitoring_status:
            return number_result(call,
                                 sdk.RegisterMonitoringStatusChangedCallback(on_monitoring_status));
        case Entry::connect_panel: {
            platform::SystemString document(document_of(call));
            return number_result(call,
                                 sdk.ConnectPanel(call.panel_id, document.get(), call.number));
        }
        case Entry::retrieve_panel_info:
            return read(sdk.RetrievePanelInfo, call);
        case Entry::read_all_areas:
            return read(sdk.ReadAllAreas, call);
        case Entry::read_all_zones:
            return read(sdk.ReadAllZones, call);
        case Entry::read_all_pgms:
            return read(sdk.ReadAllPGMs, call);
        case Entry::start_monitoring:
            return number_result(call, sdk.StartMonitoring(call.panel_id));
        case Entry::read_monitoring:
            return read(sdk.ReadMonitoring, call);
        case Entry::control_area:
            return with_document(sdk.ControlArea, call);
        case Entry::control_pgm:
            return with_document(sdk.ControlPGM, call);
        case Entry::unregister_all:
            return number_result(call, sdk.UnregisterAllCallback());
        case Entry::disconnect_panel:
            return number_result(call, sdk.DisconnectPanel(call.panel_id));
    }
    return number_result(call, -1);
}

// Bit (entry - 1) set for each entry point the library exports.
int32_t entry_points_held() {
    const PanelSdk& sdk = panel_sdk;
    const void* points[] = {
        reinterpret_cast<const void*>(sdk.RegisterConnectionStatusChangedCallback),
        reinterpret_cast<const void*>(sdk.RegisterMonitoringStatusChangedCallback),
        reinterpret_cast<const void*>(sdk.ConnectPanel),
        reinterpret_cast<const void*>(sdk.RetrievePanelInfo),
        reinterpret_cast<const void*>(sdk.ReadAllAreas),
        reinterpret_cast<const void*>(sdk.ReadAllZones),
        reinterpret_cast<const void*>(sdk.ReadAllPGMs),
        reinterpret_cast<const void*>(sdk.StartMonitoring),
        reinterpret_cast<const void*>(sdk.ReadMonitoring),
        reinterpret_cast<const void*>(sdk.ControlArea),
        reinterpret_cast<const void*>(sdk.ControlPGM),
        reinterpret_cast<const void*>(sdk.UnregisterAllCallback),
        reinterpret_cast<const void*>(sdk.DisconnectPanel)};
    int32_t mask = 0;
    for (int bit = 0; bit < sdk_channel::entry_count; ++bit)
        if (points[bit] != nullptr) mask |= int32_t{1} << bit;
    return mask;
}

void PARADOX_API_CALL on_connection_status(uint32_t panel_id, const sdk_char* status) {
    Inbox inbox;
    const uint32_t id = ++last_event_id;
    {
        std::lock_guard lock(callbacks_mutex);
        callbacks_under_way[id] = &inbox;
    }
    send({Kind::event, Entry::register_connection_status, id, 0, panel_id, 0, text_of(status)});
    for (Message message = inbox.take(); message.kind == Kind::call; message = inbox.take())
        send(carry_out(message));
    std::lock_guard lock(callbacks_mutex);
    callbacks_under_way.erase(id);
}

void PARADOX_API_CALL on_monitoring_status(uint32_t panel_id, const sdk_char* document) {
    send({Kind::event, Entry::register_monitoring_status, 0, 0, panel_id, 0, text_of(document)});
}

// Hands each message to the thread that runs it. The channel's end, or bytes that are no message,
// end the host at once: the service is gone, or ended it.
void read_channel() {
    sdk_channel::Decoder decoder;
    uint8_t buffer[65536];
    while (std::size_t count = channel->read(buffer, sizeof buffer)) {
        decoder.feed(buffer, count);
        while (std::optional<Message> message = decoder.next()) {
            if (message->kind != Kind::event_done && message->within == 0) {
                main_inbox.put(std::move(*message));
                continue;
            }
            // A callback's inbox lives on its stack: it is handed the message under the lock that
            // its callback takes to leave, so that it cannot end while the message is handed in.
            std::lock_guard lock(callbacks_mutex);
            auto found = callbacks_under_way.find(
                message->kind == Kind::event_done ? message->id : message->within);
            if (found != callbacks_under_way.end()) found->second->put(std::move(*message));
        }
        if (decoder.malformed()) break;
    }
    std::_Exit(0);
}

}  // namespace

int serve(platform::ParentChannel& parent) {
    channel = &parent;
    Message hello = sdk_channel::make_message(Kind::hello, Entry::register_connection_status);
    if (load_panel_sdk()) {
        hello.number = entry_points_held();
        hello.text = loaded_panel_sdk_file();
    }
    send(hello);
    std::thread(read_channel).detach();
    for (;;) {
        Message call = main_inbox.take();
        if (call.kind == Kind::call) send(carry_out(call));
    }
}

}  // namespace paradox::sdk_host
