// Silence on real media, judged by ffmpeg's own decoders.
//
// SilentFramesDecodeAsSilence: ffmpeg makes a short AVI of each kind of
// sound (MP3 of MPEG-1 and MPEG-2, MPEG audio layer 2, AC-3 of one, two
// and six channels at each rate, AAC raw and in ADTS, 16-bit and 8-bit
// PCM); the silent frame made from the stream's own format and first
// chunk is written many times into an AVI of that format and decoded by
// ffmpeg (with its CRC checks on): no error, the samples of that many
// frames, every one of them zero.
//
// ASoundOnlyHoleStaysInStep: MPEG-4 with MP3 and with PCM, made by
// ffmpeg, whose sound chunks over 1.5 s in the middle were wiped (header
// and all), with their idx1 and without it: avirebuild keeps every
// picture, adds no empty frame, fills the gap with silence, and the sound
// ends as far from the pictures as in the source, as ffprobe reports the
// durations; ffmpeg decodes the sound without an error and the gap as
// silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "avi/vesk_avi.h"
#include "avi_check.h"
#include "rebuild/first_pass.h"
#include "rebuild/silent_frame.h"
#include "test_support.h"
#include "tool_runner.h"

namespace {

using test::bytes;
using test::run_command;
using test::shell_quote;

bool have(const test::temp_dir& dir, const std::string& tool) {
    return run_command(dir, tool + " -version").status == 0;
}

bool have_encoder(const test::temp_dir& dir, const std::string& name) {
    const std::string list = run_command(dir, "ffmpeg -hide_banner -encoders").out;
    return list.find(" " + name + " ") != std::string::npos;
}

// The samples of `file`'s sound as ffmpeg decodes it to 16-bit mono,
// with its errors in `errors`.
std::vector<std::int16_t> decode(const test::temp_dir& dir, const std::string& file, std::string& errors) {
    test::run_result r = run_command(dir, "ffmpeg -nostdin -v error -y -err_detect crccheck+bitstream -i " +
                                              shell_quote(file) + " -map 0:a:0 -ac 1 -f s16le -c:a pcm_s16le pcm.raw");
    errors = r.status == 0 ? r.err : "exit " + std::to_string(r.status) + ": " + r.err;
    const bytes raw = test::read_bytes(dir.path / "pcm.raw");
    std::vector<std::int16_t> samples(raw.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::int16_t>(raw[2 * i] | raw[2 * i + 1] << 8);
    }
    return samples;
}

int loudest(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
    int most = 0;
    for (std::size_t i = from; i < to && i < s.size(); ++i) most = std::max(most, std::abs(static_cast<int>(s[i])));
    return most;
}

TEST(SilenceMedia, SilentFramesDecodeAsSilence) {
    test::temp_dir dir;
    if (!have(dir, "ffmpeg")) GTEST_SKIP() << "ffmpeg not found, so the silent frames are not decoded";
    struct row {
        const char* name;
        const char* encoder;
        const char* options;
        int samples_per_frame;  // 0 for PCM
        int rate;
    };
    const std::vector<row> rows = {
        {"MP3, MPEG-1, stereo", "libmp3lame", "-b:a 128k -ar 44100 -ac 2", 1152, 44100},
        {"MP3, MPEG-2, mono", "libmp3lame", "-b:a 32k -ar 22050 -ac 1", 576, 22050},
        {"MP3, MPEG-2.5, mono", "libmp3lame", "-b:a 16k -ar 8000 -ac 1", 576, 8000},
        {"MPEG audio layer 2, stereo", "mp2", "-b:a 192k -ar 48000 -ac 2", 1152, 48000},
        {"AC-3 5.1, 48 kHz", "ac3", "-b:a 448k -ar 48000 -ac 6", 1536, 48000},
        {"AC-3 stereo, 44.1 kHz", "ac3", "-b:a 192k -ar 44100 -ac 2", 1536, 44100},
        {"AC-3 mono, 32 kHz", "ac3", "-b:a 96k -ar 32000 -ac 1", 1536, 32000},
        {"AC-3 3/2 without LFE", "ac3", "-b:a 384k -ar 48000 -ac 5", 1536, 48000},
        {"AAC LC stereo, raw", "aac", "-b:a 128k -ar 48000 -ac 2", 1024, 48000},
        {"AAC LC 5.1, raw", "aac", "-b:a 256k -ar 48000 -ac 6", 1024, 48000},
        {"AAC LC mono in ADTS", "aac", "-b:a 64k -ar 44100 -ac 1 adts", 1024, 44100},
        {"PCM, 16 bits, stereo", "pcm_s16le", "-ar 44100 -ac 2", 0, 44100},
        {"PCM, 8 bits, mono", "pcm_u8", "-ar 22050 -ac 1", 0, 22050},
    };
    const int copies = 40;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        if (!have_encoder(dir, r.encoder)) {
            std::printf("SKIPPED: %s: ffmpeg has no %s encoder\n", r.name, r.encoder);
            continue;
        }
        std::string options = r.options;
        const bool adts = options.size() > 5 && options.compare(options.size() - 5, 5, " adts") == 0;
        if (adts) options.resize(options.size() - 5);
        const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i color=c=gray:s=64x48:r=25 -f lavfi -i "
                                 "sine=frequency=440:sample_rate=" + std::to_string(r.rate) +
                                 " -t 1 -c:v mpeg4 -c:a " + r.encoder + " " + options + " source.avi";
        ASSERT_EQ(run_command(dir, make).status, 0) << make;

        byte_source source = open_byte_source(dir / "source.avi");
        const rebuild_input input = learn_input(source, {});
        ASSERT_EQ(input.plan.audio.size(), 1u);
        const int out = input.plan.audio[0].output_stream;
        ASSERT_EQ(out, 1);
        auto first = std::find_if(input.knowledge.chunks.begin(), input.knowledge.chunks.end(),
                                  [](const stream_chunk& c) { return c.kind == chunk_class::audio; });
        ASSERT_NE(first, input.knowledge.chunks.end());
        bytes chunk((*first).size);
        ASSERT_EQ(copy_bytes(source, (*first).offset + 8, chunk.data(), chunk.size()), chunk.size());
        vavi_layout layout = input.plan.layout;
        wave_format_record format = parse_wave_format(layout.streams[1].format.data(), layout.streams[1].format.size());
        std::string decoded_file = "silent.avi";
        if (adts) {
            // ADTS frames as an .aac file makes them, one of ffmpeg's own
            // for the header; the format says AAC and nothing more.
            ASSERT_EQ(run_command(dir, "ffmpeg -nostdin -v error -y -f lavfi -i sine=sample_rate=" +
                                           std::to_string(r.rate) + " -t 1 -c:a aac " + options + " source.aac")
                          .status,
                      0);
            chunk = test::read_bytes(dir.path / "source.aac");
            format = wave_format_record{};
            format.format_tag = 0x00FF;
            format.present = wave_format_record::full_size;
        }
        const std::size_t pcm_bytes = static_cast<std::size_t>(r.rate / 10) * std::max<int>(1, format.block_align);
        const bytes quiet = silent_frame(format, chunk.data(), r.samples_per_frame > 0 ? chunk.size() : pcm_bytes);
        ASSERT_FALSE(quiet.empty());
        if (format.format_tag == 0x2000) {
            // Both CRCs as a decoder checks them: over the first 5/8 of the
            // frame and over the whole, each from behind the sync word.
            const std::size_t five_eighths = ((quiet.size() >> 2) + (quiet.size() >> 4)) << 1;
            EXPECT_EQ(ac3_crc(quiet.data() + 2, five_eighths - 2), 0);
            EXPECT_EQ(ac3_crc(quiet.data() + 2, quiet.size() - 2), 0);
            EXPECT_EQ(quiet.size(), chunk.size()) << "the stream's own frame length";
        }
        if (adts) {
            bytes stream;
            for (int i = 0; i < copies; ++i) test::append(stream, quiet);
            test::write_bytes(dir.path / "silent.aac", stream);
            decoded_file = "silent.aac";
        } else {
            auto writer = vavi_open_streams(dir / "silent.avi", layout);
            ASSERT_TRUE(writer);
            const unsigned char none[1] = {0};
            ASSERT_EQ(vavi_add_chunk(*writer, 0, none, 0, true), vavi_add_result::added);
            for (int i = 0; i < copies; ++i) {
                ASSERT_EQ(vavi_add_chunk(*writer, 1, quiet.data(), static_cast<std::int32_t>(quiet.size()), true),
                          vavi_add_result::added);
            }
            ASSERT_EQ(vavi_close(std::move(writer)), 0);
        }
        std::string errors;
        const std::vector<std::int16_t> samples = decode(dir, decoded_file, errors);
        EXPECT_EQ(errors, "");
        const std::size_t expected = r.samples_per_frame > 0
                                         ? static_cast<std::size_t>(copies) * static_cast<std::size_t>(r.samples_per_frame)
                                         : static_cast<std::size_t>(copies) * static_cast<std::size_t>(r.rate / 10);
        // A decoder may hold back a frame's worth at the start (its delay).
        EXPECT_GE(samples.size() + static_cast<std::size_t>(std::max(r.samples_per_frame, 1) * 2), expected);
        EXPECT_LE(samples.size(), expected + static_cast<std::size_t>(std::max(r.samples_per_frame, 1)));
        EXPECT_EQ(loudest(samples, 0, samples.size()), 0);
    }
}

