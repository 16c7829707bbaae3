// The lines alvorin-client prints; scripts parse them, so their form is fixed.
#pragma once
#include <string>
#include <vector>

#include "tools/client/records.hpp"

namespace client {

// Local time as HH:MM:SS.mmm.
std::string time_stamp();
// Text in double quotes; quotes, backslashes and control characters escaped, and a broken UTF-8
// sequence (a label cut inside a character) as U+FFFD.
std::string quoted(const std::string& text);
using Row = std::vector<std::string>;
// The rows as lines, each column as wide as its widest cell plus two blanks.
std::vector<std::string> aligned_lines(const std::vector<Row>& rows);
// Header "TYPE  NUMBER  LABEL  STATE  ARM  PARTITIONS" and one line per record, columns aligned.
std::vector<std::string> table_lines(const std::vector<Record>& records);
// update <type> <number> state=<s> arm=<a> label="<label>"
std::string update_line(const Record& record);

}  // namespace client
