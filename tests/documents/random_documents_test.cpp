// Random and mutated documents through every reader and the state mapping, for a fixed number
// of rounds from a fixed seed: no crash, no escaping error where none may escape, no lock left
// held, and the model keeps its objects.
#include <gtest/gtest.h>

#include <random>

#include "paradox/panel/documents/monitoring.hpp"
#include "paradox/panel/documents/panel_info.hpp"
#include "paradox/panel/documents/state_mapping.hpp"
#include "paradox/panel/documents/status_lists.hpp"
#include "paradox/panel/panel_sdk.hpp"
#include "sdk_api/sdk_text.hpp"
#include "src/text.hpp"
#include "support.hpp"

namespace paradox {
namespace {

constexpr uint32_t watched_panel = 11;  // monitored only, never read
constexpr uint32_t read_panel = 12;     // the status lists append here

// Fixture names that a mutated round starts from, one picked per round.
const char* const fixtures[] = {
    "panel_info.xml",          "panel_info_comment.xml", "areas_disabled_middle.xml",
    "pgms_serials.xml",        "zones_partitions.xml",   "zones_bad_fifth.xml",
    "monitoring_callback.xml", "monitoring_trouble.xml"};

// Fragments that break XML structure; character references to a surrogate, to a code point beyond
// U+10FFFF and to zero; status attributes including an overlong PGM number and an int32 underflow;
// lone surrogates, a valid pair and U+FFFF.
const std::u16string snippets[] = {u"<",
                                   u">",
                                   u"/>",
                                   u"</a>",
                                   u"<a>",
                                   u"<!--",
                                   u"-->",
                                   u"\"",
                                   u"=",
                                   u"&amp;",
                                   u"&#xD800;",
                                   u"&#x110000;",
                                   u"&#0;",
                                   u"<![CDATA[",
                                   u"]]>",
                                   u"<?x?>",
                                   u"<PanelTrouble Zone1=\"Alarm\"/>",
                                   u" Zone12=\"Opened,Armed\"",
                                   u" Area2=\"Sleep Armed,Ready\"",
                                   u" PGM99999999999=\"On\"",
                                   u"<method name=\"ZoneNo\">-2147483649</method>",
                                   u"<published>",
                                   u"</published>",
                                   u"\xD800",
                                   u"\xDC00",
                                   u"\xD83D\xDE00",
                                   u"\xFFFF",
                                   u"PanelInfo",
                                   u"objects"};

// All choices come from one mt19937 seeded in the constructor, so a given seed always yields the
// same sequence of edits and a failing round can be replayed.
class Mutator {
  public:
    explicit Mutator(uint32_t seed) : random_(seed) {}

    std::u16string mutate(std::u16string text) {
        // pick(4) is 0 to 3, so each call makes 1 to 4 edits.
        for (int round = pick(4) + 1; round > 0; --round) {
            // Any index of the text, or 0 when it is empty; insert and resize accept 0 on an empty
            // string.
            size_t at = text.empty() ? 0 : pick(static_cast<int>(text.size()));
            switch (pick(5)) {
                case 0:
                    text.insert(at, snippets[pick(std::size(snippets))]);
                    break;
                case 1:
                    // Any 16-bit unit may land here, surrogates included.
                    if (!text.empty()) text[at] = static_cast<char16_t>(pick(0x10000));
                    break;
                case 2:
                    // Up to 39 units; erase stops at the end of the text.
                    text.erase(at, pick(40));
                    break;
                case 3:
                    // Copies up to 199 units from the position and inserts them there, doubling
                    // that stretch; substr stops at the end.
                    text.insert(at, text.substr(at, pick(200)));
                    break;
                default:
                    // Truncates the text at the position.
                    text.resize(at);
            }
        }
        return text;
    }
    // Uniform over 0 to bound - 1, so bound must be at least 1; pick(2) returns 0 or 1.
    int pick(size_t bound) {
        return static_cast<int>(std::uniform_int_distribution<size_t>(0, bound - 1)(random_));
    }

  private:
    std::mt19937 random_;
};

// A successful try_lock proves no reader left model_mutex held. The watched panel must keep its
// objects in count, order, type and number, extra_state must still be 7, and the other two states
// must stay within 0 to 7.
void expect_model_sound(const ObjectList& before) {
    // ASSERT only returns from this helper, so callers check HasFailure themselves.
    ASSERT_TRUE(model_mutex.try_lock());
    model_mutex.unlock();
    const ObjectList after = copy_objects(watched_panel);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].type, before[i].type);
        EXPECT_EQ(after[i].number, before[i].number);
        EXPECT_EQ(after[i].extra_state, 7);
        EXPECT_TRUE(after[i].paradox_state >= 0 && after[i].paradox_state <= 7);
        EXPECT_TRUE(after[i].arm_state >= 0 && after[i].arm_state <= 7);
    }
}

