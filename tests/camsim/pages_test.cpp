// The camera's other services as the SDK's client uses them: the control pages under /goform/
// (state kept between calls, "OK!" for accepted sets, connection closed after the reply), talk-back
// (request accepted, voice packets checked, decoded and written to a WAV file) and the alarm
// command (three lines, the second @1@<alarm>@1).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

extern "C" {
#include <spandsp.h>
}

#include "camsim/camsim_client.h"
#include "camsim/camsim_process.h"

namespace {

using camsim_test::TestSocket;
using tovex::testing::CamsimProcess;

// A new fixture, and with it a new camera process, is made for each test. That is why a test can
// rely on the starting values and why settings changed in one do not reach another.
class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    camsim_ = CamsimProcess::Start({"--audio", "none", "--motion-interval", "0"}, &error);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use camsim_
    // without checking it.
    ASSERT_TRUE(camsim_) << error;
  }

  // One exchange as the SDK's CGI channel makes it: request line, one header, the reply read until
  // the camera closes. Fails the test when the camera keeps the connection open.
  std::string Page(const std::string& target) {
    // Each call opens its own connection, because the camera closes after one reply. State that
    // survives from one call to the next is therefore held by the camera, not by the connection.
    TestSocket s(camsim_->camera().http);
    // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
    // function that returns a string.
    EXPECT_TRUE(s.Send("GET " + target + " HTTP/1.1\r\nUser-Agent: Tovex/1.0\r\n\r\n"));
    std::string reply = s.ReadAll(3000);
    EXPECT_TRUE(s.eof()) << "the camera closes after the reply to " << target;
    return reply;
  }

  // Reads the camera's state through the control channel instead of its web pages, so a test can
  // compare what a page answered with what was really stored.
  nlohmann::json Status() {
    const std::string reply = camsim_->Control("status");
    EXPECT_EQ(reply.rfind("ok ", 0), 0u) << reply;
    // Skips the three characters of "ok " and parses the rest without exceptions. Only the first
    // camera is returned.
    return nlohmann::json::parse(reply.substr(3), nullptr, false)["cameras"][0];
  }

  std::unique_ptr<CamsimProcess> camsim_;
};

TEST_F(PagesTest, PtzCommandAcceptedAndKept) {
  const std::string reply = Page("/goform/ptz.cgi?action=5&AddrID=1&Speed=7&PresetName=3");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("OK!"), std::string::npos) << reply;
  const auto ptz = Status()["ptz"];
  // The query text arrives in the status as numbers, whereas the log entry checked below keeps the
  // parameter as the text "7".
  EXPECT_EQ(ptz["action"], 5);
  EXPECT_EQ(ptz["address"], 1);
  EXPECT_EQ(ptz["speed"], 7);
  EXPECT_EQ(ptz["preset"], 3);
  // Matches on the page as well as the event, so a log entry for another page would not be taken
  // for this one.
  auto logged = camsim_->WaitForLog([](const nlohmann::json& e) { return e["ev"] == "cgi" && e["page"] == "/goform/ptz.cgi"; });
  ASSERT_TRUE(logged);
  EXPECT_EQ((*logged)["params"]["Speed"], "7");
}

TEST_F(PagesTest, ImageSettingsKeptBetweenCalls) {
  std::string reply = Page("/goform/image.cgi?action=get");
  // An element holds the current value followed by its allowed range, so 128[0,255] is the
  // starting value in the middle of its range.
  for (const char* element : {"<Brightness>128[0,255]</Brightness>", "<Contrast>128[0,255]</Contrast>",
                              "<ColorSaturation>128[0,255]</ColorSaturation>", "<Sharpness>128[0,255]</Sharpness>"}) {
    EXPECT_NE(reply.find(element), std::string::npos) << element << " in\n" << reply;
  }
  // Uses both ends of the range, 0 and 255, which must be accepted. Default=1 is sent along but
  // does not reset anything: the values read back are the ones given here.
  reply = Page("/goform/image.cgi?action=set&Brightness=44&Contrast=255&ColorSaturation=128&Sharpness=0&Default=1");
  EXPECT_NE(reply.find("OK!"), std::string::npos) << reply;
  reply = Page("/goform/image.cgi?action=get");
  for (const char* element : {"<Brightness>44[0,255]</Brightness>", "<Contrast>255[0,255]</Contrast>",
                              "<ColorSaturation>128[0,255]</ColorSaturation>", "<Sharpness>0[0,255]</Sharpness>"}) {
    EXPECT_NE(reply.find(element), std::string::npos) << element << " in\n" << reply;
  }
  // A set with one value out of range changes nothing.
  reply = Page("/goform/image.cgi?action=set&Brightness=10&Contrast=256&ColorSaturation=1&Sharpness=1&Default=0");
  EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply;
  EXPECT_EQ(reply.find("OK!"), std::string::npos) << reply;
  // Brightness=10 was valid and stood before the bad Contrast=256, so reading 44 shows that the
  // values are checked together before one is stored.
  EXPECT_EQ(Status()["image"]["Brightness"], 44);
}

