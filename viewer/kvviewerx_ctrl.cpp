/*
 * Lets a script drive one camera view or one recorded file through the KVNET SDK and reports back
 * to it with events. Script calls enter at OnInvoke, which checks for the right kind of client
 * before it calls the SDK; SDK notifications arrive as window messages and go through WindowProc
 * to OnSdkNotify. Both kinds of client share client_handle_, and live_ tells them apart, so one
 * has to end before the other can start. Motion regions take a round trip: EditMDRegion detaches
 * the video, the mouse handlers fill md_info_, OnPaint draws it, and SaveMDInfo sends it and
 * reattaches the video. After SetInterfaceSafetyOptions has set the untrusted-caller option, file
 * names from scripts pass through OpenPageFile before the SDK gets a path.
 */
#include "viewer/kvviewerx_ctrl.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <cstring>

#include "platform/automation/factory.h"
#include "platform/shell/dialog.h"
#include "platform/shell/shell.h"
#include "platform/thread/mutex.h"
#include "viewer/dialog_config.h"
#include "viewer/dialog_fullscreen.h"
#include "viewer/kvviewerx_typeinfo.h"
#include "viewer/paint.h"
#include "viewer/settings.h"

namespace {

constexpr DWORD kMiscStatus = OLEMISC_SETCLIENTSITEFIRST | OLEMISC_ACTIVATEWHENVISIBLE | OLEMISC_INSIDEOUT |
                              OLEMISC_CANTLINKINSIDE | OLEMISC_RECOMPOSEONRESIZE;
// Pins the combined value, so a changed flag fails the build: 0x20000 + 0x100 + 0x80 + 0x10 + 0x1
// = 0x20191.
static_assert(kMiscStatus == 0x20191);

// An alarm event from the SDK, passed on as AlarmNotify; this SDK sends none.
constexpr int32_t kSdkEventAlarm = 4;

// Link-state texts by the SDK's client state; KVNET_LINK_CONNECTED is not drawn.
constexpr const char* kLinkStateText[] = {"Connected", "Connecting...", "Connecting..", "Disconnected", "Reconnect",
                                          "Connecting..."};

// Copies text into a fixed field of the host record when it has at most max_characters characters
// and its UTF-8 form fits the field with its terminator; otherwise the field stays empty.
void CopyField(char* field, size_t field_size, const std::u16string& text, size_t max_characters) {
  // This limit counts UTF-16 units while the test below counts bytes, and both are needed: 30
  // characters of three bytes each pass a limit of 31 but take 90 bytes.
  if (text.size() > max_characters) return;
  std::string ansi = WideToAnsi(text);
  // The strict comparison leaves one byte for the terminator, which the + 1 copies along. A
  // skipped field is empty only because StartView has zeroed the record beforehand.
  if (ansi.size() < field_size) std::memcpy(field, ansi.c_str(), ansi.size() + 1);
  // The converted text may be the password, so the temporary is overwritten before its memory is
  // freed.
  std::fill(ansi.begin(), ansi.end(), '\0');
}

// Overwrites a string's characters before it lets them go, so that no copy of a secret stays in
// freed memory.
void Wipe(std::u16string* text) {
  // The fill has to come first: clear() only resets the length and leaves the old characters in
  // the buffer.
  std::fill(text->begin(), text->end(), u'\0');
  text->clear();
}

Mutex g_sdk_mutex;
// Counts the control instances that hold the SDK; start-up and clean-up happen only on the steps
// between 0 and 1.
int g_sdk_users GUARDED_BY(g_sdk_mutex) = 0;

// The module's own file: the control's code lives in it.
std::string ModulePath() { return GetModuleFileName(reinterpret_cast<const void*>(&AcquireSdk)); }

}  // namespace

void AcquireSdk() {
  MutexLock g(g_sdk_mutex);
  // The lock is held through the start-up, so a second instance cannot return from here while the
  // first is still starting the SDK.
  if (g_sdk_users++ == 0) {
    KVNET_Startup(0, 0, nullptr, 0);
    KVNET_SetWaitTime(5, -1, 10);  // 5 s connect time-out, unlimited reconnect attempts, 10 s retry wait
  }
}

void ReleaseSdk() {
  MutexLock g(g_sdk_mutex);
  // Each call must match one earlier AcquireSdk; the constructor and destructor form that pair.
  if (--g_sdk_users == 0) KVNET_Cleanup();
}

// ---- life ---------------------------------------------------------------------------------------

CKVViewerXCtrl::CKVViewerXCtrl() : COleControl(kKVViewerXClass, "KVViewerX Control", kMiscStatus, 1, 0) {
  AcquireSdk();
}

