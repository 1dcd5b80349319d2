// The two ways tovexplay plays: in a window of its own (also as the media player), or headless for
// a fixed time.
#pragma once

#include <string>

#include "tools/tovexplay/options.h"

namespace tovexplay {

// What to play: a camera (address, HTTP port) or, with file set, a recorded file.
struct Target {
  std::string address;
  int http_port = 0;
  std::string label;  // how lines and the title name it
  std::string file;
};

// Each returns the program's exit status. The SDK is started before and cleaned up after.
int RunWindow(const Options& options, const Target& target);
int RunHeadless(const Options& options, const Target& target);

class Player;
class PlayerWindow;
// The media player without a FILE: asks for recordings in the file chooser until one opens in
// player, drawing into window (target then names it). false when the run ends first, with *status
// 0 when the user cancelled (a line says that nothing was opened) or 1 when the chooser cannot start.
bool OpenChosenRecording(const Options& options, PlayerWindow& window, Player& player, Target* target, int* status);

// Takes the SDK's notifications; false when the run is to end: a stop signal, or a camera that was
// never reached (then *status = 1, with one line on stderr).
bool KeepPlaying(Player& player, const Target& target, int* status);
// Prints the files the run wrote (and those asked for that are missing or were cut short).
void PrintFiles(const Player& player);
// kExitNotWritten, with one line on stderr, when a recording was cut short by a failed write or a
// file asked for is missing; else kExitOk.
int RecordingStatus(const Player& player);

}  // namespace tovexplay