TEST_F(PagesTest, MotionRegionsAndSensitivityKeptBetweenCalls) {
  std::string query = "/goform/mdregion.cgi?action=set";
  // There are 16 regions, numbered 0 to 15. Regions 2 and 10 get distinct values, so a mix-up
  // between one-digit and two-digit numbers would show.
  for (int i = 0; i < 16; ++i) {
    query += "&Region" + std::to_string(i) + (i == 2 ? "=(10,20)(200,150)" : i == 10 ? "=(1,2)(3,4)" : "=(0,0)(0,0)");
  }
  EXPECT_NE(Page(query).find("OK!"), std::string::npos);
  // Sets the sensitivity alone. The regions from the call before must survive it, as the following
  // get checks.
  EXPECT_NE(Page("/goform/mdregion.cgi?action=set&Sensitive=77").find("OK!"), std::string::npos);
  const std::string reply = Page("/goform/mdregion.cgi?action=get");
  EXPECT_NE(reply.find("<Region2>(10,20)(200,150)</Region2>"), std::string::npos) << reply;
  EXPECT_NE(reply.find("<Region10>(1,2)(3,4)</Region10>"), std::string::npos) << reply;
  EXPECT_NE(reply.find("<Region1>(0,0)(0,0)</Region1>"), std::string::npos) << reply;
  EXPECT_NE(reply.find("<Sensitive>77</Sensitive>"), std::string::npos) << reply;
  // Region1 comes before Region10, so a plain search for "Region1" finds region 1.
  EXPECT_LT(reply.find("Region1"), reply.find("Region10"));
}

struct BadPage {
  const char* target;
  const char* status;
};

TEST_F(PagesTest, RequestsThePagesCannotTakeAreRefusedWithoutOk) {
  // In order: an unknown page, a missing parameter, a value that is not a number, no action, a
  // region in the wrong form, a region number one past the last, and a set with nothing to set.
  // Only the unknown page gives 404.
  for (const BadPage& c : {BadPage{"/goform/zoom.cgi?x=1", "404"},
                           BadPage{"/goform/ptz.cgi?action=5&AddrID=1&Speed=7", "400"},
                           BadPage{"/goform/ptz.cgi?action=five&AddrID=1&Speed=7&PresetName=3", "400"},
                           BadPage{"/goform/image.cgi", "400"},
                           BadPage{"/goform/mdregion.cgi?action=set&Region3=(1,2,3,4)", "400"},
                           BadPage{"/goform/mdregion.cgi?action=set&Region16=(1,2)(3,4)", "400"},
                           BadPage{"/goform/mdregion.cgi?action=set", "400"}}) {
    const std::string reply = Page(c.target);
    EXPECT_EQ(reply.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << c.target << "\n" << reply;
    EXPECT_EQ(reply.find("OK!"), std::string::npos) << c.target;
  }
  EXPECT_EQ(Status()["md_regions"][3][0], 0) << "a refused set changes no region";
}

// G.711 voice packets as the SDK's talk-back sends them: 8-byte prefix (length, 0), then the voice
// frame 00 01 <words LE16> and the mu-law bytes.
std::string VoicePacket(const std::vector<int16_t>& pcm, bool alaw = false) {
  // Each sample becomes one byte, so the count of 16-bit words is half the sample count: 160
  // samples give 80 words, written 0x50 0x00. The sample count should be even, since a half word
  // cannot be expressed.
  std::string frame = {'\x00', '\x01', static_cast<char>((pcm.size() / 2) & 0xFF), static_cast<char>((pcm.size() / 2) >> 8)};
  for (int16_t s : pcm) frame.push_back(static_cast<char>(alaw ? linear_to_alaw(s) : linear_to_ulaw(s)));
  std::string packet(8, '\0');
  // The prefix length covers the 4-byte frame header too: 4 + 160 = 164, or 0xA4 0x00. It has 10
  // bits, hence the mask 0x03 on the high byte, so a frame can be at most 1023 bytes. The other
  // six prefix bytes stay zero.
  packet[0] = static_cast<char>(frame.size() & 0xFF);
  packet[1] = static_cast<char>((frame.size() >> 8) & 0x03);
  return packet + frame;
}

// The start offset carries the phase from one packet to the next, so the packets join into one
// unbroken tone at 8000 samples a second.
std::vector<int16_t> Tone(int hz, size_t samples, size_t start) {
  std::vector<int16_t> pcm(samples);
  for (size_t i = 0; i < samples; ++i) pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * (start + i) / 8000.0));
  return pcm;
}

