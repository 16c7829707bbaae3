// Assertion handler: a broken invariant ends the process rather than corrupting output.
#include "src/assertion.hpp"

#include <cstdio>
#include <cstdlib>

namespace util {

void assertion_failed(const char* file, int line, const char* expression) {
    std::fprintf(stderr, "ASSERTION FAILED at %s(%i): %s\n", file, line, expression);
    std::fflush(stderr);
    std::abort();
}

}  // namespace util
