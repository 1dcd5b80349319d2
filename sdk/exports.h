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
 * Environment: TOVEXLINK_LOG is the SDK's log stream for hosts that set no log callback: "stderr",
 * or the path of a file appended to (none by default). KVNET_Log writes to it; the SDK's own lines
 * (see KVNET_SetLogCallback) go to it at TOVEXLINK_LOG_LEVEL (error, warning, info or debug; info by
 * default) while no callback is set; and while it is set, libavcodec's and ALSA's messages come
 * through it too.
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
 *   rtspu://[user[:password]@]host[:port][/path]   RTSP over TCP, media as RTP over UDP (port 554)
 * (rtsp:// asks for interleaved media first and takes RTP over UDP when the camera answers 461
 * Unsupported Transport; rtspt:// never does, and then fails with a log line that says the camera
 * refused the transport; over UDP, pictures that a lost packet damaged are left out: see
 * KVNET_GetReceiveLoss)
 * with the user and password percent-decoded; user_name and password fill what the URL leaves out,
 * and http_port_param and profile_number are not used. No login is sent until the camera asks for
 * one; then Digest (SHA-512-256, SHA-256 or MD5) or, when it is all the camera offers, Basic. A
 * login the camera refuses ends the client's attempts at once (1/1 then 1/5, and a log line that
 * says so). The stream's H.264 or JPEG video and PCMU, PCMA or G.726 sound are handled as the native
 * camera's; H.265 video (video_payload KVNET_VIDEO_H265) is decoded through the same libavcodec and
 * recorded to AVI with the fourcc HEVC and to alarm files (video payload 98, indexed at the frames
 * that begin with a video parameter set, played back by a file client); AAC sound (audio_codec
 * KVNET_AUDIO_AAC) is played and recorded to the AVI's sound track as 16 kHz PCM; sound in other
 * codings is left out. video_payload and audio_codec
 * are the codes above whatever payload numbers the camera uses. The camera control, alarm-command and talk-back calls fail (0) on such a client with a log
 * line. "host" and "host:port" keep naming the native camera.
 *
 * ONVIF cameras (our extension): server_address may also be
 *   onvif://[user[:password]@]host[:port][/path]   the device service (port 80, /onvif/device_service)
 * Starting such a client asks the camera for its clock, services and profiles (SOAP 1.2 over HTTP,
 * every call with a WS-Security UsernameToken PasswordDigest, and HTTP Digest when the camera answers
 * 401), takes the profile_number-th profile (1 the first) and plays the RTSP address its GetStreamUri
 * gives, as an rtsp:// client with the same user and password. A login refused on either road ends the
 * attempts (1/5 and a log line). KVNET_ClientPTZCtrl and KVNET_ClientGet/SetVideoParam go to the
 * camera's PTZ and imaging services (KVNET_ONVIF_PTZ_* below); the motion-region, alarm-stop and
 * talk-back calls fail (0) with a log line.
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
  uint8_t video_payload; /* a KVNET_VIDEO_* codec code */
  uint8_t audio_codec;   /* a KVNET_AUDIO_* codec id */
  uint32_t stream_bit_rate;
} KVNET_CLIENT_PARAM;

/* Motion-detection record, 260 bytes: sixteen regions and the sensitivity. */
typedef struct KVNET_MD_INFO {
  struct { int32_t left, top, right, bottom; } regions[16];
  int32_t sensitivity;
} KVNET_MD_INFO;
#pragma pack(pop)

/* --- named numbers ------------------------------------------------------------------------------ */
/* Events of a notification (event, detail). */
#define KVNET_EVENT_LINK 1     /* detail: a KVNET_LINK_* state */
#define KVNET_EVENT_MOTION 2   /* detail: bit i = motion region i active */
#define KVNET_EVENT_RECORD 6   /* detail: a KVNET_RECORD_* value */
#define KVNET_EVENT_FILE_END 7 /* detail 0: a played file reached its end (callback only) */
#define KVNET_EVENT_CAPTURE 8  /* our extension, only after KVNET_SetCaptureNotify: a snapshot request ended */

/* The detail of KVNET_EVENT_CAPTURE: the request's id (what KVNET_ClientCapturePicture returned) and
 * its result, a KVNET_CAPTURE_* value. */
#define KVNET_CAPTURE_REQUEST_OF(detail) ((int32_t)((uint32_t)(detail) >> 3))
#define KVNET_CAPTURE_RESULT_OF(detail) ((int32_t)((uint32_t)(detail) & 7u))
#define KVNET_CAPTURE_WRITTEN 1   /* the file is written whole */
#define KVNET_CAPTURE_FAILED 2    /* the file could not be made or written (a log line says why); none is left */
#define KVNET_CAPTURE_REPLACED 3  /* a later request replaced this one before a picture came; nothing written */
#define KVNET_CAPTURE_CANCELLED 4 /* the client stopped before a picture came; nothing written */

/* Link states: the details of KVNET_EVENT_LINK and the results of KVNET_GetClientState. */
#define KVNET_LINK_CONNECTED 0       /* connected, data is being received */
#define KVNET_LINK_CONNECTING 1      /* an attempt to open the stream begins */
#define KVNET_LINK_LOST 3            /* the stream was lost; reconnecting */
#define KVNET_LINK_RETRYING 4        /* a failed attempt is retried */
#define KVNET_LINK_GIVEN_UP 5        /* given up */
#define KVNET_LINK_NO_CLIENT 0xFFFFu /* KVNET_GetClientState of a null handle */

