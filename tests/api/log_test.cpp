// The SDK's log: where lines go (the host's callback at its level, TOVEXLINK_LOG=stderr or a file),
// and libavcodec's and ALSA's own messages, which reach the log only when the host asks and go to
// the process's stderr otherwise, as those libraries write them by default.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/wave/wave.h"
#include "sdk/core/client_record.h"
#include "sdk/core/log.h"
#include "sdk/exports.h"
#include "sdk/video/h264_decoder_lib.h"

namespace {

struct Lines {
  static void Take(int32_t level, KVNET_HANDLE client, const char* line, void* self) {
    static_cast<Lines*>(self)->got.push_back({level, client, line});
  }
  struct Line {
    int32_t level;
    KVNET_HANDLE client;
    std::string text;
  };
  std::vector<Line> got;
  bool Has(const std::string& part) const {
    for (const Line& l : got)
      if (l.text.find(part) != std::string::npos) return true;
    return false;
  }
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The process's stderr, caught in a file while it lives.
class CaughtStderr {
 public:
  CaughtStderr() {
    char name[] = "/tmp/tovexstderrXXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    fflush(stderr);
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
  }
  ~CaughtStderr() {
    Restore();
    remove(path_.c_str());
  }
  // What reached stderr so far.
  std::string Text() {
    fflush(stderr);
    return ReadAll(path_);
  }
  void Restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST(Log, CallbackTakesTheLinesOfItsLevelAndAboveWithTheClient) {
  Lines lines;
  ASSERT_EQ(KVNET_SetLogCallback(KVNET_LOG_WARNING, &Lines::Take, &lines), 1);
  ClientRecord client;
  snprintf(client.host_name, sizeof client.host_name, "admin:secret@10.0.0.5");
  client.address_port = 5000;
  LogClient(LogLevel::kError, &client, "DESCRIBE", "the camera answered %d %s", 401, "Unauthorized");
  LogClient(LogLevel::kWarning, nullptr, "step", "two\nlines");
  LogClient(LogLevel::kInfo, &client, "connect", "not taken");
  ASSERT_EQ(lines.got.size(), 2u);
  EXPECT_EQ(lines.got[0].level, KVNET_LOG_ERROR);
  EXPECT_EQ(lines.got[0].client, static_cast<KVNET_HANDLE>(&client));
  EXPECT_EQ(lines.got[0].text, "camera 10.0.0.5:5000: DESCRIBE: the camera answered 401 Unauthorized");
  EXPECT_EQ(lines.got[1].client, nullptr);
  EXPECT_EQ(lines.got[1].text, "sdk: step: two lines");  // a line stays one line

  EXPECT_EQ(KVNET_SetLogCallback(4, &Lines::Take, &lines), 0);  // no such level: nothing changes
  EXPECT_EQ(KVNET_SetLogCallback(-1, &Lines::Take, &lines), 0);
  LogClient(LogLevel::kWarning, nullptr, "still", "here");
  EXPECT_EQ(lines.got.size(), 3u);
  ASSERT_EQ(KVNET_SetLogCallback(KVNET_LOG_ERROR, nullptr, nullptr), 1);
  LogClient(LogLevel::kError, nullptr, "after", "removed");
  EXPECT_EQ(lines.got.size(), 3u);
  EXPECT_FALSE(LogEnabled(LogLevel::kError));
}

TEST(Log, EnvironmentNamesStderrOrAFileAndKvnetLogWritesThere) {
  char dir[] = "/tmp/tovexlogXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/sdk.log";
  setenv("TOVEXLINK_LOG", path.c_str(), 1);
  setenv("TOVEXLINK_LOG_LEVEL", "warning", 1);
  ASSERT_EQ(KVNET_Startup(0, 0, nullptr, 0), 1);
  KVNET_Log("host text %d\n", 7);
  LogClient(LogLevel::kWarning, nullptr, "tunnel GET", "connect: Connection refused");
  LogClient(LogLevel::kInfo, nullptr, "connect", "below the stream's level");
  KVNET_Cleanup();
  EXPECT_EQ(ReadAll(path), "host text 7\ntovexlink warning: sdk: tunnel GET: connect: Connection refused\n");
  remove(path.c_str());
  rmdir(dir);

  CaughtStderr caught;
  setenv("TOVEXLINK_LOG", "stderr", 1);
  unsetenv("TOVEXLINK_LOG_LEVEL");
  ASSERT_EQ(KVNET_Startup(0, 0, nullptr, 0), 1);
  LogClient(LogLevel::kInfo, nullptr, "connect", "reconnected");
  KVNET_Log("raw\n");
  KVNET_Cleanup();  // stderr stays open
  LogClient(LogLevel::kError, nullptr, "after", "cleanup");
  fprintf(stderr, "still open\n");
  EXPECT_EQ(caught.Text(), "tovexlink info: sdk: connect: reconnected\nraw\nstill open\n");
  unsetenv("TOVEXLINK_LOG");
}

// Opens the default sound output, which an empty ALSA configuration does not have.
void OpenMissingSoundOutput() {
  const WAVEFORMATEX format{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
  HWAVEOUT out = nullptr;
  EXPECT_EQ(waveOutOpen(&out, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NODRIVER);
  char text[256];
  waveOutGetErrorText(MMSYSERR_NODRIVER, text, sizeof text);
  EXPECT_EQ(std::string(text).rfind("no sound device (PCM \"default\": ", 0), 0u) << text;
}

// libavcodec complains about an access unit whose slice refers to parameter sets it never saw.
void DecodeWithoutParameterSets(const ClientRecord* client) {
  H264Decoder decoder;
  ASSERT_TRUE(decoder.Open(client));
  const uint8_t slice[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33, 0xff, 0x12, 0x34, 0x56, 0x78};
  H264Picture picture;
  EXPECT_FALSE(decoder.Decode(slice, sizeof slice, &picture));
}

TEST(Log, LibraryMessagesReachTheLogOnlyWhenTheHostAsks) {
  char config[] = "/tmp/tovexalsaXXXXXX";
  const int fd = mkstemp(config);
  ASSERT_GE(fd, 0);
  close(fd);
  setenv("ALSA_CONFIG_PATH", config, 1);  // no PCM "default": opening it fails, as without a sound card
  ClientRecord client;
  snprintf(client.host_name, sizeof client.host_name, "10.0.0.9");
  client.address_port = 80;
  Lines lines;
  CaughtStderr caught;

  // Not asked: the libraries keep their own handlers, which write to stderr.
  ASSERT_EQ(KVNET_SetLogCallback(KVNET_LOG_DEBUG, &Lines::Take, &lines), 1);
  ASSERT_EQ(KVNET_Startup(0, 0, nullptr, 0), 1);
  OpenMissingSoundOutput();
  DecodeWithoutParameterSets(&client);
  const std::string unasked = caught.Text();
  EXPECT_NE(unasked.find("ALSA lib"), std::string::npos) << unasked;
  EXPECT_NE(unasked.find("h264 @"), std::string::npos) << unasked;
  EXPECT_FALSE(lines.Has("ALSA: ")) << "handlers installed without being asked";

  // Asked: their messages become lines of the log, and nothing more reaches stderr.
  ASSERT_EQ(KVNET_SetLogCallback(KVNET_LOG_DEBUG | KVNET_LOG_LIBRARY_MESSAGES, &Lines::Take, &lines), 1);
  OpenMissingSoundOutput();
  DecodeWithoutParameterSets(&client);
  EXPECT_EQ(caught.Text(), unasked);
  EXPECT_TRUE(lines.Has("sdk: ALSA: ")) << "no ALSA line";
  bool named = false;
  for (const auto& l : lines.got) {
    if (l.text.rfind("camera 10.0.0.9:80: libavcodec: ", 0) == 0 && l.level == KVNET_LOG_INFO) named = true;
  }
  EXPECT_TRUE(named) << "no libavcodec line naming the client";

  // Dropping the option gives the libraries their handlers back; so does the clean-up.
  ASSERT_EQ(KVNET_SetLogCallback(KVNET_LOG_DEBUG, &Lines::Take, &lines), 1);
  OpenMissingSoundOutput();
  const std::string dropped = caught.Text();
  EXPECT_GT(dropped.size(), unasked.size());
  ASSERT_EQ(KVNET_SetLogCallback(KVNET_LOG_DEBUG | KVNET_LOG_LIBRARY_MESSAGES, &Lines::Take, &lines), 1);
  KVNET_Cleanup();
  OpenMissingSoundOutput();
  EXPECT_GT(caught.Text().size(), dropped.size());
  caught.Restore();
  KVNET_SetLogCallback(KVNET_LOG_ERROR, nullptr, nullptr);
  unsetenv("ALSA_CONFIG_PATH");
  remove(config);
}

}  // namespace
