// Tests of how the reload word finds the service's answer in the log: the first outcome after a
// reload that began once the word had asked, whatever the log held before, and through a rotation.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "paradox/alvorin/reload_answer.hpp"
#include "tests/foundation/sandbox.hpp"

namespace paradox {
namespace {

using testing_support::read_file;
using testing_support::Sandbox;
using testing_support::write_file;

const std::string stamp = "15-12-2026 01:00:00 ";

struct AnswerCase {
    const char* name;
    std::vector<std::string> before;  // the log's lines when the word asks
    std::vector<std::string> after;   // the lines the service adds then
    bool rotated;                     // the log moves to ".1" before the lines after are added
    std::vector<std::string> answer;
};

const AnswerCase answer_cases[] = {
    {"the first outcome after the reload begun",
     {"Settings not reloaded: an earlier one"},
     {"Settings reloaded: 0 panels added, 0 changed, 0 removed, 1 unchanged",
      "Reloading the settings", "wrong port specified",
      "Settings not reloaded: wrong port specified", "Reloading the settings",
      "Settings reloaded: 0 panels added, 0 changed, 0 removed, 1 unchanged"},
     false,
     {"Settings not reloaded: wrong port specified"}},
    {"with the keys that wait for a restart",
     {},
     {"Reloading the settings",
      "Settings reloaded: 0 panels added, 0 changed, 0 removed, 1 unchanged",
      "Settings reloaded without local_port: they take effect at the next start"},
     false,
     {"Settings reloaded: 0 panels added, 0 changed, 0 removed, 1 unchanged",
      "Settings reloaded without local_port: they take effect at the next start"}},
    {"across a rotation",
     {"Service started"},
     {"Reloading the settings", "Settings reload not confirmed in time: the I/O thread did not"},
     true,
     {"Settings reload not confirmed in time: the I/O thread did not"}},
    {"no reload begun",
     {},
     {"Settings reloaded: 1 panels added, 0 changed, 0 removed, 0 unchanged"},
     false,
     {}},
};

void append_lines(const std::filesystem::path& log, const std::vector<std::string>& lines) {
    std::string text = read_file(log);
    for (const std::string& line : lines) text += stamp + line + "\n";
    write_file(log, text);
}

TEST(ReloadAnswerTest, FirstOutcomeOfAReloadBegunAfterTheAsk) {
    for (const AnswerCase& c : answer_cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        const std::filesystem::path log = sandbox.path() / "alvorin.log";
        write_file(log, "");
        append_lines(log, c.before);
        ReloadAnswerWatch watch(log);
        if (c.rotated) {
            std::filesystem::rename(log, sandbox.path() / "alvorin.log.1");
            append_lines(sandbox.path() / "alvorin.log.1", {c.after.front()});
            write_file(log, "");
            append_lines(log, {c.after.begin() + 1, c.after.end()});
        } else {
            append_lines(log, c.after);
        }
        EXPECT_EQ(watch.wait(std::chrono::milliseconds(c.answer.empty() ? 200 : 5000)), c.answer);
        EXPECT_EQ(reloaded(c.answer),
                  !c.answer.empty() && c.answer[0].rfind("Settings reloaded", 0) == 0);
    }
}

// Only a line the service wrote, with its stamp, can be its answer: a text from outside that a
// line happens to hold (after another line's stamp) is not.
TEST(ReloadAnswerTest, OnlyTheServicesOwnLinesCount) {
    Sandbox sandbox;
    const std::filesystem::path log = sandbox.path() / "alvorin.log";
    write_file(log, "");
    ReloadAnswerWatch watch(log);
    write_file(log, stamp + "Reloading the settings\nSettings reloaded: forged\n" + stamp +
                        "trouble: Settings reloaded: forged\r\n" + stamp +
                        "Settings not reloaded: wrong login specified\r\n");
    EXPECT_EQ(watch.wait(std::chrono::milliseconds(5000)),
              std::vector<std::string>{"Settings not reloaded: wrong login specified"});
}

}  // namespace
}  // namespace paradox
