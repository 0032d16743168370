// avirebuild --like FILE on real media. ffmpeg makes two files of the same
// settings with different pictures and sound, as one camera makes two
// clips; the header list of the second is zeroed (avih, the stream headers,
// the strf with the codec setup data), and the first is the reference. With
// the codec setup data only in the strf (an encoder asked for global
// headers: no frame carries a VOL or an SPS) nothing but the reference
// tells the picture size or lets a decoder start, and PCM sound and raw
// AAC have no frame headers to tell their format. The rebuilt file must have the
// reference's codec, size, rate and audio formats as ffprobe sees them,
// and decode to exactly the pictures and sound of the intact second file.
#include <gtest/gtest.h>

#include <algorithm>

#include "probe_text.h"
#include "test_support.h"
#include "tool_runner.h"

namespace {

using test::bytes;
using test::fields;
using test::lines_of;
using test::parse_compact;
using test::run_command;
using test::shell_quote;

std::string rebuild_program() { return test::env_or("AVIREBUILD_BIN", AVIREBUILD_BIN); }

struct like_case {
    const char* name;
    const char* video_encoder;
    const char* video_options;
    const char* audio_encoder;
    const char* audio_options;
    // Where the summary must say the properties came from: the reference
    // where the damaged file cannot tell them itself.
    const char* video_line;
    const char* audio_from;
    // Without --like the same damaged file loses its picture size or its
    // pictures: the reference is what makes it whole.
    bool lost_without;
    // The reference's own video options where they differ: the same
    // encoder settings, its setup headers elsewhere.
    const char* reference_video_options = nullptr;
};

const like_case cases[] = {
    {"Mpeg4SetupOnlyInTheHeaderMp3", "mpeg4", "-vtag XVID -g 50 -q:v 4 -flags +global_header", "libmp3lame",
     "-b:a 128k", "Video: 640x360, 25 fps and its codec setup data from ref.avi, XVID from the bitstream.",
     "from the MPEG audio frame headers", true},
    {"H264SetupOnlyInTheHeaderPcm", "libx264", "-preset ultrafast -g 50 -pix_fmt yuv420p -flags +global_header",
     "pcm_s16le", "", "Video: 640x360, 25 fps and its codec setup data from ref.avi, H264 from the bitstream.",
     "from ref.avi", true},
    // AAC as ffmpeg writes it into AVI: raw frames, no ADTS header, its
    // AudioSpecificConfig behind the WAVEFORMATEX alone; the JPEG frames
    // tell their size but no rate.
    {"MjpegRawAac", "mjpeg", "-q:v 3", "aac", "-b:a 96k",
     "Video: 640x360 and MJPG from the JPEG SOF, 25 fps from ref.avi.", "from ref.avi", true},
    // The reference carries its VOL in its key frames, as encoders without
    // global headers write it, and none behind its strf.
    {"Mpeg4SetupOnlyInTheReferencesFrames", "mpeg4", "-vtag XVID -g 50 -q:v 4 -flags +global_header", "libmp3lame",
     "-b:a 128k", "Video: 640x360, 25 fps and its codec setup data from ref.avi, XVID from the bitstream.",
     "from the MPEG audio frame headers", true, "-vtag XVID -g 50 -q:v 4"},
    // The frames carry their VOL: the damaged file's own bitstream wins,
    // and says what the reference says; but the code the writer put in
    // the header (XVID, where the bitstream's encoder would read as FMP4)
    // is the reference's.
    {"Mpeg4SetupInTheFramesMp3", "mpeg4", "-vtag XVID -g 50 -q:v 4", "libmp3lame", "-b:a 128k",
     "Video: 640x360 from the MPEG-4 VOL header, 25 fps from the MPEG-4 time stamps, XVID from ref.avi.",
     "from the MPEG audio frame headers", true},
};

// What ffprobe says of a file's streams, one line each: codec, tag, size,
// rate; sample rate and channels.
std::vector<std::string> streams_of(const test::temp_dir& dir, const std::string& file) {
    test::run_result r = run_command(dir, "ffprobe -v error -show_entries stream=codec_type,codec_name,codec_tag_string,"
                                          "width,height,r_frame_rate,sample_rate,channels,sample_fmt -of compact " +
                                              shell_quote(file));
    std::vector<std::string> out;
    for (const std::string& line : lines_of(r.out)) {
        fields f = parse_compact(line);
        if (f["section"] != "stream") continue;
        if (f["codec_type"] == "video") {
            out.push_back("video " + f["codec_name"] + " " + f["codec_tag_string"] + " " + f["width"] + "x" +
                          f["height"] + " " + f["r_frame_rate"]);
        } else {
            out.push_back(f["codec_type"] + " " + f["codec_name"] + " " + f["sample_rate"] + " Hz " + f["channels"] +
                          " " + f["sample_fmt"]);
        }
    }
    return out;
}

struct decoded {
    int status = -1;
    std::string errors;
    std::vector<std::string> hashes;  // of each decoded picture or sound packet, in order
};

// The MD5 of each picture (or each piece of sound) ffmpeg decodes from the
// file's first stream of `kind` ("v" or "a").
decoded decode(const test::temp_dir& dir, const std::string& file, const char* kind) {
    test::run_result r = run_command(dir, "ffmpeg -nostdin -v error -i " + shell_quote(file) + " -map 0:" + kind +
                                              ":0 -fps_mode passthrough -f framemd5 -");
    decoded d;
    d.status = r.status;
    d.errors = r.err;
    for (const std::string& line : lines_of(r.out)) {
        if (line.empty() || line[0] == '#') continue;
        d.hashes.push_back(line.substr(line.rfind(',') + 1));
    }
    return d;
}

// The whole sound as one MD5 of its decoded samples: the pieces a decoder
// hands out may be cut differently.
std::string sound_of(const test::temp_dir& dir, const std::string& file) {
    test::run_result r = run_command(dir, "ffmpeg -nostdin -v error -i " + shell_quote(file) +
                                              " -map 0:a:0 -c:a pcm_s16le -ac 2 -f md5 -");
    return r.status == 0 && r.err.empty() ? r.out : "failed: " + r.err;
}

// The header list zeroed: every byte from the start of the file to the
// "movi" of its frame list.
bytes header_zeroed(bytes file) {
    const std::string movi = "movi";
    auto at = std::search(file.begin(), file.end(), movi.begin(), movi.end());
    std::fill(file.begin(), at == file.end() ? file.end() : at + 4, 0);
    return file;
}

void PrintTo(const like_case& c, std::ostream* os) { *os << c.name; }

class RebuildLikeMedia : public testing::TestWithParam<like_case> {};

TEST_P(RebuildLikeMedia, TakesWhatTheHeaderHeldFromTheReference) {
    const like_case& c = GetParam();
    test::temp_dir dir;
    if (run_command(dir, "ffmpeg -version").status != 0 || run_command(dir, "ffprobe -version").status != 0) {
        GTEST_SKIP() << "ffmpeg or ffprobe not found, so --like is not tried on real media";
    }
    const std::string encoders = run_command(dir, "ffmpeg -hide_banner -encoders").out;
    for (const char* e : {c.video_encoder, c.audio_encoder}) {
        if (encoders.find(" " + std::string(e) + " ") == std::string::npos) {
            GTEST_SKIP() << "ffmpeg has no encoder " << e;
        }
    }
    // Two clips of one camera: the same settings, other pictures and sound.
    const char* pictures[] = {"testsrc2", "smptehdbars"};
    const char* tones[] = {"330", "550"};
    const char* names[] = {"ref.avi", "intact.avi"};
    for (int i = 0; i < 2; ++i) {
        const std::string cmd = std::string("ffmpeg -nostdin -v error -y -f lavfi -i ") + pictures[i] +
                                "=size=640x360:rate=25 -f lavfi -i sine=frequency=" + tones[i] +
                                ":sample_rate=48000 -t 6 -ac 2 -c:v " + c.video_encoder + " " +
                                (i == 0 && c.reference_video_options != nullptr ? c.reference_video_options
                                                                                 : c.video_options) +
                                " -c:a " + c.audio_encoder + " " + c.audio_options + " " + names[i];
        test::run_result made = run_command(dir, cmd);
        ASSERT_EQ(made.status, 0) << cmd << "\n" << made.err;
    }
    test::write_bytes(dir.path / "damaged.avi", header_zeroed(test::read_bytes(dir.path / "intact.avi")));
    const bytes reference = test::read_bytes(dir.path / "ref.avi");

    const std::vector<std::string> want = streams_of(dir, "ref.avi");
    ASSERT_EQ(want.size(), 2u);
    const std::string bin = shell_quote(rebuild_program());
    test::run_result r = run_command(dir, bin + " --like ref.avi damaged.avi rebuilt.avi");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(c.video_line), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Audio 01: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.audio_from, r.out.find("Audio 01: ")), std::string::npos) << r.out;
    // The reference is only read.
    EXPECT_EQ(test::read_bytes(dir.path / "ref.avi"), reference);

    // ffprobe sees the reference's codec, tag, size and rate, and its sound.
    EXPECT_EQ(streams_of(dir, "rebuilt.avi"), want);
    // Every picture decodes, to the intact file's own, and so does the sound.
    const decoded got = decode(dir, "rebuilt.avi", "v");
    const decoded source = decode(dir, "intact.avi", "v");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.errors, "");
    EXPECT_EQ(source.hashes.size(), 150u);
    EXPECT_EQ(got.hashes, source.hashes);
    const std::string sound = sound_of(dir, "intact.avi");
    EXPECT_EQ(sound.compare(0, 4, "MD5="), 0) << sound;
    EXPECT_EQ(sound_of(dir, "rebuilt.avi"), sound);

    // Without the reference the same file comes out worse: the fallback
    // size, or pictures a decoder cannot start.
    r = run_command(dir, bin + " damaged.avi alone.avi");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const decoded alone = decode(dir, "alone.avi", "v");
    const bool worse = streams_of(dir, "alone.avi") != want || alone.hashes != source.hashes || !alone.errors.empty();
    EXPECT_EQ(worse, c.lost_without) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Sources, RebuildLikeMedia, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<like_case>& info) { return std::string(info.param.name); });

}  // namespace