/* Details of KVNET_EVENT_RECORD. */
#define KVNET_RECORD_BEGUN 0                /* normal recording begun */
#define KVNET_RECORD_STOPPED 1              /* normal recording stopped */
#define KVNET_ALARM_RECORD_BEGUN 2          /* alarm recording begun */
#define KVNET_ALARM_RECORD_STOPPED 3        /* alarm recording stopped */
#define KVNET_RECORD_STOPPED_BY_SDK 4       /* time limit, size limit or format change; after 6/1 */
#define KVNET_ALARM_RECORD_STOPPED_BY_SDK 5 /* time limit; after 6/3 */

/* Video codec codes (video_payload). A code names the codec; it is not the payload number of the
 * camera's SDP, which for H.264 may be any dynamic one. */
#define KVNET_VIDEO_JPEG 26
#define KVNET_VIDEO_H264 96
#define KVNET_VIDEO_H265 98 /* our extension: only a camera named by a URL sends it */

/* Audio codec ids (audio_codec). */
#define KVNET_AUDIO_PCMA 1
#define KVNET_AUDIO_PCMU 2
#define KVNET_AUDIO_G726_16 4 /* G.726 at 16 kbit/s */
#define KVNET_AUDIO_G726_24 5
#define KVNET_AUDIO_G726_32 6
#define KVNET_AUDIO_G726_40 7
/* Our extension, only from a camera named by a URL: AAC (RTP "mpeg4-generic", modes AAC-hbr and
 * AAC-lbr), decoded through the run-time loaded libavcodec and resampled to 16 kHz mono by
 * libswresample, loaded the same way (TOVEXLINK_SWRESAMPLE names it, default "libswresample.so.4").
 * Without either library the client goes on without sound, with a log line. Alarm recordings hold no
 * AAC sound. */
#define KVNET_AUDIO_AAC 16

/* --- start-up, settings, queries ---------------------------------------------------------------- */
/* The three reserved arguments are ignored; pass 0. */
KVNET_API int32_t KVNET_Startup(uint32_t reserved1, uint32_t reserved2, KVNET_EVENT_CALLBACK callback, uint32_t reserved4);
KVNET_API void KVNET_Cleanup(void);
/* Connect time-out (s, <= 0 becomes 5), reconnect attempts (-1 unlimited, other negatives become 1),
 * retry wait (s, < 0 becomes 10). */
KVNET_API int32_t KVNET_SetWaitTime(int32_t connect_timeout_s, int32_t reconnect_attempts, int32_t retry_wait_s);
KVNET_API KVNET_DRAW_CALLBACK KVNET_SetDrawCallback(KVNET_DRAW_CALLBACK callback);
/* No effect: the pointer is stored and returned, and nothing in the SDK ever calls it. */
KVNET_API void* KVNET_SetAVCallback(void* callback);
/* No effect: returns 1. */
KVNET_API int32_t KVNET_ClientShowcallback(uint32_t a, uint32_t b, uint32_t c);
KVNET_API void KVNET_Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
/* Tovexlink's own extension: the version of the library the process has loaded, as
 * (major << 16) | (minor << 8) | patch (0.1.0 is 0x000100), the version that tovexlink.pc and the
 * CMake package of the same build name. A host that needs a later call checks it before using it.
 * May be called at any time, from any thread, before KVNET_Startup too. */
KVNET_API uint32_t KVNET_GetVersion(void);

/* --- the log (an extension of ours) -------------------------------------------------------------
 * Every failed step of the SDK writes one line naming the client, the step and the cause:
 *   "camera 10.0.0.5:5000: DESCRIBE: the camera answered 401 Unauthorized"
 *   "camera 10.0.0.5:5000: tunnel GET: connect: Connection refused"
 *   "file /data/rec.avi: start recording: ..."      "sdk: ...: ..." (no client)
 * A camera is named by its address without credentials; no line carries a password, an
 * Authorization header or a cookie. A step refused by the camera reads "the camera answered " and
 * the status line's code and reason. Link changes are lines too: a failed attempt (warning), a retry
 * and a reconnection (info), a lost stream and giving up (warning).
 *
 * KVNET_SetLogCallback(level, callback, user_data): lines of `level` and above (error is the highest)
 * go to callback instead of the TOVEXLINK_LOG stream; a null callback hands them back to the stream.
 * level may carry KVNET_LOG_LIBRARY_MESSAGES: then the SDK also installs the process-wide message
 * handlers of libavcodec (av_log_set_callback) and ALSA (snd_lib_error_set_handler), so that their
 * messages become lines of this log (libavcodec's errors as info, the rest as debug; ALSA's as
 * debug: the SDK's own line says when a step failed) instead of text on stderr.
 * Those handlers belong to the whole process: the SDK installs them only when asked (this option,
 * or TOVEXLINK_LOG set at KVNET_Startup), removes them again when the option is dropped and at
 * KVNET_Cleanup, and puts them back at the next KVNET_Startup. Returns 1, or 0 for a level outside
 * KVNET_LOG_ERROR .. KVNET_LOG_DEBUG (nothing changes then). May be called at any time, also before
 * KVNET_Startup; the setting outlives KVNET_Cleanup.
 *
 * The callback receives the level, the client's handle (null for a line about the SDK as a whole),
 * the line (NUL-terminated, without a line break, valid during the call) and user_data. It runs on
 * the SDK thread that writes the line (receiver, decoder, file reader, or the host's own thread in a
 * host call), never twice at once; it must not wait for another SDK thread. Once
 * KVNET_SetLogCallback returns, the previous callback is not called any more. */
