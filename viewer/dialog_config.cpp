/*
 * Runs a settings dialog built from a constant control table, with the window texts swapped when
 * the language is 2. Opening it reads the recording disk and capture path from the registry, lists
 * the fixed drives and pushes the public fields into the controls through DoDataExchange. Nothing
 * is stored while the user edits; OnOK pulls the controls back, writes the two strings to the
 * registry and leaves the other settings in the public fields for whoever opened the dialog. Those
 * fields must therefore be set before the dialog starts.
 */
#include "viewer/dialog_config.h"

#include <string>

#include "platform/automation/oleauto.h"
#include "platform/shell/shell.h"
#include "viewer/settings.h"

namespace {

using K = DialogControlKind;

// Template 206: 215 x 121 dialog units, 10-point "宋体".
constexpr DialogControl kControls[] = {
    {kIdRecordDiskLabel, K::kLabel, "Record Disk:", 8, 11, 50, 9, true, true},
    {kIdRecordDiskList, K::kDropDownList, nullptr, 62, 10, 29, 98, true, true},
    {kIdCapturePathLabel, K::kLabel, "Capture Path:", 8, 36, 53, 9, true, true},
    {kIdCapturePathEdit, K::kEdit, nullptr, 62, 34, 113, 14, true, false},
    {kIdBrowse, K::kButton, "...", 189, 33, 20, 14, true, true},
    {kIdEnhanceCheck, K::kCheckBox, "Video Enhance Mode", 10, 54, 194, 10, false, true},
    {kIdVerticalSyncCheck, K::kCheckBox, "Vertical Sync (More CPU Usage)", 10, 63, 200, 10, false, true},
    {kIdOk, K::kDefaultButton, "OK", 52, 73, 44, 14, true, true},
    {kIdCancel, K::kButton, "Cancel", 118, 73, 44, 14, true, true},
    {kIdVideoBufferLabel, K::kLabel, "Video Buffer:", 6, 89, 53, 8, false, true},
    {kIdVideoBufferEdit, K::kEdit, nullptr, 63, 87, 51, 14, false, true},
    {kIdProtocolLabel, K::kLabel, "Protocol:", 8, 108, 51, 8, false, true},
    {kIdProtocolList, K::kDropDownList, nullptr, 62, 104, 48, 110, false, true},
    {-1, K::kLabel, "(0-50)", 119, 108, 27, 8, false, true},
};
constexpr DialogTemplate kTemplate{"Configuare Dialog", 215, 121, "\xe5\xae\x8b\xe4\xbd\x93", 10, kControls};

// Pairs a control id with its replacement text. A control without an entry, such as the browse
// button, keeps the text of the template.
struct Translation {
  int id;
  const char* text;
};
// Language 2.
constexpr Translation kChinese[] = {
    {kIdRecordDiskLabel, "\xe5\xbd\x95\xe8\xb1\xa1\xe7\xa3\x81\xe7\x9b\x98: "},  // 录象磁盘:
    {kIdCapturePathLabel, "\xe6\x8a\x93\xe6\x8b\x8d\xe8\xb7\xaf\xe5\xbe\x84:"},  // 抓拍路径:
    {kIdOk, "\xe7\xa1\xae\xe5\xae\x9a"},                                        // 确定
    {kIdCancel, "\xe5\x8f\x96\xe6\xb6\x88"},                                    // 取消
    {kIdEnhanceCheck, "\xe9\xa2\x9c\xe8\x89\xb2\xe5\xa2\x9e\xe5\xbc\xba\xe6\xa8\xa1\xe5\xbc\x8f"},  // 颜色增强模式
    // 垂直同步刷新(避免图像裂屏,大幅增加CPU使用率)
    {kIdVerticalSyncCheck,
     "\xe5\x9e\x82\xe7\x9b\xb4\xe5\x90\x8c\xe6\xad\xa5\xe5\x88\xb7\xe6\x96\xb0(\xe9\x81\xbf\xe5\x85\x8d\xe5\x9b\xbe"
     "\xe5\x83\x8f\xe8\xa3\x82\xe5\xb1\x8f,\xe5\xa4\xa7\xe5\xb9\x85\xe5\xa2\x9e\xe5\x8a\xa0" "CPU"
     "\xe4\xbd\xbf\xe7\x94\xa8\xe7\x8e\x87)"},
    {kIdProtocolLabel, "\xe4\xbc\xa0\xe8\xbe\x93\xe5\x8d\x8f\xe8\xae\xae"},                  // 传输协议
    {kIdVideoBufferLabel, "\xe8\xa7\x86\xe9\xa2\x91\xe7\xbc\x93\xe5\xad\x98\xe5\x8c\xba"},  // 视频缓存区
};
constexpr const char* kChineseCaption = "\xe8\xae\xbe\xe7\xbd\xae";  // 设置

// The drive roots as a list that fits the given number of characters (each root and the list end
// with a NUL); nothing when it does not fit.
std::vector<std::string> DriveList(size_t buffer_characters) {
  auto roots = GetLogicalDriveStrings();
  if (!roots) return {};
  // Starts at 1 for the NUL that ends the list, then adds each root's length plus its own NUL. Two
  // roots of three characters need 1 + 4 + 4 = 9. Lengths are taken after widening because the
  // limit counts wide characters.
  size_t needed = 1;
  for (const std::string& r : *roots) needed += AnsiToWide(r).size() + 1;
  if (needed > buffer_characters) return {};
  return *roots;
}

}  // namespace

