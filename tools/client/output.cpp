// The lines alvorin-client prints; scripts parse them, so their form is fixed.
#include "tools/client/output.hpp"

#include <utf8.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>

namespace client {

namespace {

// A text from the wire as UTF-8 that a terminal shows as counted: a label is cut to the wire's 18
// bytes, which may end inside a character; each broken sequence shows as U+FFFD (utfcpp).
std::string valid_utf8(const std::string& text) {
    std::string valid;
    utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(valid));
    return valid;
}

// Width on a terminal: UTF-8 continuation bytes take no column.
std::size_t columns_of(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string partitions_of(const Record& record) {
    if (record.partitions.empty()) return "-";
    std::string list;
    for (int32_t partition : record.partitions) {
        if (!list.empty()) list += ",";
        list += std::to_string(partition);
    }
    return list;
}

// A label as a table cell: control characters would move the cursor, so they show as '?'.
std::string printable(const std::string& label) {
    if (label.empty()) return "-";
    std::string cell = valid_utf8(label);
    for (char& c : cell) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return cell;
}

Row row_of(const Record& record) {
    return {type_name(record.type),           std::to_string(record.number),
            printable(record.label),          std::to_string(record.paradox_state),
            std::to_string(record.arm_state), partitions_of(record)};
}

std::string join_aligned(const Row& row, const std::vector<std::size_t>& widths) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
        line += row[i];
        if (i + 1 < row.size()) line.append(widths[i] - columns_of(row[i]) + 2, ' ');
    }
    return line;
}

}  // namespace

std::string time_stamp() {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t seconds = system_clock::to_time_t(now);
    auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<int>(millis));
    return text;
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : valid_utf8(text)) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::vector<std::string> aligned_lines(const std::vector<Row>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], columns_of(row[i]));
        }
    }
    std::vector<std::string> lines;
    for (const auto& row : rows) lines.push_back(join_aligned(row, widths));
    return lines;
}

std::vector<std::string> table_lines(const std::vector<Record>& records) {
    std::vector<Row> rows{{"TYPE", "NUMBER", "LABEL", "STATE", "ARM", "PARTITIONS"}};
    for (const auto& record : records) rows.push_back(row_of(record));
    return aligned_lines(rows);
}

std::string update_line(const Record& record) {
    return "update " + type_name(record.type) + " " + std::to_string(record.number) +
           " state=" + std::to_string(record.paradox_state) +
           " arm=" + std::to_string(record.arm_state) + " label=" + quoted(record.label);
}

}  // namespace client
