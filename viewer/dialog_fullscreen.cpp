/*
 * Covers the primary screen with a popup, makes it the SDK client's drawing target and runs a
 * modal loop until a key, a double-click or a close message ends it. The window must be created
 * first, because the client is given its handle.
 */
#include "viewer/dialog_fullscreen.h"

#include "platform/shell/dialog.h"
#include "viewer/kvviewerx_ctrl.h"
#include "viewer/paint.h"

int CDialogFullScreen::DoModal() {
  const RECT screen{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  if (!CreatePopup(screen)) return -1;
  KVNET_ClientSetWnd(control_->client(), GetSafeHwnd());
  KVNET_ClientRefreshWnd(control_->client());
  const int result = RunModalLoop(this);
  DestroyWindow();
  return result;
}

LRESULT CDialogFullScreen::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_PAINT: {
      // The background is filled only when the client reports no refresh, so it does not overwrite
      // the picture.
      const bool refreshed = KVNET_ClientRefreshWnd(control_->client()) != 0;
      PAINTSTRUCT ps;
      if (HDC dc = BeginPaint(&ps); dc && !refreshed) FillBackground(dc, ps.rcPaint);
      EndPaint(&ps);
      return 0;
    }
    case WM_LBUTTONDBLCLK:
      EndModalLoop(this, -1);
      return 0;
    case WM_KEYDOWN:
      if (wParam == VK_ESCAPE) EndModalLoop(this, IDCANCEL);
      if (wParam == VK_RETURN) EndModalLoop(this, IDOK);
      return 0;
    case WM_CLOSE:
      EndModalLoop(this, IDCANCEL);
      return 0;
    default:
      return CWnd::WindowProc(message, wParam, lParam);
  }
}
