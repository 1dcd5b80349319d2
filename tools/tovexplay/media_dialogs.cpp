#include "tools/tovexplay/media_dialogs.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <memory>

namespace tovexplay {

namespace {

const DialogTexts kEnglish = {
    "Open a recording",
    "_Open",
    "_Cancel",
    "Recordings (*.avi, *.alarm)",
    "AVI recordings (*.avi)",
    "Alarm recordings (*.alarm)",
    "All files",
    "Cannot play the file",
    "This file cannot be played.",
    "Choose an alarm recording, or an AVI recording made for playback.",
    "_Close",
};

const DialogTexts kChinese = {
    "打开录像",
    "打开(_O)",
    "取消(_C)",
    "录像文件 (*.avi, *.alarm)",
    "AVI 录像 (*.avi)",
    "报警录像 (*.alarm)",
    "所有文件",
    "无法播放",
    "无法播放此文件。",
    "请选择报警录像，或可回放的 AVI 录像。",
    "关闭(_C)",
};

// GTK 3 matches filter patterns case-sensitively; recordings copied from other systems often have
// upper-case names.
constexpr const char* kAviPattern = "*.[aA][vV][iI]";
constexpr const char* kAlarmPattern = "*.[aA][lL][aA][rR][mM]";

GtkFileFilter* NewFilter(const char* name, std::initializer_list<const char*> patterns) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, name);
  for (const char* pattern : patterns) gtk_file_filter_add_pattern(filter, pattern);
  return filter;
}

void FitToScreen(GtkWidget* window, gpointer) {
  GdkRectangle area{0, 0, 1024, 768};
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
  gtk_window_resize(GTK_WINDOW(window), std::min(800, area.width * 9 / 10), std::min(560, area.height * 9 / 10));
}

// A dialog shown modally over the owner's window until it answers: the owner's descriptors are
// watched on GTK's main loop meanwhile.
class ModalRun {
 public:
  ModalRun(GtkWidget* dialog, const Owner& owner) : dialog_(dialog), owner_(owner) {
    loop_.reset(g_main_loop_new(nullptr, FALSE));
    response_handler_ = g_signal_connect(dialog_, "response", G_CALLBACK(&ModalRun::OnResponse), this);
    // The close button answers GTK_RESPONSE_DELETE_EVENT; the dialog itself stays until Run ends.
    delete_handler_ = g_signal_connect(dialog_, "delete-event", G_CALLBACK(&gtk_true), nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog_), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog_), GTK_WIN_POS_CENTER);
    gtk_widget_realize(dialog_);
    // The owner is no GTK window: it is made known to GDK as a foreign window, so that a window
    // manager keeps the dialog above it.
    GdkDisplay* display = gtk_widget_get_display(dialog_);
    if (owner_.window != 0 && GDK_IS_X11_DISPLAY(display)) {
      owner_window_.reset(gdk_x11_window_foreign_new_for_display(display, owner_.window));
      if (owner_window_ != nullptr) gdk_window_set_transient_for(gtk_widget_get_window(dialog_), owner_window_.get());
    }
  }

  ~ModalRun() = default;
  ModalRun(const ModalRun&) = delete;
  ModalRun& operator=(const ModalRun&) = delete;

  // Shows the dialog and waits for its answer. The dialog is destroyed here; the answer is
  // GTK_RESPONSE_CANCEL when the owner went away first.
  int Run(const std::function<void(GtkWidget*, int)>& before_destroy = {}) {
    for (int fd : owner_.fds) sources_.push_back(g_unix_fd_add(fd, G_IO_IN, &ModalRun::OnOwnerReadable, this));
    gtk_window_present(GTK_WINDOW(dialog_));
    Hear();  // news that came before the watch
    if (response_ == GTK_RESPONSE_NONE) g_main_loop_run(loop_.get());
    for (guint source : sources_) g_source_remove(source);
    sources_.clear();
    g_signal_handler_disconnect(dialog_, response_handler_);
    g_signal_handler_disconnect(dialog_, delete_handler_);
    if (before_destroy) before_destroy(dialog_, response_);
    gtk_widget_destroy(dialog_);
    owner_window_.reset();
    // The dialog leaves the screen now, not at the next main loop iteration (none may come).
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    gdk_display_flush(gdk_display_get_default());
    return response_;
  }

 private:
  static void OnResponse(GtkDialog*, gint response, gpointer self) {
    auto* run = static_cast<ModalRun*>(self);
    run->response_ = response;
    g_main_loop_quit(run->loop_.get());
  }

  static gboolean OnOwnerReadable(gint, GIOCondition, gpointer self) {
    static_cast<ModalRun*>(self)->Hear();
    return G_SOURCE_CONTINUE;
  }

  void Hear() {
    if (response_ != GTK_RESPONSE_NONE || !owner_.news) return;
    switch (owner_.news()) {
      case OwnerNews::kRaised:
        gtk_window_present(GTK_WINDOW(dialog_));
        break;
      case OwnerNews::kGone:
        gtk_dialog_response(GTK_DIALOG(dialog_), GTK_RESPONSE_CANCEL);
        break;
      case OwnerNews::kNothing:
        break;
    }
  }

  struct LoopUnref {
    void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
  };
  struct ObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
  };

  GtkWidget* dialog_;  // given to this run: Run destroys it
  const Owner& owner_;
  std::unique_ptr<GMainLoop, LoopUnref> loop_;
  gulong response_handler_ = 0;
  gulong delete_handler_ = 0;
  std::unique_ptr<GdkWindow, ObjectUnref> owner_window_;  // a reference of ours
  std::vector<guint> sources_;
  int response_ = GTK_RESPONSE_NONE;
};

}  // namespace

