// Tests of the log: entry form, the length bound, concurrent writers, and logs that cannot open.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "paradox/log/change_lines.hpp"
#include "paradox/log/log.hpp"
#include "tests/foundation/sandbox.hpp"

namespace paradox {
namespace {

using testing_support::log_messages;
using testing_support::read_file;
using testing_support::Sandbox;
using testing_support::write_file;

class LogTest : public ::testing::Test {
  protected:
    void TearDown() override {
        close_log();
        rotate_log_at(0, 0);
    }
    std::filesystem::path log_file() const { return sandbox.path() / "alvorin.log"; }

    Sandbox sandbox;
};

TEST_F(LogTest, EntryIsStampAndMessageAndRunsAppend) {
    open_log(sandbox.wide("alvorin.log"));
    log_line("please fix ini file\n");
    close_log();
    open_log(sandbox.wide("alvorin.log"));
    log_line("Panel info:\n %s\n", "second line");
    static const std::regex form(
        R"((0[1-9]|[12]\d|3[01])-(0[1-9]|1[0-2])-\d{4} ([01]\d|2[0-3]):[0-5]\d:[0-5]\d please fix ini file
(0[1-9]|[12]\d|3[01])-(0[1-9]|1[0-2])-\d{4} ([01]\d|2[0-3]):[0-5]\d:[0-5]\d Panel info:
 second line
)");
    EXPECT_TRUE(std::regex_match(read_file(log_file()), form)) << read_file(log_file());
}

TEST_F(LogTest, LongMessagesKeepTheirLineEnd) {
    struct Case {
        size_t length;  // bytes of the message, its line end included
        std::string written;
    };
    const Case cases[] = {
        {1023, std::string(1022, 'a') + "\n"},
        {1024, std::string(1022, 'a') + "\n"},
        {5000, std::string(1022, 'a') + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::filesystem::remove(log_file());
        open_log(sandbox.wide("alvorin.log"));
        std::string message = std::string(c.length - 1, 'a') + "\n";
        log_line("%s", message.c_str());
        log_line("next\n");
        close_log();
        EXPECT_EQ(log_messages(log_file()), (std::vector<std::string>{c.written, "next\n"}));
    }
}

TEST_F(LogTest, ConcurrentWritersProduceWholeEntries) {
    constexpr int writers = 4;
    constexpr int entries = 250;
    open_log(sandbox.wide("alvorin.log"));
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([w] {
            for (int e = 0; e < entries; ++e)
                log_line("writer %d entry %d %s\n", w, e, std::string(200, 'x').c_str());
        });
    }
    for (std::thread& t : threads) t.join();
    close_log();

    static const std::regex entry(R"(writer (\d) entry (\d+) x{200}
)");
    std::set<std::string> seen;
    for (const std::string& message : log_messages(log_file())) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(message, match, entry)) << message;
        EXPECT_TRUE(seen.insert(match[1].str() + ":" + match[2].str()).second) << message;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(writers * entries));
}

// Where the service rotates its own log: the entries kept are the newest, each whole and in one
// file, none missing between the oldest kept and the last; at most the number kept of old files.
TEST_F(LogTest, RotationLosesAndSplitsNoEntryAndKeepsFiveOldFiles) {
    const int keep = 5;
    const int written = 300;
    rotate_log_at(1000, keep);
    open_log(sandbox.wide("alvorin.log"));
    for (int entry = 0; entry < written; ++entry) log_line("entry %03d of the log\n", entry);
    close_log();
    std::vector<std::string> files{"alvorin.log"};
    for (int number = 1; number <= keep; ++number) {
        files.push_back("alvorin.log." + std::to_string(number));
        EXPECT_TRUE(std::filesystem::exists(sandbox.path() / files.back())) << files.back();
    }
    EXPECT_FALSE(std::filesystem::exists(sandbox.path() / "alvorin.log.6"));
    std::vector<std::string> kept;
    for (auto file = files.rbegin(); file != files.rend(); ++file) {
        // A file passes the size by at most the one entry after which it was rotated.
        EXPECT_LE(std::filesystem::file_size(sandbox.path() / *file), 1000u + 64) << *file;
        for (const std::string& message : log_messages(sandbox.path() / *file)) {
            kept.push_back(message);
        }
    }
    ASSERT_GT(kept.size(), 100u);
    ASSERT_LT(kept.size(), static_cast<size_t>(written));
    const int first = written - static_cast<int>(kept.size());
    for (size_t index = 0; index < kept.size(); ++index) {
        char expected[32];
        std::snprintf(expected, sizeof expected, "entry %03d of the log\n",
                      first + static_cast<int>(index));
        ASSERT_EQ(kept[index], expected);
    }
}

