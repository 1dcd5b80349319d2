// What the simulator serves, as set on the command line (options.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/camsim/audio_encoder.h"
#include "tools/camsim/onvif_config.h"

namespace camsim {

enum class VideoCodec { kH264, kJpeg, kH265 };

struct VideoConfig {
  VideoCodec codec = VideoCodec::kH264;
  int width = 640;
  int height = 480;
  int fps = 25;
  int kbps = 2048;  // H.264 bit rate, and the rate the banner states, in units of 1 024 bit/s
  int gop = 25;
  int slices = 1;
  int threads = 1;
  std::string preset = "ultrafast";
  int noise = -1;  // percent of the picture height; -1: 10 for H.264, 0 for JPEG
  int jpeg_quality = 75;
  bool jpeg_422 = false;
  int jpeg_restart = 0;
  bool jpeg_one_table = false;
  bool jpeg_eoi = true;
  std::string file;    // Annex B or MJPEG file instead of the test picture
  bool stap_a = false; // keep the muxer's STAP-A packets
  int rtp_size = 1400;

  int noise_percent() const { return noise >= 0 ? noise : (codec != VideoCodec::kJpeg ? 10 : 0); }
  // Streams of equal keys are one stream, encoded once.
  std::string Key() const;
};

struct AudioConfig {
  AudioCodec codec = AudioCodec::kPcmu;
  int tone_hz = 440;
  std::string Key() const;
};

enum class Banner { kLong, kShort, kNone };

struct MotionRegion {
  int index = 0;
  int left = 0, top = 0, right = 0, bottom = 0;
};

struct Config {
  int cameras = 1;
  std::string bind = "127.0.0.1";
  int http_port = 0;
  int address_port = 0;
  int rtsp_port = 0;
  bool single_port = false;
  int control_port = 0;

  VideoConfig video;
  std::optional<VideoConfig> second_video;  // channel 6, for profile 2
  AudioConfig audio;
  Banner banner = Banner::kLong;

  double motion_interval_s = 2.0;
  std::vector<MotionRegion> motion_regions{{3, 10, 20, 110, 220}};

  std::vector<std::string> faults;
  int play_delay_ms = 20;
  int split_gap_ms = 50;
  size_t client_queue_bytes = 4 << 20;

  // The login the tunnel-login fault and the standard RTSP mode's --auth ask for.
  std::string user = "admin";
  std::string password = "admin";

  OnvifConfig onvif;
  // The standard RTSP mode (RFC 2326 with SDP) on the RTSP port, for requests to this path; empty: off.
  std::string rtsp_path;
  std::string auth = "none";  // none, basic, digest-md5, digest-sha256, digest-both
  int session_timeout_s = 60;
  double rtcp_interval_s = 2.0;
  double rtcp_clock_offset_s = 0;  // added to the wall clock the sender reports give
  int rtsp_frames = 0;  // pictures each session sends from its first key frame, then none; 0: no end
  std::string transport = "tcp";  // tcp, udp or both: what SETUP accepts
  // What happens to each RTP packet sent over UDP, in percent, from a generator seeded per session.
  double udp_loss = 0, udp_reorder = 0, udp_duplicate = 0;
  uint32_t udp_seed = 1;

  std::string talk_wav;
  std::string log;
  bool frame_log = true;
};

}  // namespace camsim
