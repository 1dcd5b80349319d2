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
#include "sdk/api/url_camera.h"

namespace {

template <typename F>
int32_t WithCamera(KVNET_HANDLE handle, F&& operation) {
  ClientRecord* c = ClientFromHandle(handle);
  if (!c || RefusedForUrlCamera(c, "camera control")) return 0;
  return Guard(0, [&] {
    CHttpSocket http(c->http_port, c->host_name, c);
    http.SetLogin(std::string(c->host.user_name, strnlen(c->host.user_name, sizeof c->host.user_name)),
                  std::string(c->host.password, strnlen(c->host.password, sizeof c->host.password)));
    const int32_t ok = operation(http) ? 1 : 0;
    if (http.login_refused()) LogClient(LogLevel::kError, c, "camera control", "the camera refused the login");
    return ok;
  });
}

}  // namespace

extern "C" {

int32_t KVNET_ClientPTZCtrl(KVNET_HANDLE handle, int32_t action, int32_t address, int32_t preset, int32_t speed) {
  return WithCamera(handle, [&](CHttpSocket& http) { return http.PtzControl(action, address, preset, speed); });
}

int32_t KVNET_ClientSetVideoParam(KVNET_HANDLE handle, int32_t brightness, int32_t contrast, int32_t saturation,
                                  int32_t sharpness, int32_t use_default) {
  // Only the low 8 bits of each setting travel.
  return WithCamera(handle, [&](CHttpSocket& http) {
    return http.SetImageParams(uint8_t(brightness), uint8_t(contrast), uint8_t(saturation), uint8_t(sharpness),
                               use_default);
  });
}

int32_t KVNET_ClientGetVideoParam(KVNET_HANDLE handle, uint8_t* brightness, uint8_t* contrast, uint8_t* saturation,
                                  uint8_t* sharpness) {
  return WithCamera(handle, [&](CHttpSocket& http) {
    uint8_t params[kImageParamsSize] = {};
    if (!http.GetImageParams(params)) return 0;
    uint8_t* const out[kImageGroups] = {brightness, contrast, saturation, sharpness};
    for (int k = 0; k < kImageGroups; ++k)
      if (out[k]) memcpy(out[k], params + 3 * k, 3);
    return 1;
  });
}

int32_t KVNET_ClientSaveMDSensitive(KVNET_HANDLE handle, int32_t sensitivity) {
  return WithCamera(handle, [&](CHttpSocket& http) { return http.SetMdSensitivity(sensitivity); });
}

int32_t KVNET_ClientSaveMDInfo(KVNET_HANDLE handle, const KVNET_MD_INFO* info) {
  if (!info) return 0;
  return WithCamera(handle, [&](CHttpSocket& http) { return http.SetMdRegions(*info); });
}

int32_t KVNET_ClientGetMDInfo(KVNET_HANDLE handle, KVNET_MD_INFO* info) {
  ClientRecord* c = ClientFromHandle(handle);
  if (!info) return 0;
  return WithCamera(handle, [&](CHttpSocket& http) {
    if (!http.GetMdInfo(info)) return 0;
    // The overlay reads md_regions while we store: each field is its own relaxed atomic.
    for (int i = 0; i < 16; ++i) {
      c->md_regions[i].left = info->regions[i].left;
      c->md_regions[i].top = info->regions[i].top;
      c->md_regions[i].right = info->regions[i].right;
      c->md_regions[i].bottom = info->regions[i].bottom;
    }
    return 1;
  });
}

int32_t KVNET_ClientStopAlarm(KVNET_HANDLE handle, int32_t alarm) {
  ClientRecord* c = ClientFromHandle(handle);
  if (!c) return 0;
  if (RefusedForUrlCamera(c, "alarm command")) return 0;
  return Guard(0, [&] { return StopAlarm(*c, alarm); });
}

}  // extern "C"
