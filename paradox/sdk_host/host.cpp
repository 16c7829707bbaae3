// The SDK host's calls and callbacks. Calls from the service's panel worker run on the main
// thread, in order. A connection-status callback waits on the library's own thread until the
// service has handled it, running the calls the service makes meanwhile (its DisconnectPanel)
// right there, inside the callback, as the library expects. The channel is read by whichever of
// those threads waits for a message.
#include "paradox/sdk_host/host.hpp"

#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "paradox/panel/panel_sdk.hpp"
#include "paradox/platform/fault_hook.hpp"
#include "paradox/platform/memory.hpp"
#include "paradox/platform/system_string.hpp"
#include "paradox/sdk_channel/channel.hpp"
#include "paradox/sdk_host/outbox.hpp"
#include "sdk_api/sdk_text.hpp"

namespace paradox::sdk_host {

namespace {

using sdk_channel::Entry;
using sdk_channel::Kind;
using sdk_channel::Message;
using sdk_channel::text_of;

platform::ParentChannel* channel = nullptr;
Outbox* outbox = nullptr;

// An answer this large gives its memory, and the library's for it, back to the system once sent:
// a large panel's tree must not leave the host holding several times its size for good.
constexpr std::size_t large_answer = 1024 * 1024;

// Messages for the host's threads: the main thread's calls, and each connection-status callback's
// calls and its end. Whichever of those threads waits for a message reads the channel while no
// other does, and hands on only what is another's: a call reaches the main thread with no thread
// between, so a trouble poll wakes no thread that carries nothing. While the main thread is inside
// the library and no callback waits, nothing needs reading: a call comes only after the answer to
// the last, and a callback that begins waiting takes the reading up.
class Mailroom {
  public:
    using Inbox = std::deque<Message>;

    Message take_call() { return take(main_); }
    // Whether the next call of the main thread is here already.
    bool call_waiting() {
        std::lock_guard lock(mutex_);
        return !main_.empty();
    }
    // The callback's inbox, open from before its event is sent until it has ended.
    void open(uint32_t event_id, Inbox* inbox) {
        std::lock_guard lock(mutex_);
        callbacks_[event_id] = inbox;
    }
    void close(uint32_t event_id) {
        std::lock_guard lock(mutex_);
        callbacks_.erase(event_id);
    }
    Message take_for(Inbox& inbox) { return take(inbox); }

  private:
    Message take(Inbox& inbox) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!inbox.empty()) {
                Message message = std::move(inbox.front());
                inbox.pop_front();
                return message;
            }
            if (reading_) {
                arrived_.wait(lock);
            } else {
                read_some(lock);
            }
        }
    }

    // The channel's end, or bytes that are no message, end the host at once: the service is gone,
    // or ended it.
    void read_some(std::unique_lock<std::mutex>& lock) {
        reading_ = true;
        lock.unlock();
        const std::size_t count = channel->read(buffer_.data(), buffer_.size());
        lock.lock();
        reading_ = false;
        if (count == 0) std::_Exit(0);
        decoder_.feed(buffer_.data(), count);
        while (std::optional<Message> message = decoder_.next()) deliver(std::move(*message));
        if (decoder_.malformed()) std::_Exit(0);
        arrived_.notify_all();
    }

    // A message for a callback that has ended is dropped.
    void deliver(Message message) {
        if (message.kind != Kind::event_done && message.within == 0) {
            main_.push_back(std::move(message));
            return;
        }
        auto found =
            callbacks_.find(message.kind == Kind::event_done ? message.id : message.within);
        if (found != callbacks_.end()) found->second->push_back(std::move(message));
    }

    std::mutex mutex_;
    std::condition_variable arrived_;
    bool reading_ = false;
    Inbox main_;
    std::map<uint32_t, Inbox*> callbacks_;
    // Used by the reader of the moment alone.
    sdk_channel::Decoder decoder_;
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(65536);
};