TEST_F(LogTest, WithoutRotationTheLogOnlyGrows) {
    open_log(sandbox.wide("alvorin.log"));
    for (int entry = 0; entry < 100; ++entry)
        log_line("entry %d of a log rotated by logrotate\n", entry);
    close_log();
    EXPECT_EQ(log_messages(log_file()).size(), 100u);
    EXPECT_FALSE(std::filesystem::exists(sandbox.path() / "alvorin.log.1"));
}

TEST_F(LogTest, LogThatCannotBeOpenedDropsLinesSilently) {
    write_file(sandbox.path() / "plain-file", "x");
    open_log(sandbox.wide("plain-file/alvorin.log"));
    log_line("dropped %s\n", "line");
    EXPECT_FALSE(std::filesystem::exists(sandbox.path() / "plain-file/alvorin.log"));
    EXPECT_EQ(read_file(sandbox.path() / "plain-file"), "x");

    open_log(sandbox.wide("alvorin.log"));
    log_line("kept\n");
    EXPECT_EQ(log_messages(log_file()), std::vector<std::string>{"kept\n"});
}

TEST_F(LogTest, LogInNonAsciiFolder) {
    std::filesystem::create_directory(sandbox.path() / "Zürich €");
    open_log(sandbox.wide("Zürich €/alvorin.log"));
    log_line("label %s\n", "Küche");
    EXPECT_EQ(log_messages(sandbox.path() / "Zürich €/alvorin.log"),
              std::vector<std::string>{"label Küche\n"});
}

// Wide text the C library cannot convert (a lone surrogate in an SDK status text, or any letter
// beyond ASCII in the "C" locale) is written with U+FFFD, never dropped with its entry.
TEST_F(LogTest, WideTextWithoutANarrowFormIsWrittenWithReplacementCharacters) {
    const std::wstring status = std::wstring(L"DISCONN") + wchar_t(0xD800) + L"ECTED";
    const std::wstring label = L"K\u00fcche";
    const std::string replaced =
        "DISCONN\xEF\xBF\xBD"
        "ECTED";
    for (const char* locale : {"C.UTF-8", "C"}) {
        SCOPED_TRACE(locale);
        std::filesystem::remove(log_file());
        std::setlocale(LC_CTYPE, locale);
        open_log(sandbox.wide("alvorin.log"));
        log_line("STATUS %ls\n", status.c_str());
        log_line("%s|%ls|%-4d|%5.1f|%zu|%c|%x|%%|%ls\n", "mixed", label.c_str(), -3, 2.5, size_t{7},
                 'x', 255u, status.c_str());
        log_line("next\n");
        close_log();
        EXPECT_EQ(log_messages(log_file()), (std::vector<std::string>{"STATUS " + replaced + "\n",
                                                                      "mixed|K\xC3\xBC"
                                                                      "che|-3  |  2.5|7|x|ff|%|" +
                                                                          replaced + "\n",
                                                                      "next\n"}));
    }
    std::setlocale(LC_CTYPE, "C");
}

// The clock of the change lines' tests, moved on by hand.
ChangeLines::Clock::time_point change_clock_now{std::chrono::hours(1)};
ChangeLines::Clock::time_point change_clock() {
    return change_clock_now;
}

class ChangeLinesTest : public LogTest {
  protected:
    void SetUp() override { open_log(sandbox.wide("alvorin.log")); }
    std::vector<std::string> logged() const { return log_messages(log_file()); }
    // Admits changes of Zone1..Zone<objects> in turn, alternating Opened and Closed; how many
    // were admitted line by line.
    static size_t flood(ChangeLines& lines, uint32_t panel_id, size_t changes, size_t objects) {
        size_t admitted = 0;
        for (size_t at = 0; at < changes; ++at) {
            const std::string object = "Zone" + std::to_string(at % objects + 1);
            admitted += lines.admit(panel_id, object, (at / objects) % 2 ? "Closed" : "Opened");
        }
        return admitted;
    }
};

// A burst a period is admitted; the rest of the period is summed up once, with the count and each
// object's last state, when the next period starts; another panel has its own burst.
TEST_F(ChangeLinesTest, BurstThenOneSummaryAPeriodWithTheLastStates) {
    ChangeLines lines(&change_clock);
    const size_t changes = ChangeLines::burst + 1000;
    EXPECT_EQ(flood(lines, 1, changes, 3), ChangeLines::burst);
    EXPECT_EQ(flood(lines, 2, 5, 5), 5u);
    EXPECT_TRUE(logged().empty());
    change_clock_now += ChangeLines::period;
    EXPECT_TRUE(lines.admit(1, "Zone2", "Opened"));
    std::map<std::string, std::string> last_states;
    for (size_t at = ChangeLines::burst; at < changes; ++at)
        last_states["Zone" + std::to_string(at % 3 + 1)] = (at / 3) % 2 ? "Closed" : "Opened";
    EXPECT_EQ(logged(), std::vector<std::string>{
                            "Paradox: panel_id 1: 1000 more state changes in the last 10 s, "
                            "summed up; last states: Zone1 " +
                            last_states["Zone1"] + ", Zone2 " + last_states["Zone2"] + ", Zone3 " +
                            last_states["Zone3"] + "\n"});
}

