/*
 * Tovexlink: the network camera client SDK. The one public header; it compiles as C and as C++.
 *
 * A host calls KVNET_Startup once, opens one client per camera with KVNET_ClientStart (or one per
 * recorded file with KVNET_OpenFile), drives it with the per-client calls below and ends it with
 * KVNET_ClientStop (KVNET_CloseFile). Every call returns 1 (or a handle) for success and 0 (or null)
 * for failure, and accepts a null handle without effect, unless its comment says otherwise.
 * The calls are meant to be made from one host thread.
 *
 * Notifications (event, detail):
 *   1/1 an attempt to open the stream begins    1/0 connected, data is being received
 *   1/4 a failed attempt is retried             1/3 the stream was lost; reconnecting
 *   1/5 given up                                2/bits a motion message; bit i = region i active
 *   6/0 normal recording begun                  6/1 normal recording stopped
 *   6/2 alarm recording begun                   6/3 alarm recording stopped
 *   6/4 the SDK stopped the normal recording (time limit, size limit or format change), after 6/1
 *   6/5 the SDK stopped the alarm recording (time limit), after 6/3
 *   7/0 a played file reached its end (callback only)
 * With an event callback registered (KVNET_Startup), every notification is a call of it, made on the
 * SDK thread that raised it (receiver, file reader) or on the host's own thread for recording events
 * raised inside a host call. Without one, the host's notify_message is posted to notify_window with
 * wParam = event and lParam = detail; event 7 is then dropped.
 *
 * Windows (KVNET_HWND) are X11 window ids of the display named by DISPLAY. A posted notification
 * reaches such a window as an X11 ClientMessage event whose message_type is the atom
 * "_TOVEX_WINDOW_MESSAGE", format 32, with data.l[0] = message number, data.l[1] = wParam (event) and
 * data.l[2] = lParam (detail); select no input mask for it, a ClientMessage is always delivered.
 * Hosts without a display can use off-screen windows (see the platform's window layer), which
 * receive the same messages in an in-process queue.
 *
 * Environment: TOVEXLINK_LOG names a file that KVNET_Log appends to (none by default).
 * TOVEXLINK_CGI_CONNECT_WAIT_MS (1 to 60000, default 10) is how long the camera control calls
 * (KVNET_ClientPTZCtrl, KVNET_ClientGet/SetVideoParam, KVNET_ClientGet/SaveMDInfo,
 * KVNET_ClientSaveMDSensitive) wait for the TCP connection to the camera's HTTP port; the default
 * suits cameras on the local network. Those calls send no login unless the camera asks (HTTP 401);
 * then the request goes once more with user_name and password as its strongest challenge asks
 * (Digest, or Basic when that is all it offers), and a refused login fails the call with a log line.
 * TOVEXLINK_AVCODEC names the libavcodec shared library that H.264 decoding loads at run time
 * (default "libavcodec.so.59"; a bare file name is searched for as dlopen searches, a path is used
 * as it stands). It must be of major version 59; with no usable library, H.264 clients show no
 * picture while MJPEG clients are unaffected. KVNET_Cleanup unloads it.
 *
 * Standard RTSP cameras (our extension): server_address may also be a URL,
 *   rtsp://[user[:password]@]host[:port][/path]    RTSP 1.0 over TCP, media interleaved (port 554)
 *   rtspt://...                                     the same
 *   rtsph://[user[:password]@]host[:port][/path]   RTSP tunnelled in HTTP (port 80)
 * with the user and password percent-decoded; user_name and password fill what the URL leaves out,
 * and http_port_param and profile_number are not used. No login is sent until the camera asks for
 * one; then Digest (SHA-512-256, SHA-256 or MD5) or, when it is all the camera offers, Basic. A
 * login the camera refuses ends the client's attempts at once (1/1 then 1/5, and a log line that
 * says so). The stream's H.264 or JPEG video and PCMU, PCMA or G.726 sound are handled as the native
 * camera's; H.265 video (video_payload KVNET_VIDEO_H265) is decoded through the same libavcodec and
 * recorded to AVI with the fourcc HEVC (KVNET_ClientStartAlarmRecord fails on it: the alarm format
 * holds H.264 and JPEG only); sound in other codings (AAC) is left out. video_payload and audio_codec
 * are the codes above whatever payload numbers the camera uses. The camera control, alarm-command and talk-back calls fail (0) on such a client with a log
 * line. "host" and "host:port" keep naming the native camera.
 */