enum {
  KVNET_LOG_ERROR = 0,
  KVNET_LOG_WARNING = 1,
  KVNET_LOG_INFO = 2,
  KVNET_LOG_DEBUG = 3,
  KVNET_LOG_LIBRARY_MESSAGES = 0x100 /* option: libavcodec's and ALSA's messages through this log */
};
typedef void (*KVNET_LOG_CALLBACK)(int32_t level, KVNET_HANDLE client, const char* line, void* user_data);
KVNET_API int32_t KVNET_SetLogCallback(int32_t level, KVNET_LOG_CALLBACK callback, void* user_data);

/* A KVNET_LINK_* state; KVNET_LINK_NO_CLIENT for null. */
KVNET_API uint32_t KVNET_GetClientState(KVNET_HANDLE handle);
KVNET_API int32_t KVNET_GetClientParam(KVNET_HANDLE handle, KVNET_CLIENT_PARAM* param);
/* Receive rate in units of 1024 bit/s; decode rate in hundredths of a picture per second. */
KVNET_API int32_t KVNET_GetBitStreamInfo(KVNET_HANDLE handle, int32_t* received_kbps, int32_t* decoded_rate);
/* Tovexlink's own extension: the pictures the client has decoded since it started (a live client
 * across its reconnections, a file client across seeks), counted as each is decoded; 0 for a null
 * handle. Unlike the decoded rate, which is measured over four seconds, it tells at once whether a
 * short recording or a brief connection showed anything. Any thread. */
KVNET_API uint32_t KVNET_GetDecodedPictures(KVNET_HANDLE handle);
/* Our extension: what a client's RTP over UDP (an rtspu:// camera, or an rtsp:// one that refused
 * interleaved media) lost since the client started, across its reconnections; all zero over TCP.
 * The receiver puts packets back in order (waiting up to 50 ms or 64 packets for a gap to fill),
 * and after a loss passes H.264 and H.265 on to the display and the recordings again only from the
 * next key frame that arrived whole; a JPEG image that lost a fragment is left out alone. A log line
 * (info level) sums up the losses at most once a second. 1, or 0 for a null handle or pointer. Any thread. */
typedef struct KVNET_RECEIVE_LOSS {
  uint32_t packets_received;  /* RTP packets that arrived, copies and late ones included */
  uint32_t packets_lost;      /* never arrived in time: given up */
  uint32_t packets_late;      /* arrived out of order and were put in place */
  uint32_t packets_too_late;  /* arrived after their gap was given up: dropped */
  uint32_t packets_duplicate; /* copies: dropped */
  uint32_t packets_foreign;   /* from another address or port than the camera's SETUP reply gave: dropped */
  uint32_t pictures_dropped;  /* not shown or recorded: damaged, or waiting for a whole key frame */
} KVNET_RECEIVE_LOSS;
KVNET_API int32_t KVNET_GetReceiveLoss(KVNET_HANDLE handle, KVNET_RECEIVE_LOSS* loss);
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
/* Ours: what KVNET_OpenFile plays besides alarm recordings and tagged AVI files, for the files opened
 * after the call (process-wide; 0, the default, is exactly the files above). With
 * KVNET_FILE_PLAY_OWN_RECORDINGS it also plays the AVI recordings this SDK writes (KVNET_ClientStart-
 * Record: H.264 or JPEG, untagged): their time is the picture count times the video stream's frame
 * period, KVNET_ReplayTotalTime their length, and KVNET_ReplaySeek starts at the key picture at or
 * before the target. A recording left without its index by a killed host is refused until
 * KVNET_RepairRecording has mended it. Returns the options before the call. Any thread. */
#define KVNET_FILE_PLAY_OWN_RECORDINGS 0x1u
KVNET_API uint32_t KVNET_SetFileOptions(uint32_t options);

/* --- display ------------------------------------------------------------------------------------ */
/* Non-zero draws the picture in the window turned by 180 degrees (from the next picture); with
 * KVNET_ClientVerticalFlip as well, the picture is only mirrored. Snapshots and recordings are not
 * turned. Returns the handle. */
KVNET_API KVNET_HANDLE KVNET_ClientRotate180(KVNET_HANDLE handle, int32_t value);
KVNET_API KVNET_HANDLE KVNET_ClientVerticalFlip(KVNET_HANDLE handle, int32_t value);
KVNET_API int32_t KVNET_ClientShowMDRegion(KVNET_HANDLE handle, uint32_t mode);
KVNET_API KVNET_HANDLE KVNET_ClientSetStreamPlayMode(KVNET_HANDLE handle, uint32_t mode);
KVNET_API void KVNET_VideoEnhanceMode(KVNET_HANDLE handle, int32_t mode);
KVNET_API int32_t KVNET_ClientSetWnd(KVNET_HANDLE handle, KVNET_HWND window);
KVNET_API int32_t KVNET_ClientRefreshWnd(KVNET_HANDLE handle);
/* Asks for a JPEG snapshot and returns at once: 1 means the request was taken, not that a file
 * exists. The client's display thread writes the file with the next picture it decodes (a paused
 * file client: the picture it shows): an MJPEG camera's JPEG as it arrived, an H.264 picture encoded
 * as JPEG. So the file comes only while the client decodes (view_enabled 1, KVNET_ClientStartView);
 * one request waits at a time, a second one before the first is served replaces its path, and a
 * client stopped first writes nothing.
 * Unless the host asks for the completion event (KVNET_SetCaptureNotify), no notification tells of
 * the file: a host learns that it was written by its appearance. The display thread makes, fills and closes it in one step, so a host
 * that finds it reads it once it ends with the JPEG end marker (FF D9); a file cut by a write error
 * is removed.
 * path: at most 255 bytes, with a folder part ("./shot.jpg"; a bare "shot.jpg" is refused), '\' an
 * ordinary character; missing folders are made, an existing file is replaced; a path that names a
 * folder or ends in '/' or '\' is refused. 0 for a refused path or a folder that cannot be made (the
 * log line says why), or a client without video. With the completion event on (our extension,
 * KVNET_SetCaptureNotify) a request is served with the view off too, from the next key frame. */