CKVViewerXCtrl::~CKVViewerXCtrl() {
  // A container that released the control without closing it: its clients end here.
  StopView();
  // StopView ends only a live client and CloseFile only a file client, so calling both ends
  // whichever exists, and neither does harm when OnClose ran before.
  CloseFile();
  DestroyWindow();
  // Comes after the client has ended, because the last release shuts the SDK down.
  ReleaseSdk();
  Wipe(&password_);
  Wipe(&user_);
  Wipe(&url_);
}

void CKVViewerXCtrl::OnClose() {
  StopView();
  CloseFile();
}

void* CKVViewerXCtrl::QueryExtraInterface(REFIID iid) {
  // The part forwards its IUnknown calls to the control, so it shares the control's reference
  // count and needs no lifetime of its own.
  if (iid == IID_IObjectSafety) return static_cast<IObjectSafety*>(&obj_safe_);
  return nullptr;
}

void CKVViewerXCtrl::OnShowProperties() {
  // The property page has no controls: the frame shows its caption with OK and Cancel.
  static constexpr DialogControl kFrame[] = {
      {IDOK, DialogControlKind::kDefaultButton, "OK", 60, 60, 44, 14, true, true},
      {IDCANCEL, DialogControlKind::kButton, "Cancel", 110, 60, 44, 14, true, true},
  };
  static constexpr DialogTemplate kPage{"\xe5\xb8\xb8\xe8\xa7\x84", 170, 80, nullptr, 10, kFrame};  // 常规
  class Page : public CDialog {
   public:
    using CDialog::CDialog;
    // Every command other than OK counts as Cancel. Neither changes the control, and the result of
    // DoModal is not looked at.
    void OnCommand(int id) override { id == IDOK ? OnOK() : OnCancel(); }
  };
  Page page(kPage, GetSafeHwnd());
  page.DoModal();
}

// ---- IObjectSafety ------------------------------------------------------------------------------

HRESULT CKVViewerXCtrl::XObjSafe::GetInterfaceSafetyOptions(REFIID iid, DWORD* supported, DWORD* enabled) {
  if (!supported || !enabled) return E_POINTER;
  *supported = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
  *enabled = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
  ComPtr<IUnknown> probe;
  // The probe only asks whether the control has the interface; ComPtr gives the reference back at
  // the return. The two outputs are already filled by then, even when the answer is E_NOINTERFACE.
  return SUCCEEDED(owner_->QueryInterface(iid, probe.put_void())) ? S_OK : E_NOINTERFACE;
}

HRESULT CKVViewerXCtrl::XObjSafe::SetInterfaceSafetyOptions(REFIID iid, DWORD mask, DWORD enabled) {
  ComPtr<IUnknown> probe;
  if (FAILED(owner_->QueryInterface(iid, probe.put_void()))) return E_NOINTERFACE;
  constexpr DWORD kKnown = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
  // An option can be switched on, never off.
  if ((mask & ~kKnown) != 0 || (mask & enabled) != mask) return E_FAIL;
  // Options add up over several calls. The caller bit moves StartRecord, CaptureBMP and OpenFile
  // onto the OpenPageFile route.
  owner_->safety_enabled_ |= mask;
  return S_OK;
}

// ---- dispatch -----------------------------------------------------------------------------------

HRESULT CKVViewerXCtrl::OnProperty(DispatchCall& call) {
  const DISPID id = call.member().dispid;
  if (call.IsGet()) {
    switch (id) {
      case kDispUrl: return call.Return(Variant::Str(url_));
      case kDispChannel: return call.Return(Variant::UI4(channel_));
      case kDispShowMDRegion: return call.Return(Variant::UI4(show_md_region_));
      case kDispVFlip: return call.Return(Variant::UI4(vflip_));
      case kDispRotate180: return call.Return(Variant::UI4(rotate180_));
      case kDispUser: return call.Return(Variant::Str(user_));
      case kDispPassword: return call.Return(Variant::Str(password_));
      case kDispLanguage: return call.Return(Variant::I4(language_));
      case kDispOcxid: return call.Return(Variant::I4(ocxid_));
      default: return DISP_E_MEMBERNOTFOUND;
    }
  }
  // The region display, flip and rotation setters also reach a running client at once. Address,
  // channel, user and password are only stored here, and the next StartView that creates a client
  // reads them.
  switch (id) {
    case kDispUrl: url_ = call.Str(0); break;
    case kDispChannel: channel_ = call.UI4(0); break;
    case kDispShowMDRegion:
      show_md_region_ = call.UI4(0);
      // Bit 1 is forced on whatever the script sets: 0 is sent as 2 and 1 as 3, while the property
      // itself reads back unchanged.
      if (HasClient()) KVNET_ClientShowMDRegion(client_handle_, show_md_region_ | 2);
      break;
    case kDispVFlip:
      vflip_ = call.UI4(0);
      if (HasClient()) KVNET_ClientVerticalFlip(client_handle_, int32_t(vflip_));
      break;
    case kDispRotate180:
      rotate180_ = call.UI4(0);
      if (HasClient()) KVNET_ClientRotate180(client_handle_, int32_t(rotate180_));
      break;
    case kDispUser: user_ = call.Str(0); break;
    case kDispPassword:
      // Plain assignment could free the old buffer or leave its tail behind a shorter password, so
      // the old characters are overwritten first.
      Wipe(&password_);
      password_ = call.Str(0);
      break;
    case kDispLanguage: language_ = call.I4(0); break;
    case kDispOcxid: ocxid_ = call.I4(0); break;
    default: return DISP_E_MEMBERNOTFOUND;
  }
  // Reached only after a known property was stored; an unknown DISPID has returned above.
  SetModifiedFlag();
  return S_OK;
}