// A flood that stops is summed up by the worker's call once its period is over, not only at the
// next change; a quiet panel writes nothing.
TEST_F(ChangeLinesTest, DueSummariesAreWrittenWithoutAFurtherChange) {
    ChangeLines lines(&change_clock);
    flood(lines, 7, ChangeLines::burst + 2, 1);
    flood(lines, 8, 3, 1);
    lines.write_due();
    EXPECT_TRUE(logged().empty());
    change_clock_now += ChangeLines::period;
    lines.write_due();
    lines.write_due();
    const std::string last = (ChangeLines::burst + 1) % 2 ? "Closed" : "Opened";
    EXPECT_EQ(logged(), std::vector<std::string>{
                            "Paradox: panel_id 7: 2 more state changes in the last 10 s, summed "
                            "up; last states: Zone1 " +
                            last + "\n"});
}

// However many objects a library names, a summary names at most a bounded number, each entry
// within the log's line bound, and counts the changes of the others.
TEST_F(ChangeLinesTest, SummaryOfManyObjectsStaysBounded) {
    ChangeLines lines(&change_clock);
    const size_t objects = ChangeLines::objects_named + 500;
    flood(lines, 3, ChangeLines::burst, 1);
    flood(lines, 3, objects, objects);
    // A library's overlong state text is cut in the summary.
    lines.admit(3, "Zone2", std::string(5000, 'x'));
    change_clock_now += ChangeLines::period;
    lines.write_due();
    const std::vector<std::string> entries = logged();
    ASSERT_GE(entries.size(), 3u);
    size_t named = 0;
    size_t bytes = 0;
    for (const std::string& entry : entries) {
        EXPECT_LT(entry.size(), 1000u);
        EXPECT_EQ(entry.back(), '\n');
        bytes += entry.size();
        for (size_t at = entry.find("Zone"); at != std::string::npos;
             at = entry.find("Zone", at + 1))
            ++named;
    }
    EXPECT_EQ(named, ChangeLines::objects_named);
    EXPECT_LT(bytes, 32u * 1024);
    const std::string cut = "Zone2 " + std::string(90, 'x') + "...";
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const std::string& entry) {
        return entry.find(cut + ",") != std::string::npos ||
               entry.find(cut + "\n") != std::string::npos;
    }));
    EXPECT_EQ(entries.back(),
              "Paradox: panel_id 3: 500 of those changes were of objects beyond "
              "the first 1024, not named\n");
}

// Other lines of a panel's documents share its burst and are counted past it; a library that
// makes up panel ids gets no burst for each: past a bound, their lines are counted together.
TEST_F(ChangeLinesTest, OtherLinesShareTheBurstAndMadeUpPanelsAreCountedTogether) {
    ChangeLines lines(&change_clock);
    size_t admitted = 0;
    for (size_t at = 0; at < ChangeLines::burst + 7; ++at) admitted += lines.admit_line(4);
    EXPECT_EQ(admitted, ChangeLines::burst);
    EXPECT_FALSE(lines.admit(4, "Zone1", "Opened"));
    // Panel 4 and as many more as are counted.
    for (uint32_t panel_id = 100; panel_id < 100 + ChangeLines::panels_counted - 1; ++panel_id)
        EXPECT_TRUE(lines.admit_line(panel_id));
    EXPECT_FALSE(lines.admit_line(5000));
    EXPECT_FALSE(lines.admit(5001, "Zone1", "Opened"));
    change_clock_now += ChangeLines::period;
    lines.write_due();
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "Paradox: panel_id 4: 7 more lines of its documents left out in the "
                            "last 10 s\n",
                            "Paradox: panel_id 4: 1 more state changes in the last 10 s, summed "
                            "up; last states: Zone1 Opened\n",
                            "Paradox: 2 lines of panel ids beyond the first 1024 left out in the "
                            "last 10 s\n"}));
}

// The library's callback threads and the panel worker count and write at the same time; each
// change is admitted or counted once.
TEST_F(ChangeLinesTest, ThreadsAdmittingAtOnceShareOneBurst) {
    ChangeLines lines(&change_clock);
    std::atomic<size_t> admitted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int at = 0; at < 500; ++at) {
                admitted += lines.admit(9, "Zone" + std::to_string(at % 7), "Opened");
                if (at % 50 == 0) lines.write_due();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(admitted.load(), ChangeLines::burst);
    change_clock_now += ChangeLines::period;
    lines.write_due();
    ASSERT_EQ(logged().size(), 1u);
    EXPECT_TRUE(logged().front().starts_with("Paradox: panel_id 9: 1800 more state changes"));
}

}  // namespace
}  // namespace paradox
