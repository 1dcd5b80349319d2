// The wave layer against real ALSA PCMs redirected into files by the test's own configuration.
#include "platform/wave/wave.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/message/thread_message.h"
#include "platform/sync/event.h"
#include "platform/thread/jthread.h"
#include "platform/tick/tick.h"
#include "platform/wave_test_support.h"

namespace {

using namespace wave_test;
using std::chrono::milliseconds;

constexpr uint32_t kHdr = sizeof(WAVEHDR);

// At 2 bytes a sample this makes 32000 bytes a second, or 16 samples a millisecond. The block
// sizes used below follow from it: 160 samples last 10 ms, 320 last 20 ms and 400 last 25 ms.
WAVEFORMATEX Mono16k() { return WAVEFORMATEX{WAVE_FORMAT_PCM, 1, 16000, 32000, 2, 16, 0}; }

// Header slots over one sample buffer, block b = samples [b * n, (b + 1) * n).
struct Blocks {
  // Without data the samples are silence. Data passed in must hold at least count *
  // samples_per_block samples, since the headers are laid over it unchecked.
  Blocks(int count, int samples_per_block, std::vector<int16_t> data = {})
      : samples(data.empty() ? std::vector<int16_t>(size_t(count * samples_per_block)) : std::move(data)),
        headers(size_t(count)) {
    for (int i = 0; i < count; ++i) {
      headers[size_t(i)] = WAVEHDR{};
      headers[size_t(i)].lpData = reinterpret_cast<char*>(samples.data() + i * samples_per_block);
      // Header lengths are in bytes, so a block of 400 samples gives 800.
      headers[size_t(i)].dwBufferLength = uint32_t(samples_per_block * 2);
    }
  }
  // The headers point into this vector. It must not be resized, and a Blocks must not be copied,
  // while its headers are in use.
  std::vector<int16_t> samples;
  std::vector<WAVEHDR> headers;
};

// Takes the calling thread's next message, or fails the test after two seconds.
MSG NextMessage() {
  // After a timeout the zeroed message is returned, so the caller's own comparison fails as well
  // and the test does not hang.
  MSG m{};
  EXPECT_TRUE(PeekMessage(&m, 2000)) << "no message within 2 s";
  return m;
}

class WaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    MSG m;
    PeekMessage(&m, 0);  // this thread's queue exists from now on
  }
  // Declared before alsa_, which is built from it; members are destroyed in reverse order, so the
  // directory outlives the configuration.
  TempDir dir_;
  AlsaConfig alsa_{dir_};
};

