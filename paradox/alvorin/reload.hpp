// Settings reload in place: the settings file is read and checked again, and a file without fault
// is put in force panel by panel while every other panel and its servers go on undisturbed.
#pragma once

namespace paradox {

// Asks the service thread for a reload; from any thread (the control handler). Asks made while
// one runs are taken up together, after it.
void ask_for_reload();
// Runs the reload asked for, if any; on the service thread. applicable false: start-up gave up,
// and there is nothing a reload could change until the service is restarted.
void reload_if_asked(bool applicable);

}  // namespace paradox
