/*
 * Turns the command line and a few environment variables into one Options record, or into an exit
 * code and a message. ParseCommandLine has CLI11 fill the fields and a few texts, then checks how
 * the options combine and parses those texts with small helpers. Camera addresses pass through
 * ParseCamera, which splits off an HTTP port and hands the rest to CheckAddress. Two or more
 * addresses, or a camera count, take a branch that fills the wall list and returns on its own. For
 * a single source the order matters: the address is split, then the media player claims it as a
 * recording, and what remains is checked as a camera.
 */
#include "tools/tovexplay/options.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>

#include "sdk/exports.h"
#include "tools/tovexplay/exit_status.h"
#include "tools/tovexplay/keys.h"
#include "tools/tovexplay/version.h"

namespace tovexplay {

namespace {

// The SDK's server_address field holds 160 characters and its terminator.
constexpr size_t kAddressLimit = 160;

const char* const kDescription =
    "tovexplay: plays a network camera, or a recorded file, through the Tovexlink SDK.\n"
    "With no ADDRESS it starts the camera simulator tovex-camsim on a free loopback port and plays it.\n"
    "tovexplay --media-player [FILE] is the local player for recordings that the viewer control starts.\n";

const char* const kModes =
    "\n"
    "Window: with DISPLAY set, a window of its own (the title shows the address and the link\n"
    "state). Once a second the terminal shows the link state, the receive rate and the decoded\n"
    "picture rate; every SDK event is printed as a line.\n"
    "Wall (two or more ADDRESSes, or --cameras N): every camera in a tile of one window, each\n"
    "showing its second stream (profile 2) where it has one; a click or Enter enlarges the selected\n"
    "tile (its main stream), again goes back; arrows and Tab select a tile; the camera keys act on\n"
    "the selected tile. A camera that cannot be reached says why in its tile and is tried again.\n"
    "A single camera that cannot be reached keeps its window open with the reason until q.\n"
    "Headless (--headless, or no DISPLAY): plays for --seconds, makes what --record,\n"
    "--alarm-record and --snapshot ask for, prints a summary and the files written, and exits 0\n"
    "only when the stream was received and every file asked for was written.\n"
    "Media player (--media-player [FILE]): a window titled \"Tovex Media Player\" (the title stays\n"
    "fixed; the terminal shows the state) that plays FILE with the keys of a recorded file. Without\n"
    "FILE it asks for a recording in a file chooser (AVI recordings, alarm recordings); cancelling\n"
    "it ends the player with status 0. o asks for another recording while one plays; a second\n"
    "start with FILE while a media player runs hands FILE to it and exits 0.\n"
    "The chooser speaks Chinese with --language CHINESE or\n"
    "TOVEXPLAY_LANGUAGE=CHINESE, else English. Snapshots go to --output-dir, else $HOME.\n"
    "Needs DISPLAY.\n"
    "Files are named after the address and the local time, in --output-dir.\n"
    "The SDK's warnings and errors show on stderr (-v adds its info lines, -vv its debug lines, -q\n"
    "keeps only errors); the last line of a failed run says what failed.\n"
    "\n";

// Returns false in every case, so that a failed check can report, set the exit code and leave
// ParseCommandLine in one return statement.
bool Fail(const std::string& message, int* exit_code) {
  std::cerr << "tovexplay: " << message << " (see --help)\n";
  *exit_code = kExitUsage;
  return false;
}

// "" when text is a usable camera address, else the reason. A URL's form is the SDK's to judge (its log
// says what is wrong); the reason never shows a URL's password.
std::string CheckAddress(const std::string& text) {
  // The limit is inclusive: 160 characters pass, 161 do not. The message leaves the text out, so
  // an overlong URL does not print its password.
  if (text.size() > kAddressLimit) return "address longer than " + std::to_string(kAddressLimit) + " characters";
  // Read as unsigned char, so that bytes of 0x80 and above, as in UTF-8 text, do not turn negative
  // where char is signed and fall under the space test.
  for (unsigned char ch : text) {
    if (ch <= ' ' || ch == 0x7F)
      return "address \"" + PublicAddress(text) + "\" contains a space or control character";
  }
  // URLs leave here, after the length and character tests, because the colon rules below would
  // refuse them: the scheme alone holds a colon, and a port or password adds more.
  if (IsUrlAddress(text)) return {};
  const size_t colon = text.find(':');
  if (colon == 0) return "address \"" + text + "\" has no host";
  if (colon == std::string::npos) return {};
  // A second colon is refused, so a bare IPv6 address such as fe80::1 is not accepted in this
  // form.
  if (text.find(':', colon + 1) != std::string::npos) return "address \"" + text + "\" is not HOST or HOST:PORT";
  const std::string port = text.substr(colon + 1);
  // The order of the tests protects std::stoi: an empty or non-numeric text would make it throw,
  // and five digits at most (99999) fit an int. Port 65535 passes; 0 and 65536 reach the range
  // test and are refused.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) < 1 || std::stoi(port) > 65535) {
    return "port \"" + port + "\" of address \"" + text + "\" is not a number from 1 to 65535";
  }
  return {};
}

}  // namespace

