// CKVViewerXCtrl: the viewer control. One instance shows one camera (a live client made by StartView)
// or one recorded file (a file client made by OpenFile) in its window, turns script calls into SDK
// calls and SDK notifications (posted message 0x464) into events.
//
// Threads: everything runs on the container's thread; the SDK's own threads only draw into the
// window and post notifications to it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/automation/olecontrol.h"
#include "platform/automation/safety.h"
#include "sdk/exports.h"
#include "viewer/confined_file.h"

// The SDK's notification message: the user message base plus 100.
constexpr UINT kSdkNotifyMessage = 0x464;

class CKVViewerXCtrl : public COleControl {
 public:
  CKVViewerXCtrl();
  ~CKVViewerXCtrl() override;

  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

  // Used by the full-screen window.
  KVNET_HANDLE client() const { return client_handle_; }

 protected:
  HRESULT OnInvoke(DispatchCall& call) override;
  void* QueryExtraInterface(REFIID iid) override;
  void OnClose() override;
  void OnShowProperties() override;

 private:
  // IObjectSafety, answered by a part of the control.
  class XObjSafe final : public IObjectSafety {
   public:
    explicit XObjSafe(CKVViewerXCtrl* owner) : owner_(owner) {}
    HRESULT QueryInterface(REFIID iid, void** object) override { return owner_->QueryInterface(iid, object); }
    ULONG AddRef() override { return owner_->AddRef(); }
    ULONG Release() override { return owner_->Release(); }
    HRESULT GetInterfaceSafetyOptions(REFIID iid, DWORD* supported, DWORD* enabled) override;
    HRESULT SetInterfaceSafetyOptions(REFIID iid, DWORD mask, DWORD enabled) override;

   private:
    CKVViewerXCtrl* const owner_;  // not owned: the control this part belongs to
  };

  bool HasClient() const { return client_handle_ != nullptr; }
  bool LiveClient() const { return HasClient() && live_ == 1; }
  bool FileClient() const { return HasClient() && live_ == 0; }
  HRESULT OnProperty(DispatchCall& call);

  // Methods (see the type information for their DISPIDs).
  bool StartView();
  void StopView();
  void FullScreen();
  bool StartRecord(const std::u16string& filename, uint32_t duration_s, uint8_t loop);
  void StopRecord();
  bool CaptureBMP(const std::u16string& filename);
  bool VideoParamGet();
  bool EditMDRegion();
  bool SaveMDInfo();
  int16_t GetMDRegionSensitive();
  bool OpenFile(const std::u16string& filename);
  bool CloseFile();
  void PopupConfigDlg();
  int32_t IsUpdateOcx(int16_t ms_h, int16_t ms_l, int16_t ls_h, int16_t ls_l);

  // Window.
  void OnSdkNotify(int32_t event, int32_t detail);
  void OnPaint();
  void OnLButtonUp(int x, int y);
  void InvalidateErase() { InvalidateRect(true); }

  // The file a page names (or the automatic one, for an empty name), for a control that is safe for
  // scripting: opened, and made for recordings and snapshots, beneath the page folders
  // (viewer/settings.h, viewer/confined_file.h). false, with a log line, when it is refused.
  enum class ScriptFile { kRecording, kPicture, kPlayback };
  bool OpenPageFile(const std::u16string& filename, bool automatic, ScriptFile kind, const char* method,
                    ConfinedFile* file) const;
  bool SafeForUntrustedCallers() const { return (safety_enabled_ & INTERFACESAFE_FOR_UNTRUSTED_CALLER) != 0; }
  // The snapshot file still named by the SDK's pending request goes once the client has gone (or a
  // new request replaced it), and is removed when the picture never reached it.
  void DropPendingCapture() {
    pending_capture_.DiscardIfEmpty();
    capture_request_ = 0;
  }

  // The SDK's id of the control's last snapshot request, while it may still wait; 0 when none.
  int32_t capture_request_ = 0;

  // The snapshot file of the last request of a page, while the SDK may still write it.
  ConfinedFile pending_capture_;

  XObjSafe obj_safe_{this};
  DWORD safety_enabled_ = 0;

  // Fields in the order of the control's data model.
  std::u16string url_;
  uint32_t channel_ = 0;
  uint32_t show_md_region_ = 2;
  uint32_t vflip_ = 0;
  uint32_t rotate180_ = 0;
  int32_t language_ = 1;
  int32_t ocxid_ = 0;
  KVNET_HANDLE client_handle_ = nullptr;
  int32_t live_ = 0;
  int32_t md_edit_active_ = 0;
  KVNET_MD_INFO md_info_{};
  int32_t dragging_ = 0;
  int16_t drag_start_[2] = {0, 0};
  int16_t drag_point_[2] = {0, 0};
  int32_t md_region_count_ = 0;
  int32_t md_mouse_edit_ = 0;
  int32_t link_state_ = 0;
  uint32_t record_duration_s_ = 0;
  uint8_t record_loop_ = 0;
  std::u16string user_;
  std::u16string password_;  // in memory only: never written to a file, a log or the trace
  int32_t video_buffer_ = 0;
  int32_t video_enhance_ = 1;
  int32_t protocol_index_ = 1;
  int32_t vertical_sync_ = 0;
};

// The module's SDK start-up is shared by its instances: the first starts the SDK, the last cleans
// it up.
void AcquireSdk();
void ReleaseSdk();
