// The stand-in panel SDK's entry points: each panel id has one link to its module; documents
// are read and made in sdk/documents.cpp, the link in sdk/panel_link.cpp.
#include "sdk_api/paradox_api.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sdk/documents.hpp"
#include "sdk/panel_link.hpp"
#include "sdk/test_faults.hpp"
#include "sdk/text_pool.hpp"
#include "sdk_api/sdk_text.hpp"
#include "src/text.hpp"

namespace paradox::sdk {

namespace {

using namespace std::chrono_literals;

// Results the caller sees; any negative number is a failure to it.
enum Result : int32_t {
    success = 0,
    not_connected = -1,
    bad_document = -2,
    unreachable = -3,
    login_refused = -4,
    no_answer = -5,
    refused = -6,
    bad_answer = -7,
};

constexpr auto answer_limit = 5s;
constexpr auto connect_limit = 5s;

std::atomic<ConnectionStatusCallback> connection_callback{nullptr};
std::atomic<MonitoringStatusCallback> monitoring_callback{nullptr};

SdkString sdk_string(const std::wstring& text) {
    return sdk_text::sdk_from_wide(text);
}

std::wstring wide_text(const sdk_char* text) {
    return sdk_text::wide_from_sdk(text);
}

// Every panel's link, the links ended on their own thread and still to be joined, and the texts
// handed out. Links are joined outside the lock.
class Registry {
  public:
    ~Registry() {
        std::vector<std::shared_ptr<PanelLink>> all;
        {
            std::lock_guard lock(mutex_);
            for (auto& [id, link] : links_) all.push_back(link);
            links_.clear();
            all.insert(all.end(), ended_.begin(), ended_.end());
            ended_.clear();
        }
        for (auto& link : all) link->stop();
        // Joined one by one: the library is being unloaded and no link thread may outlive it.
        for (auto& link : all) link->join();
    }

    std::shared_ptr<PanelLink> find(uint32_t panel_id) {
        std::lock_guard lock(mutex_);
        auto found = links_.find(panel_id);
        return found == links_.end() ? nullptr : found->second;
    }

    // Puts the new link in place and returns the one it replaces.
    std::shared_ptr<PanelLink> replace(uint32_t panel_id, std::shared_ptr<PanelLink> link) {
        std::lock_guard lock(mutex_);
        std::shared_ptr<PanelLink>& slot = links_[panel_id];
        std::swap(slot, link);
        if (!slot) links_.erase(panel_id);
        return link;
    }

    // Stops a link; joins it unless this is a link thread, which must not wait for one.
    void end(std::shared_ptr<PanelLink> link) {
        if (link) link->stop();
        if (on_any_link_thread) {
            std::lock_guard lock(mutex_);
            if (link) ended_.push_back(std::move(link));
            return;
        }
        if (link) link->join();
        join_ended();
    }

    sdk_char* keep(uint32_t panel_id, SdkString text) {
        std::lock_guard lock(mutex_);
        std::unique_ptr<TextPool>& pool = pools_[panel_id];
        if (!pool) pool = std::make_unique<TextPool>();
        return pool->keep(std::move(text));
    }

    static thread_local bool on_any_link_thread;

  private:
    void join_ended() {
        std::vector<std::shared_ptr<PanelLink>> ended;
        {
            std::lock_guard lock(mutex_);
            ended.swap(ended_);
        }
        for (auto& link : ended) link->join();
    }

