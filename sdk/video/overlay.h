// The default draw callback: frames the client's motion-detection regions on the back buffer (white
// for every configured region, red for the ones that reported motion in the last three seconds) and
// writes "Rec" at the top right while the client records.
//
// The overlay font ("Arial", bold, 15 pixels of cell height) and its red brush are process-wide, made
// on first use (again on the next picture if that failed) and deleted by KVNET_Cleanup. Regions are
// given in a 640 x 480 space and scaled to the window.
#pragma once

#include <cstdint>

#include "platform/gdi/gdi.h"
#include "sdk/exports.h"

// (client handle, device context of the back buffer, client record): 0 after drawing, 1 when it drew
// nothing because an argument or a drawing object was missing.
int32_t DrawOverlay(KVNET_HANDLE handle, void* device_context, void* user_data);
// The same at a given moment of the millisecond tick clock (GetTickCount).
int32_t DrawOverlayAt(KVNET_HANDLE handle, void* device_context, void* user_data, uint32_t now_ms);

// The overlay font, made if it does not exist yet; null when that fails. Shared; never delete it.
HFONT OverlayFont();
