// PCM whose stream header is lost, on files ffmpeg makes: MJPEG with
// 22050 Hz mono and 11025 Hz 8-bit sound, MPEG-4 with 44100 Hz stereo, DV
// with 48 kHz stereo (once as ffmpeg's DV encoder writes its frames, whose
// audio blocks are empty, once from ffmpeg's DV muxer, whose frames carry
// the audio auxiliary data), and MJPEG with noise. The audio strl is
// zeroed (or the whole header list), the file rebuilt, and the output
// held to the source as ffprobe and ffmpeg see it: the sound's codec, rate
// and channels, and its bytes, by their MD5; or, where nothing can decide,
// no audio stream at all.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "avi_check.h"
#include "probe_text.h"
#include "test_support.h"
#include "tool_runner.h"

namespace {

using test::bytes;
using test::run_command;
using test::shell_quote;

// Speech-like sound: a few harmonics of a voice, in syllables, with a
// faint floor of noise; the second channel, where there is one, its own
// mix of them.
const char speech_mono[] =
    "aevalsrc=(0.3*sin(2*PI*180*t)+0.2*sin(2*PI*360*t)+0.08*sin(2*PI*900*t))*abs(sin(2*PI*1.5*t))"
    "+0.003*(random(0)-0.5)";
const char speech_stereo[] =
    "aevalsrc=(0.3*sin(2*PI*180*t)+0.2*sin(2*PI*360*t)+0.08*sin(2*PI*900*t))*abs(sin(2*PI*1.5*t))"
    "+0.003*(random(0)-0.5)|(0.2*sin(2*PI*180*t+1)+0.25*sin(2*PI*540*t))*abs(sin(2*PI*1.5*t+0.4))"
    "+0.003*(random(1)-0.5)";

struct pcm_source {
    const char* name;
    const char* video;   // ffmpeg's options for the pictures
    const char* sound;   // the lavfi source of the sound
    const char* audio;   // ffmpeg's options for the sound
    bool via_dv_muxer;   // made as raw DV first, then put into AVI as it is
    const char* codec;   // ffprobe's name of the sound's codec
    const char* raw;     // ffmpeg's raw format of its samples
    int rate;
    int channels;
    // What the output must hold with the audio strl zeroed, and with the
    // whole header list zeroed: the sound (its format from where the
    // summary names), or none ("").
    const char* from_strl_lost;
    const char* from_header_lost;
    const char* needs;  // a filter of ffmpeg's that the sound needs, or ""
};

const char inferred[] = "inferred from its bytes against the video's rate";
const char from_dv[] = "from the DV audio auxiliary data";

const pcm_source sources[] = {
    {"MJPEG, PCM 22050 Hz mono", "-c:v mjpeg -q:v 5 -s 320x240 -r 25", speech_mono, "-c:a pcm_s16le -ar 22050 -ac 1",
     false, "pcm_s16le", "s16le", 22050, 1, inferred, "", ""},
    {"MJPEG, PCM 11025 Hz 8-bit mono", "-c:v mjpeg -q:v 5 -s 320x240 -r 25", speech_mono,
     "-c:a pcm_u8 -ar 11025 -ac 1", false, "pcm_u8", "u8", 11025, 1, inferred, "", ""},
    {"MPEG-4, PCM 44100 Hz stereo", "-c:v mpeg4 -q:v 5 -s 320x240 -r 25 -g 25", speech_stereo,
     "-c:a pcm_s16le -ar 44100 -ac 2", false, "pcm_s16le", "s16le", 44100, 2, inferred, inferred, ""},
    {"DV, PCM 48 kHz stereo", "-c:v dvvideo -s 720x576 -r 25 -pix_fmt yuv420p", speech_stereo,
     "-c:a pcm_s16le -ar 48000 -ac 2", false, "pcm_s16le", "s16le", 48000, 2, inferred, inferred, ""},
    {"DV with its audio auxiliary data, PCM 48 kHz stereo", "-c:v dvvideo -s 720x576 -r 25 -pix_fmt yuv420p",
     speech_stereo, "-c:a pcm_s16le -ar 48000 -ac 2", true, "pcm_s16le", "s16le", 48000, 2, from_dv, from_dv, ""},
    {"MJPEG, noise", "-c:v mjpeg -q:v 5 -s 320x240 -r 25", "anoisesrc=color=white:amplitude=0.5",
     "-c:a pcm_s16le -ar 22050 -ac 1", false, "pcm_s16le", "s16le", 22050, 1, "", "", ""},
    // Synthesised speech, over in 3 s of the 6 s of pictures: its bytes a
    // second are measured where the sound runs.
    {"MJPEG, PCM 22050 Hz mono speech shorter than the pictures", "-c:v mjpeg -q:v 5 -s 320x240 -r 25",
     "flite=text=Hello there. The camera is rolling now.:voice=slt", "-c:a pcm_s16le -ar 22050 -ac 1", false,
     "pcm_s16le", "s16le", 22050, 1, inferred, "", "flite"},
    // Speech in one channel and a tone in the other: the frame header
    // search finds the same false ADTS header chunk after chunk.
    {"MJPEG, PCM 48 kHz stereo of speech and a tone", "-c:v mjpeg -q:v 5 -s 320x240 -r 25",
     "flite=text=The quick brown fox jumps over the lazy dog while the camera keeps rolling:voice=slt,"
     "aresample=48000,aformat=sample_fmts=s16:channel_layouts=mono[a];sine=frequency=300:sample_rate=48000,"
     "volume=0.3,aformat=sample_fmts=s16:channel_layouts=mono[b];[a][b]amerge[out0]",
     "-c:a pcm_s16le -ar 48000 -ac 2", false, "pcm_s16le", "s16le", 48000, 2, inferred, "", "flite"},
};

// The offset and length of the strl list that holds an "auds" stream
// header, and of the header list (from its LIST to the movi list).
struct places {
    std::size_t audio_strl = 0, audio_strl_size = 0;
    std::size_t hdrl = 0, hdrl_size = 0;
};

places find_places(const bytes& f) {
    places p;
    for (std::size_t at = 12; at + 12 <= f.size() && p.hdrl == 0; at += 8 + test::le32(f, at + 4) + test::le32(f, at + 4) % 2) {
        const std::uint32_t size = test::le32(f, at + 4);
        if (test::fourcc(f, at) != "LIST" || test::fourcc(f, at + 8) != "hdrl") continue;
        p.hdrl = at;
        p.hdrl_size = 8 + size;
        // The strl lists inside it.
        for (std::size_t in = at + 12; in + 24 <= at + 8 + size; in += 8 + test::le32(f, in + 4) + test::le32(f, in + 4) % 2) {
            if (test::fourcc(f, in) == "LIST" && test::fourcc(f, in + 8) == "strl" && test::fourcc(f, in + 20) == "auds") {
                p.audio_strl = in;
                p.audio_strl_size = 8 + test::le32(f, in + 4);
            }
        }
    }
    return p;
}

std::string md5_of_sound(const test::temp_dir& dir, const std::string& file, const char* raw) {
    test::run_result r = run_command(dir, "(ffmpeg -nostdin -v error -y -i " + shell_quote(file) +
                                              " -map 0:a:0 -c copy -f " + raw + " sound.raw && md5sum sound.raw)");
    return r.status == 0 ? r.out.substr(0, 32) : "ffmpeg failed: " + r.err;
}

struct sound_seen {
    bool present = false;
    std::string codec;
    int rate = 0;
    int channels = 0;
};

sound_seen probe_sound(const test::temp_dir& dir, const std::string& file) {
    test::run_result r = run_command(dir, "ffprobe -v error -select_streams a -show_entries "
                                          "stream=codec_name,sample_rate,channels -of compact " +
                                              shell_quote(file));
    sound_seen s;
    for (const std::string& line : test::lines_of(r.out)) {
        test::fields f = test::parse_compact(line);
        if (f["section"] != "stream") continue;
        s.present = true;
        s.codec = f["codec_name"];
        s.rate = static_cast<int>(test::number(f, "sample_rate"));
        s.channels = static_cast<int>(test::number(f, "channels"));
    }
    return s;
}

bool tools_found(const test::temp_dir& dir) {
    return run_command(dir, "(ffmpeg -version && ffprobe -version)").status == 0;
}

}  // namespace

