// The player's keys: one table that the window dispatches from and that --help and h print, so the
// two cannot disagree.
#pragma once

#include <optional>
#include <string>

namespace tovexplay {

enum class Action {
  kRecord,
  kAlarmRecord,
  kSnapshot,
  kSound,
  kTalk,
  kPtzUp,
  kPtzDown,
  kPtzLeft,
  kPtzRight,
  kZoomIn,
  kZoomOut,
  kFullScreen,
  kFlip,
  kHelp,
  kQuit,
  kPause,
  kStep,
  kSeekBack,
  kSeekForward,
  kSlower,
  kFaster,
  kNormalSpeed,
  kOpen,
};

// What the window plays: a camera or a recorded file. Some keys mean different things in each
// (the arrows steer the camera, or seek in the file).
enum class Source { kLive, kFile };

// The action of an X11 keysym while playing `source`, if the key has one there.
std::optional<Action> ActionForKey(unsigned long keysym, Source source);
// Why a key of the other source does nothing here, in one line; "" for a key that means nothing anywhere.
std::string WhyKeyDoesNothing(unsigned long keysym, Source source);

// The key list as --help and h show it.
std::string KeyHelp();

}  // namespace tovexplay
