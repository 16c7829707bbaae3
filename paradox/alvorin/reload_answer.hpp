// The service's answer to a reload, as the command word "reload" learns it: from the lines that
// the service adds to its log after the word has asked.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace paradox {

// The line the service logs as a reload begins, before it reads the file.
inline constexpr const char* reload_begun_line = "Reloading the settings";

// Watches the log from its end as it is when made: made before the word asks for the reload.
class ReloadAnswerWatch {
  public:
    explicit ReloadAnswerWatch(std::filesystem::path log);

    // The service's answer to the first reload that begins after the watch was made: its outcome
    // line ("Settings reloaded: ...", "Settings not reloaded: ...", "Settings reload not
    // confirmed in time: ..."), then the note on keys that wait for a restart when the log
    // already has it. Empty when no answer came within limit.
    std::vector<std::string> wait(std::chrono::milliseconds limit);

  private:
    std::vector<std::string> new_lines();
    bool rotated() const;
    std::string read_from(const std::filesystem::path& file, uintmax_t from,
                          size_t length = std::string::npos) const;

    // The last bytes read, which a log not rotated since still holds where they were.
    static constexpr size_t mark_length = 64;
    std::filesystem::path log_;
    uintmax_t read_up_to_ = 0;
    std::string mark_;
    std::string partial_;  // a line whose end is not written yet
    bool begun_ = false;
};

// Whether an answer says the settings were reloaded.
bool reloaded(const std::vector<std::string>& answer);

}  // namespace paradox