TEST(PcmMedia, TheSoundKeepsItsFormatAndItsBytes) {
    test::temp_dir dir;
    if (!tools_found(dir)) GTEST_SKIP() << "ffmpeg or ffprobe not found";
    const std::string filters = run_command(dir, "ffmpeg -hide_banner -filters").out;
    for (const pcm_source& s : sources) {
        SCOPED_TRACE(s.name);
        if (*s.needs != '\0' && filters.find(std::string(" ") + s.needs + " ") == std::string::npos) {
            std::printf("SKIPPED: %s: ffmpeg has no filter %s\n", s.name, s.needs);
            continue;
        }
        const std::string lavfi_video = s.video[6] == 'd' ? "testsrc=size=720x576:rate=25" : "testsrc=size=320x240:rate=25";
        std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i " + lavfi_video + " -f lavfi -i " +
                           shell_quote(s.sound) + " -t 6 ";
        if (s.via_dv_muxer) {
            make += std::string(s.video) + " -c:a pcm_s16le -ar 48000 -ac 2 -f dv source.dv && ffmpeg -nostdin -v error "
                    "-y -i source.dv -c:v copy " + s.audio + " source.avi";
        } else {
            make += std::string(s.video) + " " + s.audio + " source.avi";
        }
        test::run_result made = run_command(dir, make);
        ASSERT_EQ(made.status, 0) << made.err;
        const bytes source = test::read_bytes(dir / "source.avi");
        const places p = find_places(source);
        ASSERT_NE(p.audio_strl, 0u);
        ASSERT_NE(p.hdrl, 0u);
        const std::string source_md5 = md5_of_sound(dir, "source.avi", s.raw);
        ASSERT_EQ(source_md5.size(), 32u) << source_md5;

        for (const bool whole_header : {false, true}) {
            SCOPED_TRACE(whole_header ? "the header list zeroed" : "the audio strl zeroed");
            bytes damaged = source;
            const std::size_t from = whole_header ? p.hdrl : p.audio_strl;
            const std::size_t length = whole_header ? p.hdrl_size : p.audio_strl_size;
            std::memset(damaged.data() + from, 0, length);
            test::write_bytes(dir / "damaged.avi", damaged);
            std::remove((dir / "out.avi").c_str());
            const test::run_result r = run_command(dir, shell_quote(AVIREBUILD_BIN) + " damaged.avi out.avi");
            ASSERT_EQ(r.status, 0) << r.err;
            const test::run_result json =
                run_command(dir, shell_quote(AVIREBUILD_BIN) + " --json -n damaged.avi out2.avi");
            const std::string& report = json.out;
            const avi_check::report check = avi_check::check_avi_file(dir / "out.avi", avi_check::layout::any);
            EXPECT_TRUE(check.ok()) << check.describe();
            const std::string expected = whole_header ? s.from_header_lost : s.from_strl_lost;
            const sound_seen seen = probe_sound(dir, dir / "out.avi");
            if (expected.empty()) {
                EXPECT_FALSE(seen.present) << "a sound nothing decides was kept: " << r.out;
                EXPECT_NE(r.out.find(whole_header && std::string(s.name).find("noise") == std::string::npos
                                         ? "left out: its bytes read as " + std::string(s.raw[0] == 'u' ? "8" : "16") +
                                               "-bit " + (s.channels == 1 ? "mono" : "stereo") +
                                               " PCM, but nothing tells its sample rate, nor the video's frame rate"
                                         : std::string("left out: nothing tells its format")),
                                     std::string::npos)
                    << r.out;
                EXPECT_NE(report.find("\"left_out\": \"unknown format\""), std::string::npos) << report;
                continue;
            }
            ASSERT_TRUE(seen.present) << r.out;
            EXPECT_EQ(seen.codec, s.codec);
            EXPECT_EQ(seen.rate, s.rate);
            EXPECT_EQ(seen.channels, s.channels);
            EXPECT_EQ(md5_of_sound(dir, "out.avi", s.raw), source_md5);
            EXPECT_NE(r.out.find(std::string(" Hz, ") + std::to_string(s.channels) + (s.channels == 1 ? " channel" : " channels") +
                                 ", " + (std::string(s.codec) == "pcm_u8" ? "8" : "16") + " bits " + expected),
                      std::string::npos)
                << r.out;
            const bool is_inferred = expected == inferred;
            EXPECT_EQ(r.out.find("--audio-format CHANNELS:BITS:RATE gives another") != std::string::npos, is_inferred)
                << r.out;
            EXPECT_NE(report.find(std::string("\"inferred\": ") + (is_inferred ? "true" : "false")), std::string::npos)
                << report;
        }
    }
}
