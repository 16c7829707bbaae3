// The stand-in panel SDK, loaded from its built library as the service loads it, talking to an
// in-process panel-emulator on a free loopback port.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "paradox/platform/system_string.hpp"
#include "sdk_api/paradox_api.h"
#include "src/text.hpp"
#include "tools/emulator/emulator.hpp"

namespace {

using namespace std::chrono_literals;
namespace pt = boost::property_tree;
using paradox::emulator::Emulator;

// The library's entry points, resolved by name.
struct Sdk {
    // Handle from dlopen. It is null before load_sdk runs and after a test unloads the library
    // itself, which is how TearDown knows whether there is anything left to close.
    void* handle = nullptr;
// Each field takes its function-pointer type from the declaration in paradox_api.h, so the cast of
// the dlsym result below is checked against the header's signature.
#define SDK_ENTRY(name) decltype(&::name) name = nullptr;
    SDK_ENTRY(RegisterConnectionStatusChangedCallback)
    SDK_ENTRY(RegisterMonitoringStatusChangedCallback)
    SDK_ENTRY(ConnectPanel)
    SDK_ENTRY(RetrievePanelInfo)
    SDK_ENTRY(ReadAllAreas)
    SDK_ENTRY(ReadAllZones)
    SDK_ENTRY(ReadAllPGMs)
    SDK_ENTRY(StartMonitoring)
    SDK_ENTRY(ReadMonitoring)
    SDK_ENTRY(ControlArea)
    SDK_ENTRY(ControlPGM)
    SDK_ENTRY(UnregisterAllCallback)
    SDK_ENTRY(DisconnectPanel)
#undef SDK_ENTRY
};

// Global, because on_connection is a plain function pointer with no context and still has to reach
// DisconnectPanel through this table.
Sdk sdk;

void load_sdk() {
    // RTLD_NOW resolves every symbol of the library at load, so a missing dependency fails here
    // rather than at the first call; RTLD_LOCAL keeps its symbols out of the process's global
    // namespace.
    sdk.handle = dlopen(PARADOX_SDK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(sdk.handle, nullptr) << dlerror();
// Looks each entry up by its stringized name and casts it to the field's type; a missing symbol is
// reported under its own name.
#define SDK_RESOLVE(name)                                                      \
    sdk.name = reinterpret_cast<decltype(sdk.name)>(dlsym(sdk.handle, #name)); \
    ASSERT_NE(sdk.name, nullptr) << #name;
    SDK_RESOLVE(RegisterConnectionStatusChangedCallback)
    SDK_RESOLVE(RegisterMonitoringStatusChangedCallback)
    SDK_RESOLVE(ConnectPanel)
    SDK_RESOLVE(RetrievePanelInfo)
    SDK_RESOLVE(ReadAllAreas)
    SDK_RESOLVE(ReadAllZones)
    SDK_RESOLVE(ReadAllPGMs)
    SDK_RESOLVE(StartMonitoring)
    SDK_RESOLVE(ReadMonitoring)
    SDK_RESOLVE(ControlArea)
    SDK_RESOLVE(ControlPGM)
    SDK_RESOLVE(UnregisterAllCallback)
    SDK_RESOLVE(DisconnectPanel)
#undef SDK_RESOLVE
}

// What the library's callbacks delivered.
struct Calls {
    // Guards documents, statuses and disconnect_inside, which are written on the SDK's thread and
    // read on the test's thread.
    std::mutex mutex;
    // Notified after every append, so wait_until re-checks its predicate.
    std::condition_variable changed;
    std::vector<std::string> documents;  // monitoring documents, UTF-8
    std::vector<std::string> statuses;   // connection status words
    // When set, on_connection disconnects the panel from within the callback itself.
    bool disconnect_inside = false;

    template <typename Predicate>
    bool wait_until(Predicate done) {
        std::unique_lock lock(mutex);
        // The predicate runs with the mutex held, so it may read the vectors directly. This
        // returns false if the predicate still fails after 10 s.
        return changed.wait_for(lock, 10s, [&] { return done(); });
    }
};

// Points at the running fixture's calls_ from SetUp until TearDown; the callbacks dereference it,
// so they must only fire in between.
Calls* calls = nullptr;

// SDK text is UTF-16. It goes through a wide string to reach UTF-8 for comparison with the
// literals in the tests.
std::string utf8(const sdk_char* text) {
    return util::utf8_from_wide(util::wide_from_utf16(text));
}

// Ignores the panel id, since a single panel is ever connected, and records the document in
// arrival order.
void on_monitoring(uint32_t, const sdk_char* document) {
    std::lock_guard lock(calls->mutex);
    calls->documents.push_back(utf8(document));
    calls->changed.notify_all();
}

// Every report appends two entries: the status word, then "returned" once the callback is about to
// exit. A test waiting for an even count therefore knows each callback came back, including one
// that called DisconnectPanel from inside.
void on_connection(uint32_t panel_id, const sdk_char* status) {
    bool disconnect = false;
    {
        // Takes a copy of the flag under the lock and releases the lock before calling into the
        // SDK, so the mutex is not held while DisconnectPanel runs.
        std::lock_guard lock(calls->mutex);
        calls->statuses.push_back(utf8(status));
        disconnect = calls->disconnect_inside;
    }
    if (disconnect) sdk.DisconnectPanel(panel_id);  // as the service does, on the SDK's thread
    std::lock_guard lock(calls->mutex);
    calls->statuses.push_back("returned");
    calls->changed.notify_all();
}

// Builds the connection settings that point the SDK at the emulator's module port on loopback. The
// values are written into the XML unescaped, so they must not contain markup characters.
std::wstring settings_document(uint16_t port, const std::string& user_code,
                               const std::string& password) {
    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<objects>\n"
        << "  <object objectname=\"TPanelSettingsXML\" name=\"Settings\">\n    <published>\n";
    auto item = [&](const char* name, const char* type, const std::string& value) {
        out << "      <method name=\"" << name << "\" readonly=\"True\" type=\"" << type << "\">"
            << value << "</method>\n";
    };
    item("ComType", "UnicodeString", "IP");
    item("IPAddress", "UnicodeString", "127.0.0.1");
    item("IPPort", "Integer", std::to_string(port));
    item("IPPassword", "UnicodeString", password);
    item("UserCode", "UnicodeString", user_code);
    out << "    </published>\n  </object>\n</objects>\n";
    return util::wide_from_utf8(out.str());
}

// Builds a control request with Command, Items (the area or output number as text) and Timer 0.
// The refused-command test passes another object name to check that the SDK rejects it.
std::wstring control_document(const std::string& command, const std::string& number,
                              const char* object_name = "TPaneLControlXML") {
    return util::wide_from_utf8(
        std::string("<objects><object objectname=\"") + object_name +
        "\" name=\"Action\"><published>"
        "<method name=\"Command\" readonly=\"True\" type=\"UnicodeString\">" +
        command + "</method><method name=\"Items\" readonly=\"True\" type=\"UnicodeString\">" +
        number +
        "</method><method name=\"Timer\" readonly=\"True\" type=\"UnicodeString\">0</method>"
        "</published></object></objects>");
}

pt::ptree read_tree(const std::string& document) {
    std::istringstream in(document);
    pt::ptree tree;
    // read_xml throws on malformed input, which fails the test that called it.
    pt::read_xml(in, tree);
    return tree;
}

// Item values of every object of a list document: one map per object.
std::vector<std::map<std::string, std::string>> objects_of(const std::string& document) {
    std::vector<std::map<std::string, std::string>> objects;
    pt::ptree tree = read_tree(document);
    // get_child throws if the document has no objects root; each child element becomes one map, in
    // document order.
    for (const auto& [tag, object] : tree.get_child("objects")) {
        auto& items = objects.emplace_back();
        for (const auto& [item_tag, item] : object.get_child("published")) {
            // Keyed by the item's name attribute, with the element's text as the value; a repeated
            // name keeps the last value.
            items[item.get<std::string>("<xmlattr>.name")] = item.data();
        }
    }
    return objects;
}

class SdkWithEmulator : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set before the callbacks are registered below, so that no callback can find it null.
        calls = &calls_;
        // Ports given as 0 are picked by the system; the actual ports are read back on the next
        // lines.
        emulator_ = std::make_unique<Emulator>(io_, paradox::emulator::default_panel(),
                                               paradox::emulator::Options{"127.0.0.1", 0, 0});
        module_port_ = emulator_->module_port();
        control_port_ = emulator_->control_port();
        // The emulator is served on its own thread, because the SDK calls on the test thread block
        // until the emulator answers.
        runner_ = std::thread([this] { io_.run(); });
        load_sdk();
        sdk.RegisterConnectionStatusChangedCallback(on_connection);
        sdk.RegisterMonitoringStatusChangedCallback(on_monitoring);
    }

    void TearDown() override {
        if (sdk.handle != nullptr) {
            // Callbacks go first, so nothing calls into calls_ while the panel is disconnected and
            // the library unloaded.
            sdk.UnregisterAllCallback();
            sdk.DisconnectPanel(panel_id);
            dlclose(sdk.handle);  // no library thread may be left running
        }
        // The io_context stops only after the library is gone, so the SDK's last traffic still
        // reaches a running emulator.
        io_.stop();
        runner_.join();
        // Cleared last, after the library that could call back has been unloaded.
        calls = nullptr;
    }

    // The default credentials are the ones the emulated panel accepts;
    // FailedConnectionsAreNegative changes either one to get a refusal.
    int32_t connect(const std::string& user_code = "9627",
                    const std::string& password = "vintare") {
        platform::SystemString document(settings_document(module_port_, user_code, password));
        // A negative result means the connection failed.
        return sdk.ConnectPanel(panel_id, document.get(), 30);
    }

    std::string ctl(const std::string& line) {
        // Sends one command line to the emulator's control port and returns its one-line reply,
        // for example "ok zone 3 Opened".
        return paradox::emulator::send_control_line("127.0.0.1", control_port_, line);
    }

    // Every whole-list read entry shares ReadAllAreas' signature. If the entry leaves the pointer
    // null, this returns an empty string.
    std::string read(decltype(&::ReadAllAreas) entry) {
        sdk_char* text = nullptr;
        EXPECT_GE(entry(panel_id, &text), 0);
        return text == nullptr ? std::string() : utf8(text);
    }

    int32_t control(decltype(&::ControlArea) entry, const std::wstring& document) {
        // The converted buffer lives until the call returns.
        platform::SystemString text(document);
        return entry(panel_id, text.get());
    }

    // Used for every call; the callbacks receive it back as their first argument.
    static constexpr uint32_t panel_id = 3;
    Calls calls_;
    // Declared before emulator_, so it is destroyed after the emulator that was built on it.
    boost::asio::io_context io_;
    std::unique_ptr<Emulator> emulator_;
    uint16_t module_port_ = 0;
    uint16_t control_port_ = 0;
    std::thread runner_;
};

TEST_F(SdkWithEmulator, HandsOutThePanelsDocuments) {
    ASSERT_GE(connect(), 0);

    // The expected values below are those of paradox::emulator::default_panel().
    auto info = objects_of(read(sdk.RetrievePanelInfo));
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0]["Description"], "MG5050");
    EXPECT_EQ(info[0]["AreaCount"], "2");
    EXPECT_EQ(info[0]["ZoneCount"], "6");

