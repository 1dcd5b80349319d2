/*
 * Maps X11 keysyms to player actions and prints the key list, all from the one table kRows.
 * ActionForKey searches the rows that apply to the current source, and WhyKeyDoesNothing searches
 * the ones that do not. KeyHelp walks the same rows group by group, so a new row reaches both the
 * dispatch and the help text.
 */
#include "tools/tovexplay/keys.h"

#include <X11/keysym.h>

#include <cstdio>

namespace tovexplay {

namespace {

enum class Where { kLive, kFile, kBoth };

struct Binding {
  unsigned long keysym;
  Action action;
};

// One line of the key list and the keys it describes (keysym 0 ends the list).
struct Row {
  Where where;
  const char* label;
  const char* what;
  // Slots left out of an initializer are zero, so the lookups must skip keysym 0. A row holds four
  // keys at most.
  Binding keys[4];
};

// A keysym may stand in both a live and a file row: XK_Left pans a camera but seeks in a file.
// Within one source the first match wins, so a repeated key there would be dead. Letters are
// listed as lower-case keysyms only; XK_R matches no row.
const Row kRows[] = {
    {Where::kLive, "r", "start/stop a recording (AVI, automatic name in --output-dir)", {{XK_r, Action::kRecord}}},
    {Where::kLive, "a", "start/stop an alarm recording (--alarm-seconds long at most)", {{XK_a, Action::kAlarmRecord}}},
    {Where::kLive, "t", "talk on/off (the default capture device to the camera)", {{XK_t, Action::kTalk}}},
    {Where::kLive, "arrows", "pan and tilt the camera (PTZ up, down, left, right; --ptz-codes; ONVIF: while held)",
     {{XK_Up, Action::kPtzUp}, {XK_Down, Action::kPtzDown}, {XK_Left, Action::kPtzLeft}, {XK_Right, Action::kPtzRight}}},
    {Where::kLive, "+ -", "zoom in/out (ONVIF: while held)",
     {{XK_plus, Action::kZoomIn}, {XK_KP_Add, Action::kZoomIn}, {XK_minus, Action::kZoomOut},
      {XK_KP_Subtract, Action::kZoomOut}}},
    {Where::kFile, "space", "pause/continue", {{XK_space, Action::kPause}}},
    {Where::kFile, ".", "one picture forward (pauses first)", {{XK_period, Action::kStep}}},
    {Where::kFile, "left right", "seek 10 s back/forward", {{XK_Left, Action::kSeekBack}, {XK_Right, Action::kSeekForward}}},
    {Where::kFile, "[ ]", "slower/faster", {{XK_bracketleft, Action::kSlower}, {XK_bracketright, Action::kFaster}}},
    {Where::kFile, "=", "normal speed", {{XK_equal, Action::kNormalSpeed}}},
    {Where::kFile, "o", "open another recording (the file chooser)", {{XK_o, Action::kOpen}}},
    {Where::kBoth, "s", "snapshot (JPEG, automatic name in --output-dir)", {{XK_s, Action::kSnapshot}}},
    {Where::kBoth, "m", "sound on/off", {{XK_m, Action::kSound}}},
    {Where::kBoth, "f", "full screen on/off", {{XK_f, Action::kFullScreen}}},
    {Where::kBoth, "v", "vertical flip on/off", {{XK_v, Action::kFlip}}},
    {Where::kBoth, "h", "print this key list", {{XK_h, Action::kHelp}}},
    {Where::kBoth, "q Esc", "quit", {{XK_q, Action::kQuit}, {XK_Escape, Action::kQuit}}},
};

bool Applies(Where where, Source source) {
  // For rows that are not kBoth, both sides must agree: a kFile row with a file source compares
  // false with false and applies, while with a live source it compares false with true and does
  // not.
  return where == Where::kBoth || (where == Where::kLive) == (source == Source::kLive);
}

}  // namespace

std::optional<Action> ActionForKey(unsigned long keysym, Source source) {
  for (const Row& row : kRows) {
    if (!Applies(row.where, source)) continue;
    for (const Binding& b : row.keys) {
      // Without the zero test, keysym 0 would match the first unused slot, whose zeroed action is
      // kRecord.
      if (b.keysym != 0 && b.keysym == keysym) return b.action;
    }
  }
  return std::nullopt;
}

// Meant for keys that ActionForKey has not resolved. It does not check this itself: XK_Left on a
// live camera would be reported as a file key although it pans.
std::string WhyKeyDoesNothing(unsigned long keysym, Source source) {
  for (const Row& row : kRows) {
    if (Applies(row.where, source)) continue;
    for (const Binding& b : row.keys) {
      if (b.keysym == 0 || b.keysym != keysym) continue;
      return std::string(row.label) + " (" + row.what + ") " +
             (source == Source::kLive ? "is for a recorded file; this is a live camera"
                                      : "is for a live camera; this is a recorded file");
    }
  }
  return "";
}

std::string KeyHelp() {
  static const struct {
    Where where;
    const char* heading;
  } kGroups[] = {{Where::kLive, "camera"}, {Where::kFile, "recorded file (--play)"}, {Where::kBoth, "both"}};
  std::string text = "Keys in the window (h prints them):\n";
  for (const auto& group : kGroups) {
    text += std::string("  ") + group.heading + ":\n";
    for (const Row& row : kRows) {
      if (row.where != group.where) continue;
      char line[160];
      // The label is padded to 12 columns so that the descriptions line up. snprintf cuts a row
      // longer than 159 characters, which would also lose its line break.
      std::snprintf(line, sizeof line, "    %-12s %s\n", row.label, row.what);
      text += line;
    }
  }
  return text;
}

}  // namespace tovexplay
