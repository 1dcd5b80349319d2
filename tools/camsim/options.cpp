/*
 * Turns the command line into a Config. ParseCommandLine binds options to Config fields or to
 * local strings, lets CLI11 parse and check single values, then converts the strings and tests the
 * combinations that CLI11 cannot judge. Those later steps build on each other: the RTSP path and
 * the codec must be settled before the checks that read them. Errors go through Fail, which prints
 * to stderr and sets exit status 2. The Key functions join the settings of a stream into one
 * string, so that equal settings give equal strings.
 */
#include "tools/camsim/options.h"

#include <cstdio>
#include <iostream>
#include <tuple>

#include <CLI/CLI.hpp>

#include "tools/camsim/control.h"
#include "tools/camsim/faults.h"
#include "tools/camsim/onvif_options.h"
#include "tools/camsim/text.h"

namespace camsim {

// A field that changes the stream must be added here, or two different configurations would give
// the same key. The slashes keep neighbouring numbers apart, and the file name comes last because
// it is the one free text and may hold slashes itself. Noise enters as the result of
// noise_percent(), not as the raw field.
std::string VideoConfig::Key() const {
  return std::to_string(static_cast<int>(codec)) + "/" + std::to_string(width) + "x" + std::to_string(height) + "@" +
         std::to_string(fps) + "/" + std::to_string(kbps) + "/" + std::to_string(gop) + "/" + std::to_string(slices) +
         "/" + std::to_string(threads) + "/" + preset + "/" + std::to_string(noise_percent()) + "/" +
         std::to_string(jpeg_quality) + "/" + std::to_string(jpeg_422) + "/" + std::to_string(jpeg_restart) + "/" +
         std::to_string(jpeg_one_table) + "/" + std::to_string(jpeg_eoi) + "/" + std::to_string(stap_a) + "/" +
         std::to_string(rtp_size) + "/" + file;
}

std::string AudioConfig::Key() const {
  return std::to_string(static_cast<int>(codec)) + "/" + std::to_string(tone_hz);
}

namespace {

// Hand-written help text shown after the option list, followed by the control and fault help.
// Nothing ties it to the code, so a changed port rule, log event or exit status has to be changed
// here too.
const char* const kFooter =
    "\n"
    "Ports: camera i (0..N-1) listens on --http-port + i, --address-port + i and --rtsp-port + i; a\n"
    "base of 0 takes any free port for every camera. Every port understands every protocol: the\n"
    "HTTP tunnel (GET and POST /camera-media/profileN), the control pages (/goform/ptz.cgi,\n"
    "image.cgi, mdregion.cgi), talk-back (GET /Talking?Encode=PCMU), the alarm command\n"
    "(CMD:ALARM MCTP/1.0 CS) and plain RTSP (rtsp://HOST:PORT/camera-media/profileN).\n"
    "\n"
    "Standard RTSP: with --rtsp-path PATH the RTSP port also serves rtsp://HOST:PORT/PATH as a camera\n"
    "of RFC 2326 with SDP would: OPTIONS, DESCRIBE, SETUP (interleaved TCP, or see --transport), PLAY,\n"
    "PAUSE, GET_PARAMETER, SET_PARAMETER, TEARDOWN; tracks PATH/trackID=0 (video) and trackID=1 (sound);\n"
    "with --transport udp or both, RTP over UDP to the client_port pair (udp_fault logs each packet the\n"
    "--udp-* faults lost, delayed or duplicated; frame_sent gives first_seq and last_seq);\n"
    "the --auth login on every method but OPTIONS; the session closed after --session-timeout seconds\n"
    "without a request; RTCP sender reports on each track's odd channel. Log events: auth_ok,\n"
    "auth_refused (with the reason), rtcp_sr, session_timeout, video_ended (--rtsp-frames: the\n"
    "pictures sent and which were key frames). Logged requests show no credentials.\n"
    "\n"
    "Ready line: once every port is bound and every stream is open, one line of JSON goes to stdout:\n"
    "  {\"cameras\":[{\"address\":P,\"http\":P,\"index\":0,\"rtsp\":P},...],\"control\":P,\"event\":\"ready\",\"pid\":N}\n"
    "Nothing else is written to stdout unless --log -.\n"
    "\n"
    "Log: --log writes one JSON object per line: \"t_us\" (CLOCK_MONOTONIC microseconds), \"ev\" (event:\n"
    "connection_open, connection_closed, http_request, rtsp_request, rtsp_reply, stream_started,\n"
    "teardown, frame_sent, frame_dropped, cgi, talk_request, talk_packet, talk_bad_packet, talk_end,\n"
    "alarm, fault, fault_set, fault_cleared, control, ...), \"cam\", \"conn\" and the event's fields.\n"
    "frame_sent has stream, index, channel, key and capture_us (when the picture was made).\n"
    "\n"
    "Stops cleanly on SIGINT or SIGTERM (exit status 0). A bad command line exits with status 2,\n"
    "a start-up failure (port in use, unreadable file) with status 1.\n"
    "\n";

struct Size {
  int width = 0, height = 0;
};

// Reads "640x480" as 640 and 480, and leaves *size untouched on failure. The bound of 100000 only
// keeps the numbers within an int; the limits of a picture are the business of CheckSize.
bool ParseSize(const std::string& text, Size* size) {
  auto parts = Split(text, 'x');
  if (parts.size() != 2) return false;
  auto w = ParseInt(parts[0], 1, 100000), h = ParseInt(parts[1], 1, 100000);
  if (!w || !h) return false;
  *size = {static_cast<int>(*w), static_cast<int>(*h)};
  return true;
}

// Returns the reason a size is refused, or an empty string when it is accepted.
std::string CheckSize(const Size& s, VideoCodec codec) {
  if (s.width < 64 || s.width > 1920 || s.height < 64 || s.height > 1080)
    return "picture size must be within 64x64 .. 1920x1080";
  // A width of 650 is refused, as 650 % 16 is 10. Height needs only a multiple of 8, which lets
  // 1080 (135 * 8) through although it is no multiple of 16.
  if (s.width % 16 != 0 || s.height % 8 != 0) return "picture width must be a multiple of 16 and height of 8";
  // RFC 2435 sends the width in units of 8 in one byte; receivers read 64 as 2 560 pixels.
  if (codec == VideoCodec::kJpeg && s.width == 512) return "a JPEG width of 512 cannot be sent (the width byte 64 means 2560)";
  return {};
}

// Returns false in every case so that a caller can report and leave in one statement. Writing to
// stderr keeps stdout free for the ready line.
bool Fail(const std::string& message, int* exit_code) {
  std::cerr << "tovex-camsim: error: " << message << "\nRun with --help for more information.\n";
  *exit_code = 2;
  return false;
}

}  // namespace

// Returns true when the program should run; *exit_code is then left alone. On false the caller
// should end with *exit_code, which is 0 after --help and 2 after an error. *config may be partly
// filled by then, since options write into it during the parse.
bool ParseCommandLine(int argc, char** argv, Config* config, int* exit_code) {
  Config& c = *config;
  CLI::App app{"tovex-camsim: a simulated IP camera (HTTP-tunnelled RTSP, plain RTSP, control pages,\n"
               "talk-back, alarm command) with live H.264/JPEG pictures and G.711/G.726 sound.",
               "tovex-camsim"};
  app.footer(std::string(kFooter) + kControlHelp + "\n" + kFaultHelp);
  // The option defaults set below must come before the first add_option, because CLI11 copies them
  // into each option as it is added.
  app.get_formatter()->column_width(34);
  // An option given twice takes its last value (scripts append to a base command line).
  app.option_defaults()->always_capture_default()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  // These hold options whose text needs converting after the parse. Their initial values are the
  // real defaults and also what the help shows, since defaults are captured when an option is
  // added.
  std::string video = "h264", size_text = "640x480", sampling = "420", audio = "pcmu", banner = "long";
  std::string second_text;
  std::vector<std::string> regions;
  bool jpeg_no_eoi = false;
  bool no_frame_log = false;
  // The option counts KiB while the Config field counts bytes, so the default is divided here and
  // the result multiplied back after the parse.
  int queue_kb = static_cast<int>(c.client_queue_bytes / 1024);

  app.add_option("--cameras", c.cameras, "Number of cameras, on consecutive ports")->check(CLI::Range(1, 1000));
  app.add_option("--bind", c.bind, "IPv4 address the camera ports listen on");
  app.add_option("--http-port", c.http_port, "First camera's HTTP port (tunnel, control pages); 0 = any free")
      ->check(CLI::Range(0, 65535));
  app.add_option("--address-port", c.address_port, "First camera's address port (talk-back, alarm); 0 = any free")
      ->check(CLI::Range(0, 65535));
  app.add_option("--rtsp-port", c.rtsp_port, "First camera's plain RTSP port; 0 = any free")->check(CLI::Range(0, 65535));
  app.add_flag("--single-port", c.single_port, "Serve every protocol on the HTTP port only");
  app.add_option("--control-port", c.control_port, "Control interface port on 127.0.0.1; 0 = any free")
      ->check(CLI::Range(0, 65535));

  app.add_option("--video", video, "Picture codec: h264, jpeg or h265 (h265: --rtsp-path only)")
      ->check(CLI::IsMember({"h264", "jpeg", "h265"}));
  app.add_option("--size", size_text, "Picture size WxH (64x64..1920x1080)");
  app.add_option("--fps", c.video.fps, "Pictures per second")->check(CLI::Range(1, 60));
  app.add_option("--kbps", c.video.kbps, "H.264 bit rate in units of 1024 bit/s (also the banner's rate)")
      ->check(CLI::Range(16, 100000));
  app.add_option("--gop", c.video.gop, "H.264 pictures from one IDR picture to the next")->check(CLI::Range(1, 1000));
  app.add_option("--slices", c.video.slices, "H.264 slices per picture")->check(CLI::Range(1, 16));
  app.add_option("--encoder-threads", c.video.threads, "libx264 threads per stream")->check(CLI::Range(1, 16));
  app.add_option("--x264-preset", c.video.preset, "libx264 preset")
      ->check(CLI::IsMember({"ultrafast", "superfast", "veryfast", "faster", "fast", "medium"}));
  // The default depends on the codec, so the help gets a text in place of the captured field
  // value.
  app.add_option("--noise", c.video.noise, "Share of the picture height filled with fresh noise, percent")
      ->check(CLI::Range(0, 100))
      ->default_str("10 for H.264, 0 for JPEG");
  app.add_option("--jpeg-quality", c.video.jpeg_quality, "JPEG quality")->check(CLI::Range(1, 100));
  app.add_option("--jpeg-sampling", sampling, "JPEG chroma sampling: 420 (RTP type 1) or 422 (type 0)")
      ->check(CLI::IsMember({"420", "422"}));
  app.add_option("--jpeg-restart", c.video.jpeg_restart, "JPEG restart interval in MCUs (types 64/65); 0 = none")
      ->check(CLI::Range(0, 65535));
  app.add_flag("--jpeg-one-table", c.video.jpeg_one_table, "Send one 64-byte quantisation table instead of two");
  app.add_flag("--jpeg-no-eoi", jpeg_no_eoi, "End JPEG pictures without the EOI marker");
  app.add_option("--file", c.video.file, "Play an H.264 Annex B file (--video h264) or MJPEG file (--video jpeg), looped")
      ->check(CLI::ExistingFile);
  app.add_flag("--stap-a", c.video.stap_a, "Keep the muxer's STAP-A packets (SPS and PPS aggregated)");
  app.add_option("--rtp-size", c.video.rtp_size, "Largest RTP packet, bytes")->check(CLI::Range(200, 8192));
  app.add_option("--second-video", second_text, "Second H.264 stream WxH[@FPS][:KBPS] on channel 6, for profile 2");

  app.add_option("--audio", audio, "Sound: pcmu, pcma, g726-16, g726-24, g726-32, g726-40, aac (--rtsp-path only) or none")
      ->check(CLI::IsMember({"pcmu", "pcma", "g726-16", "g726-24", "g726-32", "g726-40", "aac", "none"}));
  app.add_option("--tone", c.audio.tone_hz, "Tone frequency, Hz")->check(CLI::Range(50, 3900));

  app.add_option("--banner", banner, "DESCRIBE banner: long (W*H*FPS*KBPS), short (W_H_FPS_KBPS) or none")
      ->check(CLI::IsMember({"long", "short", "none"}));
  app.add_option("--motion-interval", c.motion_interval_s, "Seconds between camera messages on channel 4; 0 = none")
      ->check(CLI::Range(0.0, 3600.0));
  // This policy overrides the take-the-last default, so that every region given is kept; --fault
  // does the same.
  app.add_option("--motion-region", regions, "Active region of the camera messages, R:L,T,R,B (repeatable; default 3:10,20,110,220)")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--fault", c.faults, "Fault to switch on at start, for every camera (repeatable; list below)")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--play-delay", c.play_delay_ms, "Milliseconds between the PLAY reply and the first media")
      ->check(CLI::Range(0, 10000));
  app.add_option("--split-gap", c.split_gap_ms, "Milliseconds between the segments of a split reply")
      ->check(CLI::Range(1, 10000));
  app.add_option("--queue-limit", queue_kb, "KiB queued for a client before its pictures are dropped")
      ->check(CLI::Range(16, 1 << 20));
  app.add_option("--user", c.user, "User name the tunnel-login fault and --auth check (default admin)");
  app.add_option("--password", c.password, "Password the tunnel-login fault and --auth check (default admin)");
  app.add_option("--rtsp-path", c.rtsp_path,
                 "Standard RTSP with SDP for this path on the RTSP port (e.g. /stream1); the native paths stay");
  // The option is kept so that its count can later tell an --auth given by the user from the
  // default value.
  CLI::Option* auth_option = app.add_option("--auth", c.auth, "Standard RTSP login: none, basic, digest-md5, digest-sha256 or digest-both")
      ->check(CLI::IsMember({"none", "basic", "digest-md5", "digest-sha256", "digest-both"}));
  app.add_option("--session-timeout", c.session_timeout_s,
                 "Standard RTSP: seconds a session lives without a request naming it (Session: ...;timeout=)")
      ->check(CLI::Range(2, 3600));
  app.add_option("--rtcp-interval", c.rtcp_interval_s, "Standard RTSP: seconds between RTCP sender reports; 0 = none")
      ->check(CLI::Range(0.0, 60.0));
  app.add_option("--rtcp-clock-offset", c.rtcp_clock_offset_s,
                 "Standard RTSP: seconds added to the wall clock of the sender reports (a camera whose clock is off)")
      ->check(CLI::Range(-1.0e9, 1.0e9));
  app.add_option("--rtsp-frames", c.rtsp_frames,
                 "Standard RTSP: pictures each session sends from its first key frame, then no more; 0 = no end")
      ->check(CLI::Range(0, 1000000));
  app.add_option("--transport", c.transport,
                 "Standard RTSP: tcp (interleaved), udp (RTP/AVP to the client's ports; 461 to interleaved) or both")
      ->check(CLI::IsMember({"tcp", "udp", "both"}));
  // Read as text because a percent sign may follow the number; converted after the parse.
  std::string udp_loss = "0", udp_reorder = "0", udp_duplicate = "0";
  app.add_option("--udp-loss", udp_loss, "Standard RTSP over UDP: share of RTP packets not sent, P or P% (0..100)");
  app.add_option("--udp-reorder", udp_reorder, "Standard RTSP over UDP: share of RTP packets sent 1..8 packets late, P or P%");
  app.add_option("--udp-duplicate", udp_duplicate, "Standard RTSP over UDP: share of RTP packets sent twice, P or P%");
  app.add_option("--udp-seed", c.udp_seed, "Seed of the UDP faults' generator (each session starts from it)");
  app.add_option("--talk-wav", c.talk_wav, "Write received talk-back sound to this WAV file ({camera} = camera index)");
  app.add_option("--log", c.log, "JSON-lines log file, or - for stdout");
  app.add_flag("--no-frame-log", no_frame_log, "Leave frame_sent lines out of the log");
  // Added to the same app, so these options also take their last value and show captured defaults.
  AddOnvifOptions(app, c.onvif);

