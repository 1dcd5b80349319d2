// Type library KVViewerXLib 1.0: the dispatch interface _DKVViewerX (properties and methods), the
// event interface _DKVViewerXEvents, the control class KVViewerX and the property page class.
#pragma once

#include "platform/automation/typeinfo.h"

inline constexpr GUID LIBID_KVViewerXLib{0x15028948, 0x0796, 0x4A10, {0xA5, 0x06, 0xCA, 0x5F, 0xAF, 0xFC, 0x89, 0x1D}};
inline constexpr IID DIID__DKVViewerX{0x1ECD5CE6, 0x0921, 0x471F, {0xA5, 0xD9, 0x24, 0x4F, 0x1B, 0x87, 0xDE, 0xC4}};
inline constexpr IID DIID__DKVViewerXEvents{0x8C8A99DF, 0x1755, 0x434F, {0x98, 0x5A, 0x82, 0x30, 0x87, 0x5B, 0x9B, 0xE0}};
inline constexpr CLSID CLSID_KVViewerX{0x0A5A38CE, 0xC0AB, 0x403C, {0x9E, 0xE7, 0x64, 0x8F, 0x7C, 0xAE, 0x2A, 0x88}};
inline constexpr CLSID CLSID_KVViewerXPropPage{0x886E8B84, 0xAE05, 0x4E97, {0xA2, 0xB1, 0x17, 0x56, 0x74, 0x70, 0x96, 0x11}};

// DISPIDs of _DKVViewerX.
enum KVViewerXDispid : DISPID {
  kDispUrl = 1,
  kDispChannel = 2,
  kDispStartView = 3,
  kDispStopView = 4,
  kDispFullScreen = 5,
  kDispStartRecord = 6,
  kDispStopRecord = 7,
  kDispPTZCtrl = 8,
  kDispEditMDRegion = 9,
  kDispSetMDRegionSensitive = 11,
  kDispGetMDRegionSensitive = 12,
  kDispSaveMDInfo = 13,
  kDispStopAlarm = 16,
  kDispShowMDRegion = 17,
  kDispVideoParamAdjust = 18,
  kDispCaptureBMP = 19,
  kDispSoundOn = 20,
  kDispSoundOff = 21,
  kDispPopupConfigDlg = 22,
  kDispStartupPlayback = 23,
  kDispVideoParamGet = 24,
  kDispStartTalk = 25,
  kDispStopTalk = 26,
  kDispVFlip = 27,
  kDispRotate180 = 28,
  kDispUser = 29,
  kDispPassword = 30,
  kDispLanguage = 31,
  kDispIsUpdateDecoder = 32,
  kDispDownloadDecoder = 33,
  kDispOcxid = 34,
  kDispModifyUserPsw = 35,
  kDispOpenFile = 36,
  kDispCloseFile = 37,
  kDispGetFileTime = 38,
  kDispGetReplayTime = 39,
  kDispSetReplayTime = 40,
  kDispReplayPause = 41,
  kDispReplayFast = 42,
  kDispReplaySlow = 43,
  kDispReplayNormal = 44,
  kDispSetVertBlank = 45,
  kDispIsUpdateOcx = 46,
};

// DISPIDs of _DKVViewerXEvents.
enum KVViewerXEventDispid : DISPID {
  kEventClickSel = 1,
  kEventMDNotify = 2,
  kEventVPNotify = 3,
  kEventLinkState = 4,
  kEventAlarmNotify = 5,
  kEventEventNotify = 6,
};

extern const InterfaceInfo kDKVViewerX;
extern const InterfaceInfo kDKVViewerXEvents;
extern const CoClassInfo kKVViewerXClass;
extern const TypeLibInfo kKVViewerXLib;