// ffprobe's duration of the first stream of `type` ("video", "audio");
// for PCM, whose duration ffprobe may leave out, its samples over its rate.
double duration_of(const test::temp_dir& dir, const std::string& file, const std::string& type) {
    const std::string select = type == "video" ? "v:0" : "a:0";
    test::run_result r = run_command(dir, "ffprobe -v error -select_streams " + select +
                                              " -show_entries stream=duration,nb_frames,sample_rate,codec_name "
                                              "-of default=nw=1 " + shell_quote(file));
    auto field = [&r](const std::string& name) {
        const std::size_t at = r.out.find(name + "=");
        return at == std::string::npos ? std::string() : r.out.substr(at + name.size() + 1, r.out.find('\n', at) - at - name.size() - 1);
    };
    if (field("duration") != "N/A") return std::atof(field("duration").c_str());
    if (field("codec_name").rfind("pcm_", 0) == 0) return std::atof(field("nb_frames").c_str()) / std::atof(field("sample_rate").c_str());
    return 0;
}

// mplayer's last A-V difference playing `file` through, or nothing where
// mplayer is not there.
std::string mplayer_av(const test::temp_dir& dir, const std::string& file) {
    // In parentheses: run_command's own redirection of the standard input
    // would otherwise reach the last command of the pipe.
    test::run_result r = run_command(dir, "(mplayer -nolirc -noconsolecontrols -vo null -ao pcm:fast:file=/dev/null -benchmark " +
                                              shell_quote(file) + " < /dev/null 2>&1 | tr '\\r' '\\n' | grep 'A-V:' | tail -1)");
    const std::size_t at = r.out.find("A-V:");
    if (at == std::string::npos) return "";
    return r.out.substr(at + 4, r.out.find_first_of("c\n", at + 4) - (at + 4));
}