KVNET_API int32_t KVNET_ClientCapturePicture(KVNET_HANDLE handle, const char* path);
/* Our extension: snapshot completion. on 1: from now on KVNET_ClientCapturePicture returns the id of
 * the request it took (a positive number, unique in the process; 0 still means refused), and each
 * request so taken ends with exactly one KVNET_EVENT_CAPTURE, delivered like the other events (the
 * event callback, or else the notify window's message), whose detail holds the id and the result:
 * written or failed (on the display thread, after the file is closed or removed), replaced by a later
 * request (on the thread of that request), or cancelled by the client's stop (on the stopping thread).
 * on 0 (the default): the request returns 1 and no such event comes, as always. 1, or 0 for a null
 * handle, a client without video, or an on other than 0 or 1.
 * A request so taken does not wait for the view: a live client whose view is off decodes for it from
 * the next key frame, writes the snapshot from the decoded picture (as a file client does when nothing
 * is drawn) and then sleeps again; a request taken with the notification off waits for the view. */
KVNET_API int32_t KVNET_SetCaptureNotify(KVNET_HANDLE handle, int32_t on);
/* Our extension: the id of the snapshot request still waiting for a picture (also one taken with the
 * notification off), or 0 when none waits (or for a null handle). */
KVNET_API int32_t KVNET_ClientCapturePending(KVNET_HANDLE handle);
/* Our extension: how a live client presents its pictures. Mode 0 (the default) paces them at the
 * stream's frame rate as every client always has; mode 1 presents each picture as soon as it is
 * decoded, and when pictures have queued up decodes the older ones without showing them and shows the
 * newest (JPEG pictures left behind are not even decoded), for the least latency. File clients are
 * always paced. Takes effect at the next picture; any thread. 1, or 0 for a null handle or another
 * mode. */
KVNET_API int32_t KVNET_SetLiveLatency(KVNET_HANDLE handle, int32_t mode);

/* --- recording ---------------------------------------------------------------------------------- */
/* Paths of both recordings: at most 255 bytes, with a folder part ("./clip.avi"; a bare "clip.avi"
 * is refused), '\' an ordinary character of a name; missing folders are made (mode 0777 less the
 * umask) and an existing file is replaced. A recording is active from the call, but its file is begun
 * only at the next key frame (6/0, 6/2), and a file that no picture reached is removed at the stop.
 * Stopping the client stops both (6/1, 6/3). A start that fails returns 0 with a log line saying why
 * (no path, a bare file name, the folder or file that could not be made and errno's text). */
/* The normal recording, an AVI file. Returns 1 once the file is created, 0 for a refused path or a
 * file or folder that cannot be made. limit_s: the length in seconds, counted from this call (not
 * from 6/0) and checked at each picture; 0 or less is no limit. At the limit, at the AVI size limit
 * (4 GiB) or when the stream's format changes at a reconnection, the SDK stops the recording itself
 * on its receiver thread: 6/1, then 6/4. Called while a normal recording runs: returns 1 and changes
 * nothing (its path and limit stay). */
KVNET_API int32_t KVNET_ClientStartRecord(KVNET_HANDLE handle, const char* path, int32_t limit_s);
/* Writes the AVI index and header and closes the file; 6/1 is raised inside the call. 1 also when
 * no normal recording runs. */
KVNET_API int32_t KVNET_ClientStopRecord(KVNET_HANDLE handle);
/* The alarm recording, in the SDK's alarm recording format (KVNET_OpenFile plays it). seconds: its
 * length from this call, 0 or less for no limit; at the limit the SDK stops it: 6/3, then 6/5 (a
 * format change at a reconnection stops it with 6/3 alone). Called while an alarm recording runs, the
 * call extends it: path is ignored, and the recording now ends `seconds` from this call (0 or less:
 * at the next picture), but never later than 30 minutes after it began; returns 1. */
KVNET_API int32_t KVNET_ClientStartAlarmRecord(KVNET_HANDLE handle, const char* path, int32_t seconds);
/* Writes the key-frame index and closes the file; 6/3 is raised inside the call. 1 also when no
 * alarm recording runs. */
KVNET_API int32_t KVNET_ClientStopAlarmRecord(KVNET_HANDLE handle);
/* Ours: why the last recording of a kind (alarm 0: the normal recording, 1: the alarm recording)
 * ended. A write that fails (a full disk, a device gone) ends the recording as the SDK's own stop does
 * ((6,1) then (6,4); (6,3) then (6,5)), keeps in the file what reached it whole and logs why; then
 * *error is that write's errno (ENOSPC, EIO, ...). 0 for a recording that ended otherwise or still
 * runs; a new recording clears it. Returns 1, or 0 for a null handle or error pointer. Any thread. */
