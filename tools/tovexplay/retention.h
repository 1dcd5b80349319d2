// Retention of segmented recordings (--record --segment N --keep-days D --keep-free P%): the oldest
// segments of the player's own name pattern, PREFIX-YYYYMMDD-HHMMSS[-K].avi in the output folder,
// are deleted; nothing else is ever touched, and never the segment being written.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace tovexplay {

struct RetentionRule {
  int keep_days = 0;          // 0: no age limit
  int keep_free_percent = 0;  // 0: no free-space limit
};

// True when name (a file name, no folder) is PREFIX-YYYYMMDD-HHMMSS.avi or PREFIX-YYYYMMDD-HHMMSS-K.avi;
// *start then receives the local time in it.
bool IsSegmentName(const std::string& name, const std::string& prefix, std::time_t* start);

// Deletes, oldest first, the segments older than keep_days and then, while the folder's file system
// has less than keep_free_percent free, more of them. Returns the paths deleted, each with why.
std::vector<std::string> ApplyRetention(const std::string& folder, const std::string& prefix, const std::string& current,
                                        const RetentionRule& rule, std::time_t now);

}  // namespace tovexplay
