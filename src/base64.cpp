// Base64 through Boost's header-only iterators, so no table of our own can be wrong.
#include "src/base64.hpp"

#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/transform_width.hpp>

namespace util {

std::string base64_encode(std::string_view bytes) {
    using namespace boost::archive::iterators;
    using encoder = base64_from_binary<transform_width<std::string_view::const_iterator, 6, 8>>;
    std::string out(encoder(bytes.begin()), encoder(bytes.end()));
    // The iterators leave the last group short; pad it to a multiple of four.
    out.append((4 - out.size() % 4) % 4, '=');
    return out;
}

}  // namespace util
