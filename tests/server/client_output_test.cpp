// The lines the client prints, which scripts parse.
#include <algorithm>
#include <string>

#include "tests/server/server_fixture.hpp"
#include "tools/client/output.hpp"

namespace {

using namespace server_test;

TEST(ClientOutputTest, TableColumnsLineUpWithWideLabels) {
    client::Record hall{{0, 0, 0}, 1, 1, 7, 0, 1, "Hall 1", {}};
    client::Record door{{0, 0, 0}, 2, 12, 7, 3, 2, "Tür Süd", {2}};
    auto lines = client::table_lines({hall, door});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "TYPE  NUMBER  LABEL    STATE  ARM  PARTITIONS");
    EXPECT_EQ(lines[1], "area  1       Hall 1   0      1    -");
    EXPECT_EQ(lines[2], "zone  12      Tür Süd  3      2    2");
}

TEST(ClientOutputTest, UpdateLineQuotesItsLabel) {
    client::Record pgm{{0, 0, 0}, 4, 3, 7, 1, 7, "Gate \"A\"\n", {}};
    EXPECT_EQ(client::update_line(pgm), "update pgm 3 state=1 arm=7 label=\"Gate \\\"A\\\"\\x0a\"");
    pgm.type = 9;
    EXPECT_EQ(client::update_line(pgm).substr(0, 15), "update type9 3 ");
}

// The wire's label is 18 bytes, which may end inside a character: the cut character shows as
// U+FFFD, in the table (whose columns stay aligned) as in an update line.
TEST(ClientOutputTest, LabelCutInsideACharacterShowsTheReplacementCharacter) {
    struct Case {
        const char* label;  // as the wire gives it
        const char* shown;
        std::size_t columns;  // that the shown label takes on a terminal
    };
    const Case cases[] = {
        {"Eingang T\xC3", "Eingang T\uFFFD", 10},           // 2-byte character cut after 1
        {"Preis 5\xE2\x82", "Preis 5\uFFFD", 8},            // 3-byte character cut after 2
        {"Kamera \xF0\x9F\x93", "Kamera \uFFFD", 8},        // 4-byte character cut after 3
        {"T\xC3\xBCr \xE2\x82\xAC", "T\u00FCr \u20AC", 5},  // whole characters stay
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        client::Record zone{{0, 0, 0}, 2, 3, 7, 0, 1, c.label, {}};
        client::Record area{{0, 0, 0}, 1, 1, 7, 0, 1, "Hall", {}};
        auto lines = client::table_lines({zone, area});
        ASSERT_EQ(lines.size(), 3u);
        const std::size_t width = std::max<std::size_t>(c.columns, 5);
        EXPECT_EQ(lines[0], "TYPE  NUMBER  LABEL" + std::string(width - 5 + 2, ' ') +
                                "STATE  ARM  PARTITIONS");
        EXPECT_EQ(lines[1], "zone  3       " + std::string(c.shown) +
                                std::string(width - c.columns + 2, ' ') + "0      1    -");
        EXPECT_EQ(lines[2],
                  "area  1       Hall" + std::string(width - 4 + 2, ' ') + "0      1    -");
        EXPECT_EQ(client::update_line(zone),
                  std::string("update zone 3 state=0 arm=1 label=\"") + c.shown + "\"");
    }
}

}  // namespace