    std::mutex mutex_;
    std::map<uint32_t, std::shared_ptr<PanelLink>> links_;
    std::vector<std::shared_ptr<PanelLink>> ended_;
    std::map<uint32_t, std::unique_ptr<TextPool>> pools_;
};

thread_local bool Registry::on_any_link_thread = false;

Registry registry;

void report_events(uint32_t panel_id, const Message& event) {
    play_test_fault("callback", panel_id);
    Registry::on_any_link_thread = true;
    MonitoringStatusCallback callback = monitoring_callback.load();
    if (callback == nullptr || event.lines.empty()) return;
    try {
        SdkString document = sdk_string(change_document(event.lines));
        callback(panel_id, document.c_str());
    } catch (const std::exception&) {
        // A malformed event from the module is dropped; the next one is read as usual.
    }
}

void report_loss(uint32_t panel_id) {
    Registry::on_any_link_thread = true;
    ConnectionStatusCallback callback = connection_callback.load();
    if (callback == nullptr) return;
    SdkString status = sdk_string(L"DISCONNECTED");
    callback(panel_id, status.c_str());
}

// The flood of state changes a test asks for, on a thread of the library's own, as fast as the
// asked rate or the callback allows; it ends after its time or when the callbacks go.
class TestFloodThread {
  public:
    void start(uint32_t panel_id, TestLoad flood) {
        std::lock_guard lock(mutex_);
        if (thread_.joinable()) return;
        thread_ = std::thread([panel_id, flood] { run(panel_id, flood); });
    }
    void join() {
        std::lock_guard lock(mutex_);
        if (thread_.joinable()) thread_.join();
    }

  private:
    // Ten zones a document, each changed on every document.
    static constexpr unsigned zones_a_document = 10;

    static std::wstring document(uint64_t round) {
        std::wstring text = L"<PanelInfo><s";
        for (unsigned zone = 1; zone <= zones_a_document; ++zone) {
            text +=
                L" Zone" + std::to_wstring(zone) + (round % 2 ? L"=\"Closed\"" : L"=\"Opened\"");
        }
        return text + L"/></PanelInfo>";
    }

    static void run(uint32_t panel_id, TestLoad flood) {
        const SdkString opened = sdk_string(document(0));
        const SdkString closed = sdk_string(document(1));
        const auto started = std::chrono::steady_clock::now();
        const auto until = started + std::chrono::seconds(flood.seconds);
        uint64_t sent = 0;
        while (std::chrono::steady_clock::now() < until) {
            MonitoringStatusCallback callback = monitoring_callback.load();
            if (callback == nullptr) return;
            const double due =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() *
                flood.amount;
            if (static_cast<double>(sent) >= due) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            callback(panel_id, (sent / zones_a_document) % 2 ? closed.c_str() : opened.c_str());
            sent += zones_a_document;
        }
    }