KVNET_API int32_t KVNET_GetRecordError(KVNET_HANDLE handle, int32_t alarm, int32_t* error);
/* Ours: a normal recording in gapless segments of `seconds` (1 to 86 400) in folder, named
 * PREFIX-YYYYMMDD-HHMMSS.avi by the local time of each segment's start ("-2", "-3", ... when that name
 * is taken). At the first key frame after the length the file ends ((6,1), (6,4)) and the next begins
 * with that frame ((6,0)): no picture is lost or written twice. KVNET_ClientStopRecord ends the last
 * one; a failed write or a file that cannot be made ends the recording with a log line. The prefix is
 * 1 to 63 bytes without '/'. Returns 1, or 0 for bad arguments, a file client or a recording already
 * running. Where the camera's RTCP sender reports give the stream's wall clock (the frame callback's
 * capture time), a segment's time is the camera's capture time of its first frame, in local time; the
 * first file, made by the call under the host's clock, takes that name before its (6,0). */
KVNET_API int32_t KVNET_ClientStartSegmentedRecord(KVNET_HANDLE handle, const char* folder, const char* prefix,
                                                   int32_t seconds);
/* Ours: the path of the normal recording's current (or last) file into buffer, NUL-terminated.
 * Returns 1, or 0 for a null handle or buffer, or a buffer too small. */
KVNET_API int32_t KVNET_ClientGetRecordPath(KVNET_HANDLE handle, char* buffer, int32_t size);
/* Ours: pre-recording. With seconds 1 to 30 the client keeps the last seconds of its stream (the
 * compressed pictures from a key frame on, and their sound) in a memory ring of its own, bounded by
 * the stream's rate (at most 48 MiB); a recording or alarm recording started while it is on begins
 * with those pictures, their times kept, instead of at the next key frame (its (6,0) or (6,2) comes
 * at the start). 0, the default, turns it off and frees the ring. Returns 1, or 0 for a null handle,
 * a file client or seconds outside 0..30 (with a log line). Any thread. */
KVNET_API int32_t KVNET_SetPreRecord(KVNET_HANDLE handle, int32_t seconds);
/* Ours: the container of the client's normal recordings and segmented recordings started from now
 * on (a running one keeps its own). KVNET_RECORD_FORMAT_AVI, the default, or KVNET_RECORD_FORMAT_MP4:
 * fragmented MP4 (an empty moov, then one fragment per picture, H.264 or H.265 pictures as received),
 * written through libavformat, which the SDK loads at run time (the library named by the environment
 * variable TOVEXLINK_AVFORMAT, or libavformat.so.59). The file reads while it is being written and,
 * after a crash of the host, up to its last whole fragment; segments are named PREFIX-...-HHMMSS.mp4.
 * The stream's sound goes in as AAC (16 kHz mono, from the decoded G.711/G.726, by libavcodec's
 * encoder); without an AAC encoder the file holds the pictures only (one log line per recording,
 * not per segment). Without a usable libavformat, or for a JPEG stream, KVNET_ClientStartRecord and
 * KVNET_ClientStartSegmentedRecord return 0 with a log line; AVI recordings are unaffected. Returns
 * 1, or 0 for a null handle, a file client or another format (with a log line). Any thread. */
#define KVNET_RECORD_FORMAT_AVI 0
#define KVNET_RECORD_FORMAT_MP4 1
KVNET_API int32_t KVNET_SetRecordFormat(KVNET_HANDLE handle, int32_t format);
/* Ours: repairs an AVI recording of this SDK that a killed host left without its index or final
 * header. Every whole chunk is kept, what lies behind the last one (a cut chunk) is cut off, and the
 * index and header are written for them; a whole recording is rewritten as it was. *pictures (may be
 * null) receives the pictures kept. Returns 1, or 0 with a log line when the file cannot be opened,
 * is no AVI recording of this SDK, holds no whole picture or cannot be written. Needs no client;
 * any thread, one call per file at a time. (An alarm recording needs no repair: its player rebuilds
 * its index.) */
KVNET_API int32_t KVNET_RepairRecording(const char* path, int32_t* pictures);

/* --- audio and talk-back ------------------------------------------------------------------------ */
KVNET_API int32_t KVNET_ClientPlayAudio(KVNET_HANDLE handle);
KVNET_API int32_t KVNET_ClientStopAudio(KVNET_HANDLE handle);
/* Tovexlink's own extension: the loudness of the client's sound, percent (0 silence .. 100, the
 * default, the samples as they arrive). Each sample is scaled by percent / 100 (toward zero) from
 * the next buffer played on; it holds across KVNET_ClientPlayAudio and StopAudio. Returns 1, or 0 for
 * an unknown handle or a percent outside 0 .. 100 (nothing changes then). Any thread. */
KVNET_API int32_t KVNET_ClientSetVolume(KVNET_HANDLE handle, int32_t percent);
/* 0 for a file client, and when the capture device cannot be opened (a log line says why). */
KVNET_API int32_t KVNET_ClientStartTalk(KVNET_HANDLE handle);
KVNET_API void KVNET_ClientStopTalk(KVNET_HANDLE handle);

