// The camera control reply parsers on arbitrary bytes. The input is given to a parser the way the
// channel does: cut to the channel's buffer (2048 bytes for CGI replies, 1024 for the alarm reply)
// and NUL-terminated, in a heap block of exactly that size so that any read or write past it traps.
// One source, three targets: CONTROL_FUZZ_PARSER picks the parser.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "sdk/exports.h"
#include "sdk/control/alarm_command.h"
#include "sdk/control/cgi_reply.h"

namespace {

std::unique_ptr<char[]> Text(const uint8_t* data, size_t size, size_t capacity) {
  const size_t n = size < capacity ? size : capacity;
  std::unique_ptr<char[]> text(new char[n + 1]);
  memcpy(text.get(), data, n);
  text[n] = '\0';
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#if CONTROL_FUZZ_PARSER == 1
  const auto reply = Text(data, size, 2048);
  const auto params = std::make_unique<uint8_t[][kImageParamsSize]>(1);
  ParseImageParams(reply.get(), params[0]);
  volatile bool ok = CgiReplyIsOk(reply.get());
  (void)ok;
#elif CONTROL_FUZZ_PARSER == 2
  const auto reply = Text(data, size, 2048);
  std::unique_ptr<KVNET_MD_INFO> info(new KVNET_MD_INFO());
  ParseMdInfo(reply.get(), info.get());
#else
  const auto reply = Text(data, size, kAlarmReplyCapacity);
  volatile bool ok = AlarmReplyConfirms(reply.get());
  (void)ok;
#endif
  return 0;
}
