/*
 * Builds modal GTK 3 dialogs from templates, runs them and gives access to their controls. DoModal
 * makes the window and one widget per template entry, files the widgets by id, lets OnInitDialog
 * fill them and then runs GTK's loop until EndDialog raises a flag. The item, combo and check
 * methods find their widget through GetDlgItem and test its GTK type, so with an unknown id or no
 * running dialog they change nothing or return a neutral value. MessageBox and BrowseForFolder use
 * the same owner link and input hold.
 */
#include "platform/shell/dialog.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <map>
#include <string>

#include "platform/automation/window_frame.h"

namespace {

// Dialog base units of a 10-point font, in pixels per 4 horizontal and 8 vertical dialog units.
constexpr int kBaseX = 7;
constexpr int kBaseY = 16;
// Multiplies before dividing so that only the final fraction is lost: 50 units give 350 / 4 = 87
// pixels, where 50 / 4 * 7 would give 84.
int PixelsX(int units) { return units * kBaseX / 4; }
int PixelsY(int units) { return units * kBaseY / 8; }

// The response with which EndDialog ends gtk_dialog_run; the result itself is kept aside.
constexpr int kEndResponse = 1000;

// The owner is a bare X11 window id, so it is wrapped as a foreign GdkWindow. The dialog is
// realized first because it has no GdkWindow before that. When a step fails, the dialog runs
// without an owner.
void MakeTransientFor(GtkWidget* window, HWND owner) {
  if (!owner) return;
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(display, Window(owner));
  if (!foreign) return;
  gtk_widget_realize(window);
  if (GdkWindow* own = gtk_widget_get_window(window)) gdk_window_set_transient_for(own, foreign);
}

void ApplyFont(GtkWidget* widget, GtkCssProvider* css) {
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// Runs a GTK dialog with this layer's windows held back from input.
int RunGtkDialog(GtkDialog* dialog) {
  ModalScope modal;
  return gtk_dialog_run(dialog);
}

}  // namespace

bool ShellDialogsAvailable() {
  // Runs once and keeps the answer, so a display that appears later is not noticed. gtk_init_check
  // reports failure where gtk_init would end the process.
  static const bool ok = gtk_init_check(nullptr, nullptr);
  return ok;
}

struct CDialog::Impl {
  // A reference, so the template and the strings and controls it points to must still exist
  // whenever DoModal runs.
  const DialogTemplate& templ;
  HWND owner;
  GtkWidget* dialog = nullptr;  // the window while DoModal runs: DoModal (or the destructor) destroys it
  // Borrowed pointers: the dialog window owns the widgets, so the map is cleared as soon as the
  // window is destroyed.
  std::map<int, GtkWidget*> controls;
  int result = -1;
  bool ended = false;
};

CDialog::CDialog(const DialogTemplate& dialog_template, HWND owner) : impl_(new Impl{dialog_template, owner}) {}

// The window is still there when DoModal was left early, for example by an exception thrown from
// OnInitDialog.
CDialog::~CDialog() {
  if (impl_->dialog) gtk_widget_destroy(impl_->dialog);
}

int CDialog::DoModal() {
  // A set dialog pointer means DoModal is already running on this object, so a nested call is
  // refused. After it returns, the object can be shown again.
  if (!ShellDialogsAvailable() || impl_->dialog) return -1;
  const DialogTemplate& t = impl_->templ;
  GtkWidget* dialog = gtk_dialog_new();
  impl_->dialog = dialog;
  impl_->ended = false;
  impl_->result = -1;
  gtk_window_set_title(GTK_WINDOW(dialog), t.caption);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "* { font-family: \"" + std::string(t.font_face ? t.font_face : "Sans") + "\", sans-serif; font-size: " +
                           std::to_string(t.font_points > 0 ? t.font_points : 10) + "pt; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  ApplyFont(dialog, css);
  GtkWidget* fixed = gtk_fixed_new();
  gtk_widget_set_size_request(fixed, PixelsX(t.cx), PixelsY(t.cy));
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), fixed, TRUE, TRUE, 0);

  for (const DialogControl& c : t.controls) {
    GtkWidget* w = nullptr;
    switch (c.kind) {
      case DialogControlKind::kLabel:
        w = gtk_label_new(c.text ? c.text : "");
        gtk_label_set_xalign(GTK_LABEL(w), 0);
        break;
      case DialogControlKind::kDropDownList:
        w = gtk_combo_box_text_new();
        break;
      case DialogControlKind::kEdit:
        w = gtk_entry_new();
        gtk_entry_set_activates_default(GTK_ENTRY(w), TRUE);
        // An entry asks for a wide default width and a size request can only enlarge a widget, so
        // this lets narrow template widths take effect.
        gtk_entry_set_width_chars(GTK_ENTRY(w), 1);
        break;
      case DialogControlKind::kButton:
      case DialogControlKind::kDefaultButton:
        w = gtk_button_new_with_label(c.text ? c.text : "");
        g_object_set_data(G_OBJECT(w), "tovex-dialog", this);
        g_object_set_data(G_OBJECT(w), "tovex-id", GINT_TO_POINTER(c.id));
        // The lambda captures nothing, so it converts to the plain C callback GTK expects; object
        // and id travel as data on the button. The base OnCommand does nothing, so a derived class
        // has to route its buttons to OnOK and OnCancel itself.
        g_signal_connect(w, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer) {
                           auto* self = static_cast<CDialog*>(g_object_get_data(G_OBJECT(b), "tovex-dialog"));
                           self->OnCommand(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "tovex-id")));
                         }),
                         nullptr);
        break;
      case DialogControlKind::kCheckBox:
        w = gtk_check_button_new_with_label(c.text ? c.text : "");
        break;
    }
    gtk_widget_set_name(w, std::to_string(c.id).c_str());
    gtk_widget_set_size_request(w, PixelsX(c.cx), PixelsY(c.cy));
    gtk_widget_set_sensitive(w, c.enabled);
    ApplyFont(w, css);
    gtk_fixed_put(GTK_FIXED(fixed), w, PixelsX(c.x), PixelsY(c.y));
    // Keeps gtk_widget_show_all below from revealing a control the template hides.
    if (!c.visible) gtk_widget_set_no_show_all(w, TRUE);
    if (c.kind == DialogControlKind::kDefaultButton) {
      gtk_widget_set_can_default(w, TRUE);
      gtk_window_set_default(GTK_WINDOW(dialog), w);
    }
    // Negative ids stay out of the map, so GetDlgItem cannot find them; with a repeated id the
    // last control wins.
    if (c.id >= 0) impl_->controls[c.id] = w;
  }
  g_object_unref(css);
  MakeTransientFor(dialog, impl_->owner);
  gtk_widget_show_all(dialog);

  OnInitDialog();
  // OnInitDialog may already have called EndDialog, and then the loop is never entered.
  // gtk_dialog_run returns after the close button or Escape without destroying the window, so an
  // OnCancel override that does not call EndDialog leaves the dialog up and it runs again.
  while (!impl_->ended) {
    const int response = RunGtkDialog(GTK_DIALOG(dialog));
    if (impl_->ended) break;
    if (response == GTK_RESPONSE_DELETE_EVENT || response == GTK_RESPONSE_NONE) OnCancel();
  }
  gtk_widget_destroy(dialog);
  impl_->dialog = nullptr;
  impl_->controls.clear();
  gdk_display_flush(gdk_display_get_default());  // the window leaves the screen now
  return impl_->result;
}

