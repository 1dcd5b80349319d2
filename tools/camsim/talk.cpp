/*
 * Runs one talk-back connection from request head to closing log record. The first input is taken
 * as a request head and either refused or accepted; after that the same buffer is walked packet by
 * packet: CheckVoicePacket frames it, the payload is decoded to 16-bit samples, and WavWriter
 * appends them when a file is open. Counters kept in the handler between calls number the packets
 * in the log and are summed up on destruction. Bytes of an unfinished head or packet stay in the
 * buffer for the next call.
 */
#include "tools/camsim/talk.h"

#include <cmath>
#include <cstring>
#include <vector>

extern "C" {
#include <spandsp.h>
}

#include "tools/camsim/camera.h"
#include "tools/camsim/log.h"
#include "tools/camsim/server.h"
#include "tools/camsim/text.h"

namespace camsim {

namespace {
// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more shifted by 24
// would land in the sign bit.
uint32_t ReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
}  // namespace

WavWriter::~WavWriter() = default;

// Writes a complete header for zero samples, so the file can be read before the first Write. The
// bytes of h not named in the initializer are zero, which also gives the data size at offset 40.
bool WavWriter::Open(const std::string& path, int rate) {
  file_.reset(std::fopen(path.c_str(), "wb"));
  if (file_ == nullptr) return false;
  uint8_t h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
  PutLe32(h + 16, 16);
  PutLe16(h + 20, 1);  // PCM
  PutLe16(h + 22, 1);  // mono
  PutLe32(h + 24, static_cast<uint32_t>(rate));
  // Bytes per second: 8000 samples of 2 bytes give 16000. The next two fields are bytes per sample
  // frame and bits per sample.
  PutLe32(h + 28, static_cast<uint32_t>(rate * 2));
  PutLe16(h + 32, 2);
  PutLe16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  // The RIFF size leaves out the first 8 bytes of the file: 44 - 8 = 36 while there are no
  // samples.
  PutLe32(h + 4, 36);
  std::fwrite(h, 1, sizeof h, file_.get());
  std::fflush(file_.get());
  return true;
}

// Appends, then patches both sizes in the header. After 160 samples in total, data is 320, so
// offset 4 gets 356 and offset 40 gets 320. The seek to the end is needed because the previous
// call left the position just behind the header.
void WavWriter::Write(const int16_t* samples, size_t count) {
  if (file_ == nullptr) return;
  std::fseek(file_.get(), 0, SEEK_END);
  for (size_t i = 0; i < count; ++i) {
    uint8_t b[2];
    PutLe16(b, static_cast<uint16_t>(samples[i]));
    std::fwrite(b, 1, 2, file_.get());
  }
  samples_ += count;
  const uint32_t data = static_cast<uint32_t>(samples_ * 2);
  uint8_t size[4];
  PutLe32(size, 36 + data);
  std::fseek(file_.get(), 4, SEEK_SET);
  std::fwrite(size, 1, 4, file_.get());
  PutLe32(size, data);
  std::fseek(file_.get(), 40, SEEK_SET);
  std::fwrite(size, 1, 4, file_.get());
  std::fflush(file_.get());
}

// A payload of 160 bytes has words = 80 and n = 164, so the packet takes 172 bytes. The output
// parameters are left untouched on kNeedMore and kBadPrefix.
VoiceCheck CheckVoicePacket(const uint8_t* data, size_t size, size_t* packet_size, const uint8_t** payload,
                            size_t* payload_size) {
  if (size < 8) return VoiceCheck::kNeedMore;
  const uint32_t word0 = ReadLe32(data);
  const uint32_t word1 = ReadLe32(data + 4);
  const size_t n = word0 & 0x3FF;
  // Tested before waiting for the n bytes, so lost framing shows as soon as 8 bytes are there. n
  // >= 4 also keeps frame[0] to frame[3] inside the packet and n - 4 from wrapping.
  if ((word0 >> 10) != 0 || word1 != 0 || n < 4) return VoiceCheck::kBadPrefix;
  if (size < 8 + n) return VoiceCheck::kNeedMore;
  *packet_size = 8 + n;
  const uint8_t* frame = data + 8;
  const size_t words = static_cast<size_t>(frame[2]) | static_cast<size_t>(frame[3]) << 8;
  *payload = frame + 4;
  *payload_size = n - 4;
  if (frame[0] != 0x00 || frame[1] != 0x01 || words * 2 + 4 != n) return VoiceCheck::kBadFrame;
  return VoiceCheck::kOk;
}

TalkHandler::~TalkHandler() {
  if (talking_) {
    Log("talk_end", {{"cam", camera_}, {"conn", connection_id_}, {"packets", packets_}, {"bad_frames", bad_frames_},
                     {"samples", samples_}});
  }
}

void TalkHandler::OnInput(Connection& c, std::string& in) {
  camera_ = c.camera();
  connection_id_ = c.id();
  if (!talking_) {
    RequestHead head;
    const HeadResult result = ParseHead(in, &head);
    if (result == HeadResult::kIncomplete) return;
    const std::string text = in.substr(0, result == HeadResult::kComplete ? head.size : 0);
    // A malformed head has no known end, so the whole buffer goes. After a complete one, voice
    // bytes that arrived with it stay for the loop below.
    in.erase(0, result == HeadResult::kComplete ? head.size : in.size());
    const Query query = ParseQuery(head.target);
    const std::string* encode = query.Find("Encode");
    const std::string codec = encode != nullptr ? *encode : "";
    Camera& camera = server_.camera(c.camera());
    // The fault is tested last, so it is logged only for requests that would otherwise be
    // accepted.
    const char* refusal = nullptr;
    if (result == HeadResult::kMalformed || head.method != "GET" || query.path != "/Talking") {
      refusal = "400 Bad Request";
    } else if (codec != "PCMU" && codec != "PCMA") {
      refusal = "415 Unsupported Media Type";
    } else if (camera.faults.talk_refuse) {
      refusal = "403 Forbidden";
      Log("fault", {{"cam", c.camera()}, {"conn", c.id()}, {"name", "talk-refuse"}});
    }
    Log("talk_request", {{"cam", c.camera()}, {"conn", c.id()}, {"encode", codec}, {"text", text},
                         {"accepted", refusal == nullptr}});
    if (refusal != nullptr) {
      server_.SendReply(c, std::string("HTTP/1.0 ") + refusal + "\r\n\r\n");
      c.CloseAfterFlush();
      in.clear();
      return;
    }
    talking_ = true;
    alaw_ = codec == "PCMA";
    const std::string& path = server_.config().talk_wav;
    if (!path.empty()) {
      std::string file = path;
      if (size_t at = file.find("{camera}"); at != std::string::npos) file.replace(at, 8, std::to_string(c.camera()));
      // A file that cannot be opened is only logged; the talk goes on without a recording.
      wav_open_ = wav_.Open(file, 8000);
      if (!wav_open_) Log("talk_wav_failed", {{"cam", c.camera()}, {"path", file}});
    }
    server_.SendReply(c, "HTTP/1.0 200 OK\r\nServer: tovex-camsim\r\n\r\n");
  }
  // pos moves over finished packets and the buffer is cut once at the end. payload points into in,
  // so in must not change inside the loop.
  size_t pos = 0;
  std::vector<int16_t> pcm;
  while (!c.closed()) {
    size_t packet_size = 0, payload_size = 0;
    const uint8_t* payload = nullptr;
    const auto* data = reinterpret_cast<const uint8_t*>(in.data()) + pos;
    const VoiceCheck check = CheckVoicePacket(data, in.size() - pos, &packet_size, &payload, &payload_size);
    if (check == VoiceCheck::kNeedMore) break;
    // Without a valid n the start of the next packet cannot be found, so the connection is closed.
    if (check == VoiceCheck::kBadPrefix) {
      Log("talk_bad_packet", {{"cam", c.camera()}, {"conn", c.id()}, {"packet", packets_}, {"reason", "bad prefix"}});
      c.Close("talk packet with a bad prefix");
      return;
    }
    // Counted and skipped before the frame check: a bad frame still has a usable length, so it
    // takes a packet number and the stream goes on behind it.
    ++packets_;
    pos += packet_size;
    if (check == VoiceCheck::kBadFrame) {
      ++bad_frames_;
      Log("talk_bad_packet", {{"cam", c.camera()}, {"conn", c.id()}, {"packet", packets_ - 1},
                              {"reason", "voice frame header disagrees with the prefix length"}});
      continue;
    }
    pcm.resize(payload_size);
    for (size_t i = 0; i < payload_size; ++i) pcm[i] = alaw_ ? alaw_to_linear(payload[i]) : ulaw_to_linear(payload[i]);
    samples_ += payload_size;
    if (wav_open_) wav_.Write(pcm.data(), pcm.size());
    // 64 bits, because a single full-scale sample already adds up to 2^30. For samples 300 and 400
    // the energy is 250000, the mean 125000 and the logged rms 353; an empty payload logs 0
    // instead of dividing by zero.
    int64_t energy = 0;
    for (int16_t s : pcm) energy += static_cast<int64_t>(s) * s;
    Log("talk_packet", {{"cam", c.camera()}, {"conn", c.id()}, {"packet", packets_ - 1}, {"bytes", packet_size},
                        {"samples", payload_size},
                        {"rms", payload_size ? static_cast<int>(std::sqrt(static_cast<double>(energy) / payload_size)) : 0}});
  }
  in.erase(0, pos);
}

}  // namespace camsim