HRESULT CKVViewerXCtrl::OnInvoke(DispatchCall& call) {
  if (call.member().kind == MemberKind::kProperty) return OnProperty(call);
  auto boolean = [&](bool b) { return call.Return(Variant::Boolean(b)); };
  // Turns the SDK's integer result into a script boolean. In the calls below the client test
  // stands before &&, so without a fitting client the SDK is not called and the script gets false.
  auto sdk = [&](int32_t r) { return call.Return(Variant::Boolean(r != 0)); };
  switch (call.member().dispid) {
    case kDispStartView: return boolean(StartView());
    case kDispStopView: StopView(); return S_OK;
    case kDispFullScreen: FullScreen(); return S_OK;
    case kDispStartRecord: return boolean(StartRecord(call.Str(0), call.UI4(1), call.UI1(2)));
    case kDispStopRecord: StopRecord(); return S_OK;
    case kDispPTZCtrl:
      return sdk(LiveClient() && KVNET_ClientPTZCtrl(client_handle_, call.I4(0), call.I4(1), call.I4(2), call.I4(3)));
    case kDispEditMDRegion: return boolean(EditMDRegion());
    case kDispSetMDRegionSensitive:
      if (!LiveClient()) return boolean(false);
      KVNET_ClientSaveMDSensitive(client_handle_, call.I4(0));
      // Keeps the local copy in step, because SaveMDInfo sends the whole of md_info_ and would
      // otherwise put the older sensitivity back.
      md_info_.sensitivity = call.I4(0);
      return boolean(true);
    case kDispGetMDRegionSensitive: return call.Return(Variant::I2(GetMDRegionSensitive()));
    case kDispSaveMDInfo: return boolean(SaveMDInfo());
    case kDispStopAlarm: return sdk(LiveClient() && KVNET_ClientStopAlarm(client_handle_, int32_t(call.UI4(0))));
    case kDispVideoParamAdjust:
      return sdk(LiveClient() && KVNET_ClientSetVideoParam(client_handle_, call.UI1(0), call.UI1(1), call.UI1(2),
                                                           call.UI1(3), int32_t(call.UI4(4))));
    case kDispCaptureBMP: return boolean(CaptureBMP(call.Str(0)));
    // Sound and vertical blank accept either kind of client, unlike the camera calls, which need a
    // live one, and the replay calls, which need a file.
    case kDispSoundOn: return sdk(HasClient() && KVNET_ClientPlayAudio(client_handle_));
    case kDispSoundOff: return sdk(HasClient() && KVNET_ClientStopAudio(client_handle_));
    case kDispPopupConfigDlg: PopupConfigDlg(); return S_OK;
    case kDispStartupPlayback: LaunchPlayer(ModulePath(), call.I4(0)); return S_OK;
    case kDispVideoParamGet: return boolean(VideoParamGet());
    case kDispStartTalk: return sdk(LiveClient() && KVNET_ClientStartTalk(client_handle_));
    case kDispStopTalk:
      if (LiveClient()) KVNET_ClientStopTalk(client_handle_);
      return S_OK;
    // These three answer 0 without touching the client or reading their arguments.
    case kDispIsUpdateDecoder:
    case kDispDownloadDecoder:
    case kDispModifyUserPsw:
      return call.Return(Variant::I4(0));
    case kDispOpenFile: return boolean(OpenFile(call.Str(0)));
    case kDispCloseFile: return boolean(CloseFile());
    case kDispGetFileTime: return call.Return(Variant::UI4(FileClient() ? KVNET_ReplayTotalTime(client_handle_) : 0));
    case kDispGetReplayTime: return call.Return(Variant::UI4(FileClient() ? KVNET_ReplayCurTime(client_handle_) : 0));
    case kDispSetReplayTime: return sdk(FileClient() && KVNET_ReplaySeek(client_handle_, call.UI4(0)));
    case kDispReplayPause:
      if (!FileClient()) return boolean(false);
      // Any nonzero argument pauses and zero continues; the boolean tells whether the SDK accepted
      // it.
      return sdk(call.UI4(0) != 0 ? KVNET_ReplayPause(client_handle_) : KVNET_ReplayContinue(client_handle_));
    case kDispReplayFast: return sdk(FileClient() && KVNET_SpeedFast(client_handle_));
    case kDispReplaySlow: return sdk(FileClient() && KVNET_SpeedSlow(client_handle_));
    case kDispReplayNormal: return sdk(FileClient() && KVNET_SpeedNormal(client_handle_));
    case kDispSetVertBlank:
      if (!HasClient()) return call.Return(Variant::I4(-1));
      KVNET_SetVertBlank(client_handle_, int32_t(call.UI4(0)));
      return call.Return(Variant::I4(0));
    case kDispIsUpdateOcx: return call.Return(Variant::I4(IsUpdateOcx(call.I2(0), call.I2(1), call.I2(2), call.I2(3))));
    default: return DISP_E_MEMBERNOTFOUND;
  }
}