// Every reader on one text; only the readers that let errors escape may throw.
void read_everything(const std::u16string& text) {
    // Converted once; every reader below gets the same text.
    const std::wstring wide = util::wide_from_utf16(text);
    PanelDescription description;
    parse_panel_info(wide, description);
    // The SDK then returns this text for the area, zone and PGM lists of the read panel.
    test_support::install_sdk({.areas = text, .zones = text, .pgms = text});
    ConnectionSettings entry;
    entry.panel_id = read_panel;
    // Unary plus turns each captureless lambda into a plain function pointer, so all three share
    // one type and fit one initializer list.
    for (auto read : {+[](const ConnectionSettings& e) { read_areas(e); },
                      +[](const ConnectionSettings& e) { read_zones(e, "SP"); },
                      +[](const ConnectionSettings& e) { read_pgms(e); }}) {
        // Only the list readers and parse_monitoring_info may throw; an exception from any other
        // call here escapes and fails the test.
        try {
            read(entry);
        } catch (const std::exception&) {
        }
    }
    try {
        parse_monitoring_info(watched_panel, wide);
    } catch (const std::exception&) {
    }
    on_monitoring_status(watched_panel, sdk_text::SdkString(text.begin(), text.end()).c_str());
    parse_troubles_info(wide);
    int32_t arm = 7;
    // The first 12 units serve as the object name, converted with replacement so that lone
    // surrogates cannot throw.
    const std::string name = to_utf8_for_log(wide.substr(0, 12));
    // arm starts at 7; whatever the text, the returned state must not exceed 7.
    EXPECT_LE(map_state(wide, name, arm), 7);
}

class RandomDocuments : public testing::Test {
  protected:
    // Each test starts with areas, zones and PGMs numbered 1 to 12 on the watched panel, 36
    // objects in all, and keeps their snapshot for expect_model_sound.
    void SetUp() override {
        clear_model();
        for (int number = 1; number <= 12; ++number) {
            for (ObjectType type : {Area, Zone, Pgm}) {
                PanelObject made;
                made.type = type;
                made.number = number;
                append_object(watched_panel, made);
            }
        }
        before = copy_objects(watched_panel);
    }
    // Clears the installed SDK texts so they do not reach the next test.
    void TearDown() override { panel_sdk = PanelSdk{}; }
    ObjectList before;
};

TEST_F(RandomDocuments, MutatedFixtures) {
    // A fixed seed makes all 1500 rounds the same on every run.
    Mutator mutator(20261212);
    for (int round = 0; round < 1500; ++round) {
        const char* name = fixtures[mutator.pick(std::size(fixtures))];
        read_everything(mutator.mutate(test_support::fixture16(name)));
        expect_model_sound(before);
        // Stops at the first failing round and names it, since a failed ASSERT in the helper does
        // not end this loop.
        if (HasFailure()) FAIL() << "round " << round;
        // The status lists append to the read panel on every round; clearing it every 100 rounds
        // keeps that list bounded.
        if (round % 100 == 0) clear_objects(read_panel);
    }
}

TEST_F(RandomDocuments, RandomUnits) {
    Mutator mutator(7);
    for (int round = 0; round < 500; ++round) {
        std::u16string text;
        // Up to 299 pieces; pick(3) == 0 makes about one in three a snippet and the rest a single
        // random unit.
        for (int n = mutator.pick(300); n > 0; --n)
            text += mutator.pick(3) == 0 ? snippets[mutator.pick(std::size(snippets))]
                                         : std::u16string(1, char16_t(mutator.pick(0x10000)));
        read_everything(text);
        expect_model_sound(before);
    }
}

TEST_F(RandomDocuments, HugeAttributeCountAndDeepNesting) {
    // One element with 20,000 attributes, Zone0 to Zone19999, all Closed.
    std::u16string many = u"<PanelInfo><s";
    for (int i = 0; i < 20000; ++i)
        many += u" Zone" + util::utf16_from_wide(std::to_wstring(i)) + u"=\"Closed\"";
    many += u"/></PanelInfo>";
    test_support::clear_updates();
    on_monitoring_status(watched_panel, sdk_text::SdkString(many.begin(), many.end()).c_str());
    // Exactly 12 updates are expected, as many as the zones in the model, although the element
    // names 20,000.
    EXPECT_EQ(test_support::updates().size(), 12u);

    std::u16string deep;
    // 200,000 open tags, never closed, check that deep nesting ends without a crash.
    for (int i = 0; i < 200000; ++i) deep += u"<PanelInfo>";
    read_everything(deep);
    std::u16string deep_attributes;
    // Each "/>" sits inside a quoted value, so it closes nothing and each piece opens another
    // element, 100,000 deep.
    for (int i = 0; i < 100000; ++i) deep_attributes += u"<a b=\"/>\">";
    read_everything(deep_attributes);
    expect_model_sound(before);
}

}  // namespace
}  // namespace paradox
