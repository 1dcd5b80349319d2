// CDialogConfig: the settings dialog (template 206): recording disk, snapshot folder, and the display
// settings it carries through (video buffer, enhancement, vertical sync, protocol).
#pragma once

#include <cstdint>

#include "platform/shell/dialog.h"

// Control ids of template 206.
enum ConfigDialogControl : int {
  kIdRecordDiskList = 201,
  kIdCapturePathEdit = 202,
  kIdOk = 204,
  kIdCancel = 205,
  kIdBrowse = 206,
  kIdRecordDiskLabel = 207,
  kIdCapturePathLabel = 208,
  kIdVideoBufferEdit = 209,
  kIdEnhanceCheck = 210,
  kIdProtocolLabel = 211,
  kIdProtocolList = 212,
  kIdVerticalSyncCheck = 214,
  kIdVideoBufferLabel = 215,
};

class CDialogConfig : public CDialog {
 public:
  CDialogConfig(int32_t language, HWND owner);

  // Exchanged values.
  int32_t video_buffer = 0;
  int32_t enhance = 0;
  int32_t vertical_sync = 0;
  int32_t protocol_index = 0;

 protected:
  bool OnInitDialog() override;
  void OnCommand(int id) override;
  void OnOK() override;
  bool DoDataExchange(bool save) override;

 private:
  const int32_t language_;
};