// ---- methods ------------------------------------------------------------------------------------

bool CKVViewerXCtrl::StartView() {
  // An open file counts as well: the call then returns true and leaves the file showing. CloseFile
  // has to come first to get the live view.
  if (HasClient()) return true;
  KVNET_HOST_PARAM p;
  // Zeroing gives every field not set below a defined value, and gives CopyField its empty result
  // for text that does not fit.
  std::memset(&p, 0, sizeof p);
  p.source_kind = 1;
  p.view_enabled = 1;
  CopyField(p.server_address, sizeof p.server_address, url_, 126);
  // Reads the address out of the record, so it has to follow the copy above.
  p.http_port_param = CameraHttpPort(p.server_address);
  p.profile_number = int32_t(channel_);
  CopyField(p.user_name, sizeof p.user_name, user_, 31);
  CopyField(p.password, sizeof p.password, password_, 63);
  // One window serves for both the picture and the notifications, which is how SDK events reach
  // WindowProc.
  p.video_window = p.notify_window = GetSafeHwnd();
  p.notify_message = kSdkNotifyMessage;
  p.enhance_mode = uint8_t(video_enhance_ & 0xFF);
  client_handle_ = KVNET_ClientStart(&p);
  // Done before the result is tested, so the copy on the stack is cleared on failure too.
  std::memset(p.password, 0, sizeof p.password);  // the SDK keeps its own copy
  if (!client_handle_) return false;
  InvalidateErase();
  // From here LiveClient() holds. A failed start returns above without changing live_.
  live_ = 1;
  KVNET_SetVertBlank(client_handle_, 16);
  KVNET_SetRestoreFrame(client_handle_, video_buffer_);
  KVNET_SetCaptureNotify(client_handle_, 1);  // CaptureBMP learns when its picture is taken
  return true;
}

void CKVViewerXCtrl::StopView() {
  // Editing and dragging end even when no live client exists, since these resets stand before the
  // client test.
  md_edit_active_ = 0;
  // Capture is given up only if this control holds it, so another window's capture is left alone.
  if (dragging_ && GetCapture() == this) ReleaseCapture();
  dragging_ = 0;
  if (!LiveClient()) return;
  KVNET_ClientStop(client_handle_);
  client_handle_ = nullptr;
  live_ = 0;
  // Comes after the client has stopped: only then can the SDK no longer write the snapshot file,
  // so an empty one can be removed.
  DropPendingCapture();
  InvalidateErase();
}

void CKVViewerXCtrl::FullScreen() {
  // Refused during region editing, because the video is detached then and the steps after the
  // dialog would attach it again.
  if (!HasClient() || md_edit_active_ != 0) return;
  CDialogFullScreen dialog(this);
  dialog.DoModal();
  // The dialog is modal, so this runs once it has closed and brings the picture back into the
  // control's window.
  KVNET_ClientSetWnd(client_handle_, GetSafeHwnd());
  KVNET_ClientRefreshWnd(client_handle_);
  KVNET_SetVertBlank(client_handle_, 1);
}