void CDialog::EndDialog(int result) {
  // Result and flag are stored before the response, which makes gtk_dialog_run return to DoModal's
  // loop. The window and its controls live on until that loop ends, so the caller may still read
  // them after this call.
  impl_->result = result;
  impl_->ended = true;
  if (impl_->dialog) gtk_dialog_response(GTK_DIALOG(impl_->dialog), kEndResponse);
}

void* CDialog::GetDlgItem(int id) const {
  auto it = impl_->controls.find(id);
  return it == impl_->controls.end() ? nullptr : it->second;
}

HWND CDialog::GetSafeHwnd() const {
  if (!impl_->dialog) return 0;
  GdkWindow* w = gtk_widget_get_window(impl_->dialog);
  return w && GDK_IS_X11_WINDOW(w) ? HWND(gdk_x11_window_get_xid(w)) : 0;
}

void CDialog::SetWindowText(const std::string& text) {
  if (impl_->dialog) gtk_window_set_title(GTK_WINDOW(impl_->dialog), text.c_str());
}

void CDialog::SetDlgItemText(int id, const std::string& text) {
  auto* w = static_cast<GtkWidget*>(GetDlgItem(id));
  if (!w) return;
  // A check box is a GtkButton too, so the last branch sets its label; a drop-down list matches
  // none and is left alone.
  if (GTK_IS_ENTRY(w))
    gtk_entry_set_text(GTK_ENTRY(w), text.c_str());
  else if (GTK_IS_LABEL(w))
    gtk_label_set_text(GTK_LABEL(w), text.c_str());
  else if (GTK_IS_BUTTON(w))
    gtk_button_set_label(GTK_BUTTON(w), text.c_str());
}

std::string CDialog::GetDlgItemText(int id) const {
  auto* w = static_cast<GtkWidget*>(GetDlgItem(id));
  if (!w) return {};
  if (GTK_IS_ENTRY(w)) return gtk_entry_get_text(GTK_ENTRY(w));
  if (GTK_IS_LABEL(w)) return gtk_label_get_text(GTK_LABEL(w));
  if (GTK_IS_BUTTON(w)) return gtk_button_get_label(GTK_BUTTON(w)) ? gtk_button_get_label(GTK_BUTTON(w)) : "";
  if (GTK_IS_COMBO_BOX_TEXT(w)) {
    gchar* text = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(w));
    std::string s = text ? text : "";
    g_free(text);
    return s;
  }
  return {};
}

