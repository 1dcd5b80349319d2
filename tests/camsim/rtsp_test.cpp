// The plain RTSP endpoint read by real clients: ffprobe reports the codec, size and frame rate as
// configured, ffmpeg decodes every kind of picture without an error; and the endpoint's answers
// to requests out of order or of a kind it does not serve.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "camsim/camsim_client.h"
#include "camsim/camsim_process.h"
#include "camsim/camsim_tools.h"

namespace {

using camsim_test::RunCommand;
using camsim_test::TestSocket;
using tovex::testing::CamsimProcess;

std::string Url(const CamsimProcess& camsim, int profile = 1) {
  return "rtsp://127.0.0.1:" + std::to_string(camsim.camera().rtsp) + "/camera-media/profile" + std::to_string(profile);
}

// One simulator configuration and what ffprobe must report for it. Empty args check the
// simulator's defaults. The rate is compared as text, in ffprobe's fraction form, so 25 pictures a
// second is "25/1" and not "25".
struct ProbeCase {
  const char* name;
  std::vector<std::string> args;
  const char* codec;
  int width, height;
  const char* rate;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in its
// messages; without it the struct would appear as raw bytes.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class RtspProbeTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(RtspProbeTest, FfprobeSeesTheConfiguredStream) {
  const ProbeCase& c = GetParam();
  std::vector<std::string> args = {"--motion-interval", "0.2"};
  // The case's options are appended after the common ones, so the command line reads common
  // options first.
  args.insert(args.end(), c.args.begin(), c.args.end());
  std::string error;
  auto camsim = CamsimProcess::Start(args, &error);
  // The pointer is dereferenced from here on, so a failed start has to end the test at once and
  // show the simulator's error text.
  ASSERT_TRUE(camsim) << error;
  // With -v error ffprobe writes nothing but errors to stderr, which is what makes the check for
  // empty stderr meaningful. -select_streams v leaves out the sound and metadata tracks, so
  // exactly one stream is expected in the JSON.
  auto result = RunCommand("ffprobe -v error -rtsp_transport tcp -analyzeduration 500000 -select_streams v "
                    "-show_entries stream=codec_name,width,height,r_frame_rate -of json '" + Url(*camsim) + "'",
                    camsim->folder());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // The false argument turns exceptions off: bad JSON gives a discarded value, which the next
  // check reports together with the raw output.
  auto json = nlohmann::json::parse(result.out, nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << result.out;
  // The size is asserted before the first element is read. If "streams" is absent, the lookup
  // gives null, whose size is 0, and the test stops here.
  ASSERT_EQ(json["streams"].size(), 1u) << result.out;
  const auto& s = json["streams"][0];
  EXPECT_EQ(s["codec_name"], c.codec);
  EXPECT_EQ(s["width"], c.width);
  EXPECT_EQ(s["height"], c.height);
  EXPECT_EQ(s["r_frame_rate"], c.rate);
}

// The last argument turns each case's name into the test's suffix. GoogleTest accepts only unique
// names of letters, digits and underscores there, so a new case must keep to that.
INSTANTIATE_TEST_SUITE_P(
    Streams, RtspProbeTest,
    ::testing::Values(ProbeCase{"H264_640x480_25", {}, "h264", 640, 480, "25/1"},
                      ProbeCase{"H264_1280x720_15_Slices", {"--size", "1280x720", "--fps", "15", "--slices", "2"}, "h264", 1280, 720, "15/1"},
                      ProbeCase{"Mjpeg_320x240_10", {"--video", "jpeg", "--size", "320x240", "--fps", "10"}, "mjpeg", 320, 240, "10/1"},
                      ProbeCase{"Mjpeg_1920x1080_5", {"--video", "jpeg", "--size", "1920x1080", "--fps", "5"}, "mjpeg", 1920, 1080, "5/1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Options added to a common 320x240, 15 pictures a second setup, with the pixel format ffprobe
// must then name. The yuvj formats are the full-range ones used for JPEG; 422 appears only in the
// cases that ask for that sampling.
struct DecodeCase {
  const char* name;
  std::vector<std::string> args;
  const char* pix_fmt;  // what the decoder makes of the stream's sampling
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class RtspDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// ffmpeg's own depacketisers rebuild and decode the pictures: every byte of five whole pictures
// comes out, and nothing is reported.
TEST_P(RtspDecodeTest, FfmpegDecodesFivePicturesCleanly) {
  const DecodeCase& c = GetParam();
  std::vector<std::string> args = {"--size", "320x240", "--fps", "15"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  std::string error;
  auto camsim = CamsimProcess::Start(args, &error);
  ASSERT_TRUE(camsim) << error;
  // Gray output takes one byte per pixel whatever the stream's chroma sampling, so one size check
  // fits all cases: 5 * 320 * 240 = 384000 bytes. -map 0:v keeps the other tracks out of the
  // output, and -nostdin stops ffmpeg from reading the test's input.
  auto result = RunCommand("ffmpeg -nostdin -v error -rtsp_transport tcp -i '" + Url(*camsim) +
                        "' -map 0:v -frames:v 5 -f rawvideo -pix_fmt gray -",
                    camsim->folder());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out.size(), 5u * 320 * 240);
  // Gray output hides the stream's own sampling, so a second client asks for it. csv=p=0 prints
  // the bare value and a line end, hence the "\n" in the comparison.
  auto probe = RunCommand("ffprobe -v error -rtsp_transport tcp -analyzeduration 300000 -select_streams v "
                   "-show_entries stream=pix_fmt -of csv=p=0 '" + Url(*camsim) + "'",
                   camsim->folder());
  EXPECT_EQ(probe.out, std::string(c.pix_fmt) + "\n") << probe.err;
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, RtspDecodeTest,
    ::testing::Values(DecodeCase{"H264", {}, "yuv420p"},
                      DecodeCase{"H264ThreeSlices", {"--slices", "3"}, "yuv420p"},
                      DecodeCase{"JpegType1", {"--video", "jpeg"}, "yuvj420p"},
                      DecodeCase{"JpegType0", {"--video", "jpeg", "--jpeg-sampling", "422"}, "yuvj422p"},
                      DecodeCase{"JpegType65", {"--video", "jpeg", "--jpeg-restart", "4"}, "yuvj420p"},
                      DecodeCase{"JpegType64", {"--video", "jpeg", "--jpeg-sampling", "422", "--jpeg-restart", "7"}, "yuvj422p"},
                      DecodeCase{"JpegWithoutEoi", {"--video", "jpeg", "--jpeg-no-eoi"}, "yuvj420p"}),
    [](const auto& info) { return std::string(info.param.name); });

// A file plays in place of the test picture: ffmpeg writes an Annex B file and an MJPEG file from
// the simulator's own stream, and a second simulator serves each of them.
TEST(RtspFileTest, AnnexBAndMjpegFilesPlayLooped) {
  std::string error;
  auto source = CamsimProcess::Start({"--size", "320x240", "--fps", "25", "--gop", "5"}, &error);
  ASSERT_TRUE(source) << error;
  const std::string h264 = source->folder() + "/clip.h264";
  const std::string mjpeg = source->folder() + "/clip.mjpeg";
  // -c copy stores the encoded pictures as received, without a new encoding. With a GOP of 5, ten
  // pictures span more than one group.
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -rtsp_transport tcp -i '" + Url(*source) + "' -map 0:v -frames:v 10 -c copy -f h264 -y '" + h264 + "'",
                source->folder()).status, 0);
  // This clip is made from ffmpeg's testsrc at 176x144. -huffman default keeps the standard
  // tables; the simulator refuses a file with optimised ones, as the next test shows.
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=176x144:rate=10 -frames:v 4 -pix_fmt yuvj420p -c:v mjpeg -huffman default -f mjpeg -y '" + mjpeg + "'",
                source->folder()).status, 0);
  struct FileCase {
    std::vector<std::string> args;
    const char* codec;
    int width, height;
  };
  // The two clips differ in size, so the expected byte count also shows that the pictures come
  // from the file being served.
  for (const FileCase& c : {FileCase{{"--file", h264}, "h264", 320, 240},
                            FileCase{{"--video", "jpeg", "--file", mjpeg}, "mjpeg", 176, 144}}) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--fps", "20"});
    auto camsim = CamsimProcess::Start(args, &error);
    ASSERT_TRUE(camsim) << error;
    // Twice the pictures of each file: the file plays again from its start.
    auto result = RunCommand("ffmpeg -nostdin -v error -rtsp_transport tcp -i '" + Url(*camsim) + "' -map 0:v -frames:v 20 "
                      "-f rawvideo -pix_fmt gray -", camsim->folder());
    EXPECT_EQ(result.err, "") << c.codec;
    // Twenty pictures take the ten-picture H.264 clip twice and the four-picture MJPEG clip five
    // times. The totals are 20 * 320 * 240 = 1536000 and 20 * 176 * 144 = 506880 bytes.
    EXPECT_EQ(result.out.size(), 20u * c.width * c.height) << c.codec;
  }
}

TEST(RtspFileTest, UnusableFilesAreRefusedAtStart) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char folder[] = "/tmp/camsim_file_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string text = std::string(folder) + "/not_video.h264";
  FILE* f = std::fopen(text.c_str(), "w");
  std::fputs("this is not a video", f);
  std::fclose(f);
  // Optimised Huffman tables cannot travel by RFC 2435: the receiver rebuilds the standard ones.
  const std::string optimised = std::string(folder) + "/optimised.mjpeg";
  ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=176x144:rate=10 -frames:v 2 -pix_fmt yuvj420p "
                       "-c:v mjpeg -huffman optimal -f mjpeg -y '" + optimised + "'", folder).status, 0);
  struct Case {
    const char* video;
    std::string path;
    const char* message;
  };
  // The same text file is tried as H.264 and as JPEG, and the message must name it. The third file
  // is real MJPEG and has to be refused for its Huffman tables alone.
  for (const Case& c : {Case{"h264", text, "not_video.h264"}, Case{"jpeg", text, "not_video.h264"},
                        Case{"jpeg", optimised, "standard Huffman tables"}}) {
    // The program is run directly because its exit status, stdout and stderr are what is checked
    // here.
    auto result = RunCommand(CamsimProcess::ProgramPath() + " --video " + c.video + " --file " + c.path, folder);
    EXPECT_EQ(result.status, 1) << c.video << " " << c.path;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "") << "no ready line";
  }
  // rmdir removes only an empty directory, so both files go first.
  std::remove(text.c_str());
  std::remove(optimised.c_str());
  rmdir(folder);
}

