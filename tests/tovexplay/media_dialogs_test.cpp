// The media player's file chooser opened in-process on Xvfb, as the player makes it: its captions
// and buttons in each language, its filters in order, and which file names each filter shows.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "tools/tovexplay/media_dialogs.h"
#include "tovexplay/temp_dir.h"

namespace {

using namespace tovex::testing;
using tovexplay::Language;

// One row of expected text for a language. The order of filters matters, because the test compares
// the whole vector with the names in the order the chooser lists them.
struct Captions {
  Language language;
  const char* title;
  const char* open;
  const char* cancel;
  std::vector<std::string> filters;
};

// Finds the button by its response id, not by position, so a caption attached to the wrong
// response shows up as a mismatch. The label keeps its mnemonic underscore, as in "_Open". A
// missing button gives placeholder text, which fails the comparison readably.
std::string ButtonLabel(GtkWidget* chooser, int response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), response);
  if (button == nullptr || !GTK_IS_BUTTON(button)) return "<no button>";
  const char* label = gtk_button_get_label(GTK_BUTTON(button));
  return label != nullptr ? label : "";
}

// Asks the filter directly, so no file has to exist on disk. GTK reads only the fields flagged in
// contains, and info merely borrows the two strings, so both must outlive the call.
bool Shows(GtkFileFilter* filter, const std::string& folder, const std::string& name) {
  const std::string path = folder + "/" + name;
  GtkFileFilterInfo info{};
  info.contains = GtkFileFilterFlags(GTK_FILE_FILTER_FILENAME | GTK_FILE_FILTER_DISPLAY_NAME);
  info.filename = path.c_str();
  info.display_name = name.c_str();
  return gtk_file_filter_filter(filter, &info);
}

class MediaDialogs : public ::testing::Test {
 protected:
  // GTK must be started before any widget is made. A fatal failure here makes gtest skip the test
  // body. This runs before each test, so one process can call StartDialogs repeatedly.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(tovexplay::StartDialogs(&error)) << error;
  }
  TempDir dir;
};

TEST_F(MediaDialogs, TheChooserSpeaksTheLanguageAskedFor) {
  // The Chinese text is spelled as UTF-8 bytes. A hex escape runs on while hex digits follow, so a
  // letter from a to f or a digit placed straight after one would be swallowed; here a space,
  // parenthesis or quote ends it.
  const Captions rows[] = {
      {Language::kEnglish,
       "Open a recording",
       "_Open",
       "_Cancel",
       {"Recordings (*.avi, *.alarm)", "AVI recordings (*.avi)", "Alarm recordings (*.alarm)", "All files"}},
      {Language::kChinese,
       "\xe6\x89\x93\xe5\xbc\x80\xe5\xbd\x95\xe5\x83\x8f",  // 打开录像
       "\xe6\x89\x93\xe5\xbc\x80(_O)",                       // 打开
       "\xe5\x8f\x96\xe6\xb6\x88(_C)",                       // 取消
       {"\xe5\xbd\x95\xe5\x83\x8f\xe6\x96\x87\xe4\xbb\xb6 (*.avi, *.alarm)",  // 录像文件
        "AVI \xe5\xbd\x95\xe5\x83\x8f (*.avi)",                                // AVI 录像
        "\xe6\x8a\xa5\xe8\xad\xa6\xe5\xbd\x95\xe5\x83\x8f (*.alarm)",          // 报警录像
        "\xe6\x89\x80\xe6\x9c\x89\xe6\x96\x87\xe4\xbb\xb6"}},                  // 所有文件
  };
  for (const Captions& row : rows) {
    SCOPED_TRACE(row.title);
    GtkWidget* chooser = tovexplay::NewRecordingChooser(row.language, dir.path.string());
    ASSERT_NE(chooser, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), row.title);
    EXPECT_EQ(ButtonLabel(chooser, GTK_RESPONSE_ACCEPT), row.open);
    EXPECT_EQ(ButtonLabel(chooser, GTK_RESPONSE_CANCEL), row.cancel);
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_OPEN);
    EXPECT_FALSE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(chooser)));
    std::vector<std::string> names;
    // The caller owns the list cells but not the filters in them, which belong to the chooser.
    // Hence g_slist_free, with no unref of the elements.
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(chooser));
    for (GSList* f = filters; f != nullptr; f = f->next) names.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
    // The first filter, every kind of recording, is the one shown.
    ASSERT_NE(filters, nullptr);
    // Compares pointers, so the active filter must be the very object at the head of the list, not
    // one with the same name.
    EXPECT_EQ(gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(chooser)), filters->data);
    g_slist_free(filters);
    EXPECT_EQ(names, row.filters);
    // GTK itself holds a reference to a toplevel window, so it stays alive until destroyed
    // explicitly.
    gtk_widget_destroy(chooser);
  }
}

TEST_F(MediaDialogs, EachFilterShowsItsRecordings) {
  // Expected answers per filter. "OLD.AVI" matches whatever its case, "avi" lacks the dot, and
  // "clip.avi.part" ends in another extension, so the last two appear only under all files.
  struct Row {
    const char* name;
    bool recordings, avi, alarm, all;
  };
  const Row rows[] = {
      {"cam_20090307.avi", true, true, false, true},   {"OLD.AVI", true, true, false, true},
      {"door.alarm", true, false, true, true},         {"Door.Alarm", true, false, true, true},
      {"notes.txt", false, false, false, true},        {"avi", false, false, false, true},
      {"clip.avi.part", false, false, false, true},    {"alarm", false, false, false, true},
      {"snapshot.jpg", false, false, false, true},
  };
  GtkWidget* chooser = tovexplay::NewRecordingChooser(Language::kEnglish, dir.path.string());
  GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(chooser));
  // Stops before the fixed array is filled from a list of another length; g_slist_nth_data gives
  // null past the end.
  ASSERT_EQ(g_slist_length(filters), 4u);
  GtkFileFilter* f[4];
  // These pointers are borrowed from the chooser, so it is destroyed only after the last check.
  for (int i = 0; i < 4; ++i) f[i] = GTK_FILE_FILTER(g_slist_nth_data(filters, guint(i)));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string folder = dir.path.string();
    EXPECT_EQ(Shows(f[0], folder, row.name), row.recordings);
    EXPECT_EQ(Shows(f[1], folder, row.name), row.avi);
    EXPECT_EQ(Shows(f[2], folder, row.name), row.alarm);
    EXPECT_EQ(Shows(f[3], folder, row.name), row.all);
  }
  g_slist_free(filters);
  gtk_widget_destroy(chooser);
}

}  // namespace