    auto areas = objects_of(read(sdk.ReadAllAreas));
    ASSERT_EQ(areas.size(), 2u);
    EXPECT_EQ(areas[1]["AreaLabel"], "Étage");
    EXPECT_EQ(areas[1]["AreaEnabled"], "True");

    auto zones = objects_of(read(sdk.ReadAllZones));
    ASSERT_EQ(zones.size(), 6u);
    EXPECT_EQ(zones[4]["ZoneLabel"], "Garage 🚗");  // a surrogate pair in UTF-16
    EXPECT_EQ(zones[4]["ZonePartition"], "1");     // area 2, counted from 0 on MG panels
    EXPECT_EQ(zones[5]["ZoneEnabled"], "False");

    auto pgms = objects_of(read(sdk.ReadAllPGMs));
    ASSERT_EQ(pgms.size(), 3u);
    EXPECT_EQ(pgms[1]["PGMSerialNo"], "00000000");
}

TEST_F(SdkWithEmulator, MonitoringDocumentCarriesStatesAndTroubles) {
    ASSERT_GE(connect(), 0);
    ASSERT_EQ(ctl("area 1 arm"), "ok area 1 Armed,Ready");
    ASSERT_EQ(ctl("trouble add AC failure"), "ok trouble added: AC failure");

    // The PanelInfo children used here are Areas, Zones, PGMs and PanelTrouble, each holding its
    // values as attributes.
    pt::ptree info = read_tree(read(sdk.ReadMonitoring)).get_child("PanelInfo");  // a copy
    EXPECT_EQ(info.get<std::string>("Areas.<xmlattr>.Area1"), "Armed,Ready");
    EXPECT_EQ(info.get<std::string>("Zones.<xmlattr>.Zone5"), "Closed");
    EXPECT_FALSE(info.get_optional<std::string>("Zones.<xmlattr>.Zone6"));  // disabled
    EXPECT_EQ(info.get<std::string>("PGMs.<xmlattr>.PGM1"), "Off");
    EXPECT_FALSE(info.get_optional<std::string>("PGMs.<xmlattr>.PGM2"));  // not in use
    EXPECT_EQ(info.get<std::string>("PanelTrouble.<xmlattr>.T1"), "AC failure");
}