int CDialog::ComboAddString(int id, const std::string& text) {
  auto* w = static_cast<GtkWidget*>(GetDlgItem(id));
  if (!w || !GTK_IS_COMBO_BOX_TEXT(w)) return -1;
  gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(w), text.c_str());
  return ComboGetCount(id) - 1;
}

void CDialog::ComboSetCurSel(int id, int index) {
  auto* w = static_cast<GtkWidget*>(GetDlgItem(id));
  // An index past the end clears the selection: with 3 entries, 2 selects the last and 3 becomes
  // -1.
  if (w && GTK_IS_COMBO_BOX(w)) gtk_combo_box_set_active(GTK_COMBO_BOX(w), index < ComboGetCount(id) ? index : -1);
}

int CDialog::ComboGetCurSel(int id) const {
  auto* w = static_cast<GtkWidget*>(GetDlgItem(id));
  return w && GTK_IS_COMBO_BOX(w) ? gtk_combo_box_get_active(GTK_COMBO_BOX(w)) : -1;
}

int CDialog::ComboGetCount(int id) const {
  auto* w = static_cast<GtkWidget*>(GetDlgItem(id));
  if (!w || !GTK_IS_COMBO_BOX(w)) return 0;
  GtkTreeModel* model = gtk_combo_box_get_model(GTK_COMBO_BOX(w));
  return model ? gtk_tree_model_iter_n_children(model, nullptr) : 0;
}

std::string CDialog::ComboGetLBText(int id, int index) const {
  auto* w = static_cast<GtkWidget*>(GetDlgItem(id));
  if (!w || !GTK_IS_COMBO_BOX(w) || index < 0) return {};
  GtkTreeModel* model = gtk_combo_box_get_model(GTK_COMBO_BOX(w));
  GtkTreeIter iter;
  if (!model || !gtk_tree_model_iter_nth_child(model, &iter, nullptr, index)) return {};
  gchar* text = nullptr;
  gtk_tree_model_get(model, &iter, 0, &text, -1);  // GtkComboBoxText keeps its text in column 0
  std::string s = text ? text : "";
  g_free(text);
  return s;
}

void CDialog::CheckDlgButton(int id, bool checked) {
  auto* w = static_cast<GtkWidget*>(GetDlgItem(id));
  if (w && GTK_IS_TOGGLE_BUTTON(w)) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w), checked);
}

bool CDialog::IsDlgButtonChecked(int id) const {
  auto* w = static_cast<GtkWidget*>(GetDlgItem(id));
  return w && GTK_IS_TOGGLE_BUTTON(w) && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w));
}

bool CDialog::DDX_Text(bool save, int id, int* value, int min, int max) {
  if (!save) {
    SetDlgItemText(id, std::to_string(*value));
    return true;
  }
  // A value that is not a whole number in range is rejected and the variable keeps what it held.
  const std::string text = GetDlgItemText(id);
  char* end = nullptr;
  // Only blanks may follow the digits: with a range of 1 to 50, "12 " stores 12, while "12a" and
  // "51" fail. A number too big for long is clamped to its limit and then fails the range check,
  // as long is wider than int on 64-bit Linux.
  const long v = std::strtol(text.c_str(), &end, 10);
  while (end && (*end == ' ' || *end == '\t')) ++end;
  if (text.empty() || !end || *end != '\0' || v < min || v > max) return false;
  *value = int(v);
  return true;
}

void CDialog::DDX_Check(bool save, int id, int* value) {
  if (save)
    *value = IsDlgButtonChecked(id) ? 1 : 0;
  else
    CheckDlgButton(id, *value != 0);
}

int MessageBox(HWND owner, const char* text, const char* caption, UINT) {
  if (!ShellDialogsAvailable()) return 0;
  // The "%s" keeps percent signs in text from being read as a format. However the box is closed,
  // the result is IDOK.
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_OK, "%s",
                                          text ? text : "");
  gtk_window_set_title(GTK_WINDOW(box), caption ? caption : "Error");
  MakeTransientFor(box, owner);
  RunGtkDialog(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  gdk_display_flush(gdk_display_get_default());
  return IDOK;
}

std::optional<std::string> BrowseForFolder(HWND owner, const char* title) {
  if (!ShellDialogsAvailable()) return std::nullopt;
  GtkWidget* chooser = gtk_file_chooser_dialog_new(title, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                   GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);  // file-system folders only
  MakeTransientFor(chooser, owner);
  std::optional<std::string> folder;
  if (RunGtkDialog(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
      folder = name;
      g_free(name);
    }
  }
  gtk_widget_destroy(chooser);
  gdk_display_flush(gdk_display_get_default());
  return folder;
}
