/*
 * Converts GUIDs to and from their braced text form, checking the whole text before any digit is
 * converted.
 */
#include "platform/automation/com.h"

#include <cctype>
#include <cstdio>

std::string StringFromGUID(const GUID& g) {
  // The text takes 38 characters and a NUL.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2, g.data3,
                g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return buf;
}

bool GUIDFromString(const std::string& text, GUID* guid) {
  // {8-4-4-4-12}: 38 characters, hex digits everywhere but the braces and the four dashes.
  if (!guid || text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    // The cast matters: isxdigit is undefined for negative char values.
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  // stoul cannot throw here, since the loop above has admitted only hex digits at these positions.
  auto hex = [&](size_t pos, size_t len) { return std::stoul(text.substr(pos, len), nullptr, 16); };
  GUID g;
  g.data1 = uint32_t(hex(1, 8));
  g.data2 = uint16_t(hex(10, 4));
  g.data3 = uint16_t(hex(15, 4));
  g.data4[0] = uint8_t(hex(20, 2));
  g.data4[1] = uint8_t(hex(22, 2));
  for (int i = 0; i < 6; ++i) g.data4[2 + i] = uint8_t(hex(25 + 2 * size_t(i), 2));
  *guid = g;
  return true;
}
