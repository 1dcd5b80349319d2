/*
 * Turns a camera's reply text into settings: an element is looked up by name, its value copied
 * into a small buffer, and the numbers scanned from that copy. Both parsers store a group only
 * after all its numbers were read, so a half-readable value changes nothing.
 */
#include "sdk/control/cgi_reply.h"

#include <cstdio>
#include <cstring>

#include "sdk/control/scan.h"
#include "sdk/net/net_util.h"

bool CgiReplyIsOk(const char* reply) { return reply && strstr(reply, "OK!") != nullptr; }

bool CgiReplyValue(const char* reply, const char* name, char (&value)[32]) {
  const char* at = find_name(reply, name);
  if (!at) return false;
  return element_value(at, value) != nullptr;
}

void ParseImageParams(const char* reply, uint8_t (&params)[kImageParamsSize]) {
  static const char* const kNames[kImageGroups] = {"Brightness", "Contrast", "ColorSaturation", "Sharpness"};
  for (int k = 0; k < kImageGroups; ++k) {
    char value[32];
    int32_t v[3];
    if (!CgiReplyValue(reply, kNames[k], value) || ScanNumbers(value, "%d[%d,%d]", v, 3) != 3) continue;
    // Contrast is group 1, so "128[0,255]" puts 128, 0 and 255 into params[3] to params[5]. The
    // cast wraps: 300 is stored as 44.
    for (int j = 0; j < 3; ++j) params[3 * k + j] = static_cast<uint8_t>(v[j]);
  }
}

void ParseMdInfo(const char* reply, KVNET_MD_INFO* info) {
  for (int i = 0; i < 16; ++i) {
    char name[16];
    snprintf(name, sizeof name, "Region%d", i);
    char value[32];
    int32_t v[4];
    if (!CgiReplyValue(reply, name, value) || ScanNumbers(value, "(%d,%d)(%d,%d)", v, 4) != 4) continue;
    info->regions[i].left = v[0];
    info->regions[i].top = v[1];
    info->regions[i].right = v[2];
    info->regions[i].bottom = v[3];
  }
  char value[32];
  int32_t sensitivity;
  // Read independently of the regions, so either part can be filled without the other.
  if (CgiReplyValue(reply, "Sensitive", value) && ScanNumbers(value, "%d", &sensitivity, 1) == 1)
    info->sensitivity = sensitivity;
}