/* --- camera control (each call is one HTTP exchange on the caller's thread) --------------------- */
/* An exchange ends with its reply: the Content-Length bytes after the reply's header, else the
 * camera's close (at most 2048 bytes). It returns 0 once 10 s have passed from the request without a
 * whole reply, however slowly the camera sends it. KVNET_ClientStopAlarm waits 3 s at most. */
/* GET /goform/ptz.cgi?action=ACTION&AddrID=ADDRESS&Speed=SPEED&PresetName=PRESET on the camera's HTTP
 * port; 1 when the reply holds "OK!". The SDK passes the four numbers through unchanged: which
 * movement an action code means is the camera's own list. tovexplay's keys send 1 up, 2 down,
 * 3 left, 4 right, 5 zoom in and 6 zoom out unless told others (--ptz-codes). address is the PTZ
 * head's address on the camera (AddrID, usually 1), preset the number of a preset position for the
 * actions that take one (else 0), speed the movement's speed.
 * Blocks for the connection (TOVEXLINK_CGI_CONNECT_WAIT_MS) and then for the reply, as above. */
KVNET_API int32_t KVNET_ClientPTZCtrl(KVNET_HANDLE handle, int32_t action, int32_t address, int32_t preset, int32_t speed);
/* Our extension: on an onvif:// client the action codes are these (the default codes of tovexplay's
 * keys), address is not used, speed 1..10 is the move's speed in tenths of the camera's full speed
 * (0 or less: half, above 10: full), and preset is the number of a preset: the camera's preset named
 * (or whose token is) that decimal number; SET_PRESET names a new one so or moves an existing one to
 * where the head stands. A move lasts until STOP (or the camera's own time-out). Each call makes a few
 * SOAP exchanges (clock, services, profiles, the operation), each bounded to 10 s; 0 with a log line
 * when the camera or its profile offers no PTZ, or refuses. KVNET_ClientGetVideoParam gives each
 * setting as {value, 0, 255}, the camera's value scaled from the range its imaging options give
 * ({0, 0, 0} for a setting it does not offer);
 * KVNET_ClientSetVideoParam scales 0..255 back onto that range (use_default: the middle of each
 * range), and leaves out a setting the camera does not offer. */
#define KVNET_ONVIF_PTZ_STOP 0
#define KVNET_ONVIF_PTZ_UP 1
#define KVNET_ONVIF_PTZ_DOWN 2
#define KVNET_ONVIF_PTZ_LEFT 3
#define KVNET_ONVIF_PTZ_RIGHT 4
#define KVNET_ONVIF_PTZ_ZOOM_IN 5
#define KVNET_ONVIF_PTZ_ZOOM_OUT 6
#define KVNET_ONVIF_PTZ_GOTO_PRESET 7
#define KVNET_ONVIF_PTZ_SET_PRESET 8
#define KVNET_ONVIF_PTZ_HOME 9
/* Each pointer receives 3 bytes {value, minimum, maximum} of its setting (a null pointer is skipped);
 * nothing is written on failure. */
KVNET_API int32_t KVNET_ClientGetVideoParam(KVNET_HANDLE handle, uint8_t* brightness, uint8_t* contrast, uint8_t* saturation, uint8_t* sharpness);
KVNET_API int32_t KVNET_ClientSetVideoParam(KVNET_HANDLE handle, int32_t brightness, int32_t contrast, int32_t saturation, int32_t sharpness, int32_t use_default);
KVNET_API int32_t KVNET_ClientGetMDInfo(KVNET_HANDLE handle, KVNET_MD_INFO* info);
KVNET_API int32_t KVNET_ClientSaveMDInfo(KVNET_HANDLE handle, const KVNET_MD_INFO* info);
KVNET_API int32_t KVNET_ClientSaveMDSensitive(KVNET_HANDLE handle, int32_t sensitivity);
/* Asks the camera to stop the alarm numbered `alarm` (the camera's alarm input or device number; the
 * viewer control passes its device number): one command on the camera's alarm command port, the
 * port of server_address (80 when it names none), not the HTTP port; three lines, each ended by '\n':
 *   CMD:ALARM MCTP/1.0 CS
 *   @1@<alarm>@<profile_number>
 *   END
 * 1 when the camera confirmed (a reply of three lines whose second is @n@n@1), 0 otherwise and for a
 * source_kind of 2. Blocks up to 3 s for the connection and 3 s for the reply. */
KVNET_API int32_t KVNET_ClientStopAlarm(KVNET_HANDLE handle, int32_t alarm);

/* --- decoded pictures and talk-back samples of the host (our extension) -----------------------------
 * Decoded pictures out. KVNET_SetPictureCallback(handle, callback, user) registers one callback per
 * client that receives every picture the client decodes, after decoding and before it is drawn, as
 * 8-bit YUV 4:2:0 planes (chroma planes of (width + 1) / 2 x (height + 1) / 2). A client decodes while
 * its view is on, while a picture callback is registered or while a picture request
 * (KVNET_RequestPicture) waits; with none of these a live client decodes nothing, as always. A live
 * client that starts decoding for the callback or a request does so from the next key frame. Live and
 * file clients alike. A snapshot (KVNET_ClientCapturePicture) is still written only while the view is
 * on, as always, unless its completion event was asked for (KVNET_SetCaptureNotify). The planes are the decoder's own: valid during the call only (copy what you
 * keep). The callback runs on the client's decoder thread and holds up that client's pictures while it
 * runs: keep it short. An exception thrown out of it is caught and counted (KVNET_GetPictureFaults),
 * and the client goes on. A null callback clears it; the call returns only once no call of the old
 * callback runs (it may be made from inside the callback, which then ends its own call). Returns 1, or
 * 0 for a null handle. Any thread. The structure begins with its size: a host reads only the fields
 * that size covers, so that later versions may add fields at the end. */
