// The alarm command's texts: formatting the command and judging the reply. No socket here, so
// that the judgement runs on any input (the fuzz target builds this file alone).
#include <cstdio>

#include "sdk/control/alarm_command.h"
#include "sdk/control/scan.h"
#include "sdk/net/net_util.h"

size_t FormatAlarmCommand(char* out, size_t capacity, int32_t alarm, int32_t profile_number) {
  const int n = snprintf(out, capacity, "CMD:ALARM MCTP/1.0 CS\n@%d@%d@%d\nEND\n", 1, alarm, profile_number);
  return n > 0 && size_t(n) < capacity ? size_t(n) : 0;
}

bool AlarmReplyConfirms(const char* reply) {
  LineCursor cursor(reply);
  if (count_lines(&cursor) != 3) return false;
  // A received reply holds at most 1024 bytes, so every line fits; next_line cuts longer ones.
  char line[kAlarmReplyCapacity + 1];
  if (!next_line(line, &cursor) || !next_line(line, &cursor)) return false;
  int32_t v[3];
  return ScanNumbers(line, "@%d@%d@%d\n", v, 3) == 3 && v[2] == 1;
}

bool AlarmReplyComplete(const char* received, size_t length) {
  if (length >= size_t(kAlarmReplyCapacity)) return true;
  size_t breaks = 0;
  for (size_t i = 0; i < length; ++i) breaks += received[i] == '\n';
  return breaks >= 3;
}
