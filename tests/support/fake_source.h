// The stream source of unit tests, benchmarks and fuzz targets: it opens, runs and closes nothing of
// its own (a test drives the client's recorder, assembler or display itself), and stops the way every
// source stops. A test whose source must block or feed frames derives from it.
#pragma once

#include <memory>

#include "sdk/core/client_record.h"
#include "sdk/record/recorder.h"
#include "sdk/stream/source.h"

class FakeSource : public CAVSource {
 public:
  int32_t Open() override { return 1; }
  void Close() override {}
  int32_t Run() override { return 0; }
  int32_t Stop() override { return StopCommon(); }
};

// What the client's construction does for a live client: the client gets a recorder with its write
// buffers (none when with_buffers is false: a recorder that refuses to start, like a file client's),
// and the source, when given, is bound to the client and its recorder. Returns the recorder.
inline CRecorder* AttachRecorder(ClientRecord& client, CAVSource* source = nullptr, bool with_buffers = true) {
  auto recorder = std::make_unique<CRecorder>(&client);
  if (with_buffers) recorder->AllocateRecordBuffers();
  CRecorder* r = recorder.get();
  client.recorder = std::move(recorder);
  if (source) {
    source->client = &client;
    source->recorder = r;
  }
  return r;
}