#ifndef TOVEXLINK_EXPORTS_H
#define TOVEXLINK_EXPORTS_H

#include <stdint.h>

#if defined(TOVEXLINK_BUILDING)
#define KVNET_API __attribute__((visibility("default")))
#else
#define KVNET_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void* KVNET_HANDLE;  /* client handle: the address of the client record */
typedef uint32_t KVNET_HWND; /* X11 window id, or an off-screen window; 0 = none */

/* Event callback: (client handle, event, detail, callback_user_data of the host record). */
typedef void (*KVNET_EVENT_CALLBACK)(KVNET_HANDLE handle, int32_t event, int32_t detail, uint32_t user_data);
/* Draw callback: (client handle, device context of the back buffer, client handle). Runs on the
 * client's display thread after each picture is placed in the back buffer (on the host's own thread
 * during KVNET_ClientRefreshWnd), with the client's renderer locked; its result is ignored; the device
 * context is valid only during the call and must not be kept. A callback registered with
 * KVNET_SetDrawCallback replaces the SDK's overlay (motion regions, "Rec") for clients started after.
 *
 * Drawing on the device context: the KVNET_Dc* calls below, or cairo directly. The back buffer has the
 * window's size; coordinates are pixels from its top-left corner, rectangles exclude their right and
 * bottom edges; colours are 0x00RRGGBB. Each call returns 1, or 0 for a null or unknown device context
 * (or a null text).
 *   KVNET_DcFrameRect  a one-pixel border just inside the rectangle
 *   KVNET_DcFillRect   fills the rectangle
 *   KVNET_DcTextOut    text (UTF-8; not valid UTF-8: Latin-1) in the SDK's overlay font ("Arial" bold,
 *                      15 pixels of cell height, which fontconfig maps to Liberation Sans) with a
 *                      transparent background; (x, y) is the top-left corner of the text cell
 *   KVNET_DcLine       a line of the given width; a one-pixel line stops before its end point
 *   KVNET_DcGetSize    the back buffer's width and height
 *   KVNET_DcGetCairo   the cairo_t* that draws into the back buffer (link cairo yourself). Bracket your
 *                      changes with cairo_save/cairo_restore and do not destroy it; the KVNET_Dc* calls
 *                      reset the transformation and clip for themselves. Example:
 *                        cairo_t* cr = (cairo_t*)KVNET_DcGetCairo(dc);
 *                        cairo_save(cr);
 *                        cairo_set_source_rgba(cr, 0, 0, 1, 0.5);
 *                        cairo_arc(cr, 40, 40, 20, 0, 6.2832);
 *                        cairo_fill(cr);
 *                        cairo_restore(cr);
 * The Dc calls may be made only from inside the callback, on its thread. */
typedef int32_t (*KVNET_DRAW_CALLBACK)(KVNET_HANDLE handle, void* device_context, void* user_data);
KVNET_API int32_t KVNET_DcFrameRect(void* device_context, int32_t left, int32_t top, int32_t right, int32_t bottom, uint32_t rgb);
KVNET_API int32_t KVNET_DcFillRect(void* device_context, int32_t left, int32_t top, int32_t right, int32_t bottom, uint32_t rgb);
KVNET_API int32_t KVNET_DcTextOut(void* device_context, int32_t x, int32_t y, const char* text, uint32_t rgb);
KVNET_API int32_t KVNET_DcLine(void* device_context, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t width, uint32_t rgb);
KVNET_API int32_t KVNET_DcGetSize(void* device_context, int32_t* width, int32_t* height);
KVNET_API void* KVNET_DcGetCairo(void* device_context);

/* Host parameter record, 308 bytes, little-endian; fields not named are zero. */
#pragma pack(push, 1)
typedef struct KVNET_HOST_PARAM {
  int16_t source_kind;       /*   0: 1 = live camera stream; nothing else creates a client */
  int16_t view_enabled;      /*   2: 1 = draw pictures into video_window */
  int32_t profile_number;    /*   4: camera stream profile N ("/camera-media/profileN") */
  int32_t stream_play_mode;  /*   8: 0 or 1: which of two video streams profile 2 shows */
  KVNET_HWND video_window;   /*  12: window the video is drawn into */
  KVNET_HWND notify_window;  /*  16: window that receives notification messages; 0 = none */
  uint32_t notify_message;   /*  20: message number of the notifications */
  uint8_t enhance_mode;      /*  24: video enhancement mode */
  uint8_t reserved_25[15];
  uint32_t callback_user_data; /* 40: passed back to the event callback */
  char server_address[161];  /*  44: "host" or "host:port" (the port of the alarm command channel),
                                    or an rtsp://, rtspt:// or rtsph:// URL (see the top of this header) */
  char user_name[32];        /* 205 */
  char reserved_237;
  char password[64];         /* 238 */
  char reserved_302[2];
  int32_t http_port_param;   /* 304: the camera's HTTP port (low 16 bits) */
} KVNET_HOST_PARAM;