// Returns no samples and leaves *rate untouched when the file is short or is not RIFF/WAVE. The
// caller starts with a rate of 0, so that case fails its check on 8000.
std::vector<int16_t> ReadWav(const std::string& path, int* rate) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples;
  if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") || bytes.compare(8, 4, "WAVE")) return samples;
  auto le32 = [&](size_t at) {
    // The casts to uint8_t prevent sign extension of bytes from 0x80 up, and the top byte is
    // widened to unsigned first so that the shift by 24 does not run into the sign bit of an int.
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) | static_cast<uint8_t>(bytes[at + 1]) << 8 |
           static_cast<uint8_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
  };
  *rate = static_cast<int>(le32(24));
  const uint32_t data = le32(40);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 header bytes plus the sound data.
  // The file is read while the camera still runs, so the sizes must be right before the talk
  // connection ends.
  EXPECT_EQ(le32(4), 36 + data);
  EXPECT_EQ(bytes.size(), 44 + data);
  for (size_t at = 44; at + 1 < bytes.size(); at += 2) {
    samples.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8));
  }
  return samples;
}

TEST(TalkTest, VoicePacketsCheckedDecodedAndWritten) {
  // A writable array is needed because mkdtemp replaces the X characters in place.
  char folder[] = "/tmp/camsim_talk_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  // The {camera} part is filled in with the camera's index, so the file for the first camera is
  // read back as talk0.wav.
  const std::string wav = std::string(folder) + "/talk{camera}.wav";
  std::string error;
  auto camsim = CamsimProcess::Start({"--talk-wav", wav, "--audio", "none", "--motion-interval", "0"}, &error);
  ASSERT_TRUE(camsim) << error;
  TestSocket talk(camsim->camera().address);
  ASSERT_TRUE(talk.Send("GET /Talking?Encode=PCMU HTTP/1.0\r\nUser-Agent: Tovex/1.0\r\n\r\n"));
  auto reply = talk.ReadUntil("\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << *reply;

  // Ten 20 ms packets of a 1 kHz tone; the third arrives byte by byte; the fifth says a length its
  // frame header contradicts, and is dropped without losing the packets after it.
  for (int i = 0; i < 10; ++i) {
    std::string packet = VoicePacket(Tone(1000, 160, 160 * i));
    // Byte 10 is the low byte of the word count: 8 prefix bytes plus the 2 bytes 00 01. The prefix
    // still says 164, so the camera knows where the next packet begins and can drop just this one.
    if (i == 4) packet[10] = 79;  // 79 words, but 160 bytes follow
    if (i == 2) {
      // Sending single bytes makes the camera collect a prefix and a frame over many reads.
      for (char c : packet) ASSERT_TRUE(talk.Send(std::string(1, c)));
    } else {
      ASSERT_TRUE(talk.Send(packet));
    }
  }
  // Waits for the last packet before the file is read. Packets are numbered from 0 and the bad one
  // keeps its number, so the tenth is still 9.
  auto last = camsim->WaitForLog([](const nlohmann::json& e) { return e["ev"] == "talk_packet" && e["packet"] == 9; });
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["bytes"], 8 + 4 + 160);
  auto bad = camsim->WaitForLog([](const nlohmann::json& e) { return e["ev"] == "talk_bad_packet"; });
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)["packet"], 4);

  int rate = 0;
  const auto samples = ReadWav(std::string(folder) + "/talk0.wav", &rate);
  EXPECT_EQ(rate, 8000);
  // Nine of the ten packets are written; the bad one leaves no silence in its place.
  ASSERT_EQ(samples.size(), 9u * 160);
  // The decoded sound is the tone: 1 kHz crosses zero 2 000 times a second.
  int crossings = 0;
  // Eight samples make one period of the tone and a packet holds 20 whole periods, so the dropped
  // packet causes no jump in phase. The 1440 samples hold 180 periods with two sign changes each,
  // less one at the start: 359 / 0.18 s is about 1994.
  for (size_t i = 1; i < samples.size(); ++i) crossings += (samples[i - 1] < 0) != (samples[i] < 0);
  const double seconds = samples.size() / 8000.0;
  EXPECT_NEAR(crossings / seconds, 2000, 150);

  // A prefix with bits above the 10-bit length set loses the framing: the camera hangs up.
  std::string broken = VoicePacket(Tone(1000, 160, 0));
  // Byte 2 lies above the 10 length bits. Unlike a wrong word count, this leaves no reliable start
  // for the next packet, so the connection is closed instead of the packet being dropped.
  broken[2] = 1;
  ASSERT_TRUE(talk.Send(broken));
  EXPECT_TRUE(talk.WaitClosed(2000));
  EXPECT_TRUE(camsim->WaitForLog([](const nlohmann::json& e) { return e["ev"] == "talk_bad_packet" && e["reason"] == "bad prefix"; }));
  // Stops the camera before the folder it writes into is removed.
  camsim.reset();
  std::filesystem::remove_all(folder);
}

