// Fuzz target: one alarm recording file per input, loaded as the file source loads it. Checks the
// reader's promises on every input that it accepts:
// - every entry of a rebuilt index points at a complete video record inside the records;
// - a rebuilt index that was appended is found through the trailer on the next load, unchanged;
// - a found index lies inside the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "sdk/record/alarm_file.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

uint64_t Length(FILE* f) {
  fseeko(f, 0, SEEK_END);
  return uint64_t(ftello(f));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The file lives in memory; the append opens it again by name, as it opens a real file.
  static const int fd = memfd_create("alarm", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || size > (1u << 20)) return 0;
  Check(ftruncate(fd, 0) == 0);
  Check(pwrite(fd, data, size, 0) == ssize_t(size));

  FILE* f = fopen(path.c_str(), "rb");
  Check(f != nullptr);
  AlarmFileInfo info;
  const bool loaded = LoadAlarmFile(f, path.c_str(), &info);
  fclose(f);
  if (!loaded) return 0;

  Check(info.params.frame_rate >= 1 && info.params.frame_rate <= 30);
  if (info.index_found) {
    Check(info.index.records_end + 4 + 12 * uint64_t(info.index.entries.size()) + 16 <= size);
    return 0;
  }
  Check(info.index.records_end >= uint64_t(kAlarmFileHeaderBytes) && info.index.records_end <= size);
  for (const AlarmIndexEntry& e : info.index.entries) {
    Check(e.offset >= uint32_t(kAlarmFileHeaderBytes) && e.offset + uint64_t(kAlarmRecordHeaderBytes) <= size);
    const AlarmRecordHeader h = ParseAlarmRecordHeader(data + e.offset);
    Check(h.type == kAlarmVideoRecord && IsAlarmKeyFrame(info.params.video_payload, h.subtype) && h.time == e.time_ms);
    Check(e.offset + uint64_t(kAlarmRecordHeaderBytes) + h.length <= info.index.records_end);
  }
  Check(info.index_appended == !info.index.entries.empty());

  f = fopen(path.c_str(), "rb");
  Check(f != nullptr);
  const uint64_t grown = Length(f);
  AlarmFileInfo again;
  Check(LoadAlarmFile(f, path.c_str(), &again));
  Check(Length(f) == grown);
  fclose(f);
  if (info.index_appended) {
    Check(grown == size + 4 + 12 * info.index.entries.size() + 16);
    Check(again.index_found && again.index.entries.size() == info.index.entries.size());
    for (size_t i = 0; i < info.index.entries.size(); ++i)
      Check(again.index.entries[i].offset == info.index.entries[i].offset &&
            again.index.entries[i].time_ms == info.index.entries[i].time_ms);
  } else {
    Check(grown == size && !again.index_found && again.index.entries.empty());
  }
  return 0;
}
