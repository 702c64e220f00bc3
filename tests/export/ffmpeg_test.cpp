/*
 * Checks the helpers that find and run ffmpeg: POSIX shell quoting, decoding of raw wait statuses,
 * choosing a compatible ffmpeg from candidate paths, the PipeStream that feeds an encoder through
 * a shell, and the builders of encoder command lines. The command builders read the process-wide
 * ffmpeg path, so each test that calls setFfmpegPath derives from FfmpegPathTest, which puts the
 * old path back afterwards. Most tests compare exact strings. The last one runs the built commands
 * with the installed ffmpeg and checks the results with ffprobe.
 */
#include "ffmpeg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "export_job_support.h"
#include "sample_scene.h"

namespace fs = std::filesystem;

namespace {

using exportjobtest::readFile;
using exportjobtest::shellOutput;
using exportjobtest::writeScript;

using exportjobtest::kSystemFfmpeg;

// Scripts written with kNotExecutable can be read but not run, so isCompatibleFfmpeg has to reject
// them even though their body would succeed.
constexpr fs::perms kExecutable = fs::perms::owner_all;
constexpr fs::perms kNotExecutable = fs::perms::owner_read | fs::perms::owner_write;

// Restores the process-wide ffmpeg path after a test changed it.
class FfmpegPathTest : public ::testing::Test {
 protected:
  // TearDown also runs after a failed assertion, so a test that stops early still restores the
  // path.
  void TearDown() override { setFfmpegPath(saved_); }
  testsupport::TempFolder temp;

