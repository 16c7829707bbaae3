// XML reading for the document readers: a nesting bound checked before Boost.PropertyTree's
// recursive reader runs, then the reader itself with no options.
#include "paradox/panel/documents/xml_document.hpp"

#include <algorithm>
#include <boost/property_tree/xml_parser.hpp>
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

}  // namespace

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
