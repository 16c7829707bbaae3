// The stand-in SDK's documents made from a module's answer lines: a text that XML cannot carry
// refuses the whole document instead of handing out one that no reader can read.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sdk/documents.hpp"

namespace {

struct LabelCase {
    const char* name;
    std::string label;
    bool refused;
};

const LabelCase label_cases[] = {
    {"plain", "Front door", false},
    {"non-ASCII",
     "K\xc3\xbc"
     "che",
     false},
    {"markup characters are escaped", "A<&>\"'", false},
    {"not UTF-8", "Fr\x91nt", true},
    {"zero byte", std::string("Fr\0nt", 5), true},
    {"control character", "Fr\x01nt", true},
    {"U+FFFF", "Fr\xef\xbf\xbfnt", true},
};

TEST(SdkDocuments, LabelsThatXmlCannotCarryRefuseTheDocument) {
    for (const LabelCase& c : label_cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines{"1\t1\tHall", "2\t1\t" + c.label};
        if (c.refused) {
            EXPECT_THROW(paradox::sdk::area_list_document(lines), std::runtime_error);
            continue;
        }
        std::wistringstream in(paradox::sdk::area_list_document(lines));
        boost::property_tree::wptree tree;
        EXPECT_NO_THROW(boost::property_tree::read_xml(in, tree));
    }
}

}  // namespace