Mailroom mailroom;
std::atomic<uint32_t> last_event_id{0};

// An answer already encoded. A large text handed out by the library is not copied into it: its
// units are written after the bytes, as they are, where they are the channel's own form (UTF-16,
// little-endian), so that a large list costs the host no copy of its own.
using Encoded = std::vector<uint8_t>;
struct Answer {
    Encoded bytes;
    const sdk_char* text = nullptr;
    std::size_t text_size = 0;
};

void send(const Answer& answer) {
    outbox->send(answer.bytes, reinterpret_cast<const uint8_t*>(answer.text), answer.text_size);
}

void send(const Message& message) {
    outbox->send(message);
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

// The text the library handed out goes straight into the answer's bytes, or after them.
Answer read(ReadEntry entry, const Message& call) {
    Message result = sdk_channel::make_message(Kind::result, call.entry, call.id);
    sdk_char* text = nullptr;
    result.number = entry(call.panel_id, &text);
    const std::size_t size = text ? 2 * std::char_traits<sdk_char>::length(text) : 0;
    if (std::endian::native != std::endian::little || size < large_answer)
        return {sdk_channel::encode_with_text(result, text)};
    Answer answer{Encoded(4 + sdk_channel::body_header_size), text, size};
    sdk_channel::put_head(result, true, size, answer.bytes.data());
    return answer;
}

Answer number_result(const Message& call, int32_t value) {
    Message result = sdk_channel::make_message(Kind::result, call.entry, call.id);
    result.number = value;
    return {sdk_channel::encode(result)};
}

Answer with_document(DocumentEntry entry, const Message& call) {
    platform::SystemString document(document_of(call));
    return number_result(call, entry(call.panel_id, document.get()));
}

int32_t entry_points_held();

// Whether the library holds the entry point that a call names.
bool holds(Entry entry) {
    return (entry_points_held() >> (static_cast<int>(entry) - 1) & 1) != 0;
}

// One call on the library, its answer encoded. The service asks only for entry points that the
// greeting named; a call for any other (a service gone wrong, a library replaced meanwhile) is
// refused, never made through a null pointer.
Answer carry_out(const Message& call) {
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
    Mailroom::Inbox inbox;
    const uint32_t id = ++last_event_id;
    mailroom.open(id, &inbox);
    send({Kind::event, Entry::register_connection_status, id, 0, panel_id, 0, text_of(status)});
    for (Message message = mailroom.take_for(inbox); message.kind == Kind::call;
         message = mailroom.take_for(inbox))
        send(carry_out(message));
    mailroom.close(id);
}

void PARADOX_API_CALL on_monitoring_status(uint32_t panel_id, const sdk_char* document) {
    outbox->send(sdk_channel::encode_with_text(
        Message{Kind::event, Entry::register_monitoring_status, 0, 0, panel_id, 0, {}}, document));
}

}  // namespace

int serve(platform::ParentChannel& parent) {
    channel = &parent;
    // Never destroyed: the host ends by _Exit or by a fault, and the guard may ring until then.
    outbox = new Outbox(parent);
    platform::on_fault([] { outbox->last_word(); });
    Message hello = sdk_channel::make_message(Kind::hello, Entry::register_connection_status);
    if (load_panel_sdk()) {
        hello.number = entry_points_held();
        hello.text = loaded_panel_sdk_file();
    }
    send(hello);
    for (;;) {
        Message call = mailroom.take_call();
        if (call.kind != Kind::call) continue;
        // The answers of a lot leave together, with its last.
        Answer answer = carry_out(call);
        const bool large = answer.bytes.size() + answer.text_size >= large_answer;
        if (mailroom.call_waiting() && !answer.text) {
            outbox->hold(answer.bytes);
        } else {
            send(answer);
        }
        if (large) {
            answer = {};
            platform::return_free_memory();
        }
    }
}

}  // namespace paradox::sdk_host