TEST(SilenceMedia, ASoundOnlyHoleStaysInStep) {
    test::temp_dir dir;
    if (!have(dir, "ffmpeg") || !have(dir, "ffprobe")) {
        GTEST_SKIP() << "ffmpeg or ffprobe not found, so the sound-only holes are not tried";
    }
    const bool mplayer = run_command(dir, "command -v mplayer").status == 0;
    struct row {
        const char* name;
        const char* encoder;
        const char* options;
        bool index;  // the input keeps its idx1
    };
    const std::vector<row> rows = {
        {"MPEG-4 + MP3 with idx1", "libmp3lame", "-b:a 128k -ac 2", true},
        {"MPEG-4 + MP3 without idx1", "libmp3lame", "-b:a 128k -ac 2", false},
        {"MPEG-4 + PCM with idx1", "pcm_s16le", "-ac 1", true},
        {"MPEG-4 + PCM without idx1", "pcm_s16le", "-ac 1", false},
    };
    const int rate = 44100;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        if (!have_encoder(dir, r.encoder)) {
            std::printf("%s: left out, ffmpeg has no %s encoder\n", r.name, r.encoder);
            continue;
        }
        const std::string make = std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=320x240:r=25 -f lavfi -i "
                                             "sine=frequency=440:sample_rate=44100 -t 10 -c:v mpeg4 -vtag XVID -g 25 "
                                             "-c:a ") + r.encoder + " " + r.options + " source.avi";
        ASSERT_EQ(run_command(dir, make).status, 0) << make;
        bytes file = test::read_bytes(dir.path / "source.avi");
        const avi_check::report source = avi_check::check_avi(file, avi_check::layout::any);
        ASSERT_TRUE(source.ok()) << source.describe();
        ASSERT_EQ(source.streams.size(), 2u);
        const avi_check::stream_ref& sound = source.streams[1];
        // Wipe the sound chunks from 40 % to 55 % of the stream, header and
        // all, noting the stretch of time they held.
        std::vector<const avi_check::chunk_ref*> chunks;
        for (const avi_check::chunk_ref& c : source.chunks) {
            if (c.stream == 1) chunks.push_back(&c);
        }
        const std::size_t from = chunks.size() * 40 / 100;
        const std::size_t to = chunks.size() * 55 / 100;
        double t = 0, gap_start = 0, gap_end = 0;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            if (i == from) gap_start = t;
            if (i == to) gap_end = t;
            const double units = sound.sample_size > 0 ? static_cast<double>(chunks[i]->size / sound.sample_size) : 1.0;
            t += units * sound.scale / sound.rate;
            if (i >= from && i < to) {
                const std::size_t header = chunks[i]->offset - 8;
                std::fill(file.begin() + static_cast<std::ptrdiff_t>(header),
                          file.begin() + static_cast<std::ptrdiff_t>(chunks[i]->offset + chunks[i]->size + (chunks[i]->size & 1)), 0);
            }
        }
        if (!r.index) {
            const std::string tag = "idx1";
            auto at = std::find_end(file.begin(), file.end(), tag.begin(), tag.end());
            ASSERT_NE(at, file.end());
            file.erase(at, file.end());
        }
        test::write_bytes(dir.path / "damaged.avi", file);
        test::fs::remove(dir.path / "rebuilt.avi");
        test::run_result run = run_command(dir, shell_quote(AVIREBUILD_BIN) + " damaged.avi rebuilt.avi");
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("silent chunks where damage took the sound and left the pictures"), std::string::npos)
            << run.out;

        const avi_check::report rebuilt = avi_check::check_avi(test::read_bytes(dir.path / "rebuilt.avi"), avi_check::layout::any);
        ASSERT_TRUE(rebuilt.ok()) << rebuilt.describe();
        auto empty = [](const avi_check::report& rep) {
            return std::count_if(rep.chunks.begin(), rep.chunks.end(),
                                 [](const avi_check::chunk_ref& c) { return c.stream == 0 && c.size == 0; });
        };
        EXPECT_EQ(rebuilt.frames.size(), source.frames.size()) << "every picture kept";
        EXPECT_LE(empty(rebuilt), empty(source)) << "no empty frame added";

        const double source_offset = duration_of(dir, "source.avi", "audio") - duration_of(dir, "source.avi", "video");
        const double rebuilt_offset = duration_of(dir, "rebuilt.avi", "audio") - duration_of(dir, "rebuilt.avi", "video");
        EXPECT_NEAR(rebuilt_offset, source_offset, 0.1) << "the sound ends as far from the pictures as in the source";

        std::string errors;
        const std::vector<std::int16_t> samples = decode(dir, "rebuilt.avi", errors);
        EXPECT_EQ(errors, "");
        auto at = [&](double seconds) { return static_cast<std::size_t>(seconds * rate); };
        EXPECT_EQ(loudest(samples, at(gap_start + 0.1), at(gap_end - 0.1)), 0) << "the gap is silent";
        EXPECT_GT(loudest(samples, at(gap_end + 0.1), at(gap_end + 0.5)), 1000) << "the sound after it plays";
        EXPECT_GT(loudest(samples, at(gap_start - 0.5), at(gap_start - 0.1)), 1000) << "the sound before it plays";
        if (mplayer) {
            const std::string src = mplayer_av(dir, "source.avi");
            const std::string out = mplayer_av(dir, "rebuilt.avi");
            ASSERT_FALSE(out.empty());
            EXPECT_NEAR(std::atof(out.c_str()), std::atof(src.c_str()), 0.1) << "mplayer's last A-V";
        }
    }
}

}  // namespace