TEST_F(SdkWithEmulator, ChangesArriveThroughTheMonitoringCallback) {
    ASSERT_GE(connect(), 0);
    ASSERT_GE(sdk.StartMonitoring(panel_id), 0);
    ASSERT_EQ(ctl("zone 3 open"), "ok zone 3 Opened");
    // Nothing else happens between the connect and this wait, so the first document is the one
    // caused by the zone change.
    ASSERT_TRUE(calls_.wait_until([&] { return !calls_.documents.empty(); }));

    pt::ptree info = read_tree(calls_.documents[0]).get_child("PanelInfo");
    ASSERT_EQ(info.size(), 1u);  // only the zone that changed, and no trouble element
    EXPECT_EQ(info.get<std::string>("Zones.<xmlattr>.Zone3"), "Opened");
    EXPECT_EQ(info.get_child("Zones.<xmlattr>").size(), 1u);
}

TEST_F(SdkWithEmulator, ControlCommandsRunOnThePanel) {
    ASSERT_GE(connect(), 0);
    ASSERT_GE(sdk.StartMonitoring(panel_id), 0);
    // 0 means the panel ran the command; each refusal below is negative.
    EXPECT_EQ(control(sdk.ControlArea, control_document("Arm", "2")), 0);
    ASSERT_TRUE(calls_.wait_until([&] { return !calls_.documents.empty(); }));
    // The arm reaches the callback as a change of Area2 alone.
    EXPECT_EQ(read_tree(calls_.documents[0]).get<std::string>("PanelInfo.Areas.<xmlattr>.Area2"),
              "Armed,Ready");
    EXPECT_EQ(control(sdk.ControlPGM, control_document("On", "3")), 0);
    // Checks the panel's own state through the control port, not through the SDK.
    EXPECT_NE(ctl("status").find("Area2=Armed,Ready"), std::string::npos);
    EXPECT_NE(ctl("status").find("PGM3=On"), std::string::npos);

    // ControlPGM must share ControlArea's signature to be stored in this field.
    struct Refused {
        decltype(&::ControlArea) entry;
        std::wstring document;
    };
    const Refused refused[] = {
        {sdk.ControlArea, control_document("Arm", "9")},   // no such area
        {sdk.ControlArea, control_document("Arm", "-1")},  // no such area
        {sdk.ControlArea, control_document("On", "1")},    // not an area command
        {sdk.ControlPGM, control_document("On", "2")},     // output not in use
        {sdk.ControlPGM, control_document("Off", "x")},    // not a number
        {sdk.ControlArea, control_document("Arm", "1", "TPanelSettingsXML")},
        {sdk.ControlArea, L"<objects>"},
    };
    // Each malformed or impossible request must be refused by a negative result, never by 0.
    for (const Refused& r : refused) EXPECT_LT(control(r.entry, r.document), 0);
}