bool CKVViewerXCtrl::OpenPageFile(const std::u16string& filename, bool automatic, ScriptFile kind, const char* method,
                                  ConfinedFile* file) const {
  constexpr size_t kMaxPathCharacters = 259;
  // A name of 260 characters or more becomes an empty string here rather than a shortened one,
  // which could name a different file.
  const std::string name = filename.size() > kMaxPathCharacters ? std::string() : WideToAnsi(filename);
  // The settings are read anew on each call, so changed folders count from the next file on.
  const PageFolders folders = PageFoldersFor(ReadCaptureSettings());
  std::optional<PagePlacement> place;
  std::string why;
  if (automatic) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    // Only recordings and snapshots ask for an automatic name; OpenFile always passes false for
    // it.
    place = kind == ScriptFile::kRecording ? AutomaticRecordPlacement(folders, url_, channel_, now)
                                           : AutomaticPicturePlacement(folders, url_, channel_, now);
  } else {
    const PageFileKind page_kind = kind == ScriptFile::kRecording ? PageFileKind::kRecording
                                   : kind == ScriptFile::kPicture ? PageFileKind::kPicture
                                                                  : PageFileKind::kPlayback;
    place = PlacePageName(name, page_kind, folders, &why);
  }
  // The settings store is never a page's: no walk enters it.
  if (place && OpenConfined(place->folder, place->components, kind != ScriptFile::kPlayback, {RegistryMachineFolder()},
                            file, &why))
    return true;
  std::string shown = automatic ? std::string("the automatic name") : name;
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20) c = '?';  // one line, whatever the page sent
  KVNET_Log("tovexview warning: control: %s: %s is refused: %s\n", method, shown.c_str(), why.c_str());
  return false;
}

bool CKVViewerXCtrl::StartRecord(const std::u16string& filename, uint32_t duration_s, uint8_t loop) {
  // Both are kept before the client test because OnSdkNotify uses them to start the next recording
  // of a loop.
  record_duration_s_ = duration_s;
  record_loop_ = loop;
  if (!LiveClient()) return false;
  if (SafeForUntrustedCallers()) {
    ConfinedFile file;
    // A name of three characters or fewer counts as none: "abc" gets the automatic name, "a.avi"
    // is used as given.
    if (!OpenPageFile(filename, filename.size() <= 3, ScriptFile::kRecording, "StartRecord", &file)) return false;
    // The SDK opens its own handle of the file within the call; this one closes at the return.
    const bool started = KVNET_ClientStartRecord(client_handle_, file.SdkPath().c_str(), int32_t(duration_s)) != 0;
    // Opening may have made the file, so a failed start takes the empty one away again.
    if (!started) file.DiscardIfEmpty();
    return started;
  }
  std::string path;
  if (filename.size() > 3) {
    path = filename.size() > 259 ? std::string() : WideToAnsi(filename);
  } else {
    SYSTEMTIME now;
    GetLocalTime(&now);
    path = AutomaticRecordName(ReadCaptureSettings(), url_, channel_, now);
  }
  return KVNET_ClientStartRecord(client_handle_, path.c_str(), int32_t(duration_s)) != 0;
}

void CKVViewerXCtrl::StopRecord() {
  // Cleared before the SDK is told to stop; otherwise the stop notification would make OnSdkNotify
  // start another recording.
  record_loop_ = 0;
  if (LiveClient()) KVNET_ClientStopRecord(client_handle_);
}

bool CKVViewerXCtrl::CaptureBMP(const std::u16string& filename) {
  if (!HasClient()) return false;
  // The SDK keeps one request: a second one would replace the first, whose true would then be untrue.
  if (capture_request_ != 0 && KVNET_ClientCapturePending(client_handle_) == capture_request_) {
    KVNET_Log("tovexview warning: control: CaptureBMP: refused: the last snapshot (request %d) still waits for a "
              "picture\n", int(capture_request_));
    return false;
  }
  capture_request_ = 0;
  if (SafeForUntrustedCallers()) {
    ConfinedFile file;
    if (!OpenPageFile(filename, filename.size() <= 3, ScriptFile::kPicture, "CaptureBMP", &file)) return false;
    // The SDK writes the next picture through this name: the file stays open until the request is
    // replaced or the client goes.
    const int32_t request = KVNET_ClientCapturePicture(client_handle_, file.SdkPath().c_str());
    if (request == 0) {
      file.DiscardIfEmpty();
      return false;
    }
    // The order matters: this discards the previous file and sets capture_request_ to 0, so the
    // new file and the new id must be stored afterwards.
    DropPendingCapture();  // the last request was served
    pending_capture_ = std::move(file);
    capture_request_ = request;
    return true;
  }
  std::string path;
  if (filename.size() > 3) {
    path = filename.size() > 259 ? std::string() : WideToAnsi(filename);
  } else {
    SYSTEMTIME now;
    GetLocalTime(&now);
    path = AutomaticPictureName(ReadCaptureSettings(), url_, channel_, now);
  }
  capture_request_ = KVNET_ClientCapturePicture(client_handle_, path.c_str());
  // True means that the SDK took the request, not that the picture is written; KVNET_EVENT_CAPTURE
  // reports that later.
  return capture_request_ != 0;
}

