// The media player's dialogs, in GTK 3: the file chooser that asks for a recording and the message
// that a chosen file cannot be played. Their texts follow the player's language. Each is modal over
// the player's own window (an Xlib window on a connection of its own), whose input keeps flowing
// while the dialog waits, so that closing or raising the player window still works.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/tovexplay/options.h"

typedef struct _GtkWidget GtkWidget;

namespace tovexplay {

struct DialogTexts {
  const char* chooser_title;
  const char* open;
  const char* cancel;
  const char* recordings;  // the filter shown first: every kind of recording the player opens
  const char* avi;
  const char* alarm;
  const char* all_files;
  const char* cannot_play_title;
  const char* cannot_play;
  const char* cannot_play_hint;
  const char* close;
};
const DialogTexts& TextsFor(Language language);

// Starts GTK on the display named by DISPLAY; false with *error when it cannot. Numbers keep the C
// locale's form on the terminal.
bool StartDialogs(std::string* error);

// A file chooser for a recording, not shown yet: the filters (every recording first, then AVI
// recordings, alarm recordings, all files), Open as the default response, in folder (the current
// folder when empty).
// The caller destroys it (gtk_widget_destroy).
GtkWidget* NewRecordingChooser(Language language, const std::string& folder);

// What a modal dialog hears from the window that owns it while it waits.
enum class OwnerNews { kNothing, kRaised, kGone };
struct Owner {
  unsigned long window = 0;          // the X11 window the dialog stays above
  std::vector<int> fds;              // readable when the owner may have news
  std::function<OwnerNews()> news;   // reads it (and drains what made the descriptors readable)
};

// Asks for a recording; nothing when the user cancels (Cancel, Escape, closing the chooser) or the
// owner is gone. The chooser is brought forward again whenever the owner is raised.
std::optional<std::string> ChooseRecording(Language language, const std::string& folder, const Owner& owner);

// Tells that path cannot be played; returns once the user has closed the message.
void ShowCannotPlay(Language language, const std::string& path, const Owner& owner);

}  // namespace tovexplay