/* Client parameter record filled by KVNET_GetClientParam, 12 bytes. */
typedef struct KVNET_CLIENT_PARAM {
  uint16_t video_width;
  uint16_t video_height;
  uint16_t frame_rate;
  uint8_t video_payload; /* 26 JPEG, 96 H.264, KVNET_VIDEO_H265 H.265 */
  uint8_t audio_codec;   /* 1 PCMA, 2 PCMU, 4..7 G.726 at 16, 24, 32, 40 kbit/s */
  uint32_t stream_bit_rate;
} KVNET_CLIENT_PARAM;

/* Our extension: the video_payload code of H.265 (only a camera named by a URL sends it). */
#define KVNET_VIDEO_H265 98

/* Motion-detection record, 260 bytes: sixteen regions and the sensitivity. */
typedef struct KVNET_MD_INFO {
  struct { int32_t left, top, right, bottom; } regions[16];
  int32_t sensitivity;
} KVNET_MD_INFO;
#pragma pack(pop)

/* --- start-up, settings, queries ---------------------------------------------------------------- */
KVNET_API int32_t KVNET_Startup(uint32_t reserved1, uint32_t reserved2, KVNET_EVENT_CALLBACK callback, uint32_t reserved4);
KVNET_API void KVNET_Cleanup(void);
/* Connect time-out (s, <= 0 becomes 5), reconnect attempts (-1 unlimited, other negatives become 1),
 * retry wait (s, < 0 becomes 10). */
KVNET_API int32_t KVNET_SetWaitTime(int32_t connect_timeout_s, int32_t reconnect_attempts, int32_t retry_wait_s);
KVNET_API KVNET_DRAW_CALLBACK KVNET_SetDrawCallback(KVNET_DRAW_CALLBACK callback);
KVNET_API void* KVNET_SetAVCallback(void* callback);
KVNET_API int32_t KVNET_ClientShowcallback(uint32_t a, uint32_t b, uint32_t c);
KVNET_API void KVNET_Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* Link state: 0 connected, 1 connecting, 3 stream lost, 4 retrying, 5 given up; 0xFFFF for null. */
KVNET_API uint32_t KVNET_GetClientState(KVNET_HANDLE handle);
KVNET_API int32_t KVNET_GetClientParam(KVNET_HANDLE handle, KVNET_CLIENT_PARAM* param);
/* Receive rate in units of 1024 bit/s; decode rate in hundredths of a picture per second. */
KVNET_API int32_t KVNET_GetBitStreamInfo(KVNET_HANDLE handle, int32_t* received_kbps, int32_t* decoded_rate);
KVNET_API int32_t KVNET_ClientStartView(KVNET_HANDLE handle);
/* Stops drawing; returns once the display thread has finished the picture it draws. */
KVNET_API int32_t KVNET_ClientStopView(KVNET_HANDLE handle);
KVNET_API KVNET_HANDLE KVNET_SetRestoreFrame(KVNET_HANDLE handle, int32_t value);
KVNET_API KVNET_HANDLE KVNET_SetVertBlank(KVNET_HANDLE handle, int32_t value);

/* --- clients ------------------------------------------------------------------------------------ */
/* The record is copied. The handle comes back at once; the connection is made on the client's own
 * thread and reported through notifications. */
KVNET_API KVNET_HANDLE KVNET_ClientStart(const KVNET_HOST_PARAM* param);
/* Blocks until every thread of the client has ended; the handle is invalid afterwards. */
KVNET_API int32_t KVNET_ClientStop(KVNET_HANDLE handle);
KVNET_API KVNET_HANDLE KVNET_OpenFile(const char* path, KVNET_HWND video_window, int32_t start_paused);
KVNET_API int32_t KVNET_CloseFile(KVNET_HANDLE handle);