  // CLI11 reports --help by an exception as well. app.exit prints the help or the error and
  // returns 0 for help; its various error codes are all turned into 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    *exit_code = app.exit(e);
    if (*exit_code != 0) *exit_code = 2;
    return false;
  }

  // An ONVIF camera that names no other stream serves its own standard RTSP stream, with the
  // Digest login of --user/--password unless --auth says otherwise.
  if (c.onvif.enabled && c.onvif.stream_uri.empty() && c.rtsp_path.empty()) {
    // This has to precede the checks on rtsp_path below: with --onvif --video h265 and no path,
    // the path set here is what lets the codec pass.
    c.rtsp_path = kOnvifRtspPath;
    if (auth_option->count() == 0) c.auth = "digest-md5";
  }
  // IsMember has already limited the names, so whatever is neither h264 nor h265 is jpeg.
  c.video.codec = video == "h264" ? VideoCodec::kH264 : video == "h265" ? VideoCodec::kH265 : VideoCodec::kJpeg;
  if (c.video.codec == VideoCodec::kH265 && c.rtsp_path.empty()) {
    return Fail("--video h265 is served by the standard RTSP mode only: give --rtsp-path", exit_code);
  }
  // Each entry pairs an option name with its text and its target. Both "2" and "2%" store 2.0, a
  // percentage and not a fraction.
  for (auto [name, text, value] : {std::tuple{"--udp-loss", &udp_loss, &c.udp_loss},
                                   std::tuple{"--udp-reorder", &udp_reorder, &c.udp_reorder},
                                   std::tuple{"--udp-duplicate", &udp_duplicate, &c.udp_duplicate}}) {
    std::string_view number = *text;
    if (!number.empty() && number.back() == '%') number.remove_suffix(1);
    auto percent = ParseDouble(number, 0.0, 100.0);
    if (!percent) return Fail(std::string(name) + " " + *text + ": must be a share of 0..100 percent, e.g. 2 or 2%", exit_code);
    *value = *percent;
  }
  if (audio == "aac" && c.rtsp_path.empty()) {
    return Fail("--audio aac is served by the standard RTSP mode only: give --rtsp-path", exit_code);
  }
  if (c.video.codec == VideoCodec::kH265 && !c.video.file.empty()) return Fail("--file is not read for --video h265", exit_code);
  if (!c.rtsp_path.empty()) {
    const std::string& p = c.rtsp_path;
    // The size test refuses a bare "/". The prefix tests also refuse longer names such as
    // /camera-media2. A space or line break would break up the RTSP request line, and ? or # would
    // start a query or fragment.
    if (p.size() < 2 || p[0] != '/' || StartsWith(p, "/camera-media") || StartsWith(p, "/moved") ||
        p.find_first_of(" ?#\r\n") != std::string::npos) {
      return Fail("--rtsp-path must be an absolute path such as /stream1, outside /camera-media and /moved", exit_code);
    }
  }
  c.video.jpeg_422 = sampling == "422";
  c.video.jpeg_eoi = !jpeg_no_eoi;
  // The result is dereferenced unchecked, so every name in the IsMember list of --audio, "none"
  // included, must be known to FindAudioCodec.
  c.audio.codec = FindAudioCodec(audio)->codec;
  c.banner = banner == "long" ? Banner::kLong : banner == "short" ? Banner::kShort : Banner::kNone;
  c.frame_log = !no_frame_log;
  // The largest value, 1048576 KiB, gives 1073741824 bytes.
  c.client_queue_bytes = static_cast<size_t>(queue_kb) * 1024;

  Size size;
  if (!ParseSize(size_text, &size)) return Fail("--size must read WxH, e.g. 640x480", exit_code);
  // The limits are waived when a file is played, but --size must still read WxH even then.
  if (std::string why = CheckSize(size, c.video.codec); !why.empty() && c.video.file.empty()) {
    return Fail("--size " + size_text + ": " + why, exit_code);
  }
  c.video.width = size.width;
  c.video.height = size.height;

  // The second stream starts as a copy of the first, so frame rate, bit rate, GOP and the rest
  // carry over unless given here. It is H.264 whatever the first codec is, and does not play the
  // first stream's file.
  if (!second_text.empty()) {
    VideoConfig second = c.video;
    second.codec = VideoCodec::kH264;
    second.file.clear();
    std::string text = second_text;
    // The text is taken apart from its end. "320x240@10:256" first yields 256 kbps and shrinks to
    // "320x240@10", then yields 10 fps and shrinks to "320x240". The bit rate has to go first
    // because the frame rate is read up to the end of the text.
    if (size_t colon = text.find(':'); colon != std::string::npos) {
      auto kbps = ParseInt(std::string_view(text).substr(colon + 1), 16, 100000);
      if (!kbps) return Fail("--second-video: bit rate after ':' must be 16..100000", exit_code);
      second.kbps = static_cast<int>(*kbps);
      text.resize(colon);
    }
    if (size_t at = text.find('@'); at != std::string::npos) {
      auto fps = ParseInt(std::string_view(text).substr(at + 1), 1, 60);
      if (!fps) return Fail("--second-video: frame rate after '@' must be 1..60", exit_code);
      second.fps = static_cast<int>(*fps);
      text.resize(at);
    }
    Size s;
    if (!ParseSize(text, &s)) return Fail("--second-video must read WxH[@FPS][:KBPS]", exit_code);
    // Checked as H.264, so a width of 512 is allowed here even when the first stream is JPEG, and
    // --file brings no exemption.
    if (std::string why = CheckSize(s, VideoCodec::kH264); !why.empty()) return Fail("--second-video: " + why, exit_code);
    second.width = s.width;
    second.height = s.height;
    c.second_video = second;
  }

  if (!regions.empty()) {
    // Regions given on the command line replace the default ones instead of adding to them.
    c.motion_regions.clear();
    for (const std::string& r : regions) {
      auto region = ParseMotionRegion(r);
      if (!region) return Fail("--motion-region " + r + ": must read R:L,T,R,B with R in 0..15", exit_code);
      c.motion_regions.push_back(*region);
    }
  }

  for (const std::string& fault : c.faults) {
    // Each fault is applied to a scratch set just to find errors at start-up; c.faults keeps the
    // text. As the set is new for every fault, the faults are not tested against one another. The
    // JPEG test below needs the codec settled earlier.
    FaultSet probe;
    std::string error;
    const auto words = SplitWords(fault);
    if (!ApplyFault(words, &probe, &error)) return Fail("--fault " + fault + ": " + error, exit_code);
    if (IsJpegOnly(words) && c.video.codec != VideoCodec::kJpeg) {
      return Fail("--fault " + fault + " needs --video jpeg", exit_code);
    }
  }

  // Consecutive ports: each base's range must fit and the ranges must not overlap.
  struct Range {
    const char* name;
    int first;
  };
  std::vector<Range> ranges = {{"--http-port", c.http_port}};
  // With --single-port only the HTTP range is used, so the other two bases are left out of the
  // checks.
  if (!c.single_port) {
    ranges.push_back({"--address-port", c.address_port});
    ranges.push_back({"--rtsp-port", c.rtsp_port});
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    // A base of 0 takes free ports and has no range to compare.
    if (ranges[i].first == 0) continue;
    // The last camera's port is first + cameras - 1: base 65530 has room for 6 cameras (up to
    // 65535) but not for 7.
    if (ranges[i].first + c.cameras - 1 > 65535) {
      return Fail(std::string(ranges[i].name) + " " + std::to_string(ranges[i].first) + " leaves no room for " +
                      std::to_string(c.cameras) + " cameras",
                  exit_code);
    }
    for (size_t j = 0; j < i; ++j) {
      if (ranges[j].first == 0) continue;
      // Two ranges overlap when each starts before the other ends. With 3 cameras, bases 8000 and
      // 8002 clash (8002 < 8003 and 8000 < 8005), while 8000 and 8003 do not. Taking j below i
      // compares each pair once.
      if (ranges[i].first < ranges[j].first + c.cameras && ranges[j].first < ranges[i].first + c.cameras) {
        return Fail(std::string(ranges[i].name) + " and " + ranges[j].name + " overlap for " +
                        std::to_string(c.cameras) + " cameras",
                    exit_code);
      }
    }
    // The control port is a single port: with base 8000 and 3 cameras, 8000 to 8002 are refused
    // and 8003 is accepted. 0 means any free port and is not compared.
    if (c.control_port != 0 && c.control_port >= ranges[i].first && c.control_port < ranges[i].first + c.cameras) {
      return Fail(std::string("--control-port lies in the range of ") + ranges[i].name, exit_code);
    }
  }
  return true;
}

}  // namespace camsim
