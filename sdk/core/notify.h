// Delivery of (event, detail) notifications to the host.
#pragma once

#include <cstdint>

struct ClientRecord;

enum SdkEvent : int32_t {
  kEventLink = 1,
  kEventMotion = 2,
  kEventRecord = 6,
  kEventFileEnd = 7,
};

enum LinkDetail : int32_t {
  kLinkConnected = 0,
  kLinkAttempt = 1,
  kLinkLost = 3,
  kLinkRetry = 4,
  kLinkGivenUp = 5,
};

enum RecordDetail : int32_t {
  kRecordBegun = 0,
  kRecordStopped = 1,
  kAlarmBegun = 2,
  kAlarmStopped = 3,
  kRecordStoppedBySdk = 4,
  kAlarmStoppedBySdk = 5,
};

// The registered event callback is called on this thread (an exception out of it is swallowed);
// without one, the client's notify_message is posted to its notify_window. Event 7 reaches only a
// callback, with user data 0.
void Notify(ClientRecord* client, int32_t event, int32_t detail);
