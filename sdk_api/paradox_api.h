/* The panel SDK's binary interface: entry points and callbacks as the maker names them.
 * Shared by the service, which loads a library exporting these names, and by our stand-in
 * library, which exports them. Texts are UTF-16; a document handed in is a system string
 * (the text, with its 32-bit byte length stored just before it). */
#ifndef PARADOX_API_H
#define PARADOX_API_H

#include <stdint.h>

#ifdef _WIN32
typedef wchar_t sdk_char;
#define PARADOX_API_CALL __stdcall
/* A library's module-definition file names its exports: plain names on x86 too, where a
 * __stdcall function would otherwise be exported with a decorated name. */
#define PARADOX_API_EXPORT
#else
typedef char16_t sdk_char;
#define PARADOX_API_CALL
#define PARADOX_API_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void(PARADOX_API_CALL* ConnectionStatusCallback)(uint32_t panel_id, const sdk_char* status);
typedef void(PARADOX_API_CALL* MonitoringStatusCallback)(uint32_t panel_id,
                                                         const sdk_char* document);

PARADOX_API_EXPORT int32_t PARADOX_API_CALL
RegisterConnectionStatusChangedCallback(ConnectionStatusCallback callback);
PARADOX_API_EXPORT int32_t PARADOX_API_CALL
RegisterMonitoringStatusChangedCallback(MonitoringStatusCallback callback);
PARADOX_API_EXPORT int32_t PARADOX_API_CALL ConnectPanel(uint32_t panel_id,
                                                         sdk_char* settings_document,
                                                         int32_t timeout);
PARADOX_API_EXPORT int32_t PARADOX_API_CALL RetrievePanelInfo(uint32_t panel_id, sdk_char** text);
PARADOX_API_EXPORT int32_t PARADOX_API_CALL ReadAllAreas(uint32_t panel_id, sdk_char** text);
PARADOX_API_EXPORT int32_t PARADOX_API_CALL ReadAllZones(uint32_t panel_id, sdk_char** text);
PARADOX_API_EXPORT int32_t PARADOX_API_CALL ReadAllPGMs(uint32_t panel_id, sdk_char** text);
PARADOX_API_EXPORT int32_t PARADOX_API_CALL StartMonitoring(uint32_t panel_id);
PARADOX_API_EXPORT int32_t PARADOX_API_CALL ReadMonitoring(uint32_t panel_id, sdk_char** text);
PARADOX_API_EXPORT int32_t PARADOX_API_CALL ControlArea(uint32_t panel_id,
                                                        sdk_char* control_document);
PARADOX_API_EXPORT int32_t PARADOX_API_CALL ControlPGM(uint32_t panel_id,
                                                       sdk_char* control_document);
PARADOX_API_EXPORT int32_t PARADOX_API_CALL UnregisterAllCallback(void);
PARADOX_API_EXPORT int32_t PARADOX_API_CALL DisconnectPanel(uint32_t panel_id);

#ifdef __cplusplus
}
#endif

#endif /* PARADOX_API_H */
