// Reading a connected panel's areas, zones and PGM outputs into the panel model.
#pragma once
#include <string>

#include "paradox/config/settings.hpp"

namespace paradox {

// Each fetches its list from the SDK, logs every object and item, and appends each usable object.
// A list the SDK does not hand out is logged and skipped. Any other fault escapes as a
// std::exception whose what() says what went wrong; objects appended before it stay.
void read_areas(const ConnectionSettings& entry);
// description: the panel's description (UTF-8); "SP" or "MG" at its start shifts partitions by one.
void read_zones(const ConnectionSettings& entry, const std::string& description);
void read_pgms(const ConnectionSettings& entry);

}  // namespace paradox
