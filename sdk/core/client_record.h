// The client record: the one object that stands for a camera connection or an opened recording.
// Its address is the client handle; every worker object of the client keeps a pointer to it and reads
// and writes its fields directly. Fields that the host writes and workers poll (or the other way
// round) are Polled<> (relaxed atomics of the same size).
//
// Who writes each field, by the names of the client's threads: "start" is KVNET_ClientStart before
// any worker runs (read-only for everyone afterwards); "host" is the host's thread in the exports;
// "receiver" the source's receiver (the RTSP receiver of a live client, the file reader of a file
// client); "display" the decoder and display thread; "sound" the sound player's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "sdk/exports.h"
#include "sdk/core/picture_tap.h"
#include "sdk/core/host_tap.h"
#include "sdk/core/polled.h"
#include "sdk/core/receive_loss.h"
#include "sdk/core/talk_samples.h"

class CBufferConduit;
class CAVSource;
class CAVSound;
class CTalk2VS;
class IRecord;

// The host parameter record as the SDK keeps it: the byte layout of KVNET_HOST_PARAM. Written at start;
// afterwards the host writes the Polled fields through the exports (the renderer too, for
// video_window and enhance_mode, on the host's thread), the rest stays as the host gave it.
struct HostRecord {
  Polled<int16_t> source_kind;
  Polled<int16_t> view_enabled;
  int32_t profile_number{};
  Polled<int32_t> stream_play_mode;
  Polled<uint32_t> video_window;
  uint32_t notify_window{};
  uint32_t notify_message{};
  Polled<uint8_t> enhance_mode;
  uint8_t reserved_25[15]{};
  uint32_t callback_user_data{};
  char server_address[161]{};
  char user_name[32]{};
  char reserved_237{};
  char password[64]{};
  char reserved_302[2]{};
  int32_t http_port_param{};

  HostRecord() = default;
  // Copies the host's record field by field (the reserved bytes are not read).
  void CopyFrom(const KVNET_HOST_PARAM& p);
};

static_assert(sizeof(HostRecord) == 308);
static_assert(sizeof(KVNET_HOST_PARAM) == 308);
#define TOVEX_HOST_OFFSET(field, off)                        \
  static_assert(offsetof(HostRecord, field) == (off));        \
  static_assert(offsetof(KVNET_HOST_PARAM, field) == (off))
TOVEX_HOST_OFFSET(source_kind, 0);
TOVEX_HOST_OFFSET(view_enabled, 2);
TOVEX_HOST_OFFSET(profile_number, 4);
TOVEX_HOST_OFFSET(stream_play_mode, 8);
TOVEX_HOST_OFFSET(video_window, 12);
TOVEX_HOST_OFFSET(notify_window, 16);
TOVEX_HOST_OFFSET(notify_message, 20);
TOVEX_HOST_OFFSET(enhance_mode, 24);
TOVEX_HOST_OFFSET(callback_user_data, 40);
TOVEX_HOST_OFFSET(server_address, 44);
TOVEX_HOST_OFFSET(user_name, 205);
TOVEX_HOST_OFFSET(password, 238);
TOVEX_HOST_OFFSET(http_port_param, 304);
#undef TOVEX_HOST_OFFSET
static_assert(sizeof(KVNET_CLIENT_PARAM) == 12);
static_assert(offsetof(KVNET_CLIENT_PARAM, video_payload) == 6);
static_assert(offsetof(KVNET_CLIENT_PARAM, stream_bit_rate) == 8);
static_assert(sizeof(KVNET_MD_INFO) == 260);

struct MdRegion {
  Polled<int32_t> left, top, right, bottom;
};

struct ClientRecord {
  HostRecord host;