CDialogConfig::CDialogConfig(int32_t language, HWND owner) : CDialog(kTemplate, owner), language_(language) {}

bool CDialogConfig::OnInitDialog() {
  if (language_ == 2) {
    SetWindowText(kChineseCaption);
    for (const Translation& t : kChinese) SetDlgItemText(t.id, t.text);
  }
  // Kept outside the registry block because the drive loop below compares against it. The separate
  // flag tells a value that was never stored from one that was stored empty.
  std::u16string record_disk;
  bool have_disk = false;
  {
    CRegistry reg;
    if (reg.OpenKey()) {
      have_disk = reg.ReadString(u"RecordDisk", &record_disk);
      std::u16string capture;
      if (reg.ReadString(u"CapturePath", &capture)) SetDlgItemText(kIdCapturePathEdit, WideToAnsi(capture));
    }
  }
  // With no stored disk, or one that is no longer listed, the first fixed drive stays selected.
  int selected = 0;
  for (const std::string& root : DriveList(511)) {
    // Skipped drives make list positions differ from positions in the root list, so the index that
    // ComboAddString returns is the one to remember. With a removable drive first and then two
    // fixed ones, the last gets index 1, not 2.
    if (GetDriveType(root) != DRIVE_FIXED) continue;
    const int index = ComboAddString(kIdRecordDiskList, root);
    if (have_disk && root == WideToAnsi(record_disk)) selected = index;  // the last exact match wins
  }
  ComboSetCurSel(kIdRecordDiskList, selected);
  // The order of these two calls gives protocol_index its meaning: 0 is RTSP-UDP and 1 is
  // RTSP-TCP. Reordering them would change what a caller's number selects.
  ComboAddString(kIdProtocolList, "RTSP-UDP");
  ComboAddString(kIdProtocolList, "RTSP-TCP");
  ComboSetCurSel(kIdProtocolList, protocol_index);
  UpdateData(false);
  return true;
}

// Moves values to the controls when save is false and back when it is true. Only the video buffer,
// limited to 0 to 50, decides the result; both check boxes are exchanged even when the number is
// refused.
bool CDialogConfig::DoDataExchange(bool save) {
  const bool ok = DDX_Text(save, kIdVideoBufferEdit, &video_buffer, 0, 50);
  DDX_Check(save, kIdEnhanceCheck, &enhance);
  DDX_Check(save, kIdVerticalSyncCheck, &vertical_sync);
  return ok;
}

void CDialogConfig::OnCommand(int id) {
  switch (id) {
    case kIdBrowse:
      // A cancelled folder choice gives no value and leaves the edit field as it was.
      if (auto folder = BrowseForFolder(GetSafeHwnd(), "Select path")) SetDlgItemText(kIdCapturePathEdit, *folder);
      break;
    case kIdOk:
      OnOK();
      break;
    case kIdCancel:
      OnCancel();
      break;
    default:
      break;
  }
}

void CDialogConfig::OnOK() {
  UpdateData(true);  // a rejected video buffer value keeps the old one; the dialog goes on
  const int disk_index = ComboGetCurSel(kIdRecordDiskList);
  // A negative index means that nothing is selected, for instance when no fixed drive was found;
  // an empty string is then written as the disk.
  const std::string record_disk = disk_index >= 0 ? ComboGetLBText(kIdRecordDiskList, disk_index) : std::string();
  const std::string capture_path = GetDlgItemText(kIdCapturePathEdit);
  CRegistry reg;
  // The key may not exist before the first save, so it is created and then opened for the writes
  // below.
  if (!reg.OpenKey()) {
    reg.CreateKey();
    reg.OpenKey();
  }
  // Both values take the same path, so each write leaves its own trace record with the return
  // code. A failed write neither stops the other one nor keeps the dialog open.
  for (const auto& [name, value] : {std::pair<const char16_t*, const std::string&>{u"RecordDisk", record_disk},
                                    std::pair<const char16_t*, const std::string&>{u"CapturePath", capture_path}}) {
    const LONG r = reg.WriteString(name, AnsiToWide(value));
    char code[16];
    std::snprintf(code, sizeof code, "%d", int(r));
    AppendTraceRecord("Write::path:" + value + ",return : " + code);
  }
  reg.CloseKey();
  // The protocol list is not part of DoDataExchange, so its choice is fetched here, while the
  // controls still exist.
  protocol_index = ComboGetCurSel(kIdProtocolList);
  EndDialog(IDOK);
}
