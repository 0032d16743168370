// avirebuild on GStreamer-made AVIs (avimux, MPEG-4 and MP3): that muxer
// writes the sound all before the pictures, so no stretch of the file has
// both. With the header list zeroed, nothing but the length of the whole
// sound tells the frame rate: the rebuilt file must play at the rate it
// was made at, and a sound shorter than the pictures must tell nothing.
// Skips when gst-launch-1.0, its avimux, avenc_mpeg4 or lamemp3enc
// elements, or ffprobe are missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "test_support.h"
#include "tool_runner.h"

namespace {

using test::bytes;

std::string rebuild_program() { return test::env_or("AVIREBUILD_BIN", AVIREBUILD_BIN); }

// The file with every byte before its "LIST movi" zeroed: the RIFF header
// and the whole header list lost.
bytes header_zeroed(bytes b) {
    const std::string movi = "movi";
    const auto at = std::search(b.begin(), b.end(), movi.begin(), movi.end());
    if (at == b.end() || at - b.begin() < 8) return {};
    std::fill(b.begin(), at - 8, static_cast<unsigned char>(0));
    return b;
}

std::string ffprobe_rate(const test::temp_dir& dir, const std::string& file) {
    const test::run_result r = test::run_command(
        dir, "ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate -of csv=p=0 " +
                 test::shell_quote(file));
    std::string out = r.out;
    out.erase(std::remove(out.begin(), out.end(), '\n'), out.end());
    return r.status == 0 ? out : "ffprobe failed: " + r.err;
}

TEST(SoundAllBeforeThePictures, TheLengthOfTheSoundGivesTheRate) {
    test::temp_dir dir;
    for (const char* tool : {"gst-launch-1.0 --version", "ffprobe -version"}) {
        if (test::run_command(dir, tool).status != 0) GTEST_SKIP() << tool << " failed: not installed";
    }
    for (const char* element : {"avimux", "avenc_mpeg4", "lamemp3enc", "audiotestsrc", "videotestsrc"}) {
        if (test::run_command(dir, std::string("gst-inspect-1.0 ") + element).status != 0) {
            GTEST_SKIP() << "GStreamer element " << element << " not installed";
        }
    }
    struct row {
        const char* name;
        const char* made;   // the rate made at, as GStreamer's caps write it
        const char* rate;   // of the rebuilt file, as ffprobe writes it
        int frames;
        int sound_tenths;   // buffers of 0.1 s of sound
        bool zeroed;
        std::string says;   // in the Video line
    };
    const row rows[] = {
        {"25 fps, 20 s", "25/1", "25/1", 500, 200, true, "25 fps from the length of the sound"},
        {"29.97 fps, 20 s", "30000/1001", "30000/1001", 599, 200, true, "29.97 fps from the length of the sound"},
        {"the header kept: its rate", "30000/1001", "30000/1001", 599, 200, false,
         "29.97 fps and DIVX from the stream header"},
        {"a sound of 8 s beside 20 s of pictures: the default", "25/1", "30/1", 500, 80, true, "30 fps by default"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const test::run_result made = test::run_command(
            dir, std::string("gst-launch-1.0 -q videotestsrc num-buffers=") + std::to_string(r.frames) +
                     " ! video/x-raw,width=320,height=240,framerate=" +
                     r.made +
                     " ! avenc_mpeg4 ! avimux name=m ! filesink location=made.avi audiotestsrc num-buffers=" +
                     std::to_string(r.sound_tenths) +
                     " samplesperbuffer=4410 ! audio/x-raw,rate=44100,channels=2 ! lamemp3enc ! m.");
        ASSERT_EQ(made.status, 0) << made.err;
        bytes in = test::read_bytes(dir.path / "made.avi");
        if (r.zeroed) in = header_zeroed(in);
        ASSERT_FALSE(in.empty());
        test::write_bytes(dir.path / "in.avi", in);
        const test::run_result run = test::run_command(
            dir, test::shell_quote(rebuild_program()) + " -f in.avi out.avi");
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find(r.says), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("Wrote out.avi: " + std::to_string(r.frames) + " video frames, 0 skipped"),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(ffprobe_rate(dir, "out.avi"), r.rate);
    }
}

}  // namespace
