// Judging and parsing the replies of the camera's CGI pages. A reply is the NUL-terminated text the
// camera sent (status line and headers included); the relevant part is one tagged element per
// setting whose content is the value text, e.g. an element Brightness holding "128[0,255]" or an
// element Region2 holding "(10,20)(200,150)".
//
// Every parser reads only up to the reply's NUL and writes only into the caller's record; an item
// that is missing or does not match its form leaves the record's content as it was.
#pragma once

#include <cstdint>

#include "sdk/exports.h"

// Image settings as GetImageParams delivers them: four groups {value, minimum, maximum} in the order
// brightness, contrast, colour saturation, sharpness; each byte the low 8 bits of the camera's number.
constexpr int kImageGroups = 4;
constexpr int kImageParamsSize = 3 * kImageGroups;

// A set request passed when its reply contains "OK!" anywhere. The status is not examined: cameras
// answer "OK!" inside bodies of any status.
bool CgiReplyIsOk(const char* reply);

// Finds the element value (at most 31 characters, NUL-terminated in value[32]) that follows `name` in
// the reply. `name` matches where it is not followed by a digit, so that Region1 does not take the
// value of a Region10 that happens to come first. Returns false when the name or the brackets of its
// value are missing.
bool CgiReplyValue(const char* reply, const char* name, char (&value)[32]);

// Groups whose value reads as "%d[%d,%d]" are set; the others stay.
void ParseImageParams(const char* reply, uint8_t (&params)[kImageParamsSize]);

// Region i is set when "Region<i>" reads as "(%d,%d)(%d,%d)", the sensitivity when "Sensitive" reads
// as "%d"; the others stay.
void ParseMdInfo(const char* reply, KVNET_MD_INFO* info);
