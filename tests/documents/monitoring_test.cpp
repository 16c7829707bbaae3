// Monitoring documents: which objects get which states, what is broadcast, and trouble texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "paradox/log/change_lines.hpp"
#include "paradox/panel/documents/monitoring.hpp"
#include "paradox/panel/documents/panel_info.hpp"
#include "sdk_api/sdk_text.hpp"
#include "src/text.hpp"
#include "support.hpp"

namespace paradox {
namespace {

// Every object in these tests belongs to this panel; 99 is used below as a panel with none.
constexpr uint32_t panel = 3;

PanelObject object(ObjectType type, int32_t number, const std::string& label = {}) {
    PanelObject made;
    made.type = type;
    made.number = number;
    made.label = label;
    // Zones get a partition list of {0}; other kinds get none.
    if (type == Zone) made.partitions = {0};
    return made;
}

// Object label or kind and number, state and arm state of every update, in order.
struct Seen {
    ObjectType type;
    int32_t number;
    int32_t state, arm;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> seen_updates() {
    std::vector<Seen> out;
    // Also checks that every broadcast update names this panel.
    for (const auto& update : test_support::updates()) {
        EXPECT_EQ(update.panel_id, panel);
        out.push_back({update.object.type, update.object.number, update.object.paradox_state,
                       update.object.arm_state});
    }
    return out;
}

void callback(uint32_t panel_id, const std::wstring& text) {
    // The text is turned into the units the library would pass; units outlives the call, so the
    // pointer stays valid while the handler reads it.
    const sdk_text::SdkString units = sdk_text::sdk_from_wide(text);
    on_monitoring_status(panel_id, units.c_str());
}

class Monitoring : public testing::Test {
  protected:
    void SetUp() override {
        clear_model();
        test_support::clear_updates();
        // List order fixes the indexes the checks use: 0 Area1, 1 Zone1, 2 Zone3, 3 Zone4, 4
        // Zone5, 5 Pgm1.
        for (const PanelObject& made : {object(Area, 1), object(Zone, 1), object(Zone, 3),
                                        object(Zone, 4), object(Zone, 5), object(Pgm, 1)}) {
            append_object(panel, made);
        }
    }
    void TearDown() override {
        // No document, however faulty, leaves the model locked.
        ASSERT_TRUE(model_mutex.try_lock());
        // Releases the lock just taken, so the next test starts with it free.
        model_mutex.unlock();
    }
    test_support::LogCapture log;
};

TEST_F(Monitoring, CallbackSetsAreaThenZoneAndBroadcastsEach) {
    callback(panel, test_support::fixture("monitoring_callback.xml"));
    EXPECT_EQ(seen_updates(), (std::vector<Seen>{{Area, 1, 4, 1}, {Zone, 3, 1, 0}}));
    // Zone3 (index 2) gets state 1 yet extra_state 7, and Zone1 (index 1), absent from the
    // document, keeps state 7.
    const ObjectList objects = copy_objects(panel);
    EXPECT_EQ(objects[0].paradox_state, 4);
    EXPECT_EQ(objects[0].arm_state, 1);
    EXPECT_EQ(objects[2].paradox_state, 1);
    EXPECT_EQ(objects[2].extra_state, 7);
    EXPECT_EQ(objects[1].paradox_state, 7);
    EXPECT_EQ(log.text(), "Area1 Armed,Ready\nZone3 Opened\n");
}

TEST_F(Monitoring, PanelTroubleIsReadByTheCallbackOnly) {
    const std::wstring text = test_support::fixture("monitoring_trouble.xml");
    // The first-document reader broadcasts only Area1 and logs its line twice; the callback on the
    // same text also sets Zones 4 and 5 and logs that a name matched nothing.
    parse_monitoring_info(panel, text);
    EXPECT_EQ(seen_updates(), (std::vector<Seen>{{Area, 1, 4, 0}}));
    EXPECT_EQ(log.text(), "parse_monitoring_info:\nArea1 Ready\nArea1 Ready\n");

    test_support::clear_updates();
    callback(panel, text);
    EXPECT_EQ(seen_updates(),
              (std::vector<Seen>{{Area, 1, 4, 0}, {Zone, 4, 6, 0}, {Zone, 5, 7, 0}}));
    EXPECT_NE(log.text().find("Paradox: Can not find correct panel info\n"), std::string::npos);

    EXPECT_EQ(parse_troubles_info(text),
              (std::vector<std::string>{"Trouble", "AC failure", "Battery low"}));
}

// Entries apply in document order; within an entry, every matching object in list order.
TEST_F(Monitoring, EveryObjectWithTheTypeAndNumberIsUpdatedInListOrder) {
    // A second Zone3, labelled to tell it apart, after the six from SetUp.
    append_object(panel, object(Zone, 3, "second"));
    callback(panel,
             L"<PanelInfo><z Zone3=\"Alarm\" Area1=\"Ready\"/><y Zone3=\"Closed\"/></PanelInfo>");
    std::vector<std::string> labels;
    for (const auto& update : test_support::updates()) labels.push_back(update.object.label);
    // Five updates: the z entry sets both Zone3 objects to Alarm (3) and then Area1, and the y
    // entry sets both Zone3 objects to Closed (2).
    EXPECT_EQ(labels, (std::vector<std::string>{"", "second", "", "", "second"}));
    EXPECT_EQ(
        seen_updates(),
        (std::vector<Seen>{
            {Zone, 3, 3, 0}, {Zone, 3, 3, 0}, {Area, 1, 4, 0}, {Zone, 3, 2, 0}, {Zone, 3, 2, 0}}));
    // The last object in the list is the second Zone3, left Closed by the later entry.
    EXPECT_EQ(copy_objects(panel).back().paradox_state, 2);
}

// Attribute names: what is logged for each and which object, if any, it sets.
TEST_F(Monitoring, AttributeNames) {
    struct Case {
        const wchar_t* name;
        const char* log;
        std::vector<Seen> updates;
    };
    const std::string no_match = "Paradox: Can not find correct panel info\n";
    // A name with no number, something after the number, the number first, a non-ASCII letter or a
    // number past int32_t's 2147483647 logs that no object matched; Door1 and Zone9 (no such zone
    // here) log and set nothing; Output is logged as an unknown device yet sets Zone3; leading
    // zeros are read, so PGM01 sets Pgm 1 and Zone0004 sets Zone 4.
    const Case cases[] = {
        {L"Area", no_match.c_str(), {}},
        {L"Area1x", no_match.c_str(), {}},
        {L"1Area", no_match.c_str(), {}},
        {L"Zon\u00e93", no_match.c_str(), {}},
        {L"Zone2147483648", no_match.c_str(), {}},
        {L"Door1", "", {}},
        {L"Zone9", "", {}},
        {L"Output3", "Unknown device: Output\nOutput3 Closed\n", {{Zone, 3, 2, 0}}},
        {L"PGM01", "PGM01 Closed\n", {{Pgm, 1, 2, 0}}},
        {L"Zone0004", "Zone0004 Closed\n", {{Zone, 4, 2, 0}}},
    };
    for (const Case& c : cases) {
        test_support::LogCapture case_log;
        test_support::clear_updates();
        // One attribute with the value Closed, which maps to state 2.
        callback(panel, std::wstring(L"<PanelInfo><s ") + c.name + L"=\"Closed\"/></PanelInfo>");
        EXPECT_EQ(case_log.text(), c.log) << testing::PrintToString(std::wstring(c.name));
        EXPECT_EQ(seen_updates(), c.updates) << testing::PrintToString(std::wstring(c.name));
    }
}

TEST_F(Monitoring, PanelWithoutObjectsLogsAndSendsNothing) {
    // Panel 99 has no objects: no update, and not even the per-name lines are logged.
    callback(99, test_support::fixture("monitoring_callback.xml"));
    EXPECT_TRUE(test_support::updates().empty());
    EXPECT_EQ(log.text(), "");
}

// Faulty documents: the callback logs one line and sets nothing; the first-document reader lets
// the error escape and sets nothing either.
TEST_F(Monitoring, FaultyDocumentsSetNothing) {
    // Only names are converted to UTF-8 here; a bad status text is the state mapping's "7".
    std::wstring lone_surrogate = L"<PanelInfo><s Zone1=\"Opened\" Zone3";
    // A lone low surrogate in an attribute name, placed after a valid Zone1 entry.
    lone_surrogate.push_back(static_cast<wchar_t>(0xDFFF));
    lone_surrogate += L"=\"x\"/></PanelInfo>";
    // Not XML, a root other than PanelInfo, an element without attributes, a comment, the bad name
    // and a run of '<' each fail the whole document: even the valid Zone1 entry before the fault
    // is not applied.
    const std::wstring cases[] = {
        L"not xml",
        L"<Other Zone1=\"Opened\"/>",
        L"<PanelInfo><s Zone1=\"Opened\"/><empty/></PanelInfo>",
        L"<PanelInfo><s Zone1=\"Opened\"/><!-- c --></PanelInfo>",
        lone_surrogate,
        std::wstring(100, L'<'),
    };
    for (const std::wstring& text : cases) {
        test_support::LogCapture case_log;
        test_support::clear_updates();
        callback(panel, text);
        EXPECT_EQ(case_log.text(), "paradox: monitoring error\n");
        EXPECT_TRUE(test_support::updates().empty());
        EXPECT_ANY_THROW(parse_monitoring_info(panel, text));
        EXPECT_TRUE(test_support::updates().empty());
        // Zone1 (index 1) keeps 7, so nothing was set before the fault was found.
        EXPECT_EQ(copy_objects(panel)[1].paradox_state, 7);
    }
    // The handler is given a null document; the test passes only if it returns.
    on_monitoring_status(panel, nullptr);
}

TEST_F(Monitoring, TroubleWithoutAttributesFailsTheCallbackOnly) {
    // An empty PanelTrouble fails the callback, so Zone1 is not set, while the first-document
    // reader ignores troubles and sets Zone1 Opened (1).
    const std::wstring text = L"<PanelInfo><s Zone1=\"Opened\"/><PanelTrouble/></PanelInfo>";
    callback(panel, text);
    EXPECT_TRUE(test_support::updates().empty());
    parse_monitoring_info(panel, text);
    EXPECT_EQ(seen_updates(), (std::vector<Seen>{{Zone, 1, 1, 0}}));
}

TEST_F(Monitoring, TroublesAfterAFaultAreKeptUpToIt) {
    struct Case {
        std::wstring text;
        std::vector<std::string> troubles;
        bool error;
    };
    // Values come from PanelTrouble children of the PanelInfo root, in order, passing over
    // comments and other elements; an empty PanelTrouble stops the reading with an error but keeps
    // what was read; another root is an error; a PanelTrouble nested deeper is not read and is no
    // error.
    const Case cases[] = {
        {L"<PanelInfo><Status Zone1=\"Opened\"/></PanelInfo>", {}, false},
        {L"<PanelInfo><PanelTrouble a=\"one\" b=\"two\"/><!-- c --><x/><PanelTrouble c=\"3\"/>"
         L"</PanelInfo>",
         {"one", "two", "3"},
         false},
        {L"<PanelInfo><PanelTrouble a=\"one\"/><PanelTrouble/><PanelTrouble "
         L"b=\"two\"/></PanelInfo>",
         {"one"},
         true},
        {L"<Root><PanelInfo><PanelTrouble a=\"deep\"/></PanelInfo></Root>", {}, true},
        {L"<PanelInfo><x><PanelTrouble a=\"deep\"/></x></PanelInfo>", {}, false},
        {L"not xml", {}, true},
    };
    for (const Case& c : cases) {
        test_support::LogCapture case_log;
        EXPECT_EQ(parse_troubles_info(c.text), c.troubles) << to_utf8(c.text);
        const std::string logged = case_log.text();
        EXPECT_EQ(logged.starts_with("Parsing troubles info error: "), c.error) << logged;
        if (c.error) {
            // An error line ends with the whole document on a line of its own.
            EXPECT_TRUE(logged.ends_with("\n" + to_utf8(c.text) + "\n")) << logged;
        }
    }
}

// Callbacks on several threads while the worker appends: tsan and asan check the locking.
TEST_F(Monitoring, ConcurrentCallbacksAndAppends) {
    const std::wstring text = test_support::fixture("monitoring_callback.xml");
    std::vector<std::thread> threads;
    // Three threads each run 50 callbacks while this thread appends 50 more Zone3 objects.
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) callback(panel, text);
        });
    }
    for (int i = 0; i < 50; ++i) append_object(panel, object(Zone, 3));
    for (std::thread& thread : threads) thread.join();
    for (const PanelObject& made : copy_objects(panel)) {
        // Each Zone3 is either untouched (7) or carries both values the document sets, state 1
        // with arm 0.
        if (made.type == Zone && made.number == 3 && made.paradox_state != 7) {
            EXPECT_EQ(made.paradox_state, 1);
            EXPECT_EQ(made.arm_state, 0);
        }
    }
}

