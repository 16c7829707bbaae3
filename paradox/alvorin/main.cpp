// Process entry of alvorin: the service, or one command word (see program.cpp).
#include "paradox/alvorin/service.hpp"

int main(int argc, char* argv[]) {
    return paradox::run_program(argc, argv);
}
