// SDK request documents, written with Boost.PropertyTree's wide XML writer so that the layout,
// indentation and escaping are the writer's own.
#include "paradox/panel/documents/request_document.hpp"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <sstream>

namespace paradox {

namespace {

using boost::property_tree::wptree;

// Paths are built from single keys so that a value holding the path separator stays whole.
wptree& add_child(wptree& parent, const std::wstring& key) {
    // push_back appends even when the key already exists, so each item becomes its own "method"
    // child, in item order.
    return parent.push_back({key, wptree()})->second;
}

void add_attribute(wptree& element, const std::wstring& key, const std::wstring& value) {
    wptree* attributes = nullptr;
    // All attributes of an element sit under one "<xmlattr>" child, which the XML writer prints as
    // attributes. It is created on the first call and reused afterwards, so attributes keep the
    // order they were added in.
    auto found = element.find(L"<xmlattr>");
    if (found == element.not_found()) {
        attributes = &add_child(element, L"<xmlattr>");
    } else {
        attributes = &found->second;
    }
    add_child(*attributes, key).put_value(value);
}

}  // namespace

std::wstring build_request_document(const std::wstring& object_name, const std::wstring& name,
                                    const std::vector<RequestItem>& items) {
    wptree document;
    wptree& object = add_child(add_child(document, L"objects"), L"object");
    add_attribute(object, L"objectname", object_name);
    add_attribute(object, L"name", name);
    wptree& published = add_child(object, L"published");
    for (const RequestItem& item : items) {
        wptree& method = add_child(published, L"method");
        add_attribute(method, L"name", item.name);
        add_attribute(method, L"readonly", item.readonly);
        add_attribute(method, L"type", item.type);
        // The item's value becomes the element's text, after its three attributes.
        method.put_value(item.value);
    }
    std::wostringstream out;
    // Two blanks per level; "utf-8" is only the name written in the declaration, since the wide
    // stream holds wchar_t text.
    boost::property_tree::write_xml(
        out, document,
        boost::property_tree::xml_writer_make_settings<std::wstring>(L' ', 2, L"utf-8"));
    return out.str();
}

std::wstring build_control_document(const std::wstring& command, int32_t number) {
    // The number is written by std::to_wstring, so area 3 becomes the text "3".
    return build_request_document(L"TPaneLControlXML", L"Action",
                                  {{L"Command", L"True", L"UnicodeString", command},
                                   {L"Items", L"True", L"UnicodeString", std::to_wstring(number)},
                                   {L"Timer", L"True", L"UnicodeString", L"0"}});
}

}  // namespace paradox
