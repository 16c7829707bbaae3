// Status lists: which objects reach the model, with which values, and which faults escape.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <typeinfo>
#include <utility>
#include <vector>

#include "paradox/panel/documents/status_lists.hpp"
#include "paradox/panel/documents/xml_document.hpp"
#include "paradox/panel/panel_sdk.hpp"
#include "src/text.hpp"
#include "support.hpp"

namespace paradox {
namespace {

// Panel id used by every list read in these tests.
constexpr uint32_t panel = 7;

// Keeps the model's order, so comparisons also check the order in which objects were appended.
std::vector<int32_t> numbers(const ObjectList& objects) {
    std::vector<int32_t> out;
    for (const PanelObject& object : objects) out.push_back(object.number);
    return out;
}

class StatusLists : public testing::Test {
  protected:
    void SetUp() override {
        // Empties the model for every panel, so each test starts with no objects.
        clear_model();
        entry.panel_id = panel;
    }
    // Drops the SDK texts installed by the test.
    void TearDown() override { panel_sdk = PanelSdk{}; }
    ConnectionSettings entry;
    // Captures the log for the whole test, so checks see every line written since the fixture was
    // built.
    test_support::LogCapture log;
};

TEST_F(StatusLists, DisabledAreaIsLoggedButNotAppended) {
    test_support::install_sdk({.areas = test_support::fixture16("areas_disabled_middle.xml")});
    read_areas(entry);
    const ObjectList objects = copy_objects(panel);
    // The second area is disabled even though a later item says True; "false" does not disable.
    EXPECT_EQ(numbers(objects), (std::vector<int32_t>{1, 4}));
    EXPECT_EQ(objects[0].label,
              "Entr\xc3\xa9"
              "e");
    EXPECT_EQ(objects[1].label, "");
    // Appended areas start with all three states at 7 and no partitions.
    for (const PanelObject& object : objects) {
        EXPECT_EQ(object.type, Area);
        EXPECT_EQ(object.paradox_state, 7);
        EXPECT_EQ(object.arm_state, 7);
        EXPECT_EQ(object.extra_state, 7);
        EXPECT_TRUE(object.partitions.empty());
    }
    const std::string text = log.text();
    // Each object is logged as a block: the "AREA STATUS:" header, then its items in document
    // order as name and value. The disabled second area is logged too. The third block has AreaNo
    // 3 then AreaNo 4 and is appended as 4, so a later number item overrides an earlier one.
    EXPECT_TRUE(
        text.starts_with("AREA STATUS:\nAreaNo 1\nAreaLabel Entr\xc3\xa9"
                         "e\n"))
        << text;
    EXPECT_NE(text.find("AREA STATUS:\nAreaNo 2\nAreaLabel Store\nAreaEnabled False\n"),
              std::string::npos);
    EXPECT_NE(text.find("AREA STATUS:\nAreaEnabled false\nAreaNo 3\nAreaNo 4\n"),
              std::string::npos);
}

TEST_F(StatusLists, PgmSerialOfZerosMeansNotFitted) {
    test_support::install_sdk({.pgms = test_support::fixture16("pgms_serials.xml")});
    read_pgms(entry);
    const ObjectList objects = copy_objects(panel);
    // Only objects 2 and 4 are appended, and the label is checked on the second of them.
    EXPECT_EQ(numbers(objects), (std::vector<int32_t>{2, 4}));
    EXPECT_EQ(objects[1].type, Pgm);
    EXPECT_EQ(objects[1].label, "Gate");
}

TEST_F(StatusLists, PartitionsShiftOnSpAndMgPanelsOnly) {
    struct Case {
        const char* description;
        int32_t partition;
    };
    // The partition is raised by one only when the description begins with "SP" or "MG" in
    // capitals. The fixture's 3 becomes 4 for MG5050 and SP6000, while "xSP", "mg", EVO192 and the
    // empty text keep 3.
    const Case cases[] = {{"MG5050", 4}, {"SP6000", 4}, {"", 3},
                          {"EVO192", 3}, {"xSP", 3},    {"mg", 3}};
    test_support::install_sdk({.zones = test_support::fixture16("zones_partitions.xml")});
    for (const Case& c : cases) {
        // Each read appends, so the model is emptied before each case.
        clear_model();
        read_zones(entry, c.description);
        const ObjectList objects = copy_objects(panel);
        ASSERT_EQ(numbers(objects), (std::vector<int32_t>{1, 2})) << c.description;
        EXPECT_EQ(objects[0].partitions, std::vector<int32_t>{c.partition}) << c.description;
        // A zone without a partition item has partition 0 on every panel.
        EXPECT_EQ(objects[1].partitions, std::vector<int32_t>{0}) << c.description;
    }
}

TEST_F(StatusLists, BadFifthZoneNumberEscapesAndKeepsTheZonesBefore) {
    test_support::install_sdk({.zones = test_support::fixture16("zones_bad_fifth.xml")});
    // The fifth zone's number fails to convert and the error leaves read_zones; 1, 3 and 4,
    // appended before it, stay in the model.
    try {
        read_zones(entry, "");
        FAIL() << "no error";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "invalid stoi argument");
    }
    EXPECT_EQ(numbers(copy_objects(panel)), (std::vector<int32_t>{1, 3, 4}));
}

TEST_F(StatusLists, MissingTextIsLoggedAndSkipped) {
    // With no texts installed, each read logs its own "get status error" line and appends nothing;
    // after the SDK is reset to its default, the zone read logs the same line.
    test_support::install_sdk({});
    read_areas(entry);
    read_zones(entry, "");
    read_pgms(entry);
    panel_sdk = PanelSdk{};
    read_zones(entry, "");
    EXPECT_EQ(log.text(),
              "Area get status error\nZone get status error\nPGM get status error\n"
              "Zone get status error\n");
    EXPECT_TRUE(copy_objects(panel).empty());
}

// Each faulty list escapes with a readable text; nothing of the faulty object is appended.
TEST_F(StatusLists, FaultyListsEscapeWithAText) {
    // Not XML, a root other than objects, a stray child after a good object, an item without a
    // name, a comment among the items, and an AreaNo beyond int32.
    const char16_t* cases[] = {
        u"not xml",
        u"<list/>",
        u"<objects><object><published><m name=\"AreaNo\">1</m></published></object><x/></objects>",
        u"<objects><object><published><m>1</m></published></object></objects>",
        u"<objects><object><published><!-- c --></published></object></objects>",
        u"<objects><object><published><m "
        u"name=\"AreaNo\">99999999999</m></published></object></objects>",
    };
    for (const char16_t* text : cases) {
        clear_model();
        test_support::install_sdk({.areas = std::u16string(text)});
        try {
            read_areas(entry);
            ADD_FAILURE() << "no error";
        } catch (const std::exception& error) {
            // Longer than five characters, so the error says more than an empty or one-word text.
            EXPECT_GT(std::string(error.what()).size(), 5u) << error.what();
        }
        // At most one object, because the third case appends area 1 before it reaches the stray
        // child.
        EXPECT_LE(copy_objects(panel).size(), 1u);
    }
}

// A label that is not valid text keeps its object, shown with the replacement character.
TEST_F(StatusLists, BadLabelIsReplacedAndItsObjectKept) {
    // Zone 1's label holds a lone high surrogate. Zone 2's label starts with a lone low one and
    // comes before its number item, which shows that item order does not matter.
    test_support::install_sdk(
        {.zones = u"<objects>"
                  u"<o><published><m name=\"ZoneNo\">1</m><m name=\"ZoneLabel\">A\xD800z</m>"
                  u"</published></o>"
                  u"<o><published><m name=\"ZoneLabel\">\xDC00\xD83D\xDE97</m><m "
                  u"name=\"ZoneNo\">2</m></published></o>"
                  u"<o><published><m name=\"ZoneNo\">3</m><m name=\"ZoneLabel\">Hall</m>"
                  u"</published></o></objects>"});
    read_zones(entry, "");
    const ObjectList objects = copy_objects(panel);
    ASSERT_EQ(numbers(objects), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(objects[0].label, "A\xEF\xBF\xBDz");
    EXPECT_EQ(objects[1].label, "\xEF\xBF\xBD\xF0\x9F\x9A\x97");  // a lone low, then a pair
    EXPECT_EQ(objects[2].label, "Hall");
    const std::string text = log.text();
    // The logged item line already shows the replaced label.
    EXPECT_NE(text.find("ZoneLabel A\xEF\xBF\xBDz\n"), std::string::npos) << text;
    // One warning per bad label, naming its object; the valid label of object 3 gets none.
    for (int number : {1, 2}) {
        const std::string line = "Paradox: label of object " + std::to_string(number) +
                                 " is not valid text; its bad part is shown as U+FFFD\n";
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("label of object 3"), std::string::npos);
}

TEST_F(StatusLists, PartitionBeyondRangeAfterShiftIsAnError) {
    // A partition of INT32_MAX fits on its own, but the SP shift adds one and leaves the int32
    // range.
    test_support::install_sdk({.zones = u"<objects><o><published><m name=\"ZonePartition\">"
                                        u"2147483647</m></published></o></objects>"});
    EXPECT_THROW(read_zones(entry, "SP"), std::out_of_range);
    // On an EVO panel there is no shift and the value is kept; at(0) being this zone shows that
    // the failed SP read appended nothing.
    EXPECT_NO_THROW(read_zones(entry, "EVO"));
    EXPECT_EQ(copy_objects(panel).at(0).partitions, std::vector<int32_t>{INT32_MAX});
}

TEST_F(StatusLists, EmptyListAppendsAndLogsNothing) {
    // An empty root, with or without white space inside, is no error: no object is appended and
    // not even a status error line is written.
    test_support::install_sdk({.areas = u"<objects/>", .zones = u"<objects>\n</objects>"});
    read_areas(entry);
    read_zones(entry, "");
    EXPECT_EQ(log.text(), "");
    EXPECT_TRUE(copy_objects(panel).empty());
}

// A list far longer than any panel's: every usable object reaches the model, and the log keeps the
// lines of the first 1,024 objects and one line with the count of the rest.
TEST_F(StatusLists, LinesOfAVeryLongListStopAfterTheFirst1024Objects) {
    // 1030 zones: 1024 are logged one by one and 1030 - 1024 = 6 are counted in the closing line.
    const int32_t zones = 1030;
    std::u16string list = u"<objects>";
    for (int32_t number = 1; number <= zones; ++number) {
        list += u"<object><published><item name=\"ZoneNo\">" +
                util::utf16_from_wide(std::to_wstring(number)) + u"</item></published></object>";
    }
    list += u"</objects>";
    test_support::install_sdk({.zones = list});
    read_zones(entry, "EVO192");
    EXPECT_EQ(copy_objects(panel).size(), size_t(zones));
    const std::string text = log.text();
    size_t object_lines = 0;
    // Counts the blocks by their header, one per logged object.
    for (size_t at = text.find("ZONE STATUS:\n"); at != std::string::npos;
         at = text.find("ZONE STATUS:\n", at + 1))
        ++object_lines;
    EXPECT_EQ(object_lines, 1024u);
    // Zone 1024 is the last one logged and 1025 the first one left out.
    EXPECT_NE(text.find("ZoneNo 1024\n"), std::string::npos);
    EXPECT_EQ(text.find("ZoneNo 1025\n"), std::string::npos);
    EXPECT_TRUE(
        text.ends_with("Paradox: 6 more zones of panel_id 7 read, not written one by one\n"))
        << text.substr(text.size() - 200);
}

// The list is read one child at a time; each child, and each fault, is what the whole tree gives.
TEST(ListChildren, AreTheWholeTreesChildrenOneAtATime) {
    using boost::property_tree::wptree;
    // Well-formed lists with a declaration, comments, attributes, text and non-object children;
    // other elements before or around the root; CDATA; an empty root; and texts that are not XML,
    // are unclosed, end in garbage or are empty.
    const std::wstring documents[] = {
        L"<objects><object><published><item name=\"A\">1</item></published></object></objects>",
        L"<?xml version=\"1.0\"?>\n<objects a=\"1\" published=\"x\">\n  <!-- c -->\n  "
        L"<object n=\"2\"><published/>t</object>text<o2/>\n</objects>",
        L"<!-- first --><other/><objects/><objects><object/></objects>",
        L"<objects><![CDATA[x]]><object><a>1</a><a>2</a></object></objects>",
        L"<objects/>",
        L"not xml",
        L"<objects><object></objects>",
        L"<other><objects/></other>",
        L"<objects><object/></objects>\n\n<",
        L"",
    };
    // Turns a run into "ok" or into the dynamic type name and message of the exception, so both
    // readers must fail with the same type and the same text.
    auto outcome = [](const std::function<void()>& read) {
        try {
            read();
            return std::string("ok");
        } catch (const std::exception& error) {
            return std::string(typeid(error).name()) + ": " + error.what();
        }
    };
    for (const std::wstring& text : documents) {
        SCOPED_TRACE(testing::PrintToString(text));
        std::vector<std::pair<std::wstring, wptree>> whole;
        // Reference result: parse the whole document and copy every child of objects with its key.
        const std::string whole_outcome = outcome([&] {
            const wptree document = read_document(text);
            for (const auto& child : document.get_child(L"objects"))
                whole.emplace_back(child.first, child.second);
        });
        std::vector<wptree> one_by_one;
        const std::string streamed_outcome = outcome([&] {
            // The streaming reader hands each child of objects to the callback as it is read; its
            // children and any fault must equal the whole-tree result.
            for_each_list_child(text, L"objects",
                                [&](const wptree& child) { one_by_one.push_back(child); });
        });
        EXPECT_EQ(streamed_outcome, whole_outcome);
        ASSERT_EQ(one_by_one.size(), whole.size());
        // Only the child trees are compared, since the streaming callback gets no key.
        for (size_t at = 0; at < whole.size(); ++at) EXPECT_EQ(one_by_one[at], whole[at].second);
    }
}

}  // namespace
}  // namespace paradox