TEST(TalkTest, TalkRequestsTheCameraCannotServe) {
  std::string error;
  auto camsim = CamsimProcess::Start({"--audio", "none"}, &error);
  ASSERT_TRUE(camsim) << error;
  struct Case {
    const char* request;
    const char* status;
  };
  // A missing encoding is answered like an unknown one, with 415, while a wrong method gives 400.
  // The PCMA row shows that A-law is served as well. Each request gets a connection of its own.
  for (const Case& c : {Case{"GET /Talking?Encode=G729 HTTP/1.0\r\n\r\n", "HTTP/1.0 415"},
                        Case{"GET /Talking HTTP/1.0\r\n\r\n", "HTTP/1.0 415"},
                        Case{"POST /Talking?Encode=PCMU HTTP/1.0\r\n\r\n", "HTTP/1.0 400"},
                        Case{"GET /Talking?Encode=PCMA HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"}}) {
    TestSocket talk(camsim->camera().address);
    ASSERT_TRUE(talk.Send(c.request));
    auto reply = talk.ReadUntil("\r\n\r\n");
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(reply->rfind(c.status, 0), 0u) << c.request << *reply;
  }
}

struct AlarmCase {
  const char* name;
  const char* command;
  const char* reply;
};

// GoogleTest calls this to show a parameter by its name in messages instead of dumping its bytes.
void PrintTo(const AlarmCase& c, std::ostream* os) { *os << c.name; }

class AlarmTest : public ::testing::TestWithParam<AlarmCase> {};

TEST_P(AlarmTest, AnsweredWithThreeLinesAndClosed) {
  std::string error;
  auto camsim = CamsimProcess::Start({"--audio", "none"}, &error);
  ASSERT_TRUE(camsim) << error;
  TestSocket alarm(camsim->camera().address);
  ASSERT_TRUE(alarm.Send(GetParam().command));
  // Reads until the camera closes, so the exact comparison below also catches extra bytes after
  // the third line.
  const std::string reply = alarm.ReadAll(2000);
  EXPECT_TRUE(alarm.eof());
  EXPECT_EQ(reply, GetParam().reply);
}

// The reply repeats the alarm number but always ends in @1: NegativeAlarm sends @1@-7@2 and gets
// @1@-7@1. Lines ending in CR LF are accepted, yet the answer uses LF alone. An unknown command
// and an unreadable number both get 400 with zeros in the second line.
INSTANTIATE_TEST_SUITE_P(
    Commands, AlarmTest,
    ::testing::Values(AlarmCase{"StopAlarm2Profile1", "CMD:ALARM MCTP/1.0 CS\n@1@2@1\nEND\n", "MCTP/1.0 200 OK\n@1@2@1\nEND\n"},
                      AlarmCase{"NegativeAlarm", "CMD:ALARM MCTP/1.0 CS\n@1@-7@2\nEND\n", "MCTP/1.0 200 OK\n@1@-7@1\nEND\n"},
                      AlarmCase{"CrLfLines", "CMD:ALARM MCTP/1.0 CS\r\n@1@3@1\r\nEND\r\n", "MCTP/1.0 200 OK\n@1@3@1\nEND\n"},
                      AlarmCase{"OtherCommand", "CMD:REBOOT MCTP/1.0 CS\n@1@2@1\nEND\n", "MCTP/1.0 400 Bad Request\n@0@0@0\nEND\n"},
                      AlarmCase{"BadNumbers", "CMD:ALARM MCTP/1.0 CS\n@1@x@1\nEND\n", "MCTP/1.0 400 Bad Request\n@0@0@0\nEND\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AlarmTest, CommandIsLogged) {
  std::string error;
  // Two cameras run so that a command sent to the second must be logged under index 1, not under
  // the default 0.
  auto camsim = CamsimProcess::Start({"--audio", "none", "--cameras", "2"}, &error);
  ASSERT_TRUE(camsim) << error;
  TestSocket alarm(camsim->camera(1).address);
  ASSERT_TRUE(alarm.Send("CMD:ALARM MCTP/1.0 CS\n@1@5@2\nEND\n"));
  alarm.ReadAll(2000);
  auto logged = camsim->WaitForLog([](const nlohmann::json& e) { return e["ev"] == "alarm"; });
  ASSERT_TRUE(logged);
  EXPECT_EQ((*logged)["cam"], 1);
  EXPECT_EQ((*logged)["alarm"], 5);
  // The last number of the command appears here, in the log, although the reply does not repeat
  // it.
  EXPECT_EQ((*logged)["profile"], 2);
  EXPECT_EQ((*logged)["accepted"], true);
}

}  // namespace
