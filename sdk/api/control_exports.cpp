// The camera control exports: each call is one exchange on the caller's thread, through a
// CHttpSocket made from the client's host_name and http_port, or one alarm command.
#include <cstring>
#include <string>

#include "sdk/core/client_record.h"
#include "sdk/exports.h"
#include "sdk/core/guard.h"
#include "sdk/core/log.h"
#include "sdk/control/alarm_command.h"
#include "sdk/control/http_socket.h"
#include "sdk/onvif/onvif_camera.h"
#include "sdk/api/url_camera.h"

namespace {

// Runs operation on a CHttpSocket that lives for this one call and turns any non-zero result into
// 1, so an operation may return bool or int32_t. A handle with no client, or a camera that
// RefusedForUrlCamera turns down, gives 0 before a socket is made.
template <typename F>
int32_t WithCamera(KVNET_HANDLE handle, F&& operation) {
  ClientRecord* c = ClientFromHandle(handle);
  if (!c || RefusedForUrlCamera(c, "camera control")) return 0;
  return Guard(0, [&] {
    CHttpSocket http(c->http_port, c->host_name, c);
    // strnlen stops at the end of the field, so a name or password that fills it without a
    // terminating zero is still copied whole and nothing past it is read.
    http.SetLogin(std::string(c->host.user_name, strnlen(c->host.user_name, sizeof c->host.user_name)),
                  std::string(c->host.password, strnlen(c->host.password, sizeof c->host.password)));
    const int32_t ok = operation(http) ? 1 : 0;
    // Asked only after the operation, since the refusal shows up during the exchange. It adds a
    // log line and leaves the result as it is.
    if (http.login_refused()) LogClient(LogLevel::kError, c, "camera control", "the camera refused the login");
    return ok;
  });
}

// An onvif:// camera's road: a camera object for the call (clock, services and profile first),
// then the operation. 0 with the log line of the step that failed.
template <typename F>
int32_t WithOnvifCamera(ClientRecord* c, const char* step, F&& operation) {
  return Guard(0, [&] {
    // One byte longer than the field and zeroed, so the text stays terminated even when
    // server_address is full to its last byte.
    char address[sizeof c->host.server_address + 1] = {};
    memcpy(address, c->host.server_address, sizeof c->host.server_address);
    CameraUrl url;
    const char* error = nullptr;
    if (!ParseOnvifUrl(address, &url, &error)) {
      LogClient(LogLevel::kError, c, step, "%s", error);
      return 0;
    }
    // User and password are chosen separately: a URL that names a user but no password takes the
    // password from the client's host settings.
    const std::string user = url.has_user ? url.user : std::string(c->host.user_name, strnlen(c->host.user_name, sizeof c->host.user_name));
    const std::string password =
        url.has_password ? url.password : std::string(c->host.password, strnlen(c->host.password, sizeof c->host.password));
    onvif::OnvifCamera camera(c, url, user, password);
    // Any outcome but kOk ends the call with 0, so operation can count on a connected camera.
    if (camera.Connect(c->host.profile_number) != onvif::Outcome::kOk) return 0;
    return operation(camera) ? 1 : 0;
  });
}

// The ONVIF form of a PTZ action (the codes of KVNET_ClientPTZCtrl in sdk/exports.h).
bool OnvifPtz(onvif::OnvifCamera& camera, int32_t action, int32_t preset, int32_t speed) {
  // speed 1..10 is a tenth of the full speed each; 0 or less the half, above 10 the full.
  const float v = speed <= 0 ? 0.5f : speed >= 10 ? 1.0f : float(speed) / 10.0f;
  // The arguments are pan, tilt and zoom, with right, up and in positive. Speed 3 gives v = 0.3,
  // so LEFT sends (-0.3, 0, 0). Only the six moves use v, and only the two preset actions use
  // preset.
  switch (action) {
    case KVNET_ONVIF_PTZ_STOP: return camera.Stop();
    case KVNET_ONVIF_PTZ_UP: return camera.ContinuousMove(0, v, 0);
    case KVNET_ONVIF_PTZ_DOWN: return camera.ContinuousMove(0, -v, 0);
    case KVNET_ONVIF_PTZ_LEFT: return camera.ContinuousMove(-v, 0, 0);
    case KVNET_ONVIF_PTZ_RIGHT: return camera.ContinuousMove(v, 0, 0);
    case KVNET_ONVIF_PTZ_ZOOM_IN: return camera.ContinuousMove(0, 0, v);
    case KVNET_ONVIF_PTZ_ZOOM_OUT: return camera.ContinuousMove(0, 0, -v);
    case KVNET_ONVIF_PTZ_GOTO_PRESET: return camera.GotoPreset(preset);
    case KVNET_ONVIF_PTZ_SET_PRESET: return camera.SetPreset(preset);
    case KVNET_ONVIF_PTZ_HOME: return camera.GotoHomePosition();
    default: return false;
  }
}

}  // namespace