// Splits HOST[:PORT]/HTTPPORT and returns "" or the reason for refusal, like CheckAddress. For
// example "cam:9000/8080" gives address "cam:9000" and HTTP port 8080, while "cam:9000" keeps
// default_http_port. *camera is written even when a reason is returned, so use it only after an
// empty result.
std::string ParseCamera(const std::string& text, int default_http_port, WallCamera* camera) {
  camera->address = text;
  camera->http_port = default_http_port;
  if (!IsUrlAddress(text)) {
    // Splits at the first slash, so "cam/80/x" yields the port text "80/x" and is refused. URLs
    // skip this step, since their slashes belong to the scheme and the path.
    if (const size_t slash = text.find('/'); slash != std::string::npos) {
      const std::string port = text.substr(slash + 1);
      if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(port) < 1 || std::stoi(port) > 65535)
        return "HTTP port \"" + port + "\" of camera \"" + text + "\" is not a number from 1 to 65535";
      camera->address = text.substr(0, slash);
      camera->http_port = std::stoi(port);
    }
  }
  // Checks the part before the slash; with the HTTP port still attached, "cam:9000/8080" would
  // fail as the port "9000/8080".
  return CheckAddress(camera->address);
}

bool IsUrlAddress(const std::string& address) {
  for (const char* scheme : {"rtsp://", "rtspt://", "rtsph://", "rtspu://", "onvif://"}) {
    const size_t n = std::strlen(scheme);
    if (address.size() >= n && strncasecmp(address.c_str(), scheme, n) == 0) return true;
  }
  return false;
}

std::string PublicAddress(const std::string& address) {
  if (!IsUrlAddress(address)) return address;
  // The find cannot miss, because IsUrlAddress has just matched a scheme that ends in "://".
  const size_t authority = address.find("://") + 3;
  const size_t end = address.find_first_of("/?#", authority);
  const size_t at = address.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < authority) return address;
  return address.substr(0, authority) + address.substr(at + 1);
}

namespace {

// Both sides must lie in 16..8192. The outputs are written after every test has passed, so a
// refused text leaves the caller's size as it was.
bool ParseSize(const std::string& text, int* width, int* height) {
  int w = 0, h = 0;
  char tail = 0;
  // The extra %c catches trailing text: "640x480" converts two items and passes, "640x480p"
  // converts three and "640x" just one, so both are refused.
  if (std::sscanf(text.c_str(), "%dx%d%c", &w, &h, &tail) != 2) return false;
  if (w < 16 || h < 16 || w > 8192 || h > 8192) return false;
  *width = w;
  *height = h;
  return true;
}

// Reads the six codes in the order UP, DOWN, LEFT, RIGHT, IN, OUT. They are collected in a local
// array, so *codes keeps its former values when the text is refused.
bool ParseCodes(const std::string& text, std::array<int, 6>* codes) {
  std::istringstream in(text);
  std::array<int, 6> parsed{};
  for (size_t i = 0; i < parsed.size(); ++i) {
    std::string item;
    if (!std::getline(in, item, ',') || item.empty() || item.find_first_not_of("-0123456789") != std::string::npos)
      return false;
    // The character test above lets through texts that std::stoi still rejects, such as a lone "-"
    // or a number too large for int; the exception becomes an ordinary refusal.
    try {
      parsed[i] = std::stoi(item);
    } catch (const std::exception&) {
      return false;
    }
  }
  std::string rest;
  // After exactly six numbers the text is used up and this read fails, as wanted. A seventh, as in
  // "1,2,3,4,5,6,7", leaves "7" to be read and the list is refused.
  if (std::getline(in, rest)) return false;
  *codes = parsed;
  return true;
}

// Compares text with word, ignoring the case of text alone: word must be given in upper case, or
// its lower-case letters never match.
bool SameLetters(const std::string& text, const char* word) {
  size_t i = 0;
  for (; i < text.size() && word[i] != '\0'; ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != word[i]) return false;
  }
  // Both must end together; otherwise a prefix such as "CHIN", or a longer text such as
  // "CHINESE1", would pass.
  return i == text.size() && word[i] == '\0';
}

}  // namespace