// Requests the endpoint cannot serve, each answered with its status on a fresh conversation.
struct RefusalCase {
  const char* name;
  std::vector<std::string> requests;  // sent in order; the last reply is checked
  // Compared with the start of the last reply, right after "RTSP/1.0 ". A bare code such as "404"
  // is enough, but the text may run on over several header lines, as in the Options case.
  const char* status;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RtspRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RtspRefusalTest, AnsweredWithStatus) {
  std::string error;
  // Sound is switched off so that trackID=1 does not exist for the AudioTrackWithoutSound case.
  auto camsim = CamsimProcess::Start({"--audio", "none"}, &error);
  ASSERT_TRUE(camsim) << error;
  // All requests of a case share this one connection. WrongSession depends on it: its SETUP
  // creates a session, and the PLAY that follows names a different one.
  TestSocket rtsp(camsim->camera().rtsp);
  const std::string base = Url(*camsim);
  std::string reply;
  for (std::string request : GetParam().requests) {
    // URL is a placeholder, since the port is known only at run time. The loop ends because the
    // address put in contains no upper-case "URL"; the request is a copy, so the shared parameters
    // stay as they are.
    for (size_t at; (at = request.find("URL")) != std::string::npos;) request.replace(at, 3, base);
    ASSERT_TRUE(rtsp.Send(request));
    // Each reply is read before the next request goes out, so what remains at the end is the
    // answer to the last request.
    auto unit = rtsp.NextUnit();
    ASSERT_TRUE(unit);
    reply = unit->data;
  }
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(reply.rfind(std::string("RTSP/1.0 ") + GetParam().status, 0), 0u) << reply;
}

