// Dialogs: modal dialog boxes made from templates, the message box and the folder browser, in GTK 3.
//
// Contract:
// - Everything runs on the thread of the control's windows (window_frame.h); a modal dialog runs the
//   thread's main loop, so the control's windows go on painting and receiving posted messages, while
//   their mouse and key input is held back (ModalScope) until the dialog ends.
// - A template places its controls in dialog units: a horizontal unit is a quarter and a vertical
//   unit an eighth of the dialog font's average character cell (for the 10-point fonts used here
//   taken as 7 x 16 pixels). Controls are GTK widgets whose widget name is their id in decimal, so
//   tools and tests find them; the dialog window's title is the caption.
// - Keys: Escape and the window's close button mean Cancel (OnCancel); Return presses the button
//   marked default in the template. A button click calls OnCommand(id).
// - Without a display (GTK cannot start) DoModal returns -1, MessageBox 0 and BrowseForFolder nothing.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/window/window.h"

using UINT = uint32_t;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

enum class DialogControlKind { kLabel, kDropDownList, kEdit, kButton, kDefaultButton, kCheckBox };

struct DialogControl {
  int id;  // -1: a static label nobody refers to
  DialogControlKind kind;
  const char* text;
  int x, y, cx, cy;  // dialog units
  bool visible;
  bool enabled;
};

struct DialogTemplate {
  const char* caption;
  int cx, cy;  // dialog units
  const char* font_face;
  int font_points;
  std::span<const DialogControl> controls;
};

class CDialog {
 public:
  CDialog(const DialogTemplate& dialog_template, HWND owner);
  virtual ~CDialog();
  CDialog(const CDialog&) = delete;
  CDialog& operator=(const CDialog&) = delete;

  // Shows the dialog and returns the value given to EndDialog, or -1 when it cannot be shown.
  int DoModal();
  void EndDialog(int result);

  // While the dialog is shown (from OnInitDialog on):
  void SetWindowText(const std::string& text);
  void SetDlgItemText(int id, const std::string& text);
  std::string GetDlgItemText(int id) const;
  int ComboAddString(int id, const std::string& text);  // the new entry's index, -1 for no such list
  void ComboSetCurSel(int id, int index);
  int ComboGetCurSel(int id) const;  // -1 when nothing is selected
  int ComboGetCount(int id) const;
  std::string ComboGetLBText(int id, int index) const;
  void CheckDlgButton(int id, bool checked);
  bool IsDlgButtonChecked(int id) const;
  // The native window of the dialog (an X11 window id), for owning further dialogs.
  HWND GetSafeHwnd() const;
  void* GetDlgItem(int id) const;  // the GtkWidget

 protected:
  virtual bool OnInitDialog() { return UpdateData(false); }
  virtual void OnOK() {
    if (UpdateData(true)) EndDialog(IDOK);
  }
  virtual void OnCancel() { EndDialog(IDCANCEL); }
  virtual void OnCommand(int id) {}
  // Moves values into the controls (save false) or out of them (save true); false when a value is
  // rejected by its validation (the dialog stays open in the standard OnOK).
  virtual bool DoDataExchange(bool save) { return true; }
  bool UpdateData(bool save) { return DoDataExchange(save); }

  // Data exchange helpers: an integer in an edit control, with a range check when saving; a check box.
  bool DDX_Text(bool save, int id, int* value, int min, int max);
  void DDX_Check(bool save, int id, int* value);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

constexpr UINT MB_OK = 0x0;
// Shows text with an OK button; returns IDOK, or 0 when it cannot be shown. A null caption is the
// system's default caption, "Error".
int MessageBox(HWND owner, const char* text, const char* caption, UINT type);

// Lets the user choose a folder of the file system; nothing when cancelled.
std::optional<std::string> BrowseForFolder(HWND owner, const char* title);

// Whether GTK can run here (a display is reachable); starts it on first use.
bool ShellDialogsAvailable();
