// The decoder and display thread as a stream source drives it. The live source runs one while it is
// connected, the file source one per opened file; both live below the video floor, which implements
// this interface (CAVDisplay, sdk/video/display.h) and hands the sources a factory for it.
//
// A run: SetupDecoder, Start; to end it RequestStop, Wait, ReleaseDecoder. Start returns 0 once the
// thread runs. RequestStop ends the wait for the next picture's due time at once.
#pragma once

#include <cstdint>
#include <memory>

struct ClientRecord;

class IDisplay {
 public:
  virtual ~IDisplay() = default;
  virtual bool SetupDecoder() = 0;
  virtual void ReleaseDecoder() = 0;
  virtual int Start() = 0;
  virtual void RequestStop() = 0;
  virtual void Wait() = 0;
  // A host changed a file client's replay state or speed: a pacing wait looks at it at once.
  virtual void WakePacing() {}
};

// Makes the display of a client, bound to it; null without memory.
using DisplayFactory = std::unique_ptr<IDisplay> (*)(ClientRecord* client);
