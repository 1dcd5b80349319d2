// Stream sources: the live receiver and the recorded-file reader derive from CAVSource. Each runs on
// its own worker thread and is at the same time the client's recorder (IRecord).
//
// Life: constructed -> Open (resources) -> Start (thread runs Run) -> Stop (stop flag, unblocking
// step, thread joined) -> Close (resources freed) -> destroyed. The destructor of a derived source
// calls its Close, so every pointer is null or valid from construction on.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/thread/jthread.h"
#include "sdk/api/polled.h"
#include "sdk/record/irecord.h"

class CBufferConduit;
struct ClientRecord;

class CAVSource : public JThread, public IRecord {
 public:
  CAVSource() = default;
  ~CAVSource() override;

  virtual int32_t Open() = 0;  // 1 / 0
  virtual void Close() = 0;
  virtual int32_t Run() = 0;   // the thread body
  virtual int32_t Stop() = 0;  // returns once the thread has ended

  CBufferConduit* video_conduit = nullptr;  // not owned
  CBufferConduit* audio_conduit = nullptr;  // not owned
  Polled<int32_t> stop_requested;
  ClientRecord* client = nullptr;  // not owned

  std::unique_ptr<uint8_t[]> frame_buffer;  // the live receiver's assembly buffer
  int32_t frame_length = 0;

 protected:
  void* Thread() override;
  // The end of every source's Stop: stop flag, running recordings stopped, thread joined. Returns 0.
  int32_t StopCommon();
};
