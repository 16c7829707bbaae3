// The lines the client prints, which scripts parse.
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

}  // namespace
