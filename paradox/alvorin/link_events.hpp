// The panel links' entries in the system's event log: each change of a link, but at most one entry
// per panel a minute; a change within the minute is written when the minute has passed, if the
// link still differs from the last entry. A panel's first connection is no change.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace paradox {

class LinkEvents {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::minutes spacing{1};
    // Writes the entries due for the panels' links at `now`.
    void write_changes(Clock::time_point now);
    // The entry due for the panel: true (back), false (lost), or none.
    std::optional<bool> update(uint32_t panel_id, bool connected, Clock::time_point now);

  private:
    enum class Written { nothing, up, down };
    struct Panel {
        Written written = Written::nothing;
        std::optional<Clock::time_point> at;
    };
    std::unordered_map<uint32_t, Panel> panels_;
};

}  // namespace paradox