    std::mutex mutex_;
    std::thread thread_;
};

TestFloodThread test_flood_thread;

// A helper process that a test asks for starts as the library is loaded.
struct TestHelper {
    TestHelper() { start_test_helper(); }
} test_helper;

// A zone list of as many zones as a test asks for, each with a label of its own, for the memory a
// large list costs its reader: about 650 bytes of UTF-16 a zone, written without indentation so
// that it is made in a moment and 20,000 zones stay within the host channel's bound. Written
// straight in the units handed out, in a string of its final size, as a library of the system's
// own wide characters would: its reader's cost is what the list shows, not this builder's.
SdkString large_zone_list() {
    const unsigned count = test_load("large", "ReadAllZones")->amount;
    const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?><objects>";
    const std::string tail = "</objects>";
    auto zone = [](unsigned number) {
        const std::string n = std::to_string(number);
        return "<object objectname=\"TPanelZone\" name=\"Zone" + n +
               "\"><published><method name=\"ZoneNo\" type=\"Integer\">" + n +
               "</method><method name=\"ZoneLabel\" type=\"UnicodeString\">Zone " + n +
               " in hall B</method><method name=\"ZoneEnabled\" type=\"Boolean\">True</method>"
               "<method name=\"ZonePartition\" type=\"Integer\">0</method></published></object>";
    };
    std::size_t units = head.size() + tail.size();
    for (unsigned number = 1; number <= count; ++number) units += zone(number).size();
    SdkString text;
    text.reserve(units);
    auto append = [&text](const std::string& ascii) { text.append(ascii.begin(), ascii.end()); };
    append(head);
    for (unsigned number = 1; number <= count; ++number) append(zone(number));
    append(tail);
    return text;
}

int32_t log_in(PanelLink& link, const ModuleAddress& address) {
    std::optional<Message> answer =
        link.request({"login"}, {address.user_code, address.password}, answer_limit);
    if (!answer) return no_answer;
    if (answer->words.front() != "ok") return login_refused;
    return link.report_losses() ? success : no_answer;
}

int32_t connect(uint32_t panel_id, const ModuleAddress& address, int32_t timeout) {
    auto limit = timeout > 0 ? std::min<std::chrono::milliseconds>(std::chrono::seconds(timeout),
                                                                   connect_limit)
                             : connect_limit;
    // The module serves one client at a time: the panel's old link goes first.
    registry.end(registry.replace(panel_id, nullptr));
    auto link = std::make_shared<PanelLink>(
        [panel_id](const Message& event) { report_events(panel_id, event); },
        [panel_id] { report_loss(panel_id); });
    if (!link->open(address.host, address.port, limit)) return unreachable;
    int32_t result = log_in(*link, address);
    if (result != success) {
        registry.end(link);
        return result;
    }
    registry.end(registry.replace(panel_id, std::move(link)));
    return success;
}

// Sends a request to the panel's module; the answer's lines, or the failure.
int32_t ask(uint32_t panel_id, std::vector<std::string> words, std::vector<std::string>& lines) {
    std::shared_ptr<PanelLink> link = registry.find(panel_id);
    if (!link) return not_connected;
    std::optional<Message> answer = link->request(std::move(words), {}, answer_limit);
    if (!answer) return no_answer;
    if (answer->words.front() != "ok") return refused;
    lines = std::move(answer->lines);
    return success;
}

using DocumentMaker = std::wstring (*)(const std::vector<std::string>&);

// The last document made for each panel and request. The service polls the panel's states often
// and they seldom change, so an unchanged answer reuses its document instead of building it again.
// A large one (a list, read once a link) is not kept: it would stay for as long as the link.
constexpr std::size_t largest_kept_document = 64 * 1024;
struct LastDocument {
    std::vector<std::string> lines;
    std::wstring text;
};
std::mutex last_documents_mutex;
std::map<std::pair<uint32_t, std::string>, LastDocument> last_documents;

std::wstring document_for(uint32_t panel_id, const char* what, DocumentMaker make,
                          const std::vector<std::string>& lines) {
    std::lock_guard lock(last_documents_mutex);
    LastDocument& last = last_documents[{panel_id, what}];
    if (!last.text.empty() && last.lines == lines) return last.text;
    std::wstring text = make(lines);
    if (text.size() <= largest_kept_document) {
        last = {lines, text};
    } else {
        last = {};
    }
    return text;
}

int32_t hand_out(uint32_t panel_id, const char* what, DocumentMaker make, sdk_char** text) {
    if (text == nullptr) return bad_document;
    std::vector<std::string> lines;
    int32_t result = ask(panel_id, {what}, lines);
    if (result != success) return result;
    try {
        *text = registry.keep(panel_id, sdk_string(document_for(panel_id, what, make, lines)));
        return success;
    } catch (const std::exception&) {
        return bad_answer;
    }
}

int32_t control(uint32_t panel_id, const sdk_char* document, const char* kind,
                std::initializer_list<const char*> commands) {
    if (document == nullptr) return bad_document;
    std::optional<ControlAction> action = read_control_document(wide_text(document));
    if (!action) return bad_document;
    for (const char* command : commands) {
        if (action->command != command) continue;
        std::string word = command;
        for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::vector<std::string> lines;
        return ask(panel_id, {kind, std::to_string(action->number), word}, lines);
    }
    return bad_document;
}

}  // namespace

}  // namespace paradox::sdk

using namespace paradox::sdk;