TEST_F(SdkWithEmulator, FailedConnectionsAreNegative) {
    EXPECT_LT(connect("9627", "wrong"), 0);
    EXPECT_LT(connect("1111", "vintare"), 0);
    sdk_char* text = nullptr;
    EXPECT_LT(sdk.ReadAllAreas(panel_id, &text), 0);  // never connected
    EXPECT_EQ(text, nullptr);

    // While the link is dropped the connect fails; link accept lets the next one succeed.
    ctl("link drop");
    EXPECT_LT(connect(), 0);
    ctl("link accept");
    EXPECT_GE(connect(), 0);
    EXPECT_GE(connect(), 0);  // a second connection replaces the first

    io_.stop();  // the module takes the connection but never answers: connect still returns
    runner_.join();
    // Put back as a joinable thread, because TearDown joins runner_ unconditionally.
    runner_ = std::thread([] {});
    EXPECT_LT(connect(), 0);
    emulator_.reset();  // nothing listens any more
    EXPECT_LT(connect(), 0);
}

TEST_F(SdkWithEmulator, LostLinkIsReportedOnce) {
    ASSERT_GE(connect(), 0);
    ASSERT_EQ(ctl("link drop"), "ok link dropped");
    // Two entries: the status word and the callback's "returned".
    ASSERT_TRUE(calls_.wait_until([&] { return calls_.statuses.size() == 2; }));
    std::this_thread::sleep_for(200ms);  // room for a wrong second report
    std::lock_guard lock(calls_.mutex);
    // Exactly one DISCONNECTED; a second report would appear before "returned" or after it.
    EXPECT_EQ(calls_.statuses, (std::vector<std::string>{"DISCONNECTED", "returned"}));
    sdk_char* text = nullptr;
    // After the loss the panel counts as not connected.
    EXPECT_LT(sdk.ReadAllAreas(panel_id, &text), 0);
}

