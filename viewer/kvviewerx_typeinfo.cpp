#include "viewer/kvviewerx_typeinfo.h"

namespace {

constexpr ParamInfo kStartRecordParams[] = {{"filename", VT_BSTR}, {"ulDurationSeconds", VT_UI4}, {"cbLoop", VT_UI1}};
constexpr ParamInfo kPTZCtrlParams[] = {{"Action", VT_I4}, {"AddrID", VT_I4}, {"PresetName", VT_I4}, {"Speed", VT_I4}};
constexpr ParamInfo kSensitiveParams[] = {{"Sensitive", VT_I4}};
constexpr ParamInfo kStopAlarmParams[] = {{"ulDeviceNum", VT_UI4}};
constexpr ParamInfo kVideoParamAdjustParams[] = {{"cbBrightness", VT_UI1}, {"cbContrast", VT_UI1},
                                                 {"cbSaturation", VT_UI1}, {"cbSharpness", VT_UI1},
                                                 {"defaultvalue", VT_UI4}};
constexpr ParamInfo kFilenameParams[] = {{"filename", VT_BSTR}};
constexpr ParamInfo kLanguageParams[] = {{"Language", VT_I4}};
constexpr ParamInfo kVersionParams[] = {{"verMS_H", VT_I2}, {"verMS_L", VT_I2}, {"verLS_H", VT_I2}, {"verLS_L", VT_I2}};
constexpr ParamInfo kDownloadDecoderParams[] = {{"hostname", VT_BSTR}, {"port", VT_I4}, {"User", VT_BSTR}, {"pass", VT_BSTR}};
constexpr ParamInfo kModifyUserPswParams[] = {{"oldUser", VT_BSTR}, {"oldPsw", VT_BSTR}, {"newUser", VT_BSTR}, {"newPsw", VT_BSTR}};
constexpr ParamInfo kSecondParams[] = {{"ulSecond", VT_UI4}};
constexpr ParamInfo kPauseParams[] = {{"pause", VT_UI4}};
constexpr ParamInfo kParamParams[] = {{"param", VT_UI4}};

constexpr MemberKind P = MemberKind::kProperty;
constexpr MemberKind M = MemberKind::kMethod;

constexpr MemberInfo kMembers[] = {
    {kDispUrl, "url", P, VT_BSTR, {}},
    {kDispChannel, "channel", P, VT_UI4, {}},
    {kDispStartView, "StartView", M, VT_BOOL, {}},
    {kDispStopView, "StopView", M, VT_VOID, {}},
    {kDispFullScreen, "FullScreen", M, VT_VOID, {}},
    {kDispStartRecord, "StartRecord", M, VT_BOOL, kStartRecordParams},
    {kDispStopRecord, "StopRecord", M, VT_VOID, {}},
    {kDispPTZCtrl, "PTZCtrl", M, VT_BOOL, kPTZCtrlParams},
    {kDispEditMDRegion, "EditMDRegion", M, VT_BOOL, {}},
    {kDispSetMDRegionSensitive, "SetMDRegionSensitive", M, VT_BOOL, kSensitiveParams},
    {kDispGetMDRegionSensitive, "GetMDRegionSensitive", M, VT_I2, {}},
    {kDispSaveMDInfo, "SaveMDInfo", M, VT_BOOL, {}},
    {kDispStopAlarm, "StopAlarm", M, VT_BOOL, kStopAlarmParams},
    {kDispShowMDRegion, "ShowMDRegion", P, VT_UI4, {}},
    {kDispVideoParamAdjust, "VideoParamAdjust", M, VT_BOOL, kVideoParamAdjustParams},
    {kDispCaptureBMP, "CaptureBMP", M, VT_BOOL, kFilenameParams},
    {kDispSoundOn, "SoundOn", M, VT_BOOL, {}},
    {kDispSoundOff, "SoundOff", M, VT_BOOL, {}},
    {kDispPopupConfigDlg, "PopupConfigDlg", M, VT_VOID, {}},
    {kDispStartupPlayback, "StartupPlayback", M, VT_VOID, kLanguageParams},
    {kDispVideoParamGet, "VideoParamGet", M, VT_BOOL, {}},
    {kDispStartTalk, "StartTalk", M, VT_BOOL, {}},
    {kDispStopTalk, "StopTalk", M, VT_VOID, {}},
    {kDispVFlip, "VFlip", P, VT_UI4, {}},
    {kDispRotate180, "Rotate180", P, VT_UI4, {}},
    {kDispUser, "User", P, VT_BSTR, {}},
    {kDispPassword, "Password", P, VT_BSTR, {}},
    {kDispLanguage, "Language", P, VT_I4, {}},
    {kDispIsUpdateDecoder, "IsUpdateDecoder", M, VT_I4, kVersionParams},
    {kDispDownloadDecoder, "DownloadDecoder", M, VT_I4, kDownloadDecoderParams},
    {kDispOcxid, "ocxid", P, VT_I4, {}},
    {kDispModifyUserPsw, "ModifyUserPsw", M, VT_I4, kModifyUserPswParams},
    {kDispOpenFile, "OpenFile", M, VT_BOOL, kFilenameParams},
    {kDispCloseFile, "CloseFile", M, VT_BOOL, {}},
    {kDispGetFileTime, "GetFileTime", M, VT_UI4, {}},
    {kDispGetReplayTime, "GetReplayTime", M, VT_UI4, {}},
    {kDispSetReplayTime, "SetReplayTime", M, VT_BOOL, kSecondParams},
    {kDispReplayPause, "ReplayPause", M, VT_BOOL, kPauseParams},
    {kDispReplayFast, "ReplayFast", M, VT_BOOL, {}},
    {kDispReplaySlow, "ReplaySlow", M, VT_BOOL, {}},
    {kDispReplayNormal, "ReplayNormal", M, VT_BOOL, {}},
    {kDispSetVertBlank, "SetVertBlank", M, VT_I4, kParamParams},
    {kDispIsUpdateOcx, "IsUpdateOcx", M, VT_I4, kVersionParams},
};

constexpr ParamInfo kClickSelParams[] = {{"url", VT_BSTR}, {"ocxid", VT_I4}};
constexpr ParamInfo kMDNotifyParams[] = {{"ocxid", VT_I4}, {"ulMask", VT_UI4}};
constexpr ParamInfo kVPNotifyParams[] = {{"ocxid", VT_I4}, {"cbBrightness", VT_UI1}, {"cbContrast", VT_UI1},
                                         {"cbSaturation", VT_UI1}, {"cbSharpness", VT_UI1}};
constexpr ParamInfo kLinkStateParams[] = {{"ocxid", VT_I4}, {"cbState", VT_UI1}};
constexpr ParamInfo kAlarmNotifyParams[] = {{"ocxid", VT_I4}, {"dwAlarm", VT_UI4}};
constexpr ParamInfo kEventNotifyParams[] = {{"ocxid", VT_I4}, {"type", VT_I4}, {"param", VT_I4}};

constexpr MemberInfo kEvents[] = {
    {kEventClickSel, "ClickSel", M, VT_VOID, kClickSelParams},
    {kEventMDNotify, "MDNotify", M, VT_VOID, kMDNotifyParams},
    {kEventVPNotify, "VPNotify", M, VT_VOID, kVPNotifyParams},
    {kEventLinkState, "LinkState", M, VT_VOID, kLinkStateParams},
    {kEventAlarmNotify, "AlarmNotify", M, VT_VOID, kAlarmNotifyParams},
    {kEventEventNotify, "EventNotify", M, VT_VOID, kEventNotifyParams},
};

constexpr const InterfaceInfo* kInterfaces[] = {&kDKVViewerX, &kDKVViewerXEvents};

}  // namespace

const InterfaceInfo kDKVViewerX{DIID__DKVViewerX, "_DKVViewerX", kMembers};
const InterfaceInfo kDKVViewerXEvents{DIID__DKVViewerXEvents, "_DKVViewerXEvents", kEvents};
const CoClassInfo kKVViewerXClass{CLSID_KVViewerX, "KVViewerX", &kDKVViewerX, &kDKVViewerXEvents};
const TypeLibInfo kKVViewerXLib{LIBID_KVViewerXLib, "KVViewerXLib", 1, 0, kInterfaces, &kKVViewerXClass};
