// CDialogFullScreen: the control's picture on the whole primary screen, modal, until a left
// double-click or Escape/Return ends it.
#pragma once

#include "platform/automation/window_frame.h"

class CKVViewerXCtrl;

class CDialogFullScreen : public CWnd {
 public:
  explicit CDialogFullScreen(CKVViewerXCtrl* control) : control_(control) {}
  // Shows the window, moves the SDK's drawing into it and returns when it is closed (-1 for a
  // double-click, IDOK/IDCANCEL for the keys); -1 also when it cannot be shown.
  int DoModal();

  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  CKVViewerXCtrl* const control_;  // not owned: the control that opened the window
};
