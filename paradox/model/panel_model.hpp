// Every panel's areas, zones and PGM outputs with their live states, under one mutex.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace paradox {

enum ObjectType : int32_t { Area = 1, Zone = 2, Door = 3, Pgm = 4 };

// One object of a panel, as shown to the servers. Plain and copyable.
struct PanelObject {
    std::array<uint32_t, 3> reserved{};  // carried on the wire, always zero
    ObjectType type = Zone;
    int32_t number = 0;
    std::string label;  // UTF-8
    int32_t paradox_state = 7;
    int32_t arm_state = 7;
    int32_t extra_state = 7;
    std::vector<int32_t> partitions;  // one value for a zone, none otherwise
};

// The panel's description for one connection sequence; only `description` is used later.
struct PanelDescription {
    int32_t area_count = 0;
    int32_t zone_count = 0;
    int32_t door_count = 0;
    int32_t pgm_count = 0;
    std::string description;  // UTF-8
};

using ObjectList = std::vector<PanelObject>;

// Guards the model; may be held while the server connections' mutex is taken, never the reverse.
extern std::mutex model_mutex;

// Appends a copy of object to the panel's list.
void append_object(uint32_t panel_id, const PanelObject& object);
// A copy of the panel's list, in list order.
ObjectList copy_objects(uint32_t panel_id);
// Runs action on the panel's list with model_mutex held; it may change the two states only.
void modify_objects(uint32_t panel_id, const std::function<void(ObjectList&)>& action);
// Empties the panel's list, so that a reconnected panel read again is not duplicated.
void clear_objects(uint32_t panel_id);
// Forgets the panel and its objects: the settings no longer name it.
void drop_objects(uint32_t panel_id);
// A read of the panel starts afresh (its list emptied) or has ended. A tree copied while the panel
// is being read holds only the objects read so far.
void begin_panel_read(uint32_t panel_id);
void end_panel_read(uint32_t panel_id);
// Whether the panel is being read; only with model_mutex held (inside modify_objects).
bool panel_being_read(uint32_t panel_id);
// Empties the whole model (tests).
void clear_model();

}  // namespace paradox