bool CKVViewerXCtrl::VideoParamGet() {
  // State 0 is the connected one, so a client that is still connecting or has lost its link gets
  // false.
  if (!LiveClient() || link_state_ != 0) return false;
  uint8_t brightness[3], contrast[3], saturation[3], sharpness[3];
  const int32_t r = KVNET_ClientGetVideoParam(client_handle_, brightness, contrast, saturation, sharpness);
  if (r) {
    // The values reach the script only through this event; the return value just says whether they
    // could be read. Of the three bytes the SDK fills per setting, the first is passed on.
    FireEvent(kEventVPNotify, {Variant::I4(ocxid_), Variant::UI1(brightness[0]), Variant::UI1(contrast[0]),
                               Variant::UI1(saturation[0]), Variant::UI1(sharpness[0])});
  }
  return r != 0;
}

bool CKVViewerXCtrl::EditMDRegion() {
  if (!LiveClient()) return false;
  // Only the first call fetches the camera's data. A further call while editing skips this and
  // just clears the regions to begin again.
  if (md_edit_active_ == 0) {
    if (!KVNET_ClientGetMDInfo(client_handle_, &md_info_)) return false;
    md_edit_active_ = 1;
  }
  // This clears only the local copy; the camera keeps its regions until SaveMDInfo.
  std::memset(md_info_.regions, 0, sizeof md_info_.regions);  // the sensitivity stays
  md_region_count_ = 0;
  drag_start_[0] = drag_start_[1] = drag_point_[0] = drag_point_[1] = 0;
  KVNET_ClientSetWnd(client_handle_, 0);  // the SDK stops drawing video into the control
  InvalidateErase();
  md_mouse_edit_ = 1;
  return true;
}

bool CKVViewerXCtrl::SaveMDInfo() {
  if (!LiveClient() || md_edit_active_ != 1) return false;
  md_edit_active_ = 0;
  md_mouse_edit_ = 0;
  // Editing ends and the video comes back before the save, so a failed save does not leave the
  // control without a picture.
  KVNET_ClientSetWnd(client_handle_, GetSafeHwnd());
  const int32_t r = KVNET_ClientSaveMDInfo(client_handle_, &md_info_);
  KVNET_ClientGetMDInfo(client_handle_, &md_info_);  // what the camera holds now
  return r != 0;
}

int16_t CKVViewerXCtrl::GetMDRegionSensitive() {
  if (!LiveClient()) return -1;
  if (!KVNET_ClientGetMDInfo(client_handle_, &md_info_)) return 0;
  // Keeps the low 16 bits: 0x10005 comes back as 5. A result of -1 means no live client, and 0 is
  // also returned when the camera could not be read.
  return int16_t(uint16_t(uint32_t(md_info_.sensitivity) & 0xFFFF));
}

bool CKVViewerXCtrl::OpenFile(const std::u16string& filename) {
  if (filename.empty()) return false;
  ConfinedFile file;  // the SDK opens its own handle within KVNET_OpenFile
  std::string path;
  if (SafeForUntrustedCallers()) {
    // The name is checked before the current client is closed, so a refused name leaves the
    // present view running. If the SDK itself cannot open the file, the old view is already gone.
    if (!OpenPageFile(filename, false, ScriptFile::kPlayback, "OpenFile", &file)) return false;
    path = file.SdkPath();
  } else {
    path = filename.size() > 259 ? std::string() : WideToAnsi(filename);
  }
  if (LiveClient()) {
    StopView();
  } else if (HasClient()) {
    KVNET_CloseFile(client_handle_);
    client_handle_ = nullptr;
    DropPendingCapture();
    InvalidateErase();
  }
  client_handle_ = KVNET_OpenFile(path.c_str(), GetSafeHwnd(), 0);
  // Marks the handle as a file client, which opens the replay calls and shuts the camera calls.
  live_ = 0;
  if (client_handle_) KVNET_SetCaptureNotify(client_handle_, 1);
  return client_handle_ != nullptr;
}

bool CKVViewerXCtrl::CloseFile() {
  if (!FileClient()) return false;
  KVNET_CloseFile(client_handle_);
  client_handle_ = nullptr;
  DropPendingCapture();
  InvalidateErase();
  return true;
}

void CKVViewerXCtrl::PopupConfigDlg() {
  CDialogConfig dialog(language_, GetSafeHwnd());
  // The dialog works on copies, so Cancel leaves the control's settings as they were.
  dialog.enhance = video_enhance_;
  dialog.vertical_sync = vertical_sync_;
  dialog.video_buffer = video_buffer_;
  dialog.protocol_index = protocol_index_;
  if (dialog.DoModal() != IDOK) return;
  video_enhance_ = dialog.enhance;
  vertical_sync_ = dialog.vertical_sync;
  video_buffer_ = dialog.video_buffer;
  protocol_index_ = dialog.protocol_index;
  // Without a live client the values are only stored; the next StartView takes up the enhance mode
  // and the video buffer from them.
  if (LiveClient()) {
    KVNET_SetRestoreFrame(client_handle_, video_buffer_);
    KVNET_SetVertBlank(client_handle_, vertical_sync_ != 0 ? 1 : 0);
    KVNET_VideoEnhanceMode(client_handle_, video_enhance_);
  }
}