// A chattering zone, or a library that reports without end: every change reaches the servers,
// and the log keeps a burst of the panel's change lines, the rest summed up later.
TEST_F(Monitoring, EveryChangeOfAFloodIsSentWhileItsLinesStayBounded) {
    // Alternating documents flip Zone1 each time, so every one is a change and is broadcast.
    const size_t changes = ChangeLines::burst * 5;
    for (size_t at = 0; at < changes; ++at) {
        callback(panel, at % 2 ? L"<PanelInfo><s Zone1=\"Closed\"/></PanelInfo>"
                               : L"<PanelInfo><s Zone1=\"Opened\"/></PanelInfo>");
    }
    EXPECT_EQ(test_support::updates().size(), changes);
    EXPECT_EQ(copy_objects(panel)[1].paradox_state, 2);
    const std::string text = log.text();
    // The log holds exactly one burst of lines, starting with the first two changes.
    EXPECT_EQ(size_t(std::count(text.begin(), text.end(), '\n')), ChangeLines::burst);
    EXPECT_TRUE(text.starts_with("Zone1 Opened\nZone1 Closed\n")) << text.substr(0, 100);
}

// A library that sends nothing but faulty documents: their lines share the panel's burst.
TEST_F(Monitoring, LinesOfAFloodOfFaultyDocumentsStayBounded) {
    // Not XML, a name without a number, and an unknown device kind; their lines share one burst,
    // the first round logging four lines.
    const std::wstring faulty[] = {L"not xml", L"<PanelInfo><s Zone=\"Closed\"/></PanelInfo>",
                                   L"<PanelInfo><s Bell3=\"Closed\"/></PanelInfo>"};
    for (size_t at = 0; at < ChangeLines::burst * 3; ++at) callback(panel, faulty[at % 3]);
    const std::string text = log.text();
    EXPECT_EQ(size_t(std::count(text.begin(), text.end(), '\n')), ChangeLines::burst);
    EXPECT_TRUE(
        text.starts_with("paradox: monitoring error\n"
                         "Paradox: Can not find correct panel info\n"
                         "Unknown device: Bell\nBell3 Closed\n"))
        << text.substr(0, 200);
}

}  // namespace
}  // namespace paradox
