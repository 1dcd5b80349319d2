/*
 * Reads recording start times out of file names and deletes the oldest recordings in two passes.
 * ApplyRetention gathers the regular files whose names IsSegmentName accepts, leaves out the
 * current one and sorts the rest by start time. The age pass and then the free-space pass walk
 * that one list through a shared index, so the second goes on where the first stopped. Age comes
 * from the name, not from file timestamps.
 */
#include "tools/tovexplay/retention.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace tovexplay {

namespace {

bool Digits(const std::string& s, size_t at, size_t n) {
  if (at + n > s.size()) return false;
  for (size_t i = at; i < at + n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// Free share of the file system that holds folder, percent; -1 when it cannot be told.
double FreePercent(const std::string& folder) {
  struct statvfs s {};
  if (statvfs(folder.c_str(), &s) != 0 || s.f_blocks == 0) return -1;
  return 100.0 * double(s.f_bavail) / double(s.f_blocks);
}

}  // namespace

bool IsSegmentName(const std::string& name, const std::string& prefix, std::time_t* start) {
  // PREFIX - YYYYMMDD - HHMMSS [-K] .avi (or .mp4)
  const size_t p = prefix.size();
  // The shortest tail is 20 characters: 1 + 8 + 1 + 6 plus a 4-character extension. The length
  // check also keeps name[at] below in range.
  if (name.compare(0, p, prefix) != 0 || name.size() < p + 20 || name[p] != '-' || !Digits(name, p + 1, 8) ||
      name[p + 9] != '-' || !Digits(name, p + 10, 6))
    return false;
  size_t at = p + 16;
  if (name[at] == '-') {
    size_t k = at + 1;
    while (k < name.size() && std::isdigit(static_cast<unsigned char>(name[k]))) ++k;
    if (k == at + 1) return false;
    at = k;
  }
  if (name.compare(at, std::string::npos, ".avi") != 0 && name.compare(at, std::string::npos, ".mp4") != 0) return false;
  std::tm t{};
  t.tm_year = std::stoi(name.substr(p + 1, 4)) - 1900;
  t.tm_mon = std::stoi(name.substr(p + 5, 2)) - 1;
  t.tm_mday = std::stoi(name.substr(p + 7, 2));
  t.tm_hour = std::stoi(name.substr(p + 10, 2));
  t.tm_min = std::stoi(name.substr(p + 12, 2));
  t.tm_sec = std::stoi(name.substr(p + 14, 2));
  // With -1 mktime works out itself whether daylight saving time applied at that local time.
  t.tm_isdst = -1;
  *start = std::mktime(&t);
  return *start != std::time_t(-1);
}

std::vector<std::string> ApplyRetention(const std::string& folder, const std::string& prefix, const std::string& current,
                                        const RetentionRule& rule, std::time_t now) {
  struct Segment {
    std::time_t start;
    std::string name, path;
  };
  std::vector<Segment> segments;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    std::error_code ec2;
    if (!e.is_regular_file(ec2)) continue;
    const std::string name = e.path().filename().string();
    std::time_t start = 0;
    if (!IsSegmentName(name, prefix, &start) || std::filesystem::equivalent(e.path(), current, ec2)) continue;
    segments.push_back({start, name, e.path().string()});
  }
  // Oldest first: by the time in the name, then by the name (its "-K" follows the plain one).
  std::sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) {
    // The shorter name goes first, so -2 comes before -10, which plain text order would reverse.
    return a.start != b.start ? a.start < b.start
                              : a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
  });
  std::vector<std::string> deleted;
  size_t next = 0;
  const auto remove_next = [&](const std::string& why) {
    std::error_code ec3;
    if (std::filesystem::remove(segments[next].path, ec3)) deleted.push_back(segments[next].path + " (" + why + ")");
    // Moves on even when the removal failed: a file that cannot be deleted is tried once, and both
    // loops still end.
    ++next;
  };
  if (rule.keep_days > 0) {
    // With keep_days 7 the limit lies 604800 s before now; a segment that started exactly then is
    // kept.
    const std::time_t limit = now - std::time_t(rule.keep_days) * 86400;
    while (next < segments.size() && segments[next].start < limit)
      remove_next("older than " + std::to_string(rule.keep_days) + " day(s)");
  }
  if (rule.keep_free_percent > 0) {
    while (next < segments.size()) {
      const double free = FreePercent(folder);
      // Measured again before each deletion; an unknown share (-1) ends the pass rather than
      // deleting blindly.
      if (free < 0 || free >= rule.keep_free_percent) break;
      remove_next("less than " + std::to_string(rule.keep_free_percent) + "% free");
    }
  }
  return deleted;
}

}  // namespace tovexplay
