// Settings document, panel-info reader, decimal conversion and UTF-8 conversion.
#include <gtest/gtest.h>

#include <stdexcept>

#include "paradox/panel/documents/decimal.hpp"
#include "paradox/panel/documents/panel_info.hpp"
#include "src/text.hpp"
#include "support.hpp"

namespace paradox {
namespace {

// The built document must match the stored fixture exactly, so any change of item order, spacing
// or escaping fails here; fields other than these four keep their default values.
TEST(SettingsDocument, CarriesTheEntryInTheThirteenItems) {
    ConnectionSettings entry;
    entry.host = "127.0.0.1";
    entry.port = 10000;
    entry.login = "user.one";
    entry.password = "secret_1";
    EXPECT_EQ(build_settings_document(entry), test_support::fixture("settings_port10000.xml"));
}

TEST(Decimal, ReadsLikeAStringToIntConversion) {
    struct Case {
        const wchar_t* text;
        int32_t value;
    };
    // Leading white space is skipped, one sign is taken, and reading stops at the first non-digit:
    // "\t\n-7x" gives -7, "+3 zones" gives 3, and "12 34" stops at the space with 12. Both ends of
    // the int32 range are accepted.
    const Case cases[] = {{L"0", 0},
                          {L"  42", 42},
                          {L"\t\n-7x", -7},
                          {L"+3 zones", 3},
                          {L"007", 7},
                          {L"2147483647", 2147483647},
                          {L"-2147483648", INT32_MIN},
                          {L"12 34", 12}};
    // Streaming c.text names the failing case in the message.
    for (const Case& c : cases) EXPECT_EQ(decimal_int(c.text), c.value) << c.text;
}

TEST(Decimal, ErrorTexts) {
    struct Case {
        const wchar_t* text;
        bool out_of_range;
    };
    // Text without an ASCII digit after optional white space and one sign fails as invalid; this
    // includes a no-break space before a digit and a fullwidth digit one. Values one past either
    // end of the int32 range, or far beyond it, fail as out of range.
    const Case cases[] = {{L"", false},           {L"   ", false},
                          {L"abc", false},        {L"-", false},
                          {L"+-1", false},        {L"\u00a01", false},
                          {L"\uff11", false},     {L"2147483648", true},
                          {L"-2147483649", true}, {L"99999999999999999999999", true}};
    for (const Case& c : cases) {
        try {
            decimal_int(c.text);
            // ADD_FAILURE rather than FAIL, so the remaining cases still run.
            ADD_FAILURE() << "no error for " << testing::PrintToString(std::wstring(c.text));
        } catch (const std::out_of_range& error) {
            EXPECT_TRUE(c.out_of_range);
            // Both the exception type and its exact what() text are fixed, because the panel-info
            // reader logs these texts in its error line.
            EXPECT_STREQ(error.what(), "stoi argument out of range");
        } catch (const std::invalid_argument& error) {
            EXPECT_FALSE(c.out_of_range);
            EXPECT_STREQ(error.what(), "invalid stoi argument");
        }
    }
}

TEST(ToUtf8, JoinsPairsAndRejectsLoneSurrogates) {
    // 'A' gives one byte, U+00E9 gives two and U+1D11E gives four; where wchar_t holds UTF-16, the
    // last one arrives as a surrogate pair that has to be joined into a single four-byte sequence.
    EXPECT_EQ(to_utf8(L"A\u00e9\U0001D11E"), "A\xc3\xa9\xf0\x9d\x84\x9e");
    std::wstring lone = L"a";
    // A high surrogate with nothing after it.
    lone.push_back(static_cast<wchar_t>(0xD800));
    // The strict conversion throws on it, while the log conversion keeps the rest and writes
    // U+FFFD, bytes EF BF BD.
    EXPECT_THROW(to_utf8(lone), std::exception);
    EXPECT_EQ(to_utf8_for_log(lone), "a\xef\xbf\xbd");
}

// A text from outside cannot forge a line of the log: its line ends and other control characters
// are shown as '?', and what is no character is replaced rather than dropping the line.
TEST(Printable, OutsideTextStaysOnItsLine) {
    // The newline, the carriage return and DEL each become one '?', so the forged date stays on
    // the same log line as the path.
    EXPECT_EQ(util::printable(std::string("C:\\lib.dll\n01-01-2026 forged line\r\x7f")),
              "C:\\lib.dll?01-01-2026 forged line??");
    // A valid two-byte sequence passes unchanged; the stray 0xff byte becomes U+FFFD.
    EXPECT_EQ(util::printable(std::string("\xc3\xa9t\xff")), "\xc3\xa9t\xef\xbf\xbd");
    std::wstring lone = L"a\tb";
    lone.push_back(static_cast<wchar_t>(0xD800));
    // The wide overload applies both rules: the tab becomes '?' and the lone surrogate becomes
    // U+FFFD.
    EXPECT_EQ(util::printable(lone), "a?b\xef\xbf\xbd");
}

TEST(PanelInfo, ReadsTheCountsAndDescriptionOfTheFirstObject) {
    test_support::LogCapture log;
    PanelDescription description;
    const std::wstring text = test_support::fixture("panel_info.xml");
    // Counts and description come from the first object of the fixture; the description's
    // non-ASCII letters and its character beyond U+FFFF come out as UTF-8.
    parse_panel_info(text, description);
    EXPECT_EQ(description.area_count, 8);
    EXPECT_EQ(description.zone_count, 192);
    EXPECT_EQ(description.pgm_count, 16);
    EXPECT_EQ(description.door_count, 0);
    EXPECT_EQ(description.description,
              "MG5050 \xc3\x9c"
              "n\xc3\xaf"
              "code \xf0\x9d\x84\x9e");
    // The whole document is logged once, converted to UTF-8, on one line indented by a space after
    // the header.
    EXPECT_EQ(log.text(), "Panel info:\n " + to_utf8(text) + "\n");
}

// Each document fails at one point; what was stored before it stays, the rest keeps its value.
TEST(PanelInfo, ErrorsAreLoggedAndKeepEarlierItems) {
    // Sentinels set before parsing show which fields the parser wrote; info_logged says whether
    // the log starts with the "Panel info:" header.
    struct Case {
        const wchar_t* body;
        const char* error;  // part of the logged error text
        int32_t area_count;
        const char* description;
        bool info_logged;
    };
    // First case: Description is stored, then "x" fails AreaCount and ZoneCount is never reached.
    // Second: the out-of-range AreaCount comes first, so Description stays "kept". Third:
    // AreaCount 2 is stored, then an item without a name attribute fails on its name path. The
    // last three fail before the header is written: a first object without published, and two
    // texts that are not well-formed XML.
    const Case cases[] = {
        {L"<objects><object><published><m name=\"Description\">SP1</m><m "
         L"name=\"AreaCount\">x</m><m name=\"ZoneCount\">3</m></published></object></objects>",
         "invalid stoi argument", -1, "SP1", true},
        {L"<objects><object><published><m name=\"AreaCount\">9999999999</m><m "
         L"name=\"Description\">SP1</m></published></object></objects>",
         "stoi argument out of range", -1, "kept", true},
        {L"<objects><object><published><m name=\"AreaCount\">2</m><m>1</m><m "
         L"name=\"Description\">SP1</m></published></object></objects>",
         "<xmlattr>.name", 2, "kept", true},
        {L"<objects><object/><object><published/></object></objects>", "objects.object.published",
         -1, "kept", false},
        {L"<objects><object><published>", "", -1, "kept", false},
        {L"not xml at all", "", -1, "kept", false},
    };
    for (const Case& c : cases) {
        test_support::LogCapture log;
        PanelDescription description;
        // -1 and "kept" are the sentinels; a field the parser never reached still holds them
        // afterwards.
        description.area_count = -1;
        description.description = "kept";
        parse_panel_info(c.body, description);
        EXPECT_EQ(description.area_count, c.area_count) << c.error;
        EXPECT_EQ(description.description, c.description) << c.error;
        const std::string logged = log.text();
        const std::string error_line = "Parsing panel info error: ";
        EXPECT_EQ(logged.starts_with("Panel info:\n"), c.info_logged) << logged;
        ASSERT_NE(logged.find(error_line), std::string::npos) << logged;
        // The expected fragment is searched only after the error prefix, so it must belong to the
        // error line itself.
        EXPECT_NE(logged.find(c.error, logged.find(error_line)), std::string::npos) << logged;
        // The raw body, converted to UTF-8, closes the log even when the header is missing.
        EXPECT_TRUE(logged.ends_with(to_utf8(c.body) + "\n")) << logged;
    }
}

// The fixture's comment stands among the items and fails like an item without a name; ZoneCount
// keeps the 4 read before the fault and Description stays empty.
TEST(PanelInfo, CommentAmongTheItemsIsAnItemWithoutName) {
    test_support::LogCapture log;
    PanelDescription description;
    parse_panel_info(test_support::fixture("panel_info_comment.xml"), description);
    EXPECT_EQ(description.zone_count, 4);
    EXPECT_EQ(description.description, "");
    EXPECT_NE(log.text().find("Parsing panel info error: "), std::string::npos);
}

TEST(PanelInfo, InvalidUtf16IsReportedNotThrown) {
    test_support::LogCapture log;
    std::wstring text = L"<objects><object><published><m name=\"Description\">x";
    // A lone low surrogate inside the description.
    text.push_back(static_cast<wchar_t>(0xDC00));
    text += L"</m></published></object></objects>";
    PanelDescription description;
    // Converting the description fails inside the parser, which logs the error instead of
    // throwing; the description is left empty and the logged document shows the bad unit as U+FFFD
    // right after the x.
    EXPECT_NO_THROW(parse_panel_info(text, description));
    EXPECT_EQ(description.description, "");
    EXPECT_NE(log.text().find("Parsing panel info error: "), std::string::npos);
    EXPECT_NE(log.text().find("x\xef\xbf\xbd</m>"), std::string::npos);
}

}  // namespace
}  // namespace paradox
