// The two ways tovexplay plays: in a window of its own (also as the media player), or headless for
// a fixed time.
#pragma once

#include <string>
#include <vector>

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
// A wall of the targets (cameras only) in one window.
int RunWall(const Options& options, const std::vector<Target>& targets);

class Player;
class PlayerWindow;
// The media player without a FILE: asks for recordings in the file chooser until one opens in
// player, drawing into window (target then names it). false when the run ends first, with *status
// 0 when the user cancelled (a line says that nothing was opened) or 1 when the chooser cannot start.
bool OpenChosenRecording(const Options& options, PlayerWindow& window, Player& player, Target* target, int* status);
// A recorded file's "o": asks for another recording while the current one plays on; the recording
// chosen replaces it (a file that cannot be played is said so and the chooser comes back); cancelling
// keeps the current recording (it starts again from its beginning once another was refused). false
// when the run is to end: the window closed or a stop signal while asking, or nothing left to play.
bool OpenAnotherRecording(const Options& options, PlayerWindow& window, Player& player, Target* target);
// A recording handed over by a second start of the media player replaces the one playing; one that
// cannot be played is said so, and the current recording starts again. false when nothing is left
// to play or the run is to end.
bool PlayHandedRecording(const Options& options, PlayerWindow& window, Player& player, Target* target,
                         const std::string& path);

// Takes the SDK's notifications; false when the run is to end: a stop signal, or a camera that was
// never reached (then *status says why, with one line on stderr: NotReached).
bool KeepPlaying(Player& player, const Target& target, int* status);
// The end of a run that did not get far, with its one line on stderr saying why (the cause from the
// SDK's log) and the exit status: a camera never reached (or that refused the login), or a client
// that had no picture.
int NotReached(const Target& target);
int NoMedia(const Player& player, const Target& target);
// Prints the files the run wrote (and those asked for that are missing or were cut short).
void PrintFiles(const Player& player);
// kExitNotWritten, with one line on stderr, when a recording was cut short by a failed write or a
// file asked for is missing; else kExitOk.
int RecordingStatus(const Player& player);

}  // namespace tovexplay
