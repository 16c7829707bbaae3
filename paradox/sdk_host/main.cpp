// alvorin-sdk-host: the panel maker's library in a process of its own, started by the service.
#include <cstdio>

#include "paradox/platform/child_process.hpp"
#include "paradox/sdk_host/host.hpp"

int main(int argc, char* argv[]) {
    std::unique_ptr<platform::ParentChannel> channel = platform::open_parent_channel(argc, argv);
    if (!channel) {
        std::fprintf(stderr,
                     "alvorin-sdk-host runs the panel library for the Alvorin service, which "
                     "starts it; it does not run on its own.\n");
        return 2;
    }
    return paradox::sdk_host::serve(*channel);
}