int32_t CKVViewerXCtrl::IsUpdateOcx(int16_t ms_h, int16_t ms_l, int16_t ls_h, int16_t ls_l) {
  std::string system;
  // The result 1 asks for an update and 0 does not. Each failure on the way to the version also
  // answers 1.
  if (!GetSystemDirectory(&system)) return 1;
  const std::string module = ModulePath();
  struct stat st;
  if (module.empty() || stat(module.c_str(), &st) != 0) return 1;
  VS_FIXEDFILEINFO version;
  uint32_t size = 0;
  if (!GetFileVersionInfo(module, &version, &size) || size != sizeof version) return 1;
  // Joins two 16-bit halves: 1 and 2 give 0x00010002. The step through uint16_t stops a negative
  // half from spreading its sign, so -1 becomes 0xFFFF and leaves the other half alone.
  const uint32_t ms = uint32_t(uint16_t(ms_h)) << 16 | uint16_t(ms_l);
  const uint32_t ls = uint32_t(uint16_t(ls_h)) << 16 | uint16_t(ls_l);
  // Either half matching is taken as current.
  return ms == version.dwFileVersionMS || ls == version.dwFileVersionLS ? 0 : 1;
}

// ---- window -------------------------------------------------------------------------------------

LRESULT CKVViewerXCtrl::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // An event handler may let the control go: it stays alive until the message is done.
  ComPtr<IDispatch> keep(static_cast<IDispatch*>(this));
  const int x = GET_X_LPARAM(lParam), y = GET_Y_LPARAM(lParam);
  switch (message) {
    case kSdkNotifyMessage:
      OnSdkNotify(int32_t(wParam), int32_t(lParam));
      break;
    case WM_PAINT:
      OnPaint();
      // Painting is finished here, so the message does not go on to the base class as most others
      // do.
      return 0;
    case WM_MOUSEMOVE:
      drag_point_[0] = int16_t(x), drag_point_[1] = int16_t(y);
      if (dragging_ && md_mouse_edit_) InvalidateErase();
      break;
    case WM_LBUTTONDOWN: {
      const LRESULT result = COleControl::WindowProc(message, wParam, lParam);
      drag_start_[0] = int16_t(x), drag_start_[1] = int16_t(y);
      // A drag begins on each press, in or out of region editing; only md_mouse_edit_ makes it
      // draw an outline or store a region. The capture keeps moves and the release coming when the
      // pointer leaves the window.
      dragging_ = 1;
      SetCapture();
      FireEvent(kEventClickSel, {Variant::Str(url_), Variant::I4(ocxid_)});
      return result;
    }
    case WM_LBUTTONUP:
      OnLButtonUp(x, y);
      break;
    case WM_LBUTTONDBLCLK:
      FullScreen();
      break;
    default:
      break;
  }
  return COleControl::WindowProc(message, wParam, lParam);
}

void CKVViewerXCtrl::OnSdkNotify(int32_t event, int32_t detail) {
  switch (event) {
    case KVNET_EVENT_LINK:
      // The unsigned cast rejects negative values with the same comparison, so the event below
      // gets a state within the known range.
      if (uint32_t(detail) > KVNET_LINK_GIVEN_UP) return;
      link_state_ = detail;
      InvalidateErase();
      FireEvent(kEventLinkState, {Variant::I4(ocxid_), Variant::UI1(uint8_t(detail))});
      if (detail == KVNET_LINK_CONNECTED) {
        // Sent again on each connection, so that a value the script set before there was a client
        // takes effect.
        KVNET_ClientShowMDRegion(client_handle_, show_md_region_ | 2);
        KVNET_ClientGetMDInfo(client_handle_, &md_info_);
      }
      return;
    case KVNET_EVENT_MOTION: FireEvent(kEventMDNotify, {Variant::I4(ocxid_), Variant::UI4(uint32_t(detail))}); return;
    case kSdkEventAlarm: FireEvent(kEventAlarmNotify, {Variant::I4(ocxid_), Variant::UI4(uint32_t(detail))}); return;
    case KVNET_EVENT_CAPTURE:
      // The control's snapshot is taken (or failed): the next CaptureBMP may ask again.
      if (capture_request_ != 0 && KVNET_CAPTURE_REQUEST_OF(detail) == capture_request_) {
        capture_request_ = 0;
        DropPendingCapture();
      }
      return;
    case KVNET_EVENT_RECORD:
      // The normal recording stopped: a looping recording starts the next one under a new name.
      if (detail == KVNET_RECORD_STOPPED && record_loop_ != 0) {
        // Calls the SDK directly because StopRecord would clear record_loop_ and end the loop.
        if (LiveClient()) KVNET_ClientStopRecord(client_handle_);
        // The empty name is under the four-character threshold in StartRecord, so the next file
        // gets an automatic name; the stored duration is used again.
        StartRecord(std::u16string(), record_duration_s_, record_loop_);
      }
      return;
    default:
      return;
  }
}

