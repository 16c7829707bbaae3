// XML reading for the document readers: a nesting bound checked before Boost.PropertyTree's
// recursive reader runs, then the reader itself with no options.
#include "paradox/panel/documents/xml_document.hpp"

#include <algorithm>
#include <boost/property_tree/detail/rapidxml.hpp>
#include <boost/property_tree/detail/xml_parser_read_rapidxml.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cwchar>
#include <sstream>
#include <stdexcept>

namespace paradox {

namespace {

using boost::property_tree::wptree;

bool starts_with(const std::wstring& text, size_t at, std::wstring_view prefix) {
    return std::wstring_view(text).substr(at, prefix.size()) == prefix;
}

size_t skip_past(const std::wstring& text, size_t from, std::wstring_view terminator) {
    size_t found = text.find(terminator, from);
    return found == std::wstring::npos ? text.size() : found + terminator.size();
}

// Position after the '>' that closes a start tag, ignoring any '>' inside quoted values.
size_t end_of_start_tag(const std::wstring& text, size_t from, bool& self_closing) {
    wchar_t quote = 0;
    for (size_t at = from; at < text.size(); ++at) {
        wchar_t c = text[at];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == L'"' || c == L'\'') {
            quote = c;
        } else if (c == L'>') {
            self_closing = text[at - 1] == L'/';
            return at + 1;
        }
    }
    self_closing = true;
    return text.size();
}

// A cheap scan that never counts less nesting than the parser would build; the parser itself
// judges everything else.
void check_depth(const std::wstring& text) {
    int depth = 0;
    for (size_t at = text.find(L'<'); at != std::wstring::npos; at = text.find(L'<', at)) {
        if (starts_with(text, at, L"<!--")) {
            at = skip_past(text, at + 4, L"-->");
        } else if (starts_with(text, at, L"<![CDATA[")) {
            at = skip_past(text, at + 9, L"]]>");
        } else if (starts_with(text, at, L"<?")) {
            at = skip_past(text, at + 2, L"?>");
        } else if (starts_with(text, at, L"<!")) {
            at = skip_past(text, at + 2, L">");
        } else if (starts_with(text, at, L"</")) {
            depth = std::max(depth - 1, 0);
            at = skip_past(text, at + 2, L">");
        } else {
            bool self_closing = false;
            at = end_of_start_tag(text, at + 1, self_closing);
            if (!self_closing && ++depth > max_document_depth)
                throw std::runtime_error("XML elements nested deeper than " +
                                         std::to_string(max_document_depth) + " levels");
        }
    }
}

namespace rapidxml = boost::property_tree::detail::rapidxml;

// The parse that read_xml makes with no reader options (comments kept, white space as it is),
// here in place in text; its errors as read_xml reports them.
void parse_in_place(std::wstring& text, rapidxml::xml_document<wchar_t>& document) {
    try {
        document.parse<rapidxml::parse_comment_nodes>(text.data());
    } catch (const rapidxml::parse_error& error) {
        const long line =
            static_cast<long>(std::count(text.data(), error.where<wchar_t>(), L'\n') + 1);
        BOOST_PROPERTY_TREE_THROW(
            boost::property_tree::xml_parser::xml_parser_error(error.what(), "", line));
    }
}

// The first top-level element named list; get_child's own error when there is none.
rapidxml::xml_node<wchar_t>& list_element(rapidxml::xml_document<wchar_t>& document,
                                          const wchar_t* list) {
    for (auto* node = document.first_node(); node != nullptr; node = node->next_sibling()) {
        if (node->type() == rapidxml::node_element && std::wcscmp(node->name(), list) == 0)
            return *node;
    }
    static const wptree none;
    none.get_child(list);  // throws ptree_bad_path, as the whole tree would
    throw std::logic_error("unreachable");
}

// The element's attributes as read_xml keeps them: one "<xmlattr>" child, a child per attribute.
wptree attributes_of(const rapidxml::xml_node<wchar_t>& element) {
    wptree attributes;
    for (auto* attribute = element.first_attribute(); attribute != nullptr;
         attribute = attribute->next_attribute()) {
        attributes.push_back(
            {attribute->name(), wptree(std::wstring(attribute->value(), attribute->value_size()))});
    }
    return attributes;
}

}  // namespace

void for_each_list_child(std::wstring text, const wchar_t* list,
                         const std::function<void(const wptree&)>& each) {
    check_depth(text);
    rapidxml::xml_document<wchar_t> document;
    parse_in_place(text, document);
    const rapidxml::xml_node<wchar_t>& element = list_element(document, list);
    if (element.first_attribute() != nullptr) each(attributes_of(element));
    for (auto* child = element.first_node(); child != nullptr; child = child->next_sibling()) {
        if (child->type() == rapidxml::node_element) {
            // The library's own conversion, so that each child's tree is what the whole tree holds.
            wptree holder;
            boost::property_tree::xml_parser::read_xml_node(child, holder, 0);
            each(holder.front().second);
        } else if (child->type() == rapidxml::node_comment) {
            each(wptree(std::wstring(child->value(), child->value_size())));
        }
        // Text between the children goes into the element's own data, which no reader uses.
    }
}

wptree read_document(const std::wstring& text) {
    check_depth(text);
    std::wistringstream stream(text);
    wptree tree;
    boost::property_tree::read_xml(stream, tree, 0);
    return tree;
}

const std::wstring& attribute(const wptree& element, const wchar_t* key) {
    return element.get_child(std::wstring(L"<xmlattr>.") + key).data();
}

}  // namespace paradox