  Polled<int32_t> is_file_source;  // start
  // host, under the recorder's record_lock (record_path, the normal recording's) or alarm_lock
  // (alarm_record_path); the recorder reads them under the same lock.
  char record_path[256]{};
  // host, under the display's capture lock; the display thread reads it under that lock.
  char capture_path[256]{};
  char alarm_record_path[256]{};
  // host, under the recording's lock as for the paths; the receiver reads them.
  Polled<uint32_t> record_start_tick;
  Polled<uint32_t> record_limit_ms;
  Polled<uint32_t> alarm_record_start_tick;
  Polled<uint32_t> alarm_record_limit_ms;
  // start
  char host_name[256]{};
  uint16_t address_port{};
  uint16_t http_port{};
  Polled<int32_t> client_state;   // receiver (start sets the first state)
  Polled<int32_t> received_kbps;  // receiver
  Polled<int32_t> decoded_rate;   // display
  Polled<uint32_t> pictures_decoded;  // display: every picture decoded since the client started
  ReceiveLossCounters receive_loss;   // the live source's RTP over UDP (zero over TCP)
  // receiver (the camera's motion messages), host (KVNET_ClientGetMDInfo); the display thread reads them
  MdRegion md_regions[16];
  Polled<uint32_t> md_region_ticks[16];  // receiver
  Polled<uint32_t> md_display_mode;      // host
  Polled<uint32_t> alarm_region_bits;    // receiver
  Polled<int32_t> decoded_width, decoded_height;  // display
  Polled<int32_t> window_width, window_height;    // display (drawing) and host (a new window)
  Polled<int32_t> vertical_flip;  // host
  Polled<int32_t> rotate_180;     // host
  // The stream's format: start (defaults), then the receiver (the handshake, a file's header);
  // host, display and recorder read them.
  Polled<int32_t> video_width;
  Polled<int32_t> video_height;
  Polled<int32_t> frame_rate;  // also display: clamps a rate it cannot pace
  Polled<uint32_t> stream_bit_rate;
  Polled<int32_t> restore_frame;    // host
  Polled<int32_t> decoder_backlog;  // display (receiver: 0 at a new stream)
  Polled<int32_t> audio_play;       // host (start sets the first value)
  Polled<int32_t> audio_end_flag;   // sound and receiver (file playback's end of sound)
  Polled<int32_t> audio_volume{100};  // host (KVNET_ClientSetVolume): percent the sound player scales by
  Polled<uint8_t> audio_codec;
  Polled<uint8_t> video_payload;
  Polled<uint32_t> vendor_server;
  int32_t pacing_timer[4]{};  // the display thread's own
  // File playback: host asks (speed, state, step, seek target, seek while paused), the receiver
  // (seek_pending cleared, base time, totals, position) and display (position, step and paused-seek
  // cleared) answer.
  Polled<int32_t> replay_speed;
  Polled<int32_t> replay_state;
  Polled<int32_t> step_pending;
  Polled<uint32_t> replay_base_time;
  Polled<uint32_t> replay_total_s;
  Polled<uint32_t> replay_current_s;
  Polled<uint32_t> seek_target_s;
  Polled<int32_t> seek_pending;
  Polled<int32_t> seek_while_paused;
  Polled<int32_t> display_busy;  // display
  Polled<int32_t> live_latency;  // host (KVNET_SetLiveLatency): 0 paced, 1 newest picture at once
  ClientRecord* handle_value = nullptr;  // start; not owned: the record's own address, the host's handle
  Polled<int32_t> vert_blank;  // host (start sets the first value)
  char file_path[260]{};       // start
  // The host's picture callback and picture request (KVNET_SetPictureCallback, KVNET_RequestPicture);
  // host and display, through its own locks.
  PictureTap picture_tap;
  // The sound of a talk-back from the host (KVNET_ClientStartTalkFromHost): host and talk sender.
  TalkSamples talk_samples;
  // The host's frame and sound callbacks (host sets them, receiver calls them) and the stream's
  // sender-report clocks (receiver).
  HostTaps taps;

  // Owned; the client's destruction releases them in the order source, sound, video conduit, audio
  // conduit, talk, recorder. The parts are of upper floors and named here only: constructor and destructor are defined
  // where all their types are complete (sdk/api/client_lifecycle.cpp).
  std::unique_ptr<CAVSource> source;
  std::unique_ptr<CAVSound> sound;
  std::unique_ptr<CBufferConduit> video_conduit;
  std::unique_ptr<CBufferConduit> audio_conduit;
  std::unique_ptr<CTalk2VS> talk;  // while talk-back is active, else null
  std::unique_ptr<IRecord> recorder;
  // Second references to the conduits, not owned: the ones sources and the display thread read. Set
  // at start.
  CBufferConduit* video_conduit_ref = nullptr;
  CBufferConduit* audio_conduit_ref = nullptr;

  ClientRecord();
  ~ClientRecord();
  ClientRecord(const ClientRecord&) = delete;
  ClientRecord& operator=(const ClientRecord&) = delete;

  // Splits host.server_address into host_name and address_port: the port follows the last ':' (the
  // first character is never the separator); without one the port is 80.
  void SplitServerAddress();
};

// The client record behind a handle, or null.
inline ClientRecord* ClientFromHandle(KVNET_HANDLE h) { return static_cast<ClientRecord*>(h); }
