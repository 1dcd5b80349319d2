// The command line of tovexplay.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace tovexplay {

// Camera PTZ action codes sent by the arrow and zoom keys, and the speed and head address sent with
// them. Cameras differ in their codes, hence --ptz-codes.
struct PtzSettings {
  // up, down, left, right, zoom in, zoom out
  std::array<int, 6> codes{1, 2, 3, 4, 5, 6};
  int speed = 5;
  int address = 1;
};

// The language of the media player's dialogs.
enum class Language { kEnglish, kChinese };

// "CHINESE" (in any case) is Chinese; anything else, or no value, English. The viewer control starts
// the media player with TOVEXPLAY_LANGUAGE set this way.
Language LanguageFromEnvironment(const char* value);

// The fixed title of the media player's window: the viewer control finds a running player by it.
inline constexpr const char* kMediaPlayerTitle = "Tovex Media Player";

// One camera of a wall: a native address with its HTTP port, or a URL (which carries its own port).
struct WallCamera {
  std::string address;
  int http_port = 80;
};

// The most tiles a wall shows: each is a client of its own, with its threads and decoder.
inline constexpr int kWallLimit = 36;

struct Options {
  std::string address;  // "host" or "host:port" (port of the camera's alarm command channel); empty = simulator
  int http_port = 80;
  int profile = 1;
  std::string user;
  std::string password;
  std::string play_file;  // --play: a recorded file instead of a camera
  std::string repair_file;  // --repair: rebuild the index and header of an AVI recording, then end

  // --media-player [FILE]: a window titled kMediaPlayerTitle that plays FILE, or a recording the
  // user chooses when FILE is not given (play_file stays empty then).
  bool media_player = false;
  Language language = Language::kEnglish;  // --language, else TOVEXPLAY_LANGUAGE

  bool headless = false;  // --headless, or no DISPLAY
  int seconds = 10;       // length of a headless run
  bool record = false;
  int segment_s = 0;          // --segment N: the recording in gapless files of N seconds
  bool mp4 = false;           // --mp4 (--format mp4): recordings as fragmented MP4
  int keep_days = 0;          // --keep-days D: segments older than D days are deleted
  int keep_free_percent = 0;  // --keep-free P%: the oldest segments go while less than P% is free
  bool alarm_record = false;
  bool snapshot = false;
  std::string output_dir = ".";
  int alarm_seconds = 60;
  bool mute = false;
  int volume = 100;  // --volume N: percent of the sound's loudness
  bool smooth = false;  // --smooth: live pictures paced at the frame rate rather than shown at once
  bool full_screen = false;  // --fs: the window starts in full screen
  int width = 640, height = 480;  // the window's first size, until the stream says its own

  int connect_timeout_s = 5;
  int retries = 2;  // failed attempts retried before giving up on a camera never reached
  int retry_wait_s = 1;
  PtzSettings ptz;
  // A wall of tiles in one window: the cameras given (two or more ADDRESSes), or with cameras > 0
  // that many built-in simulated cameras (--cameras N; wall stays empty then).
  std::vector<WallCamera> wall;
  int cameras = 0;
  bool profile_given = false;  // --profile given: the tiles show that profile, not the second stream
  // The lowest level of the SDK's log lines shown on stderr: -q errors, default warnings, -v info,
  // -vv debug (KVNET_LOG_*).
  int log_level = 1;
  // --dump-frames DIR: every compressed frame a file of its own in DIR, with an index of their times.
  std::string dump_dir;
  // --discover (multicast) or --discover-at HOST[:PORT] (one address): list ONVIF devices, then end.
  bool discover = false;
  std::string discover_at;
};

// Whether the address is a URL (rtsp://, rtspt://, rtsph://) of a standard RTSP camera.
bool IsUrlAddress(const std::string& address);
// The address as it may be shown (titles, messages, file names): a URL without its user and password.
std::string PublicAddress(const std::string& address);

// A camera as the wall and the player take it: a URL as it is, or HOST[:PORT] with an optional
// "/HTTPPORT" for a camera whose HTTP port differs from default_http_port. "" or the reason.
std::string ParseCamera(const std::string& text, int default_http_port, WallCamera* camera);

// Fills options from the command line. false when the program should end at once with
// *exit_code: 0 after --help or --version, 2 after a bad command line (one line on stderr).
bool ParseCommandLine(int argc, char** argv, Options* options, int* exit_code);

}  // namespace tovexplay
