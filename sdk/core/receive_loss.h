// What a client's RTP over UDP lost, reordered and dropped since the client started (across its
// reconnections): written by the receiver thread, read by KVNET_GetReceiveLoss on any thread.
#pragma once

#include <cstdint>

#include "sdk/core/polled.h"

struct ReceiveLossCounters {
  Polled<uint32_t> received;          // RTP packets that arrived, copies and late ones included
  Polled<uint32_t> lost;              // given up by the reorder buffer
  Polled<uint32_t> late;              // came out of order and were put in place
  Polled<uint32_t> too_late;          // came after their gap was given up: dropped
  Polled<uint32_t> duplicates;        // dropped
  Polled<uint32_t> foreign;           // from another address or port than the camera's: dropped
  Polled<uint32_t> pictures_dropped;  // not passed on: damaged, or waiting for a whole key frame
};