/* --- replay of an opened file ------------------------------------------------------------------- */
KVNET_API int32_t KVNET_ReplaySeek(KVNET_HANDLE handle, uint32_t position_s);
KVNET_API uint32_t KVNET_ReplayCurTime(KVNET_HANDLE handle);
KVNET_API uint32_t KVNET_ReplayTotalTime(KVNET_HANDLE handle);
KVNET_API int32_t KVNET_ReplayPause(KVNET_HANDLE handle);
KVNET_API int32_t KVNET_ReplayContinue(KVNET_HANDLE handle);
KVNET_API int32_t KVNET_ReplayStepByStep(KVNET_HANDLE handle);
KVNET_API int32_t KVNET_SpeedFast(KVNET_HANDLE handle);
KVNET_API int32_t KVNET_SpeedSlow(KVNET_HANDLE handle);
KVNET_API int32_t KVNET_SpeedNormal(KVNET_HANDLE handle);

/* --- display ------------------------------------------------------------------------------------ */
KVNET_API KVNET_HANDLE KVNET_ClientRotate180(KVNET_HANDLE handle, int32_t value);
KVNET_API KVNET_HANDLE KVNET_ClientVerticalFlip(KVNET_HANDLE handle, int32_t value);
KVNET_API int32_t KVNET_ClientShowMDRegion(KVNET_HANDLE handle, uint32_t mode);
KVNET_API KVNET_HANDLE KVNET_ClientSetStreamPlayMode(KVNET_HANDLE handle, uint32_t mode);
KVNET_API void KVNET_VideoEnhanceMode(KVNET_HANDLE handle, int32_t mode);
KVNET_API int32_t KVNET_ClientSetWnd(KVNET_HANDLE handle, KVNET_HWND window);
KVNET_API int32_t KVNET_ClientRefreshWnd(KVNET_HANDLE handle);
KVNET_API int32_t KVNET_ClientCapturePicture(KVNET_HANDLE handle, const char* path);

/* --- recording ---------------------------------------------------------------------------------- */
KVNET_API int32_t KVNET_ClientStartRecord(KVNET_HANDLE handle, const char* path, int32_t limit_s);
KVNET_API int32_t KVNET_ClientStopRecord(KVNET_HANDLE handle);
KVNET_API int32_t KVNET_ClientStartAlarmRecord(KVNET_HANDLE handle, const char* path, int32_t seconds);
KVNET_API int32_t KVNET_ClientStopAlarmRecord(KVNET_HANDLE handle);

/* --- audio and talk-back ------------------------------------------------------------------------ */
KVNET_API int32_t KVNET_ClientPlayAudio(KVNET_HANDLE handle);
KVNET_API int32_t KVNET_ClientStopAudio(KVNET_HANDLE handle);
KVNET_API int32_t KVNET_ClientStartTalk(KVNET_HANDLE handle);
KVNET_API void KVNET_ClientStopTalk(KVNET_HANDLE handle);

/* --- camera control (each call is one HTTP exchange on the caller's thread) --------------------- */
KVNET_API int32_t KVNET_ClientPTZCtrl(KVNET_HANDLE handle, int32_t action, int32_t address, int32_t preset, int32_t speed);
/* Each pointer receives 3 bytes {value, minimum, maximum} of its setting (a null pointer is skipped);
 * nothing is written on failure. */
KVNET_API int32_t KVNET_ClientGetVideoParam(KVNET_HANDLE handle, uint8_t* brightness, uint8_t* contrast, uint8_t* saturation, uint8_t* sharpness);
KVNET_API int32_t KVNET_ClientSetVideoParam(KVNET_HANDLE handle, int32_t brightness, int32_t contrast, int32_t saturation, int32_t sharpness, int32_t use_default);
KVNET_API int32_t KVNET_ClientGetMDInfo(KVNET_HANDLE handle, KVNET_MD_INFO* info);
KVNET_API int32_t KVNET_ClientSaveMDInfo(KVNET_HANDLE handle, const KVNET_MD_INFO* info);
KVNET_API int32_t KVNET_ClientSaveMDSensitive(KVNET_HANDLE handle, int32_t sensitivity);
KVNET_API int32_t KVNET_ClientStopAlarm(KVNET_HANDLE handle, int32_t alarm);

#ifdef __cplusplus
}
#endif

#endif /* TOVEXLINK_EXPORTS_H */
