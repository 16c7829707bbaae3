# The readers of the panel SDK's documents (panel info, status lists, monitoring), beside the model.
add_library(paradox_documents STATIC
  ${CMAKE_CURRENT_LIST_DIR}/decimal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xml_document.cpp
  ${CMAKE_CURRENT_LIST_DIR}/panel_info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/status_lists.cpp
  ${CMAKE_CURRENT_LIST_DIR}/monitoring.cpp)
target_include_directories(paradox_documents PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(paradox_documents PUBLIC paradox_model paradox_panel paradox_server
                      paradox_config paradox_log alvorin_util alvorin_boost)