extern "C" {

// The meaning of action depends on the camera. An ONVIF camera takes the KVNET_ONVIF_PTZ codes and
// ignores address; for others all four values go to PtzControl unchecked. A handle with no client
// also falls through to WithCamera, which returns 0.
int32_t KVNET_ClientPTZCtrl(KVNET_HANDLE handle, int32_t action, int32_t address, int32_t preset, int32_t speed) {
  if (ClientRecord* c = ClientFromHandle(handle); c && IsOnvifCamera(c)) {
    // Checked before WithOnvifCamera, so that a bad code costs no connection and gets its own log
    // line; the default case in OnvifPtz would fail without one. The test needs STOP and HOME to
    // stay the lowest and highest codes.
    if (action < KVNET_ONVIF_PTZ_STOP || action > KVNET_ONVIF_PTZ_HOME) {
      LogClient(LogLevel::kError, c, "PTZ", "action %d is none of the ONVIF PTZ actions (0..9)", int(action));
      return 0;
    }
    return WithOnvifCamera(c, "PTZ", [&](onvif::OnvifCamera& camera) { return OnvifPtz(camera, action, preset, speed); });
  }
  return WithCamera(handle, [&](CHttpSocket& http) { return http.PtzControl(action, address, preset, speed); });
}

// Both routes cut each setting to 8 bits, so 300 arrives as 44 and -1 as 255; callers must keep to
// 0..255 themselves. With use_default set, the ONVIF route ignores the four settings, while the
// HTTP route still hands them on beside the flag.
int32_t KVNET_ClientSetVideoParam(KVNET_HANDLE handle, int32_t brightness, int32_t contrast, int32_t saturation,
                                  int32_t sharpness, int32_t use_default) {
  if (ClientRecord* c = ClientFromHandle(handle); c && IsOnvifCamera(c)) {
    // The camera has no default to return to: use_default sets the middle of each range.
    const int values[onvif::kImageSettingCount] = {
        use_default ? 128 : uint8_t(brightness), use_default ? 128 : uint8_t(contrast),
        use_default ? 128 : uint8_t(saturation), use_default ? 128 : uint8_t(sharpness)};
    return WithOnvifCamera(c, "image settings", [&](onvif::OnvifCamera& camera) { return camera.SetImageSettings(values); });
  }
  // Only the low 8 bits of each setting travel.
  return WithCamera(handle, [&](CHttpSocket& http) {
    return http.SetImageParams(uint8_t(brightness), uint8_t(contrast), uint8_t(saturation), uint8_t(sharpness),
                               use_default);
  });
}

// Each pointer that is not null must have room for three bytes, not one; a null pointer skips that
// setting. On the ONVIF route the bytes are the value, 0 and the top of the range.
int32_t KVNET_ClientGetVideoParam(KVNET_HANDLE handle, uint8_t* brightness, uint8_t* contrast, uint8_t* saturation,
                                  uint8_t* sharpness) {
  if (ClientRecord* c = ClientFromHandle(handle); c && IsOnvifCamera(c)) {
    return WithOnvifCamera(c, "image settings", [&](onvif::OnvifCamera& camera) {
      uint8_t values[onvif::kImageSettingCount] = {};
      bool offered[onvif::kImageSettingCount] = {};
      // Leaves before the first write, so a failed query does not touch the caller's buffers.
      if (!camera.GetImageSettings(values, offered)) return false;
      uint8_t* const out[onvif::kImageSettingCount] = {brightness, contrast, saturation, sharpness};
      for (int k = 0; k < onvif::kImageSettingCount; ++k) {
        if (!out[k]) continue;
        out[k][0] = values[k];
        out[k][1] = 0;
        out[k][2] = offered[k] ? onvif::kExportMax : 0;  // {0, 0, 0}: a setting the camera does not offer
      }
      return true;
    });
  }
  return WithCamera(handle, [&](CHttpSocket& http) {
    uint8_t params[kImageParamsSize] = {};
    if (!http.GetImageParams(params)) return 0;
    uint8_t* const out[kImageGroups] = {brightness, contrast, saturation, sharpness};
    // The reply holds three bytes per setting in the order of out: saturation, k = 2, is copied
    // from bytes 6 to 8.
    for (int k = 0; k < kImageGroups; ++k)
      if (out[k]) memcpy(out[k], params + 3 * k, 3);
    return 1;
  });
}

// The sensitivity is passed on as given, with no range check here.
int32_t KVNET_ClientSaveMDSensitive(KVNET_HANDLE handle, int32_t sensitivity) {
  return WithCamera(handle, [&](CHttpSocket& http) { return http.SetMdSensitivity(sensitivity); });
}

int32_t KVNET_ClientSaveMDInfo(KVNET_HANDLE handle, const KVNET_MD_INFO* info) {
  if (!info) return 0;
  return WithCamera(handle, [&](CHttpSocket& http) { return http.SetMdRegions(*info); });
}

int32_t KVNET_ClientGetMDInfo(KVNET_HANDLE handle, KVNET_MD_INFO* info) {
  // The lambda below uses c without a check: WithCamera has by then returned 0 for a handle with
  // no client. This relies on both lookups giving the same record.
  ClientRecord* c = ClientFromHandle(handle);
  if (!info) return 0;
  return WithCamera(handle, [&](CHttpSocket& http) {
    // A failed query returns here, so md_regions keeps the regions it had.
    if (!http.GetMdInfo(info)) return 0;
    // The overlay reads md_regions while we store: each field is its own relaxed atomic.
    for (int i = 0; i < 16; ++i) {
      // The four stores are separate, so a reader can briefly see a region with some old and some
      // new edges.
      c->md_regions[i].left = info->regions[i].left;
      c->md_regions[i].top = info->regions[i].top;
      c->md_regions[i].right = info->regions[i].right;
      c->md_regions[i].bottom = info->regions[i].bottom;
    }
    return 1;
  });
}

// Works on the client record instead of a CHttpSocket, so it cannot use WithCamera and repeats its
// two checks. The result of StopAlarm is returned unchanged, not reduced to 1 or 0.
int32_t KVNET_ClientStopAlarm(KVNET_HANDLE handle, int32_t alarm) {
  ClientRecord* c = ClientFromHandle(handle);
  if (!c) return 0;
  if (RefusedForUrlCamera(c, "alarm command")) return 0;
  return Guard(0, [&] { return StopAlarm(*c, alarm); });
}

}  // extern "C"
