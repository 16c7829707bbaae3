// The output bound over all connections: bytes held per connection, their sum and its peak.
#include "paradox/server/output_budget.hpp"

#include <algorithm>

#include "paradox/server/server_figures.hpp"

namespace paradox {

OutputBudget::OutputBudget(std::atomic<uint64_t>& total, std::size_t bound)
    : total_(total), bound_(bound) {}

// Zero bytes are ignored so that no empty holder entry appears. The peak keeps the highest total
// since the last trim.
void OutputBudget::charge(Holder holder, std::size_t bytes) {
    if (bytes == 0) return;
    held_[holder] += bytes;
    peak_ = std::max(peak_, total_ += bytes);
}

// An unknown holder is ignored and the amount is clamped to what it holds. The entry is erased at
// zero, so held_ lists only holders with bytes.
void OutputBudget::release(Holder holder, std::size_t bytes) {
    auto found = held_.find(holder);
    if (found == held_.end()) return;
    bytes = std::min(bytes, found->second);
    found->second -= bytes;
    total_ -= bytes;
    if (found->second == 0) held_.erase(found);
}

std::size_t OutputBudget::held(Holder holder) const {
    auto found = held_.find(holder);
    return found == held_.end() ? 0 : found->second;
}

// With nothing held this returns null; on a tie, max_element keeps the first in the map's
// iteration order.
OutputBudget::Holder OutputBudget::largest() const {
    auto holds_less = [](const auto& a, const auto& b) { return a.second < b.second; };
    auto found = std::max_element(held_.begin(), held_.end(), holds_less);
    return found == held_.end() ? nullptr : found->first;
}

// For example, if the total reached 20 MiB and has now fallen to 512 KiB, this is true until
// trimmed() resets the peak.
bool OutputBudget::flood_over() const {
    return peak_ >= trim_after_peak && total_ <= trim_below;
}

OutputBudget& output_budget() {
    static OutputBudget budget(server_figures.output_bytes_queued);
    return budget;
}

}  // namespace paradox