// Most cases end in an error status. Options is the exception: it checks that CSeq 7 comes back
// and that the Public line begins with the four methods listed.
INSTANTIATE_TEST_SUITE_P(
    Requests, RtspRefusalTest,
    ::testing::Values(
        RefusalCase{"UnknownPath", {"DESCRIBE rtsp://127.0.0.1/other RTSP/1.0\r\nCSeq: 1\r\n\r\n"}, "404"},
        RefusalCase{"UdpTransport", {"SETUP URL/trackID=0 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n"}, "461"},
        RefusalCase{"AudioTrackWithoutSound", {"SETUP URL/trackID=1 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;interleaved=2-3\r\n\r\n"}, "404"},
        RefusalCase{"PlayBeforeSetup", {"PLAY URL RTSP/1.0\r\nCSeq: 1\r\n\r\n"}, "455"},
        RefusalCase{"WrongSession",
                    {"SETUP URL/trackID=0 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n",
                     "PLAY URL RTSP/1.0\r\nCSeq: 2\r\nSession: 1\r\n\r\n"},
                    "454"},
        RefusalCase{"NoCSeq", {"OPTIONS URL RTSP/1.0\r\n\r\n"}, "400"},
        RefusalCase{"UnknownMethod", {"RECORD URL RTSP/1.0\r\nCSeq: 1\r\n\r\n"}, "501"},
        RefusalCase{"OtherVersion", {"OPTIONS URL RTSP/2.0\r\nCSeq: 1\r\n\r\n"}, "505"},
        RefusalCase{"Options", {"OPTIONS URL RTSP/1.0\r\nCSeq: 7\r\n\r\n"}, "200 OK\r\nCSeq: 7\r\nPublic: OPTIONS, DESCRIBE, SETUP, PLAY"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
