// The wire form of one panel object (54 bytes plus 4 per partition) and of the object tree.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "paradox/model/panel_model.hpp"

namespace paradox {

constexpr std::size_t record_fixed_size = 54;
constexpr std::size_t record_label_size = 18;

std::size_t record_size(const PanelObject& object);
// Writes the record into out, which holds record_size(object) bytes; returns the end.
uint8_t* write_record(uint8_t* out, const PanelObject& object);
// The records of every object, in list order, back to back.
std::vector<uint8_t> encode_tree(const ObjectList& objects);

}  // namespace paradox
