// Control commands: which SDK entry point is called with which document, and what is logged.
#include <gtest/gtest.h>

#include <algorithm>

#include "paradox/log/log_summary.hpp"
#include "paradox/panel/commands.hpp"
#include "paradox/panel/documents/request_document.hpp"
#include "paradox/panel/panel_sdk.hpp"
#include "sdk_api/sdk_text.hpp"
#include "support.hpp"

namespace paradox {
namespace {

struct SdkCall {
    std::string entry;
    uint32_t panel_id;
    std::wstring document;
};
// Globals because the fakes are plain function pointers with the SDK's signature and no context;
// SetUp clears both.
std::vector<SdkCall> calls;
int32_t control_result = 0;

int32_t record(const char* entry, uint32_t panel_id, sdk_char* document) {
    // The document is copied into wide text during the call, so it can still be compared after the
    // command returns.
    calls.push_back({entry, panel_id, sdk_text::wide_from_sdk(document)});
    // Returning control_result lets each test choose whether the SDK call succeeds.
    return control_result;
}
int32_t PARADOX_API_CALL fake_control_area(uint32_t panel_id, sdk_char* document) {
    return record("ControlArea", panel_id, document);
}
int32_t PARADOX_API_CALL fake_control_pgm(uint32_t panel_id, sdk_char* document) {
    return record("ControlPGM", panel_id, document);
}

class Commands : public testing::Test {
  protected:
    void SetUp() override {
        calls.clear();
        control_result = 0;
        // A default PanelSdk first, so only the two control entry points are set; TearDown resets
        // it so no later test calls these fakes.
        panel_sdk = PanelSdk{};
        panel_sdk.ControlArea = fake_control_area;
        panel_sdk.ControlPGM = fake_control_pgm;
    }
    void TearDown() override { panel_sdk = PanelSdk{}; }
    test_support::LogCapture log;
};

TEST_F(Commands, AreaThreeArmSendsTheGoldenDocument) {
    execute_command({.type = 1, .number = 3, .panel_id = 5, .on = true});
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].entry, "ControlArea");
    EXPECT_EQ(calls[0].panel_id, 5u);
    EXPECT_EQ(calls[0].document, test_support::fixture("control_area3_arm.xml"));
    EXPECT_EQ(log.text(), "Paradox: area 3 setup Arm\n");
}

TEST_F(Commands, WordsEntryPointsAndLogLines) {
    struct Case {
        ControlCommand command;
        int32_t result;
        const char* entry;  // empty: no SDK call
        const wchar_t* word;
        const char* log;
    };
    // Type 1 reaches ControlArea and type 4 ControlPGM; types 2 and 3 make no call and log
    // nothing. A result of 1 still logs the setup line, while -5 and -1 log the failure line.
    const Case cases[] = {
        {{1, 2, 1, false}, 0, "ControlArea", L"Disarm", "Paradox: area 2 setup Disarm\n"},
        {{4, 9, 1, true}, 1, "ControlPGM", L"On", "Paradox: pgm 9 setup On\n"},
        {{4, 9, 1, false}, 0, "ControlPGM", L"Off", "Paradox: pgm 9 setup Off\n"},
        {{1, -1, 1, true}, -5, "ControlArea", L"Arm", "Paradox: can't set status on area\n"},
        {{4, 1, 1, true}, -1, "ControlPGM", L"On", "Paradox: can't set status on pgm\n"},
        {{2, 1, 1, true}, 0, "", L"", ""},
        {{3, 1, 1, true}, 0, "", L"", ""},
    };
    for (const Case& c : cases) {
        // SetUp is called by hand so each case starts with no calls and fresh fakes; a LogCapture
        // per case keeps each expected text apart from the earlier cases.
        SetUp();
        test_support::LogCapture case_log;
        control_result = c.result;
        execute_command(c.command);
        EXPECT_EQ(case_log.text(), c.log);
        if (*c.entry == '\0') {
            EXPECT_TRUE(calls.empty());
            continue;
        }
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].entry, c.entry);
        // Compared with build_control_document for the case's word and number, so this checks the
        // mapping from on and off to the word.
        EXPECT_EQ(calls[0].document, build_control_document(c.word, c.command.number));
    }
}

TEST_F(Commands, ForeignAndNegativePanelIdsReachTheSdkUnchanged) {
    // Number -1 goes into the document as text, while panel id -2 reaches the SDK as the uint32_t
    // 0xFFFFFFFE.
    control_area(true, -1, -2);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].panel_id, 0xFFFFFFFEu);
    EXPECT_NE(calls[0].document.find(L">-1</method>"), std::wstring::npos);
}

TEST_F(Commands, MissingEntryPointIsAFailure) {
    // With every entry point empty, both commands log their failure line, in call order.
    panel_sdk = PanelSdk{};
    control_pgm(true, 1, 1);
    control_area(false, 1, 1);
    EXPECT_EQ(log.text(), "Paradox: can't set status on pgm\nParadox: can't set status on area\n");
}

TEST_F(Commands, LinesOfOneServersCommandsAreBoundedAndTheirCountKept) {
    control_result = -1;
    auto lines = std::make_shared<ConnectionLines>("127.0.0.9");
    for (int i = 0; i < 1000; ++i) {
        // Even i goes to areas and odd i to pgms: 500 failures each, of which 5 lines are written
        // and 495 counted, so 5 + 5 lines plus one count line per kind make 12.
        ControlCommand command{.type = i % 2 == 0 ? 1 : 4, .number = 99, .panel_id = 1, .on = true};
        command.lines = lines;
        execute_command(command);
    }
    lines.reset();  // the server and its commands are gone: the counts are written
    EXPECT_EQ(calls.size(), 1000u);
    std::string text = log.text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12) << text;
    for (const char* kind : {"area", "pgm"}) {
        std::string line = std::string("Paradox: can't set status on ") + kind + "\n";
        std::string count = std::string("495 more \"can't set status on ") + kind +
                            "\" lines from 127.0.0.9 left out in the last ";
        std::size_t written = 0;
        // Searching again from at + 1 counts every occurrence of the whole line.
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
            ++written;
        }
        EXPECT_EQ(written, 5u) << text;
        EXPECT_NE(text.find(count), std::string::npos) << text;
    }
}

TEST(RequestDocument, EscapesValuesAndWritesEmptyItemsAsEmptyElements) {
    // Items are name, readonly, type and value; an empty value gives a self-closing element, and
    // <, ", & and ' are written as entities.
    std::wstring document = build_request_document(
        L"a<b", L"\"&'", {{L"x", L"True", L"T", L""}, {L"y", L"T", L"T", L"<v>"}});
    EXPECT_NE(document.find(L"objectname=\"a&lt;b\" name=\"&quot;&amp;&apos;\""),
              std::wstring::npos);
    EXPECT_NE(document.find(L"<method name=\"x\" readonly=\"True\" type=\"T\"/>"),
              std::wstring::npos);
    EXPECT_NE(document.find(L">&lt;v&gt;</method>"), std::wstring::npos);
}

}  // namespace
}  // namespace paradox
