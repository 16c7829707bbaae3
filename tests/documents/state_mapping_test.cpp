// Object types from kind words, and state numbers and arm states from status texts.
#include <gtest/gtest.h>

#include "paradox/panel/documents/state_mapping.hpp"
#include "support.hpp"

namespace paradox {
namespace {

TEST(ObjectType, KindWordsAndUnknownOnes) {
    struct Case {
        const char* kind;
        ObjectType type;
        bool logged;
    };
    // Only the exact words Area, Zone, Door and PGM are known. Any other word maps to Zone and
    // logs "Unknown device: " with the word, even one that differs only in case, such as "Pgm".
    const Case cases[] = {{"Area", Area, false}, {"Zone", Zone, false},  {"Door", Door, false},
                          {"PGM", Pgm, false},   {"Output", Zone, true}, {"area", Zone, true},
                          {"Pgm", Zone, true}};
    for (const Case& c : cases) {
        test_support::LogCapture log;
        EXPECT_EQ(object_type_of(c.kind), c.type) << c.kind;
        // Known words log nothing.
        std::string expected = c.logged ? std::string("Unknown device: ") + c.kind + "\n" : "";
        EXPECT_EQ(log.text(), expected) << c.kind;
    }
}

// One status word (no comma, so the arm state becomes 0) for an area, a zone and a PGM output.
TEST(MapState, SingleWords) {
    struct Case {
        const wchar_t* status;
        int32_t area, zone, pgm;
    };
    // The columns give the state for an area, a zone and a PGM; a Door takes the PGM column. "In
    // Exit Delay" gives 4 for an area but 2 for the others. The empty text and lowercase "armed"
    // fall to 7, so matching is case-sensitive.
    const Case cases[] = {{L"Opened", 1, 1, 1},
                          {L"Closed", 2, 2, 2},
                          {L"In Exit Delay", 4, 2, 2},
                          {L"Alarm In Memory", 3, 5, 5},
                          {L"Alarm", 3, 3, 3},
                          {L"Trouble", 6, 6, 6},
                          {L"Bypassed", 4, 4, 4},
                          {L"Ready", 4, 4, 4},
                          {L"Armed", 4, 7, 7},
                          {L"Sleep Armed", 4, 7, 7},
                          {L"Arming with user", 4, 7, 7},
                          {L"Force Armed", 4, 7, 7},
                          {L"On", 0, 0, 0},
                          {L"Off", 1, 1, 1},
                          {L"Disarmed", 7, 7, 7},
                          {L"", 7, 7, 7},
                          {L"armed", 7, 7, 7}};
    for (const Case& c : cases) {
        const std::pair<const char*, int32_t> objects[] = {
            {"Area1", c.area}, {"Zone12", c.zone}, {"PGM3", c.pgm}, {"Door2", c.pgm}};
        for (const auto& [name, state] : objects) {
            // 9 is outside every expected arm value, so reading 0 afterwards proves the call wrote
            // it.
            int32_t arm = 9;
            EXPECT_EQ(map_state(c.status, name, arm), state) << name << " " << c.status;
            EXPECT_EQ(arm, 0) << name;
        }
    }
}

TEST(MapState, WordListsDecideTheArmState) {
    constexpr int32_t unchanged = 9;
    struct Case {
        const char* name;
        const wchar_t* status;
        int32_t state, arm;
    };
    // With a comma, the words decide the arm state for areas: Armed, Force Armed and Arming with
    // user give 1, Sleep Armed gives 2, and none of them gives 0. A zone gets 4 when Bypassed is
    // listed, while PGMs and doors keep arm unchanged. The state can differ from the single-word
    // case: "Alarm In Memory,Closed" gives 2 for an area, not 3.
    const Case cases[] = {
        {"Area1", L"Armed,Ready", 4, 1},
        {"Area1", L"Sleep Armed,Ready", 4, 2},
        {"Area1", L"Force Armed,Trouble", 6, 1},
        {"Area1", L"Arming with user,In Exit Delay", 4, 1},
        {"Area1", L"Alarm In Memory,Closed", 2, 0},
        {"Area1", L"Ready,Disarmed", 4, 0},
        {"Zone7", L"Closed,Bypassed", 2, 4},
        {"Zone7", L"Bypassed,Armed", 7, 4},
        {"Zone7", L"Ready,In Exit Delay", 2, unchanged},
        {"PGM2", L"On,Ready", 4, unchanged},
        {"PGM2", L"On,Off", 7, unchanged},
        {"Door1", L"Closed,Bypassed", 2, unchanged},
        // The name is searched, not parsed: any name holding "Area" counts as an area.
        {"XAreaZone5", L"Armed,Bypassed", 4, 1},
    };
    for (const Case& c : cases) {
        int32_t arm = unchanged;
        EXPECT_EQ(map_state(c.status, c.name, arm), c.state) << c.name << " " << c.status;
        EXPECT_EQ(arm, c.arm) << c.name << " " << c.status;
    }
}

TEST(MapState, LogsNameAndStatus) {
    test_support::LogCapture log;
    int32_t arm = 0;
    map_state(L"Closed,Bypassed", "Zone12", arm);
    // One log line per call: the name, a space, and the raw status text.
    EXPECT_EQ(log.text(), "Zone12 Closed,Bypassed\n");
}

}  // namespace
}  // namespace paradox