TEST_F(SdkWithEmulator, DisconnectInsideTheCallbackReturns) {
    // Set before connecting, so the loss callback disconnects from inside.
    calls_.disconnect_inside = true;
    ASSERT_GE(connect(), 0);
    ASSERT_GE(sdk.StartMonitoring(panel_id), 0);
    ASSERT_EQ(ctl("link drop"), "ok link dropped");
    ASSERT_TRUE(calls_.wait_until([&] { return calls_.statuses.size() == 2; }));
    ASSERT_EQ(ctl("link accept"), "ok link accepting");
    EXPECT_GE(connect(), 0);  // the panel can be connected again at once
}

TEST_F(SdkWithEmulator, UnloadingWithAConnectedPanelEndsItsThread) {
    ASSERT_GE(connect(), 0);
    ASSERT_GE(sdk.StartMonitoring(panel_id), 0);
    // Unloads while the library has a connected, monitored panel. The handle is cleared so
    // TearDown skips the unload.
    dlclose(sdk.handle);
    sdk.handle = nullptr;
    // The process must still be alive here to get this reply. A library thread that outlived the
    // unload would be running code that is no longer mapped.
    EXPECT_NE(ctl("zone 1 open").find("ok"), std::string::npos);
}

}  // namespace

TEST_F(SdkWithEmulator, HungAndFlappingModulesAsPlayedByTheEmulator) {
    ASSERT_GE(connect(), 0);
    ASSERT_EQ(ctl("link hang"), "ok link hangs");
    // The hung module never answers, so the command fails once the SDK stops waiting.
    EXPECT_LT(control(sdk.ControlArea, control_document("Arm", "1")), 0);  // no answer in time
    // A hung module sends no heartbeat either: its link is reported lost like a dead one.
    ASSERT_TRUE(calls_.wait_until([&] { return calls_.statuses.size() == 2; }));
    ASSERT_EQ(ctl("link accept"), "ok link accepting");
    // The arm that timed out did not reach the panel.
    EXPECT_EQ(ctl("status").find("Area1=Armed"), std::string::npos);

    ASSERT_EQ(ctl("link flap"), "ok link flaps");
    ASSERT_GE(connect(), 0);
    EXPECT_FALSE(read(sdk.RetrievePanelInfo).empty());  // the one answer after the login
    // Four entries: two losses, each followed by its "returned".
    ASSERT_TRUE(calls_.wait_until([&] { return calls_.statuses.size() == 4; }));
    std::lock_guard lock(calls_.mutex);
    EXPECT_EQ(calls_.statuses,
              (std::vector<std::string>{"DISCONNECTED", "returned", "DISCONNECTED", "returned"}));
}

TEST_F(SdkWithEmulator, MalformedDataFromTheModuleEndsTheLink) {
    // Both faults run in one test; statuses is cleared at the start of each round, so the count of
    // 2 refers to that round only.
    for (const char* fault : {"link garbage", "link oversize"}) {
        {
            std::lock_guard lock(calls_.mutex);
            calls_.statuses.clear();
        }
        ASSERT_GE(connect(), 0);
        // Only the "ok" prefix is checked, because the reply text differs between the two faults.
        ASSERT_EQ(ctl(fault).substr(0, 2), "ok") << fault;
        ASSERT_TRUE(calls_.wait_until([&] { return calls_.statuses.size() == 2; })) << fault;
        sdk_char* text = nullptr;
        EXPECT_LT(sdk.ReadAllAreas(panel_id, &text), 0) << fault;
    }
}

TEST_F(SdkWithEmulator, ModuleFreesItselfOfAClientGoneSilent) {
    // A plain TCP client on the module port that never sends anything and takes up the module's
    // connection.
    boost::asio::ip::tcp::socket silent(io_);
    silent.connect({boost::asio::ip::make_address("127.0.0.1"), module_port_});
    EXPECT_LT(connect(), 0);  // busy with the silent client
    // The silent client is let go after the heartbeat's silence limit; a few seconds at most.
    bool connected = false;
    // Up to 40 tries 250 ms apart, about 10 s, for the module to let the silent client go.
    for (int attempt = 0; attempt < 40 && !connected; ++attempt) {
        std::this_thread::sleep_for(250ms);
        connected = connect() >= 0;
    }
    EXPECT_TRUE(connected);
}
