// The service program with its stop limit and its own watchdog shortened, so that the tests of a
// stuck stop and of a stuck thread end in seconds. Everything else is the service program itself.
#include <chrono>

#include "paradox/alvorin/service.hpp"

int main(int argc, char* argv[]) {
    using std::chrono::milliseconds;
    paradox::service_limits = {milliseconds(4000), milliseconds(6000)};
    return paradox::run_program(argc, argv);
}