 private:
  // Initialised when the fixture is built, before the test body runs, so it holds the path as it
  // was before the test changed it.
  std::string saved_ = ffmpegPath();
};

TEST(ShellQuote, QuotesForThePosixShell) {
  // Each embedded quote becomes '\'' (close the quote, an escaped quote, reopen). For example, the
  // two-quote input gives an opening quote, '\'' twice, then a closing quote. The empty string
  // becomes '' so the shell still sees one empty argument, and non-ASCII bytes pass through
  // unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "''"},
      {"/tmp/clip.mp4", "'/tmp/clip.mp4'"},
      {"/Volumes/It's Here/x.mov", "'/Volumes/It'\\''s Here/x.mov'"},
      {"''", "''\\'''\\'''"},
      {"/素材/深度 视频.mov", "'/素材/深度 视频.mov'"},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(shellQuote(text), quoted) << text;
}

TEST(ShellQuote, TheShellGetsTheTextBack) {
  // printf '%s' prints its argument as it is, so equality shows nothing was expanded: not $HOME,
  // backquotes, globs, the newline or the '&'. The "-n" case checks that a leading dash comes back
  // as plain data.
  for (const std::string text : {"It's $HOME `id` \"x\" \\n; rm -rf /tmp/nothing &", "/照片/a'b\nc*?", "-n"}) {
    EXPECT_EQ(shellOutput("printf '%s' " + shellQuote(text)), text);
  }
}

TEST(DecodeExitStatus, DecodesEveryKindOfEnd) {
  struct Case {
    int raw;
    int decoded;
  };
  // Raw values follow the POSIX wait status layout: the exit code is in bits 8–15, the signal in
  // the low 7 bits, 0x80 marks a core dump, and a low byte of 0x7F means stopped. A signal decodes
  // to 128 plus its number, as a shell reports it, so 9 gives 137.
  const Case cases[] = {
      {-1, -1},            // close failed
      {0, 0},              // success
      {1 << 8, 1},         // exit 1
      {255 << 8, 255},     // exit 255
      {9, 137},            // SIGKILL
      {15, 143},           // SIGTERM
      {9 | 0x80, 137},     // SIGKILL with a core dump
      {(19 << 8) | 0x7F, (19 << 8) | 0x7F},  // stopped: unchanged
  };
  for (const Case& c : cases) EXPECT_EQ(decodeExitStatus(c.raw), c.decoded) << c.raw;
}

TEST(DecodeExitStatus, RealShellResults) {
  EXPECT_EQ(decodeExitStatus(std::system("exit 3")), 3);
  // The shell kills itself with SIGKILL, so std::system returns a signal status rather than an
  // exit code.
  EXPECT_EQ(decodeExitStatus(std::system("kill -9 $$")), 137);
}

TEST_F(FfmpegPathTest, CompatibilityOfCandidates) {
  // The quote and non-ASCII letters in the folder name check that the version probe quotes the
  // path it runs.
  const fs::path quoted = temp / "It's 工具";
  fs::create_directories(quoted);
  // A real ffmpeg is asked for its version with these exact options.
  writeScript(quoted / "working", "[ \"$1\" = -hide_banner ] && [ \"$2\" = -version ] && [ $# = 2 ]", kExecutable);
  writeScript(temp / "broken", "exit 1", kExecutable);
  writeScript(temp / "not-executable", "exit 0", kNotExecutable);
  fs::create_directories(temp / "folder");

  EXPECT_TRUE(isCompatibleFfmpeg(quoted / "working"));
  EXPECT_FALSE(isCompatibleFfmpeg(temp / "broken"));
  EXPECT_FALSE(isCompatibleFfmpeg(temp / "not-executable"));
  EXPECT_FALSE(isCompatibleFfmpeg(temp / "missing"));
  EXPECT_FALSE(isCompatibleFfmpeg(temp / "folder"));
  EXPECT_FALSE(isCompatibleFfmpeg(""));

  // Only the fifth entry passes the check, so it is returned even though kSystemFfmpeg, listed
  // after it, would also pass. The search stops at the first match.
  const std::vector<fs::path> candidates = {temp / "missing", temp / "not-executable", temp / "folder",
                                            temp / "broken", quoted / "working", kSystemFfmpeg};
  EXPECT_EQ(findFfmpegPath(candidates), (quoted / "working").string());
  // When no candidate passes, or the list is empty, the result is an empty string rather than an
  // error.
  EXPECT_EQ(findFfmpegPath({temp / "missing", temp / "broken", temp / "not-executable"}), "");
  EXPECT_EQ(findFfmpegPath({}), "");
}

TEST_F(FfmpegPathTest, TheInstalledFfmpegIsFoundAndAccepted) {
  const std::vector<fs::path> candidates = ffmpegCandidates();
  // The first entry is only checked by its file name here. The other three are fixed paths, tried
  // in this order.
  ASSERT_EQ(candidates.size(), 4u);
  EXPECT_EQ(candidates[0].filename(), "ffmpeg");
  EXPECT_EQ(candidates[1], "/opt/homebrew/bin/ffmpeg");
  EXPECT_EQ(candidates[2], "/usr/local/bin/ffmpeg");
  EXPECT_EQ(candidates[3], kSystemFfmpeg);

  EXPECT_TRUE(isCompatibleFfmpeg(kSystemFfmpeg));
  const std::string found = findFfmpegPath();
  ASSERT_FALSE(found.empty());
  EXPECT_TRUE(isCompatibleFfmpeg(found));
}

TEST_F(FfmpegPathTest, HasFfmpegFillsAnEmptyPathAndRetestsAStoredOne) {
  // An empty stored path makes hasFfmpeg search and store what it finds, which must be the same
  // result findFfmpegPath gives.
  setFfmpegPath("");
  EXPECT_TRUE(hasFfmpeg());
  EXPECT_EQ(ffmpegPath(), findFfmpegPath());

  const fs::path vanishing = temp / "ffmpeg";
  // This script exits 0 for any arguments, so it passes the check while it exists. After
  // fs::remove, hasFfmpeg checks the stored path again and fails.
  writeScript(vanishing, "exit 0", kExecutable);
  setFfmpegPath(vanishing.string());
  EXPECT_TRUE(hasFfmpeg());
  fs::remove(vanishing);
  EXPECT_FALSE(hasFfmpeg());
  EXPECT_EQ(ffmpegPath(), vanishing.string());  // not cleared
}

TEST_F(FfmpegPathTest, PipeStreamDeliversEveryByteAndWaits) {
  const fs::path output = temp / "out 'piped'.bin";
  std::string payload(300000, '\0');
  // Multiplying by 7 cycles through every byte value, zero included, so a write that stopped at a
  // NUL or dropped bytes would change the file.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);

  PipeStream pipe;
  EXPECT_FALSE(pipe.write("x", 1));  // nothing attached
  EXPECT_FALSE(pipe.opened());
  // The output name contains quotes and a space, so the command works only because shellQuote
  // wraps it.
  ASSERT_TRUE(pipe.open("cat > " + shellQuote(output.string())));
  EXPECT_TRUE(pipe.opened());
  EXPECT_TRUE(pipe.attached());
  EXPECT_TRUE(pipe.write(payload.data(), payload.size()));
  // close returns the shell's exit status after it is decoded, which is 0 for a cat that finished.
  EXPECT_EQ(pipe.close(), 0);
  EXPECT_FALSE(pipe.attached());
  EXPECT_TRUE(pipe.opened());  // tells that an encoder was started
  EXPECT_EQ(readFile(output), payload);

  // The destructor closes and waits too.
  const fs::path second = temp / "second.bin";
  {
    PipeStream scoped;
    // The sleep keeps the reader from starting at once, so the file holds "done" right after the
    // block only if the destructor waited for the shell.
    ASSERT_TRUE(scoped.open("sleep 0.2; cat > " + shellQuote(second.string())));
    ASSERT_TRUE(scoped.write("done", 4));
  }
  EXPECT_EQ(readFile(second), "done");
}

TEST_F(FfmpegPathTest, PipeStreamReportsHowTheEncoderEnded) {
  PipeStream killed;
  ASSERT_TRUE(killed.open("kill -9 $$"));
  // exitStatus keeps the decoded status after close, so it can be read again.
  EXPECT_EQ(killed.close(), 137);
  EXPECT_EQ(killed.exitStatus(), 137);

  // A write to an encoder that has gone fails, closes it and keeps its status.
  PipeStream gone;
  ASSERT_TRUE(gone.open("exit 3"));
  // The frame is 4 MiB. The shell exits without reading, so this write cannot complete and the
  // test expects it to fail and detach.
  const std::vector<char> frame(4 << 20, 'x');
  EXPECT_FALSE(gone.write(frame.data(), frame.size()));
  EXPECT_FALSE(gone.attached());
  EXPECT_EQ(gone.exitStatus(), 3);
  // Once detached, even a one-byte write fails, and the status recorded before is left as it was.
  EXPECT_FALSE(gone.write(frame.data(), 1));

  // Reopening drops the previous encoder's status unrecorded.
  PipeStream reused;
  ASSERT_TRUE(reused.open("exit 5"));
  // Opening again replaces the first shell. Its exit 5 is never reported, and only the second
  // shell's status is seen.
  ASSERT_TRUE(reused.open("exit 0"));
  EXPECT_EQ(reused.exitStatus(), 0);
  EXPECT_EQ(reused.close(), 0);
}

// A cancel must not wait for an encoder that is busy or stuck: terminate stops the shell and
// what it started, and a write blocked on it from another thread fails at once.
TEST_F(FfmpegPathTest, TerminateStopsAStuckEncoderAndUnblocksItsWriter) {
  const fs::path marker = temp / "still running";
  PipeStream stuck;
  // Never reads its input; the shell waits for its child, which outlives neither.
  ASSERT_TRUE(stuck.open("sleep 1000.271828; touch " + shellQuote(marker.string())));
  bool written = true;
  std::thread writer([&] {
    const std::vector<char> frame(4 << 20, 'x');
    written = stuck.write(frame.data(), frame.size());
  });
  // The pause gives the writer time to block on the full pipe before terminate is called. It does
  // not guarantee that it has blocked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stuck.terminate();
  writer.join();
  EXPECT_FALSE(written);
  EXPECT_FALSE(stuck.attached());
  // terminate records the SIGKILL status (137), and a later close returns the same value.
  EXPECT_EQ(stuck.exitStatus(), 137);
  EXPECT_EQ(stuck.close(), 137);
  EXPECT_FALSE(fs::exists(marker));
  // The shell's child went with it (the bracket keeps pgrep from finding its own shell).
  EXPECT_TRUE(testsupport::within(std::chrono::seconds(5), [] {
    return shellOutput("pgrep -f 'slee[p] 1000.271828' >/dev/null && echo running").empty();
  }));
  stuck.terminate();  // nothing attached: nothing happens
}

TEST(VideoEncoderNames, HardwareEncodersWhenListedElseSoftware) {
  // Each listing line has a flags column, the encoder name, then a description. Only the name
  // column is matched against the hardware names.
  const std::string hardware =
      "Encoders:\n V..... = Video\n ------\n V....D libx265              libx265 H.265 / HEVC\n"
      " V....D hevc_videotoolbox    VideoToolbox H.265 Encoder (codec hevc)\n"
      " VFS... prores_ks            Apple ProRes (iCodec Pro) (codec prores)\n"
      " V....D prores_videotoolbox  VideoToolbox ProRes Encoder (codec prores)\n";
  const VideoEncoderNames withHardware = videoEncoderNamesFromListing(hardware);
  EXPECT_EQ(withHardware.hevc, "hevc_videotoolbox");
  EXPECT_EQ(withHardware.prores, "prores_videotoolbox");

  // A name only mentioned in a description does not count.
  const VideoEncoderNames mentioned =
      videoEncoderNamesFromListing(" V....D libx265  not hevc_videotoolbox\n V....D hevc_videotoolbox_x  other\n");
  EXPECT_EQ(mentioned.hevc, "libx265");
  EXPECT_EQ(mentioned.prores, "prores_ks");
  EXPECT_EQ(videoEncoderNamesFromListing("").hevc, "libx265");

  const VideoEncoderNames installed =
      videoEncoderNamesFromListing(shellOutput(std::string(kSystemFfmpeg) + " -hide_banner -encoders"));
  EXPECT_EQ(installed.hevc, "libx265");
  EXPECT_EQ(installed.prores, "prores_ks");
}

TEST_F(FfmpegPathTest, JobCommandLines) {
  // The apostrophe in the path shows the command opens with the quoted ffmpeg path.
  setFfmpegPath("/opt/It's/ffmpeg");
  const VideoEncoderNames& encoders = videoEncoderNames();
  const std::string head = "'/opt/It'\\''s/ffmpeg' -nostdin -y -f rawvideo -pix_fmt rgb24 -s 640x576 -r 24 -i - ";
  const std::string tail = "'/out/视频 1.mp4' 2> '/out/ffmpeg.log'";
  const auto mp4 = [&](const std::string& rate) {
    return head + "-vf format=gray -c:v " + encoders.hevc + " -b:v " + rate + "M -tag:v hvc1 -pix_fmt yuv420p " + tail;
  };
  // Job bitrates are clamped to 1..1000 Mbit/s: 0 and -7 give 1, and 5000 gives 1000. The ProRes
  // command for format 2 uses no bitrate.
  EXPECT_EQ(jobVideoCommand(1, 640, 576, 100, "/out/视频 1.mp4", "/out/ffmpeg.log"), mp4("100"));
  EXPECT_EQ(jobVideoCommand(1, 640, 576, 0, "/out/视频 1.mp4", "/out/ffmpeg.log"), mp4("1"));
  EXPECT_EQ(jobVideoCommand(1, 640, 576, -7, "/out/视频 1.mp4", "/out/ffmpeg.log"), mp4("1"));
  EXPECT_EQ(jobVideoCommand(1, 640, 576, 5000, "/out/视频 1.mp4", "/out/ffmpeg.log"), mp4("1000"));
  EXPECT_EQ(jobVideoCommand(2, 640, 576, 5000, "/out/a.mov", "/out/ffmpeg.log"),
            head + "-vf format=yuv422p10le -c:v " + encoders.prores + " -profile:v 3 '/out/a.mov' 2> '/out/ffmpeg.log'");

  // The RGB command redirects with 2>> so it appends to the log the video encoder wrote. Its
  // filter chain is single-quoted, and a vertical-only flip still begins with "null".
  const std::string rgbHead = "'/opt/It'\\''s/ffmpeg' -nostdin -y -f mjpeg -r 24 -i - -vf ";
  const std::string rgbTail = " -c:v libx264 -b:v 2M -pix_fmt yuv420p '/out/rgb.mp4' 2>> '/out/ffmpeg.log'";
  struct Flip {
    bool x;
    bool y;
    const char* filter;
  };
  for (const Flip& flip : {Flip{false, false, "'null'"}, Flip{true, false, "'hflip'"},
                           Flip{false, true, "'null,vflip'"}, Flip{true, true, "'hflip,vflip'"}}) {
    EXPECT_EQ(jobRgbCommand(flip.x, flip.y, "/out/rgb.mp4", "/out/ffmpeg.log"), rgbHead + flip.filter + rgbTail);
  }
}

TEST_F(FfmpegPathTest, EditorCommandLines) {
  // The path holds a quote, double quotes, $HOME and backquotes. The expected head shows it
  // single-quoted, so the shell expands none of them.
  setFfmpegPath("/opt/It's \"$HOME\" `x`/ffmpeg");
  const VideoEncoderNames& encoders = videoEncoderNames();
  const std::string quotedFfmpeg = "'/opt/It'\\''s \"$HOME\" `x`/ffmpeg'";
  const std::string head = quotedFfmpeg + " -y -f rawvideo -vcodec rawvideo -s 640x384 -pix_fmt rgba -r ";
  const std::string tail = "'/out/clip_1.partial.mp4' 2> '/out/clip_1.mp4.ffmpeg.log'";
  struct VideoCase {
    int format;
    int rate;
    int bitrate;
    std::string expected;
  };
  const std::string mp4 = "-vf vflip,format=gray -c:v " + encoders.hevc;
  const std::string mov = "-vf vflip,format=yuv422p10le -threads 0 -c:v " + encoders.prores + " -profile:v 3 ";
  for (const VideoCase& c : {
           // The editor clamps the frame rate to at least 1 (0 and -3 give 1) and the bitrate only
           // from below: 0 gives 1, while 16384 is kept, unlike in job commands. Every editor
           // video filter starts with vflip.
           VideoCase{1, 24, 100, head + "24 -i - " + mp4 + " -b:v 100M -tag:v hvc1 -pix_fmt yuv420p " + tail},
           VideoCase{1, 0, 0, head + "1 -i - " + mp4 + " -b:v 1M -tag:v hvc1 -pix_fmt yuv420p " + tail},
           VideoCase{1, 24, 16384, head + "24 -i - " + mp4 + " -b:v 16384M -tag:v hvc1 -pix_fmt yuv420p " + tail},
           VideoCase{2, -3, 100, head + "1 -i - " + mov + tail},
       }) {
    EXPECT_EQ(editorVideoCommand(c.format, 640, 384, c.rate, c.bitrate, "/out/clip_1.partial.mp4",
                                 "/out/clip_1.mp4.ffmpeg.log"),
              c.expected);
  }

  // The editor's RGB filter is double-quoted and has no "null" prefix for a vertical flip, while
  // its output path is single-quoted like the others.
  const std::string rgbHead = quotedFfmpeg + " -y -f mjpeg -r 24 -i - -vf \"";
  const std::string rgbTail =
      "\" -c:v libx264 -b:v 2M -pix_fmt yuv420p '/out/it'\\''s_rgb.partial.mp4' 2>> '/out/a.ffmpeg.log'";
  struct Flip {
    bool x;
    bool y;
    const char* filter;
  };
  for (const Flip& flip : {Flip{false, false, "null"}, Flip{true, false, "hflip"}, Flip{false, true, "vflip"},
                           Flip{true, true, "hflip,vflip"}}) {
    EXPECT_EQ(editorRgbCommand(flip.x, flip.y, 24, "/out/it's_rgb.partial.mp4", "/out/a.ffmpeg.log"),
              rgbHead + flip.filter + rgbTail);
  }
}

// What ffprobe says about the first video stream: "codec,width,height,frames".
std::string probe(const fs::path& file) {
  // -count_frames makes nb_read_frames count decoded frames, and csv=p=0 prints bare
  // comma-separated values.
  return shellOutput("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                     "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " +
                     shellQuote(file.string()));
}

TEST_F(FfmpegPathTest, JobCommandsEncodeWithTheRealFfmpeg) {
  setFfmpegPath(kSystemFfmpeg);
  constexpr int kWidth = 64;
  constexpr int kHeight = 48;
  // Three bytes per pixel match the rgb24 input in the job command. The values cycle through
  // 0..250.
  std::vector<uint8_t> frame(kWidth * kHeight * 3);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i % 251);
  const std::string log = (temp / "ffmpeg.log").string();