// Messages go to the thread named at open, here the test's own. Completions must come in the order
// of the writes, with the open message before them and the close message after.
TEST_F(WaveTest, OutputPlaysHeadersInOrderAndPostsEachCompletion) {
  Blocks blocks(5, 400, NumberedBlocks(5, 400));
  HWAVEOUT hwo = nullptr;
  const WAVEFORMATEX f = Mono16k();
  ASSERT_EQ(waveOutOpen(&hwo, WAVE_MAPPER, &f, GetCurrentThreadId(), 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
  ASSERT_NE(hwo, nullptr);
  EXPECT_EQ(NextMessage().message, MM_WOM_OPEN);
  for (WAVEHDR& h : blocks.headers) {
    ASSERT_EQ(waveOutPrepareHeader(hwo, &h, kHdr), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutPrepareHeader(hwo, &h, kHdr), MMSYSERR_NOERROR);  // again: no effect
    ASSERT_EQ(waveOutWrite(hwo, &h, kHdr), MMSYSERR_NOERROR);
  }
  for (WAVEHDR& h : blocks.headers) {
    const MSG m = NextMessage();
    EXPECT_EQ(m.message, MM_WOM_DONE);
    EXPECT_EQ(m.wParam, reinterpret_cast<uintptr_t>(hwo));
    EXPECT_EQ(m.lParam, reinterpret_cast<intptr_t>(&h));
    // An exact comparison: besides done and prepared being set, the mark for being queued must be
    // gone.
    EXPECT_EQ(h.dwFlags, WHDR_PREPARED | WHDR_DONE);
    EXPECT_EQ(waveOutUnprepareHeader(hwo, &h, kHdr), MMSYSERR_NOERROR);
  }
  ASSERT_EQ(waveOutClose(hwo), MMSYSERR_NOERROR);
  EXPECT_EQ(NextMessage().message, MM_WOM_CLOSE);
  // Read after the close, when the device has finished with the file; equality means no sample was
  // lost, repeated or moved.
  EXPECT_EQ(ReadSamples(alsa_.out_path()), blocks.samples);
}

// The player's PeekMessage loop is its first contact with its message queue, so everything posted
// earlier has to be kept and then delivered in order.
TEST_F(WaveTest, CompletionsWaitForTheTargetThreadsQueue) {
  // The player primes its buffers before it first asks for a message: nothing may be lost meanwhile.
  std::vector<uint32_t> messages;
  std::vector<intptr_t> headers;
  Blocks blocks(3, 160);
  std::thread player([&] {
    HWAVEOUT hwo = nullptr;
    const WAVEFORMATEX f = Mono16k();
    // Device 0, the first device, is the mapper's PCM too.
    if (waveOutOpen(&hwo, 0, &f, GetCurrentThreadId(), 0, CALLBACK_THREAD) != MMSYSERR_NOERROR) return;
    for (WAVEHDR& h : blocks.headers) {
      waveOutPrepareHeader(hwo, &h, kHdr);
      waveOutWrite(hwo, &h, kHdr);
    }
    std::this_thread::sleep_for(milliseconds(50));  // the device finishes all three meanwhile
    MSG m;
    // Four messages are due, the open and three completions. The timeout ends the loop if one is
    // missing, and the comparison after the join then shows which.
    while (messages.size() < 4 && PeekMessage(&m, 2000)) {
      messages.push_back(m.message);
      headers.push_back(m.lParam);
    }
    waveOutClose(hwo);
  });
  player.join();
  // The vectors are filled by the player alone and read only after the join, so they need no lock.
  EXPECT_EQ(messages, (std::vector<uint32_t>{MM_WOM_OPEN, MM_WOM_DONE, MM_WOM_DONE, MM_WOM_DONE}));
  ASSERT_EQ(headers.size(), 4u);
  // Shifted by one because the first entry belongs to the open message.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(headers[i + 1], reinterpret_cast<intptr_t>(&blocks.headers[i]));
}

// Thread ids of this process.
std::vector<pid_t> Tasks() {
  // Each entry of this directory is a thread id; the dot entries are skipped. The result is sorted
  // because the caller searches it with binary_search, and it is empty if the directory cannot be
  // opened.
  std::vector<pid_t> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ids.push_back(pid_t(std::atoi(e->d_name)));
    closedir(d);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// How often a thread of this process has gone to sleep of its own accord.
long VoluntarySwitches(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  // The match is tied to the start of the line, or the nonvoluntary counter would match too. The
  // label is 24 characters long, and atol skips the blank space after it.
  while (std::getline(in, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
  return -1;
}

// Finds the device thread by comparing the thread lists before and after the open, then counts how
// often it goes to sleep while the player stays silent.
TEST_F(WaveTest, AKeptCompletionWaitsForTheQueueWithoutWakingTheDevice) {
  // A player that has not asked for a message yet (it may wait a long time for its first sound)
  // must not cost its device thread a wake-up every few milliseconds.
  std::atomic<uint32_t> player_id{0};
  Event opened(true, false), go(true, false);
  HWAVEOUT hwo = nullptr;
  std::vector<uint32_t> messages;
  // Taken before the player starts, so that both the player and the thread behind the device count
  // as new.
  const std::vector<pid_t> before = Tasks();
  std::thread player([&] {
    player_id = GetCurrentThreadId();
    const WAVEFORMATEX f = Mono16k();
    if (waveOutOpen(&hwo, WAVE_MAPPER, &f, GetCurrentThreadId(), 0, CALLBACK_THREAD) != MMSYSERR_NOERROR) hwo = nullptr;
    // The handle is stored before this event is set and read by the test after waiting for it, so
    // the two threads do not race for it.
    opened.Set();
    go.Wait(kInfinite);
    MSG m;
    if (PeekMessage(&m, 2000)) messages.push_back(m.message);
  });
  opened.Wait(kInfinite);
  ASSERT_NE(hwo, nullptr);
  std::vector<pid_t> added;
  for (pid_t t : Tasks())
    if (!std::binary_search(before.begin(), before.end(), t)) added.push_back(t);
  // The player and the device thread are new.
  pid_t device = 0;
  // Works because GetCurrentThreadId gives the same number as the kernel's task id.
  for (pid_t t : added)
    if (uint32_t(t) != player_id) device = t;
  ASSERT_NE(device, 0);
  std::this_thread::sleep_for(milliseconds(50));  // past its start
  const long start = VoluntarySwitches(device);
  std::this_thread::sleep_for(milliseconds(400));
  const long end = VoluntarySwitches(device);
  ASSERT_GE(start, 0);
  // Polling every 5 ms would add about 80 switches in these 400 ms, so a limit of 2 leaves room
  // for a stray wake-up and nothing more.
  EXPECT_LE(end - start, 2) << "the device thread woke " << (end - start) << " times with nothing to do";
  go.Set();  // the player asks: the kept open message arrives
  player.join();
  EXPECT_EQ(messages, (std::vector<uint32_t>{MM_WOM_OPEN}));
  // The close comes from another thread than the one that opened the device, which has ended by
  // now, and must succeed all the same.
  EXPECT_EQ(waveOutClose(hwo), MMSYSERR_NOERROR);
}

// Pacing makes the device consume samples in real time, so most headers are still queued when the
// refusals are checked and when the reset comes.
TEST_F(WaveTest, OutputCloseRefusedWhileQueuedAndResetReturnsEveryHeader) {
  AlsaConfig::SetPaced(true);
  constexpr int kCount = 16;  // 400 ms of sound, far more than the PCM buffer holds
  Blocks blocks(kCount, 400, NumberedBlocks(kCount, 400));
  HWAVEOUT hwo = nullptr;
  const WAVEFORMATEX f = Mono16k();
  ASSERT_EQ(waveOutOpen(&hwo, WAVE_MAPPER, &f, GetCurrentThreadId(), 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
  EXPECT_EQ(NextMessage().message, MM_WOM_OPEN);
  EXPECT_EQ(waveOutWrite(hwo, &blocks.headers[0], kHdr), WAVERR_UNPREPARED);
  // Taken before the first write, so the elapsed time can overstate the playing time but not
  // understate it, which keeps the bound at the end valid on a slow machine.
  const uint32_t start = GetTickCount();
  for (WAVEHDR& h : blocks.headers) {
    waveOutPrepareHeader(hwo, &h, kHdr);
    ASSERT_EQ(waveOutWrite(hwo, &h, kHdr), MMSYSERR_NOERROR);
  }
  WAVEHDR& last = blocks.headers.back();
  // The last header is the one sure to be waiting still: it can be neither queued twice nor
  // unprepared, and it keeps the device open.
  EXPECT_EQ(waveOutWrite(hwo, &last, kHdr), WAVERR_STILLPLAYING);
  EXPECT_EQ(waveOutUnprepareHeader(hwo, &last, kHdr), WAVERR_STILLPLAYING);
  EXPECT_EQ(waveOutClose(hwo), WAVERR_STILLPLAYING);

  ASSERT_EQ(waveOutReset(hwo), MMSYSERR_NOERROR);
  const uint32_t elapsed = GetTickCount() - start;
  // Checked right after the reset returns, without waiting for messages: by then each header must
  // already be marked done, whether it was played or dropped.
  for (WAVEHDR& h : blocks.headers) EXPECT_EQ(h.dwFlags, WHDR_PREPARED | WHDR_DONE);
  for (WAVEHDR& h : blocks.headers) {
    const MSG m = NextMessage();
    EXPECT_EQ(m.message, MM_WOM_DONE);
    EXPECT_EQ(m.lParam, reinterpret_cast<intptr_t>(&h));
  }
  ASSERT_EQ(waveOutClose(hwo), MMSYSERR_NOERROR);
  EXPECT_EQ(NextMessage().message, MM_WOM_CLOSE);  // after the last completion

  // The device kept to the clock (at most one 100 ms buffer ahead), so the reset dropped the rest.
  const size_t played = ReadSamples(alsa_.out_path()).size();
  // At 16 samples a millisecond, a reset after 5 ms allows 16 * 105 + 400 = 2080 samples, with 400
  // as one block to spare. The whole sound is 6400.
  EXPECT_LE(played, size_t(16 * (elapsed + 100) + 400));
  EXPECT_LT(played, blocks.samples.size());
}

// Each row spoils one argument and goes through both the output and the input open, which must
// give the same answer.
TEST_F(WaveTest, OpenRefusesBadArguments) {
  const WAVEFORMATEX good = Mono16k();
  WAVEFORMATEX odd_bits = good;
  odd_bits.wBitsPerSample = 12;
  WAVEFORMATEX bad_align = good;
  // One channel of 16 bits takes 2 bytes per frame, so 4 contradicts the other fields.
  bad_align.nBlockAlign = 4;
  WAVEFORMATEX not_pcm = good;
  not_pcm.wFormatTag = 3;
  struct Case {
    const char* name;
    uint32_t device;
    const WAVEFORMATEX* format;
    uint32_t flags;
    MMRESULT expected;
  } cases[] = {
      {"12-bit samples", WAVE_MAPPER, &odd_bits, CALLBACK_NULL, WAVERR_BADFORMAT},
      {"block align", WAVE_MAPPER, &bad_align, CALLBACK_NULL, WAVERR_BADFORMAT},
      {"format tag", WAVE_MAPPER, &not_pcm, CALLBACK_NULL, WAVERR_BADFORMAT},
      {"no format", WAVE_MAPPER, nullptr, CALLBACK_NULL, MMSYSERR_INVALPARAM},
      {"device 3", 3, &good, CALLBACK_NULL, MMSYSERR_BADDEVICEID},
      {"callback kind", WAVE_MAPPER, &good, 0x00050000, MMSYSERR_INVALFLAG},
  };
  for (const Case& c : cases) {
    // Starts as a value other than null, to show that a refused open clears the handle and does
    // not just leave it alone.
    HWAVEOUT hwo = reinterpret_cast<HWAVEOUT>(1);
    EXPECT_EQ(waveOutOpen(&hwo, c.device, c.format, 0, 0, c.flags), c.expected) << c.name;
    EXPECT_EQ(hwo, nullptr) << c.name;
    HWAVEIN hwi = reinterpret_cast<HWAVEIN>(1);
    EXPECT_EQ(waveInOpen(&hwi, c.device, c.format, 0, 0, c.flags), c.expected) << c.name;
    EXPECT_EQ(hwi, nullptr) << c.name;
  }
  EXPECT_EQ(waveOutReset(nullptr), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(waveInClose(nullptr), MMSYSERR_INVALHANDLE);
}

// Does not use the fixture, whose configuration has a device.
TEST(WaveNoDevice, OpenFailsWithoutASoundDevice) {
  TempDir dir;
  AlsaConfig alsa(dir, /*device=*/false);
  const WAVEFORMATEX f = Mono16k();
  HWAVEOUT hwo = nullptr;
  EXPECT_EQ(waveOutOpen(&hwo, WAVE_MAPPER, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NODRIVER);
  EXPECT_EQ(hwo, nullptr);
  HWAVEIN hwi = nullptr;
  EXPECT_EQ(waveInOpen(&hwi, WAVE_MAPPER, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NODRIVER);
  EXPECT_EQ(hwi, nullptr);
}

TEST_F(WaveTest, EnvironmentNamesTheMapperPcm) {
  // Needed only while the device is opened. It is removed right after, so the write and the close
  // run without it and later opens get the usual PCM again.
  setenv("TOVEX_WAVE_PCM", "second", 1);
  // 0.025 s at 16000 samples a second is 400 samples, exactly one block.
  Blocks blocks(1, 400, Tone(500, 0.025));
  HWAVEOUT hwo = nullptr;
  const WAVEFORMATEX f = Mono16k();
  ASSERT_EQ(waveOutOpen(&hwo, WAVE_MAPPER, &f, GetCurrentThreadId(), 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
  unsetenv("TOVEX_WAVE_PCM");
  WAVEHDR& h = blocks.headers[0];
  waveOutPrepareHeader(hwo, &h, kHdr);
  waveOutWrite(hwo, &h, kHdr);
  EXPECT_EQ(NextMessage().message, MM_WOM_OPEN);
  EXPECT_EQ(NextMessage().message, MM_WOM_DONE);
  ASSERT_EQ(waveOutClose(hwo), MMSYSERR_NOERROR);
  // The sound must be in the second file and not in the usual one, so playing to both would fail.
  EXPECT_TRUE(ReadFile(alsa_.out_path()).empty());
  EXPECT_EQ(ReadSamples(dir_.File("second.raw")), blocks.samples);
}

// A capture client with a function callback that re-queues every block from inside the callback.
struct Recorder {
  // The instance value given at open is the recorder itself. The mutex stays held while the header
  // is queued again, so this relies on waveInAddBuffer not calling back on the same thread.
  static void Proc(HWAVEIN hwi, uint32_t message, uintptr_t instance, uintptr_t param1, uintptr_t) {
    auto* self = reinterpret_cast<Recorder*>(instance);
    std::lock_guard<std::mutex> g(self->mutex);
    self->messages.push_back(message);
    // Open and close messages carry no header, so only their order is recorded.
    if (message != WIM_DATA) return;
    auto* h = reinterpret_cast<WAVEHDR*>(param1);
    const int16_t* s = reinterpret_cast<const int16_t*>(h->lpData);
    // A header that comes back empty is entered as -1, which keeps the count of returned blocks
    // right and cannot be mistaken for the numbered blocks, whose samples start at 1.
    self->blocks.push_back(h->dwBytesRecorded >= 2 ? s[0] : -1);
    self->full.push_back(h->dwBytesRecorded == h->dwBufferLength &&
                         std::all_of(s, s + h->dwBytesRecorded / 2, [&](int16_t v) { return v == s[0]; }));
    // Once stopping is set, headers stay with the client. Otherwise those handed back by a reset
    // would be queued again and the device could not be closed.
    if (!self->stopping) waveInAddBuffer(hwi, h, kHdr);
  }
  size_t Count() {
    // Callbacks add to the vectors while the test polls this count, hence the lock.
    std::lock_guard<std::mutex> g(mutex);
    return blocks.size();
  }
  // Opens the mapper with this recorder as the callback and queues every slot; null on failure.
  HWAVEIN Open(Blocks& slots) {
    // The device keeps the recorder's address as its instance value, so the recorder must stay in
    // place until the device is closed.
    HWAVEIN hwi = nullptr;
    const WAVEFORMATEX f = Mono16k();
    if (waveInOpen(&hwi, WAVE_MAPPER, &f, reinterpret_cast<uintptr_t>(&Proc), reinterpret_cast<uintptr_t>(this),
                   CALLBACK_FUNCTION) != MMSYSERR_NOERROR)
      return nullptr;
    for (WAVEHDR& h : slots.headers) {
      EXPECT_EQ(waveInPrepareHeader(hwi, &h, kHdr), MMSYSERR_NOERROR);
      EXPECT_EQ(waveInAddBuffer(hwi, &h, kHdr), MMSYSERR_NOERROR);
    }
    return hwi;
  }
  std::mutex mutex;
  std::vector<uint32_t> messages;
  std::vector<int16_t> blocks;  // first sample of each returned block
  std::vector<bool> full;       // filled, and from one block of the file
  std::atomic<bool> stopping{false};
};

// Four headers carry at least 40 blocks, so most of them are filled several times, each time after
// being queued again from inside the callback.
TEST_F(WaveTest, InputCapturesTheFileInOrderThroughTheCallback) {
  constexpr int kFileBlocks = 64;
  alsa_.SetCapture(NumberedBlocks(kFileBlocks, 320));
  Recorder rec;
  Blocks slots(4, 320);
  HWAVEIN hwi = rec.Open(slots);
  ASSERT_NE(hwi, nullptr);
  ASSERT_EQ(waveInStart(hwi), MMSYSERR_NOERROR);
  // Waits up to 400 * 5 ms = 2 s, and ends early once enough blocks have arrived.
  for (int i = 0; i < 400 && rec.Count() < 40; ++i) std::this_thread::sleep_for(milliseconds(5));
  // Must precede the reset, whose returned headers would otherwise go straight back into the
  // queue.
  rec.stopping = true;
  ASSERT_EQ(waveInReset(hwi), MMSYSERR_NOERROR);
  for (WAVEHDR& h : slots.headers) {
    EXPECT_EQ(h.dwFlags & (WHDR_DONE | WHDR_INQUEUE), WHDR_DONE);
    ASSERT_EQ(waveInUnprepareHeader(hwi, &h, kHdr), MMSYSERR_NOERROR);
  }
  ASSERT_EQ(waveInClose(hwi), MMSYSERR_NOERROR);

  std::lock_guard<std::mutex> g(rec.mutex);
  ASSERT_GE(rec.blocks.size(), 40u);
  EXPECT_EQ(rec.messages.front(), WIM_OPEN);
  EXPECT_EQ(rec.messages.back(), WIM_CLOSE);
  // Later entries are left out, since the reset may have returned those headers empty or partly
  // filled. Block i holds the value i + 1 throughout.
  for (size_t i = 0; i < 40; ++i) {
    EXPECT_EQ(rec.blocks[i], int16_t(i + 1)) << "block " << i;
    EXPECT_TRUE(rec.full[i]) << "block " << i;
  }
}

TEST_F(WaveTest, InputResetReturnsUnfilledHeadersAndCloseWaitsForThem) {
  AlsaConfig::SetPaced(true);
  alsa_.SetCapture(NumberedBlocks(50, 320));
  Recorder rec;
  // Set before the device exists, so the headers given back by the reset stay out of the queue and
  // the close at the end can succeed.
  rec.stopping = true;  // no re-queuing
  Blocks slots(4, 320);
  HWAVEIN hwi = rec.Open(slots);
  ASSERT_NE(hwi, nullptr);
  // Not started: nothing is captured, and the queued headers keep the device from closing.
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(rec.Count(), 0u);
  EXPECT_EQ(waveInClose(hwi), WAVERR_STILLPLAYING);
  EXPECT_EQ(waveInUnprepareHeader(hwi, &slots.headers[0], kHdr), WAVERR_STILLPLAYING);
  ASSERT_EQ(waveInReset(hwi), MMSYSERR_NOERROR);
  for (WAVEHDR& h : slots.headers) {
    EXPECT_EQ(h.dwFlags, WHDR_PREPARED | WHDR_DONE);
    EXPECT_EQ(h.dwBytesRecorded, 0u);
  }
  // Counted right after the reset, so all four callbacks must have run before it returned.
  EXPECT_EQ(rec.Count(), 4u);
  ASSERT_EQ(waveInClose(hwi), MMSYSERR_NOERROR);
}

TEST_F(WaveTest, PacedInputDeliversNoBlockBeforeItsTime) {
  AlsaConfig::SetPaced(true);
  alsa_.SetCapture(NumberedBlocks(100, 320));
  Recorder rec;
  // Sixteen slots of 20 ms hold 320 ms, well beyond the 100 ms measured, so a shortage of buffers
  // cannot slow the capture down.
  Blocks slots(16, 320);
  HWAVEIN hwi = rec.Open(slots);
  ASSERT_NE(hwi, nullptr);
  const uint32_t start = GetTickCount();
  ASSERT_EQ(waveInStart(hwi), MMSYSERR_NOERROR);
  std::this_thread::sleep_for(milliseconds(100));
  const size_t captured = rec.Count();
  // Read after the count, and started before the device, so it covers at least the time in which
  // the blocks were captured. A delay of the test thread can only loosen the limit: 100 ms allow 5
  // blocks.
  const uint32_t elapsed = GetTickCount() - start;
  rec.stopping = true;
  waveInReset(hwi);
  waveInClose(hwi);
  EXPECT_LE(captured, size_t(elapsed / 20));  // one 20 ms block per 20 ms, never ahead
  EXPECT_GE(captured, 1u);
}

}  // namespace
