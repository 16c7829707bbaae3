// The panel model: a map from panel id to its object list, all behind model_mutex.
#include "paradox/model/panel_model.hpp"

#include <unordered_map>
#include <unordered_set>

namespace paradox {

// Every function here takes it except panel_being_read, which relies on its caller holding it.
std::mutex model_mutex;

namespace {

// operator[] in copy_objects and modify_objects makes an empty list for an unknown id, so touching
// a dropped panel brings its entry back empty.
std::unordered_map<uint32_t, ObjectList> panels;
// Panels whose read has begun and not ended.
std::unordered_set<uint32_t> panels_being_read;

}  // namespace

void append_object(uint32_t panel_id, const PanelObject& object) {
    std::lock_guard lock(model_mutex);
    panels[panel_id].push_back(object);
}

ObjectList copy_objects(uint32_t panel_id) {
    std::lock_guard lock(model_mutex);
    // A copy, so the caller reads it after the lock is released.
    return panels[panel_id];
}

void modify_objects(uint32_t panel_id, const std::function<void(ObjectList&)>& action) {
    std::lock_guard lock(model_mutex);
    action(panels[panel_id]);
}

void clear_objects(uint32_t panel_id) {
    std::lock_guard lock(model_mutex);
    panels[panel_id].clear();
}

void drop_objects(uint32_t panel_id) {
    std::lock_guard lock(model_mutex);
    panels.erase(panel_id);
    panels_being_read.erase(panel_id);
}

void begin_panel_read(uint32_t panel_id) {
    std::lock_guard lock(model_mutex);
    panels[panel_id].clear();
    // The list is emptied and the panel marked under one lock, so no copy sees old objects marked
    // as being read.
    panels_being_read.insert(panel_id);
}

void end_panel_read(uint32_t panel_id) {
    std::lock_guard lock(model_mutex);
    panels_being_read.erase(panel_id);
}

bool panel_being_read(uint32_t panel_id) {
    // No lock: std::mutex is not recursive, so taking it here would deadlock inside
    // modify_objects.
    return panels_being_read.contains(panel_id);
}

void clear_model() {
    std::lock_guard lock(model_mutex);
    panels.clear();
    panels_being_read.clear();
}

}  // namespace paradox