  struct Output {
    int format;
    const char* name;
    const char* expected;
  };
  // Format 1 must produce HEVC and format 2 ProRes. Three frames were written, so ffprobe must
  // count three.
  for (const Output& output : {Output{1, "视频 'a'.mp4", "hevc,64,48,3"}, Output{2, "b.mov", "prores,64,48,3"}}) {
    const fs::path file = temp / output.name;
    PipeStream encoder;
    ASSERT_TRUE(encoder.open(jobVideoCommand(output.format, kWidth, kHeight, 2, file.string(), log)));
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(encoder.write(frame.data(), frame.size()));
    EXPECT_EQ(encoder.close(), 0) << readFile(log);
    EXPECT_EQ(probe(file), std::string(output.expected) + "\n") << output.name;
  }

  // The RGB track takes JPEG pictures back to back and appends to the log.
  std::ofstream(log, std::ios::app) << "video log\n";
  const std::vector<uint8_t> jpeg = samples::encodeJpeg(frame, kWidth, kHeight, 90);
  ASSERT_FALSE(jpeg.empty());
  const fs::path rgb = temp / "rgb.mp4";
  PipeStream encoder;
  ASSERT_TRUE(encoder.open(jobRgbCommand(true, true, rgb.string(), log)));
  for (int n = 0; n < 2; ++n) ASSERT_TRUE(encoder.write(jpeg.data(), jpeg.size()));
  EXPECT_EQ(encoder.close(), 0) << readFile(log);
  EXPECT_EQ(probe(rgb), "h264,64,48,2\n");
  const std::string appended = readFile(log);
  const size_t mark = appended.find("video log\n");
  ASSERT_NE(mark, std::string::npos);
  // "video log\n" is exactly 10 bytes, so any greater size means the RGB encoder wrote after the
  // marker.
  EXPECT_GT(appended.size(), mark + 10);  // the RGB encoder wrote after it