extern "C" {

int32_t PARADOX_API_CALL RegisterConnectionStatusChangedCallback(ConnectionStatusCallback cb) {
    play_test_fault("RegisterConnectionStatusChangedCallback");
    connection_callback.store(cb);
    return success;
}

int32_t PARADOX_API_CALL RegisterMonitoringStatusChangedCallback(MonitoringStatusCallback cb) {
    play_test_fault("RegisterMonitoringStatusChangedCallback");
    monitoring_callback.store(cb);
    return success;
}

int32_t PARADOX_API_CALL UnregisterAllCallback(void) {
    play_test_fault("UnregisterAllCallback");
    connection_callback.store(nullptr);
    monitoring_callback.store(nullptr);
    test_flood_thread.join();
    return success;
}

int32_t PARADOX_API_CALL ConnectPanel(uint32_t panel_id, sdk_char* settings_document,
                                      int32_t timeout) {
    play_test_fault("ConnectPanel", panel_id);
    if (settings_document == nullptr) return bad_document;
    std::optional<ModuleAddress> address = read_settings_document(wide_text(settings_document));
    if (!address) return bad_document;
    const int32_t result = connect(panel_id, *address, timeout);
    if (result >= 0) play_test_fault_later("ConnectPanel", panel_id);
    return result;
}

int32_t PARADOX_API_CALL DisconnectPanel(uint32_t panel_id) {
    play_test_fault("DisconnectPanel", panel_id);
    registry.end(registry.replace(panel_id, nullptr));
    return success;
}

int32_t PARADOX_API_CALL RetrievePanelInfo(uint32_t panel_id, sdk_char** text) {
    play_test_fault("RetrievePanelInfo", panel_id);
    return hand_out(panel_id, "info", panel_info_document, text);
}

int32_t PARADOX_API_CALL ReadAllAreas(uint32_t panel_id, sdk_char** text) {
    play_test_fault("ReadAllAreas", panel_id);
    return hand_out(panel_id, "areas", area_list_document, text);
}

int32_t PARADOX_API_CALL ReadAllZones(uint32_t panel_id, sdk_char** text) {
    play_test_fault("ReadAllZones", panel_id);
    if (test_load("large", "ReadAllZones")) {
        // The panel is asked as for any list, so that the read costs its link a round trip.
        if (text == nullptr) return bad_document;
        std::vector<std::string> lines;
        if (int32_t result = ask(panel_id, {"zones"}, lines); result != success) return result;
        *text = registry.keep(panel_id, large_zone_list());
        return success;
    }
    return hand_out(panel_id, "zones", zone_list_document, text);
}

int32_t PARADOX_API_CALL ReadAllPGMs(uint32_t panel_id, sdk_char** text) {
    play_test_fault("ReadAllPGMs", panel_id);
    return hand_out(panel_id, "pgms", pgm_list_document, text);
}

int32_t PARADOX_API_CALL ReadMonitoring(uint32_t panel_id, sdk_char** text) {
    play_test_fault("ReadMonitoring", panel_id);
    return hand_out(panel_id, "states", monitoring_document, text);
}

int32_t PARADOX_API_CALL StartMonitoring(uint32_t panel_id) {
    play_test_fault("StartMonitoring", panel_id);
    std::vector<std::string> lines;
    const int32_t result = ask(panel_id, {"monitor"}, lines);
    if (std::optional<TestLoad> flood = test_load("flood", "StartMonitoring");
        flood && result == success)
        test_flood_thread.start(panel_id, *flood);
    return result;
}

int32_t PARADOX_API_CALL ControlArea(uint32_t panel_id, sdk_char* control_document) {
    play_test_fault("ControlArea", panel_id);
    return control(panel_id, control_document, "area", {"Arm", "Disarm"});
}

int32_t PARADOX_API_CALL ControlPGM(uint32_t panel_id, sdk_char* control_document) {
    play_test_fault("ControlPGM", panel_id);
    return control(panel_id, control_document, "pgm", {"On", "Off"});
}

}  // extern "C"
