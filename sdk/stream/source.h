// Stream sources: the live receiver and the recorded-file reader derive from CAVSource. Each runs on
// its own worker thread; the live receiver feeds what it assembles to the client's recorder.
//
// Life: constructed -> Open (resources) -> Start (thread runs Run) -> Stop (stop flag, unblocking
// step, thread joined) -> Close (resources freed) -> destroyed. The destructor of a derived source
// calls its Close, so every pointer is null or valid from construction on.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/thread/jthread.h"
#include "sdk/core/big_buffer.h"
#include "sdk/core/polled.h"

class CBufferConduit;
class IDisplay;
class IRecord;
struct ClientRecord;

class CAVSource : public JThread {
 public:
  CAVSource();
  ~CAVSource() override;

  virtual int32_t Open() = 0;  // 1 / 0
  virtual void Close() = 0;
  virtual int32_t Run() = 0;   // the thread body
  virtual int32_t Stop() = 0;  // returns once the thread has ended
  // The source's decoder and display thread object (not owned by the caller), or null.
  virtual IDisplay* display_object() { return nullptr; }

  CBufferConduit* video_conduit = nullptr;  // not owned
  CBufferConduit* audio_conduit = nullptr;  // not owned
  Polled<int32_t> stop_requested;
  ClientRecord* client = nullptr;  // not owned
  IRecord* recorder = nullptr;  // not owned: the client's recorder, or null for none

  BigBuffer frame_buffer;  // the live receiver's assembly buffer
  int32_t frame_length = 0;

 protected:
  void* Thread() override;
  // The end of every source's Stop: stop flag, running recordings stopped, thread joined. Returns 0.
  int32_t StopCommon();
};