  // The editor's encoders run from a folder whose name the shell would otherwise expand.
  const fs::path odd = temp / "it's \"$HOME\" `x`";
  fs::create_directories(odd);
  fs::create_symlink(kSystemFfmpeg, odd / "ffmpeg");
  setFfmpegPath((odd / "ffmpeg").string());
  // Editor commands read rgba input, four bytes per pixel.
  std::vector<uint8_t> rgba(kWidth * kHeight * 4, 200);
  for (const Output& output : {Output{1, "c.mp4", "hevc,64,48,2"}, Output{2, "d.mov", "prores,64,48,2"}}) {
    const fs::path file = temp / output.name;
    PipeStream editorEncoder;
    ASSERT_TRUE(editorEncoder.open(editorVideoCommand(output.format, kWidth, kHeight, 24, 2, file.string(), log)));
    for (int n = 0; n < 2; ++n) ASSERT_TRUE(editorEncoder.write(rgba.data(), rgba.size()));
    EXPECT_EQ(editorEncoder.close(), 0) << readFile(log);
    EXPECT_EQ(probe(file), std::string(output.expected) + "\n") << output.name;
  }
  PipeStream editorRgb;
  ASSERT_TRUE(editorRgb.open(editorRgbCommand(false, true, 24, (temp / "e_rgb.mp4").string(), log)));
  ASSERT_TRUE(editorRgb.write(jpeg.data(), jpeg.size()));
  EXPECT_EQ(editorRgb.close(), 0) << readFile(log);
  EXPECT_EQ(probe(temp / "e_rgb.mp4"), "h264,64,48,1\n");

  // A bad option makes the encoder fail; its diagnostics go to the log, not to our output.
  PipeStream failing;
  // A 0x0 frame size is invalid. The write's result is ignored because ffmpeg may already have
  // exited, and only the non-zero status and the filled log are checked.
  ASSERT_TRUE(failing.open(jobVideoCommand(1, 0, 0, 2, (temp / "bad.mp4").string(), log)));
  failing.write(frame.data(), frame.size());
  EXPECT_NE(failing.close(), 0);
  EXPECT_FALSE(readFile(log).empty());
}

}  // namespace