void CKVViewerXCtrl::OnPaint() {
  // The SDK redraws its last picture first, so that the state text and outlines go over it.
  const bool refreshed = HasClient() && KVNET_ClientRefreshWnd(client_handle_) != 0;
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(&ps);
  if (!dc) {
    EndPaint(&ps);
    return;
  }
  const RECT rc = ps.rcPaint;
  const int w = rc.right, h = rc.bottom;
  // Filled only when the SDK drew nothing, since it would otherwise cover the picture just
  // refreshed.
  if (!HasClient() || !refreshed) FillBackground(dc, rc);
  if (HasClient() && md_edit_active_ == 0) {
    const uint32_t state = KVNET_GetClientState(client_handle_);
    // Takes the state from the SDK itself, so link_state_ is brought up to date on a repaint too.
    link_state_ = int32_t(state);
    if (state >= KVNET_LINK_CONNECTING && state <= KVNET_LINK_GIVEN_UP) {
      SetTextColor(dc, kStateTextColour);
      SetBkMode(dc, TRANSPARENT);
      DrawCentredText(dc, rc, kLinkStateText[state]);
    }
  } else if (HasClient()) {
    HPEN pen = CreatePen(PS_SOLID, kRegionPenWidth, kRegionColour);
    HGDIOBJ old = SelectObject(dc, pen);
    // Regions are kept on a 640 x 480 grid whatever the window's size.
    auto px = [&](int32_t v) { return int(double(v) * w / 640.0); };
    auto py = [&](int32_t v) { return int(double(v) * h / 480.0); };
    for (const auto& r : md_info_.regions) {
      // All zeros marks a slot without a region, as left by EditMDRegion or by a plain click.
      if (r.left == 0 && r.top == 0 && r.right == 0 && r.bottom == 0) continue;
      DrawOutline(dc, px(r.left), py(r.top), px(r.right), py(r.bottom));
    }
    // The rectangle being dragged is still in window pixels, so it is drawn without the grid
    // conversion.
    if (dragging_) DrawOutline(dc, drag_start_[0], drag_start_[1], drag_point_[0], drag_point_[1]);
    // The pen has to be out of the device context before it is deleted.
    if (old) SelectObject(dc, old);
    DeleteObject(pen);
  }
  EndPaint(&ps);
}

void CKVViewerXCtrl::OnLButtonUp(int x, int y) {
  drag_point_[0] = int16_t(x), drag_point_[1] = int16_t(y);
  RECT rc{};
  // The size test also guards the divisions by w and h below. Outside region editing the release
  // only ends the drag.
  if (dragging_ && md_mouse_edit_ && GetClientRect(&rc) && rc.right > 0 && rc.bottom > 0) {
    const int w = rc.right, h = rc.bottom;
    // A release outside the window counts 5 pixels inside it.
    if (drag_point_[0] < 0) drag_point_[0] = 5;
    // With w at 320, a release at 400 is moved to 315.
    if (drag_point_[0] >= w) drag_point_[0] = int16_t(w - 5);
    if (drag_point_[1] < 0) drag_point_[1] = 5;
    if (drag_point_[1] >= h) drag_point_[1] = int16_t(h - 5);
    // Sixteen slots, 0 to 15; once they are used up, further drags change nothing.
    if (md_region_count_ >= 0 && md_region_count_ <= 15) {
      // A drag with no width or no height encloses nothing, so its slot stays all zero and OnPaint
      // passes over it.
      if (drag_start_[0] != drag_point_[0] && drag_start_[1] != drag_point_[1]) {
        auto& region = md_info_.regions[md_region_count_];
        // Taking min and max lets the drag run in any direction. In a window 320 wide, a drag from
        // x 200 to x 100 gives left 100 * 640 / 320 = 200 and right 200 * 640 / 320 = 400.
        region.left = std::min(drag_start_[0], drag_point_[0]) * 640 / w;
        region.top = std::min(drag_start_[1], drag_point_[1]) * 480 / h;
        region.right = std::max(drag_start_[0], drag_point_[0]) * 640 / w;
        region.bottom = std::max(drag_start_[1], drag_point_[1]) * 480 / h;
      }
      ++md_region_count_;  // a plain click uses up its slot too
    }
    InvalidateErase();
  }
  ReleaseCapture();
  dragging_ = 0;
}