typedef struct KVNET_PICTURE {
  uint32_t size;             /* sizeof(KVNET_PICTURE) of the SDK that fills it */
  int32_t width, height;     /* pixels */
  const uint8_t* y;          /* luma plane */
  const uint8_t* u;          /* Cb plane */
  const uint8_t* v;          /* Cr plane */
  int32_t y_stride;          /* bytes from one luma row to the next */
  int32_t uv_stride;         /* bytes from one chroma row to the next (both chroma planes) */
  int32_t codec;             /* KVNET_VIDEO_JPEG, KVNET_VIDEO_H264 or KVNET_VIDEO_H265 */
  uint32_t rtp_time;         /* a live client: the RTP timestamp of the frame (90 kHz clock); 0 for a file */
  int64_t receive_time_us;   /* when the frame's last byte reached the client: CLOCK_MONOTONIC, microseconds */
  int32_t file_time_ms;      /* a file client: the picture's time in the recording, ms; 0 live */
} KVNET_PICTURE;
typedef void (*KVNET_PICTURE_CALLBACK)(KVNET_HANDLE handle, const KVNET_PICTURE* picture, void* user);
KVNET_API int32_t KVNET_SetPictureCallback(KVNET_HANDLE handle, KVNET_PICTURE_CALLBACK callback, void* user);
/* The exceptions thrown out of the client's picture callback and picture-request callbacks, counted
 * since the client started; 0 for a null handle. Any thread. */
KVNET_API uint32_t KVNET_GetPictureFaults(KVNET_HANDLE handle);

/* One picture on request, as 32-bit BGRA (bytes B, G, R, A = 255; stride width * 4), scaled once from
 * the next picture the client decodes to width x height (both 0: the picture's own size; else each 1
 * to 4096), with the scaler the window uses. A request made while the view is off makes the client
 * decode from the next key frame until the request is served. It completes once, with one result:
 *   KVNET_PICTURE_READY      the picture (on the decoder thread)
 *   KVNET_PICTURE_FAILED     the picture could not be scaled (a log line says why; decoder thread)
 *   KVNET_PICTURE_REPLACED   a later request replaced this one first (on the thread of that request)
 *   KVNET_PICTURE_CANCELLED  the client stopped (KVNET_ClientStop, KVNET_CloseFile) first (on its thread)
 * With a callback, the result comes as a call of it (bgra is null, width and height 0, unless READY;
 * the pixels are valid during the call only). With a null callback the host polls: KVNET_PollPicture
 * copies a ready picture into buffer (at least width * 4 * height bytes), which ends the request.
 * KVNET_RequestPicture returns 1 when the request is taken, or 0 for a null handle or a size outside
 * the rules (with a log line). Any thread. */
#define KVNET_PICTURE_NONE 0         /* KVNET_PollPicture: no request (or it was taken already) */
#define KVNET_PICTURE_READY 1
#define KVNET_PICTURE_WAITING 2      /* KVNET_PollPicture: the request still waits for a picture */
#define KVNET_PICTURE_REPLACED 3
#define KVNET_PICTURE_CANCELLED 4
#define KVNET_PICTURE_FAILED 5
#define KVNET_PICTURE_SHORT_BUFFER 6 /* KVNET_PollPicture: buffer smaller than the picture; it stays ready */
typedef void (*KVNET_PICTURE_READY_CALLBACK)(KVNET_HANDLE handle, int32_t result, const uint8_t* bgra,
                                             int32_t width, int32_t height, void* user);
KVNET_API int32_t KVNET_RequestPicture(KVNET_HANDLE handle, int32_t width, int32_t height,
                                       KVNET_PICTURE_READY_CALLBACK callback, void* user);
/* The state of a polled request (a KVNET_PICTURE_* value; NONE for a null handle). READY copies the
 * picture into buffer and ends the request; READY, FAILED and SHORT_BUFFER set *width and *height
 * (when not null) to the picture's size. FAILED also ends the request. Any thread. */
KVNET_API int32_t KVNET_PollPicture(KVNET_HANDLE handle, uint8_t* buffer, int32_t size, int32_t* width,
                                    int32_t* height);

/* Talk-back with the host as the source of the sound: like KVNET_ClientStartTalk (the same talk
 * connection, encoding and packets, a running talk-back replaced), but no capture device is opened:
 * the host queues 16 kHz mono 16-bit PCM with KVNET_ClientTalkSamples, which is sent at its real rate
 * in 20 ms frames (320 samples; a frame waits until all of its samples are queued). Samples queued
 * before the camera has accepted the talk connection (or while it is being made again) wait for it.
 * KVNET_ClientStopTalk ends it and drops what is queued. 1 when started, 0 for a null handle, a file client or a camera
 * named by a URL (with a log line). */
KVNET_API int32_t KVNET_ClientStartTalkFromHost(KVNET_HANDLE handle);
/* Queues count samples for a talk-back started by KVNET_ClientStartTalkFromHost. The queue holds one
 * second (16 000 samples): the result is the number of samples taken from the front of samples, fewer
 * than count (down to 0) when the queue is full, as it becomes when a host sends faster than real
 * time; the rest are the host's to send again later. -1 for a null handle, a null samples with count
 * > 0, a negative count, or a client without talk-back from the host. Any thread. */
