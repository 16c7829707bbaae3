// The panel that panel-emulator plays: its objects and states, the status words it reports,
// the panel file it is loaded from, and the commands that change it.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace paradox::emulator {

enum class Arming { disarmed, armed, sleep };

struct Area {
    int number = 0;
    std::string label;
    bool enabled = true;
    Arming arming = Arming::disarmed;
    bool alarm = false;
};

struct Zone {
    int number = 0;
    int area = 1;  // the area the zone belongs to, numbered from 1
    std::string label;
    bool enabled = true;
    bool open = false;
    bool bypassed = false;
    bool alarm = false;
    bool trouble = false;
};

struct Pgm {
    int number = 0;
    std::string serial;  // all zeros: the output is not in use
    std::string label;
    bool on = false;
};

struct Panel {
    std::string description = "MG5050";
    std::string user_code = "9627";
    std::string password = "vintare";
    std::vector<Area> areas;
    std::vector<Zone> zones;
    std::vector<Pgm> pgms;
    std::vector<std::string> troubles;
};

// The panel played when no file is given.
Panel default_panel();
// Reads a panel file (format in tools/emulator/README.md); throws std::runtime_error naming the
// file and line of the first fault.
Panel load_panel(const std::string& path);
Panel parse_panel(const std::string& text);

// Status words as the panel reports them, comma-separated.
std::string area_status(const Area& area);
std::string zone_status(const Zone& zone);
std::string pgm_status(const Pgm& pgm);
bool pgm_in_use(const Pgm& pgm);
// The zone's partition as the panel numbers it: MG and SP panels count from 0.
int reported_partition(const Panel& panel, const Zone& zone);

// Object name ("Area1", "Zone3", "PGM2") and status of every object in use, in panel order.
std::vector<std::pair<std::string, std::string>> object_states(const Panel& panel);

// Runs one command on the panel ("zone 3 open", "area 1 arm", "pgm 2 on", "trouble add X",
// "trouble clear"); answers "ok ..." or "error ...".
std::string apply_command(Panel& panel, const std::vector<std::string>& words);

// One line describing every object's state and the troubles.
std::string describe(const Panel& panel);

}  // namespace paradox::emulator
