// From the panel's kind words and status texts to the object types and state numbers that the
// model keeps and the servers receive. Pure functions: no state, no lock.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "paradox/model/panel_model.hpp"

namespace paradox {

// The type of "Area", "Zone", "Door" or "PGM" (exact case); nothing for any other kind.
std::optional<ObjectType> known_object_type(const std::string& kind);

// "Area", "Zone", "Door" or "PGM" (exact case); any other kind is logged (unless the caller
// counts the line instead: write_line false) and taken as a zone.
ObjectType object_type_of(const std::string& kind, bool write_line = true);

// State number 0..7 of a status text for the object called name (kind word and number).
// arm is written only where the status words decide it; otherwise it keeps the caller's value.
// Logs "name status" unless the caller sums its changes up instead (write_line false).
int32_t map_state(const std::wstring& status, const std::string& name, int32_t& arm,
                  bool write_line = true);

}  // namespace paradox