#define KVNET_TALK_QUEUE_SAMPLES 16000
KVNET_API int32_t KVNET_ClientTalkSamples(KVNET_HANDLE handle, const int16_t* samples, int32_t count);


/* --- frames and sound out to the host (our extension) ---------------------------------------------
 * A host that wants the stream itself, not only the picture in a window, registers per client:
 *   KVNET_SetFrameCallback  every compressed frame as the client receives it: an H.264 or H.265 access
 *                           unit in Annex B (start codes 00 00 00 01; at key frames with its parameter
 *                           sets in front, as recordings get them), a whole JPEG image (SOI to EOI), or
 *                           one voice frame (the camera's G.711/G.726 bytes, as they came in RTP);
 *   KVNET_SetSoundCallback  the decoded sound: 16-bit mono PCM at 16 kHz, block by block, whether or not
 *                           the client plays it (KVNET_ClientPlayAudio).
 * Both work for live clients (every kind of server_address) and for file clients (KVNET_OpenFile:
 * frames come as the file is read, a few ahead of what is shown, from the moment it opens; none comes
 * while a seek waits to be served, and after it they come again from the key frame it went to. A host
 * that wants a whole file sets the frame callback, calls KVNET_ReplaySeek(handle, 0) and takes the
 * frames whose seek_count is higher than before the call: those come from the file's start, in order,
 * each once). An H.264 alarm file's frame comes once it is read whole; the sound of an AVI file comes
 * as PCM only (it holds no voice frames).
 *
 * Threads: the callbacks run on the client's receiving thread (the receiver of a live client, the
 * file reader of a file client), one call at a time per client. They must be short: while one runs,
 * the client receives nothing (other clients are not held up). A host that needs more copies the
 * bytes and hands them to a thread of its own; data pointers are valid only during the call. An
 * exception thrown out of a callback is caught, counted (KVNET_ClientCallbackErrors) and the client
 * goes on.
 * Setting a callback again replaces it (and its user pointer); NULL clears it. Both calls return only
 * once no call of the callback they replace is running (unless made from inside that callback), so
 * that the host may free `user` then. Calls from the host's thread; 1, or 0 for a null handle. */
typedef struct KVNET_FRAME_INFO {
  uint32_t size;            /* sizeof(KVNET_FRAME_INFO): later versions append fields */
  int32_t codec;            /* a KVNET_VIDEO_* code, or a KVNET_AUDIO_* code for a voice frame */
  int32_t is_audio;         /* 1 for a voice frame */
  int32_t key_frame;        /* 1: decoding can begin here (IDR/IRAP, every JPEG image, every voice frame) */
  int32_t stream_index;     /* 0; 1 for the second video stream of profile 2 (stream_play_mode) */
  int32_t length;           /* bytes at data */
  const uint8_t* data;      /* the frame's bytes, valid during the call */
  uint32_t rtp_time;        /* live: the frame's RTP timestamp (video 90 kHz; sound its clock); files: 0 */
  uint32_t file_time_ms;    /* files: the frame's time in the file (its ticks); live: 0 */
  int64_t receive_time_us;  /* the host's wall clock (CLOCK_REALTIME, microseconds since 1970) at hand-over */
  int64_t capture_time_us;  /* the camera's wall clock at capture (microseconds since 1970), from the
                               RTCP sender reports of the stream; 0 until the first report, and always
                               for cameras that send none (the native camera) and for files */
  uint32_t seek_count;      /* files: how many seeks (KVNET_ReplaySeek) the file client had served when it
                               read the frame; live: 0 (see the file clients above) */
} KVNET_FRAME_INFO;
typedef void (*KVNET_FRAME_CALLBACK)(KVNET_HANDLE handle, const KVNET_FRAME_INFO* frame, void* user);
KVNET_API int32_t KVNET_SetFrameCallback(KVNET_HANDLE handle, KVNET_FRAME_CALLBACK callback, void* user);

typedef struct KVNET_SOUND_INFO {
  uint32_t size;            /* sizeof(KVNET_SOUND_INFO) */
  int32_t sample_rate;      /* 16000 */
  int32_t sample_count;     /* samples at samples (mono) */
  const int16_t* samples;   /* valid during the call */
  uint32_t rtp_time;        /* live: the RTP timestamp of the voice frame the block was decoded from; files: 0 */
  uint32_t file_time_ms;    /* files: the time of the block's record in an alarm file; otherwise 0 */
  int64_t receive_time_us;  /* as in KVNET_FRAME_INFO */
  int64_t capture_time_us;  /* as in KVNET_FRAME_INFO (of the sound stream's sender reports) */
} KVNET_SOUND_INFO;
typedef void (*KVNET_SOUND_CALLBACK)(KVNET_HANDLE handle, const KVNET_SOUND_INFO* sound, void* user);
KVNET_API int32_t KVNET_SetSoundCallback(KVNET_HANDLE handle, KVNET_SOUND_CALLBACK callback, void* user);
/* How many calls of the client's frame and sound callbacks ended in an exception (caught by the SDK);
 * 0 for a null handle. Any thread. */
KVNET_API uint32_t KVNET_ClientCallbackErrors(KVNET_HANDLE handle);

#ifdef __cplusplus
}
#endif

#endif /* TOVEXLINK_EXPORTS_H */