const DialogTexts& TextsFor(Language language) { return language == Language::kChinese ? kChinese : kEnglish; }

bool StartDialogs(std::string* error) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* name = std::getenv("DISPLAY");
    *error = std::string("cannot start the file chooser on display \"") + (name ? name : "") + "\"";
    return false;
  }
  // gtk_init takes the whole locale from the environment; the terminal lines keep "25.0", not "25,0".
  std::setlocale(LC_NUMERIC, "C");
  return true;
}

GtkWidget* NewRecordingChooser(Language language, const std::string& folder) {
  const DialogTexts& t = TextsFor(language);
  GtkWidget* chooser = gtk_file_chooser_dialog_new(t.chooser_title, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, t.cancel,
                                                   GTK_RESPONSE_CANCEL, t.open, GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  // The SDK opens paths of the file system only.
  gtk_file_chooser_set_local_only(fc, TRUE);
  gtk_file_chooser_set_select_multiple(fc, FALSE);
  GtkFileFilter* recordings = NewFilter(t.recordings, {kAviPattern, kAlarmPattern});
  gtk_file_chooser_add_filter(fc, recordings);
  gtk_file_chooser_add_filter(fc, NewFilter(t.avi, {kAviPattern}));
  gtk_file_chooser_add_filter(fc, NewFilter(t.alarm, {kAlarmPattern}));
  gtk_file_chooser_add_filter(fc, NewFilter(t.all_files, {"*"}));
  gtk_file_chooser_set_filter(fc, recordings);
  // The chooser sizes itself from the font when it is mapped, which can exceed a small screen (a
  // 1024x768 one) and hide its buttons: it is given a size that fits once it is shown.
  g_signal_connect_after(chooser, "map", G_CALLBACK(&FitToScreen), nullptr);
  // Without a folder GTK would show its recent files; recordings are files of a folder.
  if (!folder.empty()) {
    gtk_file_chooser_set_current_folder(fc, folder.c_str());
  } else if (gchar* here = g_get_current_dir()) {
    gtk_file_chooser_set_current_folder(fc, here);
    g_free(here);
  }
  return chooser;
}

std::optional<std::string> ChooseRecording(Language language, const std::string& folder, const Owner& owner) {
  std::optional<std::string> chosen;
  ModalRun(NewRecordingChooser(language, folder), owner).Run([&](GtkWidget* chooser, int response) {
    if (response != GTK_RESPONSE_ACCEPT) return;
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
      chosen = name;
      g_free(name);
    }
  });
  return chosen;
}

void ShowCannotPlay(Language language, const std::string& path, const Owner& owner) {
  const DialogTexts& t = TextsFor(language);
  GtkWidget* message =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", t.cannot_play);
  gtk_window_set_title(GTK_WINDOW(message), t.cannot_play_title);
  gchar* shown = g_filename_display_name(path.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(message), "%s\n\n%s", shown, t.cannot_play_hint);
  g_free(shown);
  gtk_dialog_add_button(GTK_DIALOG(message), t.close, GTK_RESPONSE_CLOSE);
  gtk_dialog_set_default_response(GTK_DIALOG(message), GTK_RESPONSE_CLOSE);
  ModalRun(message, owner).Run();
}

}  // namespace tovexplay
