// The one layout of every XML document the service hands to the panel SDK, and the control
// document that arms or disarms an area or switches a PGM output.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace paradox {

// One "method" element: three attributes and the value as its text.
struct RequestItem {
    std::wstring name, readonly, type, value;
};

// objects / object(objectname, name) / published / method per item, written by the property
// tree's XML writer with two blanks per level and the encoding name "utf-8".
std::wstring build_request_document(const std::wstring& object_name, const std::wstring& name,
                                    const std::vector<RequestItem>& items);

// "TPaneLControlXML" / "Action" with the items Command, Items (number) and Timer "0".
std::wstring build_control_document(const std::wstring& command, int32_t number);

}  // namespace paradox
