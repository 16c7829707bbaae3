// Reading the SDK's XML documents into wide property trees, the one way every reader does it.
#pragma once
#include <boost/property_tree/ptree.hpp>
#include <functional>
#include <string>

namespace paradox {

// Deepest element nesting accepted. The SDK's documents nest four levels; the parser and the
// tree recurse once per level, so an unbounded document could exhaust a thread's stack.
constexpr int max_document_depth = 64;

// Parses with no reader options: white space is kept and comments become "<xmlcomment>" nodes.
// Throws a std::runtime_error-derived error with a readable text on malformed or too-deep input.
boost::property_tree::wptree read_document(const std::wstring& text);

// Calls each with every child of the document's first top-level element named list, in the
// order and form in which read_document(text).get_child(list) holds them ("<xmlattr>" first when
// the element has attributes, comments as "<xmlcomment>"), one child's tree at a time: a long list
// never stands whole as a tree. Parses in place in text, which it takes. Throws what
// read_document and get_child would.
void for_each_list_child(std::wstring text, const wchar_t* list,
                         const std::function<void(const boost::property_tree::wptree&)>& each);

// The element's attribute named key; throws boost::property_tree::ptree_bad_path when missing.
const std::wstring& attribute(const boost::property_tree::wptree& element, const wchar_t* key);

}  // namespace paradox
