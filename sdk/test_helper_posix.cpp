// The helper process a test may ask the stand-in library to start at its load: a plain program
// started the way a careless library starts one, inheriting every descriptor not marked
// close-on-exec. Only its standard streams go to /dev/null, so that a test's pipes see their end.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <string>

#include "sdk/test_faults.hpp"

extern char** environ;

namespace paradox::sdk {

void start_helper_process(unsigned seconds) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int stream = 0; stream <= 2; ++stream)
        posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", O_RDWR, 0);
    const std::string duration = std::to_string(seconds);
    char* arguments[] = {const_cast<char*>("sleep"), const_cast<char*>(duration.c_str()), nullptr};
    pid_t pid = 0;
    ::posix_spawn(&pid, "/bin/sleep", &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
}

}  // namespace paradox::sdk