// Any value other than CHINESE in some mix of case, including null for an unset variable, gives
// English without a complaint. The --language option is stricter and fails on an unknown word.
Language LanguageFromEnvironment(const char* value) {
  return value != nullptr && SameLetters(value, "CHINESE") ? Language::kChinese : Language::kEnglish;
}

// *o comes in holding the defaults, which the options show and overwrite. True means the program
// should go on, and *exit_code is then untouched. False means it should end with *exit_code, which
// is also the outcome of --help and --version; *o may be partly filled by then.
bool ParseCommandLine(int argc, char** argv, Options* o, int* exit_code) {
  CLI::App app(kDescription, "tovexplay");
  app.footer(std::string(kModes) + ExitStatusHelp() + "\n" + KeyHelp());
  // Applies to options added after this line, so it has to stay ahead of them. Each one then
  // records its variable's value at the moment it is added and shows it as the default in --help.
  app.option_defaults()->always_capture_default();
  app.set_version_flag("--version", VersionText, "Print the versions of tovexplay and of the libTovexlink it loaded");

  // Built from the incoming defaults before the option is added, so that --help shows them. An
  // unchanged text goes through ParseSize like a typed one, so the defaults must themselves lie
  // within 16..8192.
  std::string size_text = std::to_string(o->width) + "x" + std::to_string(o->height);
  std::string codes_text = "1,2,3,4,5,6";
  std::string language_text;
  std::vector<std::string> addresses;
  app.add_option("ADDRESS", addresses,
                 "Camera as HOST or HOST:PORT (PORT: its alarm command port; HOST:PORT/HTTPPORT for a camera "
                 "whose HTTP port differs from --http-port), or a standard RTSP camera as "
                 "rtsp://[USER[:PASSWORD]@]HOST[:PORT]/PATH (rtsph:// tunnels it in HTTP, rtspu:// takes RTP over UDP; a USER without a "
                 "PASSWORD takes $TOVEXPLAY_PASSWORD); two or more: a wall of tiles in one window; with "
                 "--media-player, the recording")
      ->type_name("HOST[:PORT]|URL|FILE");
  app.add_option("--cameras", o->cameras,
                 "A wall of N built-in simulated cameras (tovex-camsim) in one window")
      ->check(CLI::Range(1, kWallLimit))
      ->type_name("N");
  // The option handle is kept because the value alone cannot tell a typed port from the default;
  // count() can. The same holds for profile and output_dir.
  auto* http = app.add_option("--http-port", o->http_port, "The camera's HTTP port (stream and control pages)")
                   ->check(CLI::Range(1, 65535));
  auto* profile = app.add_option("--profile", o->profile, "Camera stream profile N (/camera-media/profileN)")->check(CLI::Range(1, 16));
  app.add_option("--user", o->user, "User name for the camera");
  // CLI11 reads the environment variable when the option is absent, so a typed --password wins.
  app.add_option("--password", o->password, "Password for the camera (or $TOVEXPLAY_PASSWORD, which ps does not show)")
      ->envname("TOVEXPLAY_PASSWORD");
  app.add_option("--play", o->play_file, "Play a recorded file (alarm recording, tagged AVI or an AVI of --record) instead of a camera")
      ->type_name("FILE");
  app.add_option("--repair", o->repair_file,
                 "Rebuild the index and header of an AVI recording left without them (a killed player), "
                 "keeping every whole picture and sound block, then end")
      ->type_name("FILE");
  app.add_flag("--media-player", o->media_player,
               "The local media player: a window \"Tovex Media Player\" playing FILE, or a recording chosen in a "
               "file chooser");
  app.add_option("--language", language_text, "Language of the media player's dialogs (default: $TOVEXPLAY_LANGUAGE)")
      ->type_name("CHINESE|ENGLISH");
  app.add_flag("--headless", o->headless, "No window, even with DISPLAY set");
  app.add_option("--seconds", o->seconds, "Length of a headless run")->check(CLI::Range(1, 86400));
  app.add_flag("--record", o->record, "Headless: record the run to an AVI file");
  app.add_option("--segment", o->segment_s,
                 "With --record: go on in a new file every N seconds, at a key frame, none lost "
                 "(files TAG-YYYYMMDD-HHMMSS.avi)")
      ->check(CLI::Range(1, 86400))
      ->type_name("N");
  app.add_flag("--mp4", o->mp4,
               "With --record: fragmented MP4 files (.mp4, sound as AAC) instead of AVI; readable while written");
  // Starts empty so that "no --format" can be told from "--format avi"; the checks after parsing
  // depend on the difference.
  std::string format_text;
  app.add_option("--format", format_text, "With --record: avi (the default) or mp4")->check(CLI::IsMember({"avi", "mp4"}));
  app.add_option("--keep-days", o->keep_days, "With --segment: delete its segments older than D days")
      ->check(CLI::Range(1, 36500))
      ->type_name("D");
  std::string keep_free_text;
  app.add_option("--keep-free", keep_free_text,
                 "With --segment: delete its oldest segments while the disk has less than P% free")
      ->type_name("P%");
  app.add_flag("--alarm-record", o->alarm_record, "Headless: make an alarm recording of the run");
  app.add_flag("--snapshot", o->snapshot, "Headless: take a JPEG snapshot of the first picture");
  auto* output_dir = app.add_option("--output-dir", o->output_dir,
                                    "Folder for recordings and snapshots (made when missing; the media player's: $HOME)")
      ->type_name("DIR");
  app.add_option("--alarm-seconds", o->alarm_seconds, "Longest alarm recording started by the a key")
      ->check(CLI::Range(1, 1800));
  app.add_flag("--mute", o->mute, "Start with the sound off");
  app.add_option("--volume", o->volume, "Loudness of the sound, percent (default 100: as the camera sends it)")
      ->check(CLI::Range(0, 100))
      ->type_name("N");
  app.add_flag("--smooth", o->smooth,
               "Pace live pictures at the stream's frame rate (default: each shown as soon as it is decoded)");
  app.add_flag("--fs", o->full_screen,
               "Start in full screen (f or a double click toggles it; the picture keeps its aspect)");
  app.add_option("--size", size_text, "First size of the window, until the stream tells its own")->type_name("WxH");
  app.add_option("--timeout", o->connect_timeout_s, "Seconds to wait for a connection")->check(CLI::Range(1, 600));
  app.add_option("--retries", o->retries, "Failed attempts retried before giving up on a camera never reached (-1: no limit)")
      ->check(CLI::Range(-1, 1000));
  app.add_option("--retry-wait", o->retry_wait_s, "Seconds between attempts")->check(CLI::Range(0, 600));
  app.add_option("--ptz-codes", codes_text, "The camera's PTZ action codes for the arrow and zoom keys")
      ->type_name("UP,DOWN,LEFT,RIGHT,IN,OUT");
  app.add_option("--ptz-speed", o->ptz.speed, "PTZ speed sent with each key")->check(CLI::Range(0, 255));
  app.add_option("--ptz-address", o->ptz.address, "PTZ head address sent with each key")->check(CLI::Range(0, 255));
  app.add_option("--dump-frames", o->dump_dir,
                 "Write every compressed frame received as a file of its own in DIR (made when missing): the "
                 "bytes as received (Annex B for H.264/H.265, whole JPEG images, voice frames), and one line per "
                 "frame with its times in DIR/index.txt")
      ->type_name("DIR");
  app.add_flag("--discover", o->discover, "List the ONVIF devices that answer a WS-Discovery probe on the local network");
  app.add_option("--discover-at", o->discover_at, "Send the ONVIF discovery probe to one address (port 3702 unless given)")
      ->type_name("HOST[:PORT]");
  // These flags have no variable of their own; their counts are read after parsing, which is how
  // -vv differs from -v.
  auto* verbose = app.add_flag("-v,--verbose")->description("Show the SDK's info lines too (-vv: and its debug lines)");
  auto* quiet = app.add_flag("-q,--quiet")->description("Show only the SDK's errors");

  try {
    // CLI11 reports help, version and errors alike by throwing. The help and version exceptions
    // derive from ParseError, so their handlers must come first, or --help would end as a usage
    // error. Values refused by a Range or IsMember check arrive in the last handler.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    *exit_code = kExitOk;
    return false;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    *exit_code = 0;
    return false;
  } catch (const CLI::ParseError& e) {
    return Fail(e.what(), exit_code);
  }

  if (verbose->count() > 0 && quiet->count() > 0) return Fail("give -v or -q, not both", exit_code);
  o->profile_given = profile->count() > 0;
  // A single positional text is stored unchecked, since it may still turn out to be the media
  // player's recording.
  if (addresses.size() == 1) o->address = addresses[0];
  // One ADDRESS alone is an ordinary single camera, but --cameras takes this branch even with N =
  // 1.
  if (addresses.size() > 1 || o->cameras > 0) {
    if (addresses.size() > size_t(kWallLimit))
      return Fail("a wall shows at most " + std::to_string(kWallLimit) + " cameras", exit_code);
    if (o->cameras > 0 && !addresses.empty()) return Fail("give camera ADDRESSes or --cameras N, not both", exit_code);
    // The wall keeps the order of the command line. One unusable address refuses the whole
    // command, and --http-port serves every camera that does not name a port of its own.
    for (const std::string& text : addresses) {
      WallCamera camera;
      if (std::string why = ParseCamera(text, o->http_port, &camera); !why.empty()) return Fail(why, exit_code);
      o->wall.push_back(camera);
    }
    if (o->cameras > 0 && http->count() > 0)
      return Fail("--http-port needs an ADDRESS (the built-in cameras pick their own ports)", exit_code);
    if (o->headless || o->media_player || !o->play_file.empty() || !o->repair_file.empty() || o->record ||
        o->alarm_record || o->snapshot || o->segment_s > 0)
      return Fail("a wall of cameras plays in a window: it takes no --headless, --play, --media-player, --repair, "
                  "--record, --alarm-record, --snapshot or --segment (r, a and s act on the selected tile)",
                  exit_code);
    // The wall returns below without reaching the end of the function, so the size and the PTZ
    // codes are parsed here as well.
    if (!ParseSize(size_text, &o->width, &o->height))
      return Fail("--size \"" + size_text + "\" is not WxH (16..8192)", exit_code);
    if (!ParseCodes(codes_text, &o->ptz.codes))
      return Fail("--ptz-codes \"" + codes_text + "\" is not six comma-separated numbers", exit_code);
    return true;
  }
  // A single camera may name its HTTP port too.
  if (!o->address.empty() && !o->media_player && !IsUrlAddress(o->address) &&
      o->address.find('/') != std::string::npos) {
    WallCamera camera;
    // The --http-port value goes in as the default, so a port written in the address wins over it.
    // The media player is kept out of this step because a slash in its FILE is just part of a
    // path.
    if (std::string why = ParseCamera(o->address, o->http_port, &camera); !why.empty()) return Fail(why, exit_code);
    o->address = camera.address;
    o->http_port = camera.http_port;
  }
  // Without flags the level is warnings; one -v gives info, two or more give debug, and -q gives
  // errors.
  o->log_level = quiet->count() > 0 ? KVNET_LOG_ERROR : verbose->count() > 1 ? KVNET_LOG_DEBUG
                 : verbose->count() == 1                       ? KVNET_LOG_INFO
                                                               : KVNET_LOG_WARNING;

  if (!o->repair_file.empty() &&
      (!o->address.empty() || !o->play_file.empty() || o->media_player || o->record || o->alarm_record || o->snapshot))
    return Fail("--repair FILE is done alone, without a camera, --play, --media-player or recording options",
                exit_code);
  if (o->full_screen && o->headless) return Fail("--fs needs a window, not --headless", exit_code);
  if (o->media_player) {
    // The positional argument names the recording here, not a camera.
    if (!o->address.empty() && !o->play_file.empty()) return Fail("give the recording once, as FILE or --play", exit_code);
    // Moves the positional text to play_file and then clears address. Left in place, it would trip
    // the "ADDRESS or --play" test below and be checked as a camera address. With neither form
    // given, play_file stays empty.
    if (o->play_file.empty()) o->play_file = o->address;
    o->address.clear();
    if (o->headless) return Fail("--media-player plays in a window, not --headless", exit_code);
    if (o->record || o->alarm_record)
      return Fail("--record and --alarm-record need a camera, not --media-player", exit_code);
    // Started from the viewer, the player's working folder is the host's, perhaps one it cannot
    // write: its snapshots go where the viewer's own go by default, the home folder.
    const char* home = std::getenv("HOME");
    // A folder given with --output-dir is kept, and so is the default when HOME is unset or empty.
    if (output_dir->count() == 0 && home != nullptr && *home != '\0') o->output_dir = home;
  }
  // The environment sets the language first, so that --language can override it.
  o->language = LanguageFromEnvironment(std::getenv("TOVEXPLAY_LANGUAGE"));
  if (!language_text.empty()) {
    if (SameLetters(language_text, "CHINESE")) {
      o->language = Language::kChinese;
    } else if (SameLetters(language_text, "ENGLISH")) {
      o->language = Language::kEnglish;
    } else {
      return Fail("--language \"" + language_text + "\" is not CHINESE or ENGLISH", exit_code);
    }
  }
  if (!o->play_file.empty() && !o->address.empty()) return Fail("give either ADDRESS or --play FILE, not both", exit_code);
  if (!o->play_file.empty() && (o->record || o->alarm_record))
    return Fail("--record and --alarm-record need a camera, not --play", exit_code);
  // By now address can only name a camera. When it is empty, as with --play or the media player, a
  // typed --http-port has nothing to apply to and is refused instead of being ignored.
  if (!o->address.empty()) {
    if (std::string why = CheckAddress(o->address); !why.empty()) return Fail(why, exit_code);
  } else if (http->count() > 0) {
    return Fail("--http-port needs an ADDRESS (the built-in camera picks its own ports)", exit_code);
  }
  if (o->output_dir.empty()) return Fail("--output-dir is empty", exit_code);
  if (!o->dump_dir.empty() && (o->media_player || !o->repair_file.empty()))
    return Fail("--dump-frames needs a camera or --play, not --media-player or --repair", exit_code);
  if (!keep_free_text.empty()) {
    std::string digits = keep_free_text;
    // The percent sign is optional: "5%" and "5" both give 5. A single sign is removed, so "5%%"
    // fails the digit test.
    if (digits.back() == '%') digits.pop_back();
    // Two digits at most cap the value at 99 and keep std::stoi within range, so "100%" is refused
    // here and "0%" by the test that follows.
    const bool number = !digits.empty() && digits.size() <= 2 &&
                        std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    if (!number || std::stoi(digits) < 1) return Fail("--keep-free \"" + keep_free_text + "\" is not 1% to 99%", exit_code);
    o->keep_free_percent = std::stoi(digits);
  }
  // Typed values are at least 1 by their Range checks, so a value above 0 means the option was
  // given. The needs form a chain: --keep-days and --keep-free need --segment, which in turn needs
  // --record.
  if (o->segment_s > 0 && !o->record) return Fail("--segment needs --record", exit_code);
  // --format mp4 is folded into the --mp4 flag, so giving both is fine; --format avi beside --mp4
  // is refused.
  if (format_text == "mp4") o->mp4 = true;
  if (format_text == "avi" && o->mp4) return Fail("--mp4 and --format avi contradict each other", exit_code);
  if ((o->mp4 || !format_text.empty()) && !o->record) return Fail("--mp4 and --format need --record", exit_code);
  if ((o->keep_days > 0 || o->keep_free_percent > 0) && o->segment_s == 0)
    return Fail("--keep-days and --keep-free need --segment (they delete only its own segments)", exit_code);
  if (!ParseSize(size_text, &o->width, &o->height)) return Fail("--size \"" + size_text + "\" is not WxH (16..8192)", exit_code);
  if (!ParseCodes(codes_text, &o->ptz.codes))
    return Fail("--ptz-codes \"" + codes_text + "\" is not six comma-separated numbers", exit_code);
  return true;
}

}  // namespace tovexplay
