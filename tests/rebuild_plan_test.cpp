// What avirebuild decides before it writes: whether a chunk is a whole
// frame, which properties the output gets and where each came from, and
// how the summary says so. The inputs are small synthetic AVI files, read
// from memory.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "rebuild/frame_check.h"
#include "rebuild/rebuild_plan.h"
#include "rebuild/rebuild_tool.h"
#include "riff_builder.h"
#include "test_support.h"

namespace {

using test::bytes;

// A JPEG picture of 352 x 288: SOI, a baseline SOF of three components,
// the start of a scan, entropy-coded bytes (never 0xFF) and EOI.
bytes jpeg(std::size_t size, std::uint64_t seed) {
    bytes f = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0x20, 0x01, 0x60, 0x03, 0x01, 0x22, 0x00,
               0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11,
               0x03, 0x11, 0x00, 0x3F, 0x00};
    std::mt19937_64 rng(seed);
    while (f.size() + 2 < size) f.push_back(static_cast<unsigned char>(1 + rng() % 254));
    f.push_back(0xFF);
    f.push_back(0xD9);
    return f;
}

// An MPEG-4 VOP: its start code, the coding type (I or P) and payload.
bytes vop(std::size_t size, bool key, std::uint64_t seed) {
    bytes f = {0, 0, 1, 0xB6, static_cast<unsigned char>(key ? 0x10 : 0x50)};
    std::mt19937_64 rng(seed);
    while (f.size() < size) f.push_back(static_cast<unsigned char>(0x80 | rng()));
    return f;
}

bytes with_zeros(bytes f, std::size_t at, std::size_t n) {
    std::fill(f.begin() + static_cast<std::ptrdiff_t>(at), f.begin() + static_cast<std::ptrdiff_t>(at + n), 0);
    return f;
}

bytes padded_with_zeros(bytes f, std::size_t n) {
    f.resize(f.size() + n, 0);
    return f;
}

TEST(FrameCheck, WholeDamagedOrNoFrame) {
    const bytes pic = jpeg(2000, 1);
    const bytes i_vop = vop(1500, true, 2);
    const bytes p_vop = vop(1500, false, 3);
    struct row {
        const char* name;
        video_codec codec;
        bytes data;
        key_flag indexed;
        bool loose_end;
        frame_verdict verdict;
        bool key;
    };
    const std::vector<row> rows = {
        {"a JPEG picture", video_codec::mjpeg, pic, key_flag::unknown, false, frame_verdict::frame, true},
        {"a JPEG picture, no SOI", video_codec::mjpeg, bytes(pic.begin() + 2, pic.end()), key_flag::unknown, false,
         frame_verdict::no_frame, false},
        {"a JPEG picture with 255 zeros inside", video_codec::mjpeg, with_zeros(pic, 500, 255), key_flag::unknown, false,
         frame_verdict::frame, true},
        {"a JPEG picture with 256 zeros inside", video_codec::mjpeg, with_zeros(pic, 500, 256), key_flag::unknown, false,
         frame_verdict::damaged, false},
        {"a JPEG picture padded behind EOI", video_codec::mjpeg, padded_with_zeros(pic, 3000), key_flag::unknown, false,
         frame_verdict::frame, true},
        {"a JPEG picture padded, no chunk behind", video_codec::mjpeg, padded_with_zeros(pic, 3000), key_flag::unknown,
         true, frame_verdict::frame, true},
        {"a JPEG picture whose tail is zeros", video_codec::mjpeg, with_zeros(pic, 1500, 500), key_flag::unknown, false,
         frame_verdict::damaged, false},
        {"an I-VOP", video_codec::mpeg4_part2, i_vop, key_flag::unknown, false, frame_verdict::frame, true},
        {"a P-VOP", video_codec::mpeg4_part2, p_vop, key_flag::unknown, false, frame_verdict::frame, false},
        {"a P-VOP the index calls key", video_codec::mpeg4_part2, p_vop, key_flag::key, false, frame_verdict::frame,
         true},
        {"an I-VOP the index calls delta", video_codec::mpeg4_part2, i_vop, key_flag::delta, false,
         frame_verdict::frame, false},
        {"a VOP ending in a zero, no chunk behind", video_codec::mpeg4_part2, with_zeros(i_vop, 1499, 1),
         key_flag::unknown, true, frame_verdict::damaged, false},
        {"a VOP ending in a zero, a chunk behind", video_codec::mpeg4_part2, with_zeros(i_vop, 1499, 1),
         key_flag::unknown, false, frame_verdict::frame, true},
        {"a VOP, no chunk behind", video_codec::mpeg4_part2, i_vop, key_flag::unknown, true, frame_verdict::frame, true},
        {"a VOP with a zeroed middle", video_codec::mpeg4_part2, with_zeros(i_vop, 100, 1000), key_flag::unknown, false,
         frame_verdict::damaged, false},
        {"no VOP", video_codec::mpeg4_part2, bytes(1500, 0x99), key_flag::unknown, false, frame_verdict::no_frame, false},
        {"nothing", video_codec::mpeg4_part2, {}, key_flag::unknown, false, frame_verdict::empty, false},
        {"nothing, indexed as key", video_codec::h264, {}, key_flag::key, false, frame_verdict::empty, true},
        {"an unknown codec, any bytes", video_codec::unknown, bytes(3000, 0), key_flag::unknown, true,
         frame_verdict::frame, true},
        {"an unknown codec, a delta in the index", video_codec::unknown, bytes(30, 7), key_flag::delta, false,
         frame_verdict::frame, false},
        {"raw video of zeros", video_codec::raw, bytes(3000, 0), key_flag::unknown, true, frame_verdict::frame, true},
    };
    for (const row& r : rows) {
        frame_check c = check_video_frame(r.codec, r.data.data(), r.data.size(), r.indexed, r.loose_end);
        EXPECT_EQ(c.verdict, r.verdict) << r.name;
        if (c.verdict == frame_verdict::frame || c.verdict == frame_verdict::empty) {
            EXPECT_EQ(c.key, r.key) << r.name;
            EXPECT_EQ(c.key_from_bitstream, r.indexed == key_flag::unknown && c.verdict == frame_verdict::frame)
                << r.name;
        }
    }
}

TEST(FrameCheck, ZeroRunsAtEveryPlace) {
    // A run of exactly the limit is found wherever it starts; one byte
    // shorter never is.
    for (std::size_t start = 0; start < 300; ++start) {
        for (std::size_t length : {zero_run_limit - 1, zero_run_limit, zero_run_limit + 77}) {
            bytes data(700, 0x5A);
            std::fill(data.begin() + static_cast<std::ptrdiff_t>(start),
                      data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), start + length)), 0);
            std::size_t length_there = std::min(data.size(), start + length) - start;
            std::size_t at = 12345;
            std::size_t run = first_zero_run(data.data(), data.size(), zero_run_limit, &at);
            if (length_there >= zero_run_limit) {
                EXPECT_EQ(run, length_there) << start << " " << length;
                EXPECT_EQ(at, start) << start << " " << length;
            } else {
                EXPECT_EQ(run, 0u) << start << " " << length;
            }
        }
    }
    // The first of two runs.
    bytes data(2000, 1);
    std::fill(data.begin() + 1500, data.begin() + 1900, 0);
    std::fill(data.begin() + 300, data.begin() + 600, 0);
    std::size_t at = 0;
    EXPECT_EQ(first_zero_run(data.data(), data.size(), zero_run_limit, &at), 300u);
    EXPECT_EQ(at, 300u);
    EXPECT_EQ(first_zero_run(data.data(), 100, zero_run_limit, &at), 0u);
    EXPECT_EQ(first_zero_run(data.data(), 0, zero_run_limit, &at), 0u);
}

// An AVI with one video stream: its strh/strf as given (a strl without
// either where they are empty), `frames` as its 00dc chunks, and an idx1.
struct file_spec {
    bytes avih;
    bytes strh;
    bytes strf;
    std::vector<bytes> frames;
    std::vector<bytes> other_frames;  // 01dc chunks behind them
};

bytes make_file(const file_spec& s) {
    riff::builder f;
    f.begin("RIFF", "AVI ");
    f.begin("LIST", "hdrl");
    if (!s.avih.empty()) f.add("avih", s.avih);
    f.begin("LIST", "strl");
    if (!s.strh.empty()) f.add("strh", s.strh);
    if (!s.strf.empty()) f.add("strf", s.strf);
    f.end();
    f.end();
    f.begin("LIST", "movi");
    for (const bytes& b : s.frames) f.add("00dc", b);
    for (const bytes& b : s.other_frames) f.add("01dc", b);
    f.end();
    f.end();
    return f.b;
}

rebuild_input learn(const bytes& file, const plan_overrides& o = {}) {
    byte_source source = memory_byte_source(file.data(), file.size());
    return learn_input(source, o);
}

std::vector<bytes> jpegs(int n) {
    std::vector<bytes> out;
    for (int i = 0; i < n; ++i) out.push_back(jpeg(400 + static_cast<std::size_t>(i) * 10, static_cast<std::uint64_t>(i)));
    return out;
}

bytes avih_of(std::uint32_t micro_sec, std::uint32_t width, std::uint32_t height) {
    return riff::le_fields({micro_sec, 0, 0, 0x10, 10, 0, 1, 0, width, height, 0, 0, 0, 0});
}

TEST(RebuildPlan, PropertiesFromTheBestEvidence) {
    bytes strh = riff::strh("vids", "mjpg", 1001, 30000, 10, 0);  // rcFrame 320x240
    bytes strh_no_rate = riff::strh("vids", "mjpg", 0, 0, 10, 0);
    bytes strh_short = bytes(strh.begin(), strh.begin() + 48);  // no rcFrame
    struct row {
        const char* name;
        file_spec file;
        plan_overrides overrides;
        std::string size, size_from, rate, rate_from, fourcc, fourcc_from;
    };
    plan_overrides all;
    all.size_given = true;
    all.width = 1920;
    all.height = 1080;
    all.fps_given = true;
    all.fps = {25, 1};
    all.fourcc = "AVRN";
    const std::vector<row> rows = {
        {"the whole header", {avih_of(40000, 160, 120), strh, riff::bitmap_info(640, 480, "MJPG"), jpegs(10), {}}, {},
         "640x480", "the stream header", "29.97", "the stream header", "MJPG", "the stream header"},
        {"strf lost: strh's rectangle and handler", {avih_of(40000, 160, 120), strh, {}, jpegs(10), {}}, {},
         "320x240", "the stream header", "29.97", "the stream header", "mjpg", "the stream header"},
        {"strf lost, strh cut: avih's size", {avih_of(41708, 160, 120), strh_short, {}, jpegs(10), {}}, {},
         "160x120", "the main header", "29.97", "the stream header", "mjpg", "the stream header"},
        {"no rate in strh: avih's frame time", {avih_of(41708, 160, 120), strh_no_rate, {}, jpegs(10), {}}, {},
         "320x240", "the stream header", "23.976", "the main header", "mjpg", "the stream header"},
        {"avih's frame time of 25 fps", {avih_of(40000, 160, 120), strh_no_rate, {}, jpegs(10), {}}, {},
         "320x240", "the stream header", "25", "the main header", "mjpg", "the stream header"},
        {"no header at all", {{}, {}, {}, jpegs(10), {}}, {}, "352x288", "the JPEG SOF", "30", "", "MJPG",
         "the JPEG SOF"},
        {"the command line over everything", {avih_of(40000, 160, 120), strh, riff::bitmap_info(640, 480, "MJPG"), jpegs(10), {}},
         all, "1920x1080", "--size", "25", "--fps", "AVRN", "--fourcc"},
        {"the stream with the most frames", {{}, {}, {}, jpegs(3), jpegs(5)}, {}, "352x288", "the JPEG SOF", "30", "",
         "MJPG", "the JPEG SOF"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        rebuild_input in = learn(make_file(r.file), r.overrides);
        const video_choice& v = in.plan.video;
        ASSERT_GE(v.input_stream, 0);
        EXPECT_EQ(std::to_string(v.width) + "x" + std::to_string(v.height), r.size);
        EXPECT_EQ(v.size_from, r.size_from);
        EXPECT_EQ(rate_text(v.rate), r.rate);
        EXPECT_EQ(v.rate_from, r.rate_from);
        EXPECT_EQ(std::string(v.fourcc), r.fourcc);
        EXPECT_EQ(v.fourcc_from, r.fourcc_from);

        // The output's headers say the same.
        ASSERT_EQ(in.plan.layout.streams.size(), 1u);
        const vavi_stream& s = in.plan.layout.streams[0];
        EXPECT_EQ(s.header.rate, v.rate.num);
        EXPECT_EQ(s.header.scale, v.rate.den);
        ASSERT_GE(s.format.size(), 40u);
        EXPECT_EQ(test::le32(s.format, 4), static_cast<std::uint32_t>(v.width));
        EXPECT_EQ(test::le32(s.format, 8), static_cast<std::uint32_t>(v.height));
        EXPECT_EQ(test::fourcc(s.format, 16), r.fourcc);
        EXPECT_EQ(in.plan.layout.main_header.width, v.width);
        EXPECT_EQ(in.plan.layout.main_header.height, v.height);
    }
}

TEST(RebuildPlan, TheVideoStreamWithTheMostFramesIsKept) {
    rebuild_input in = learn(make_file({{}, {}, {}, jpegs(3), jpegs(5)}));
    EXPECT_EQ(in.plan.video.input_stream, 1);
    EXPECT_EQ(in.plan.video.chunks, 5);
    EXPECT_EQ(in.plan.output_of[1], 0);
    EXPECT_EQ(in.plan.output_of[0], -1);
    in = learn(make_file({{}, {}, {}, jpegs(4), jpegs(2)}));
    EXPECT_EQ(in.plan.video.input_stream, 0);
    EXPECT_EQ(in.plan.video.chunks, 4);
}

TEST(RebuildPlan, NoVideoChunkNoPlan) {
    riff::builder f;
    f.begin("RIFF", "AVI ");
    f.begin("LIST", "movi");
    f.add("01wb", bytes(100, 0x81));
    f.end();
    f.end();
    rebuild_input in = learn(f.b);
    EXPECT_EQ(in.plan.video.input_stream, -1);
    EXPECT_TRUE(in.plan.layout.streams.empty());
}

// An MPEG-1 layer 3 frame of 128 kbit/s at 44100 Hz, joint stereo: 417
// bytes, header included.
bytes mp3_frame() {
    bytes f = {0xFF, 0xFB, 0x90, 0x44};
    f.resize(417, 0x55);
    return f;
}

// Pictures and, after each, a chunk of every audio stream given: 01wb one
// MP3 frame each, 02wb bytes that state no format. No header list.
bytes file_with_sound(int frames, bool mp3, bool pcm) {
    riff::builder f;
    f.begin("RIFF", "AVI ");
    f.begin("LIST", "movi");
    const std::vector<bytes> pictures = jpegs(frames);
    for (const bytes& p : pictures) {
        f.add("00dc", p);
        if (mp3) f.add("01wb", mp3_frame());
        if (pcm) f.add("02wb", bytes(1764, 0x11));
    }
    f.end();
    f.end();
    return f.b;
}

TEST(RebuildPlan, AudioStreamsFromTheirFrameHeadersOrTheOptions) {
    rebuild_input in = learn(file_with_sound(8, true, true));
    ASSERT_EQ(in.plan.audio.size(), 2u);
    const audio_choice& mp3 = in.plan.audio[0];
    EXPECT_EQ(mp3.input_stream, 1);
    EXPECT_EQ(mp3.chunks, 8);
    EXPECT_EQ(mp3.output_stream, 1);
    EXPECT_EQ(mp3.format, "MP3, 44100 Hz, 2 channels, 128 kbit/s");
    EXPECT_EQ(mp3.format_from, "the MPEG audio frame headers");
    EXPECT_TRUE(mp3.start_from_video);
    EXPECT_EQ(in.plan.audio[1].output_stream, -1);  // nothing tells its format
    EXPECT_EQ(in.plan.output_of[1], 1);
    EXPECT_EQ(in.plan.output_of[2], -1);
    ASSERT_EQ(in.plan.layout.streams.size(), 2u);
    const vavi_stream& out = in.plan.layout.streams[1];
    EXPECT_EQ(std::string(out.header.type, 4), "auds");
    // One frame a chunk: timed by frames.
    EXPECT_EQ(out.header.scale, 1152);
    EXPECT_EQ(out.header.rate, 44100);
    EXPECT_EQ(out.header.sample_size, 0);
    wave_format_record w = parse_wave_format(out.format.data(), out.format.size());
    EXPECT_EQ(w.format_tag, 0x55);
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.samples_per_sec, 44100u);
    EXPECT_EQ(w.avg_bytes_per_sec, 16000u);
    ASSERT_EQ(w.extra_size, 12);
    ASSERT_EQ(out.format.size(), 30u);
    EXPECT_EQ(out.format[18] | out.format[19] << 8, 1);       // MPEG audio
    EXPECT_EQ(out.format[24] | out.format[25] << 8, 417);     // bytes of a block
    EXPECT_EQ(out.format[26] | out.format[27] << 8, 1);       // frames of a block

    plan_overrides pcm;
    pcm.audio_format_given = true;
    pcm.audio_channels = 2;
    pcm.audio_bits = 16;
    pcm.audio_rate = 44100;
    in = learn(file_with_sound(8, true, true), pcm);
    ASSERT_EQ(in.plan.audio.size(), 2u);
    EXPECT_EQ(in.plan.audio[0].format_from, "the MPEG audio frame headers");  // the frames say more
    EXPECT_EQ(in.plan.audio[1].output_stream, 2);
    EXPECT_EQ(in.plan.audio[1].format, "PCM, 44100 Hz, 2 channels, 16 bits");
    EXPECT_EQ(in.plan.audio[1].format_from, "--audio-format");
    ASSERT_EQ(in.plan.layout.streams.size(), 3u);
    EXPECT_EQ(in.plan.layout.streams[2].header.scale, 4);
    EXPECT_EQ(in.plan.layout.streams[2].header.rate, 176400);
    EXPECT_EQ(in.plan.layout.streams[2].header.sample_size, 4);

    plan_overrides none;
    none.no_audio = true;
    in = learn(file_with_sound(8, true, false), none);
    ASSERT_EQ(in.plan.audio.size(), 1u);
    EXPECT_EQ(in.plan.audio[0].output_stream, -1);
    EXPECT_EQ(in.plan.layout.streams.size(), 1u);
}

TEST(RebuildPlan, OneLookAlikeFrameHeaderIsNoFormat) {
    // Audio bytes that hold a frame header once, in one chunk of many.
    riff::builder f;
    f.begin("RIFF", "AVI ");
    f.begin("LIST", "movi");
    const std::vector<bytes> pictures = jpegs(8);
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        f.add("00dc", pictures[i]);
        bytes noise(900, 0x23);
        if (i == 3) {
            bytes frame = mp3_frame();
            std::copy(frame.begin(), frame.begin() + 4, noise.begin() + 10);
            std::copy(frame.begin(), frame.begin() + 4, noise.begin() + 427);
        }
        f.add("01wb", noise);
    }
    f.end();
    f.end();
    rebuild_input in = learn(f.b);
    ASSERT_EQ(in.plan.audio.size(), 1u);
    EXPECT_EQ(in.plan.audio[0].output_stream, -1);
}

TEST(RebuildPlan, SetupHeadersOfTheFramesGoIntoAFormatThatHasNone) {
    // MPEG-4: a sequence, object and layer header in front of the first
    // VOP; they come out of the frame as they were.
    bytes vol = {0, 0, 1, 0xB0, 0xF5, 0, 0, 1, 0xB5, 0x09, 0, 0, 1, 0x00, 0, 0, 1, 0x20, 0x08, 0xC8, 0x0D, 0x40};
    bytes first = vol;
    test::append(first, vop(300, true, 9));
    std::vector<bytes> frames = {first};
    for (int i = 1; i < 6; ++i) frames.push_back(vop(200, false, static_cast<std::uint64_t>(i)));
    rebuild_input in = learn(make_file({{}, {}, {}, frames, {}}));
    ASSERT_EQ(in.plan.layout.streams.size(), 1u);
    const bytes& format = in.plan.layout.streams[0].format;
    ASSERT_EQ(format.size(), 40 + vol.size());
    EXPECT_EQ(test::le32(format, 0), format.size());
    EXPECT_TRUE(std::equal(vol.begin(), vol.end(), format.begin() + 40));

    // H.264: the parameter sets among the first frame's NAL units, each
    // behind a four-byte start code; the slice and SEI stay out.
    bytes sps = {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00, 0xA0, 0x47};
    bytes pps = {0x68, 0xCE, 0x3C, 0x80};
    bytes h264 = {0, 0, 0, 1};
    test::append(h264, sps);
    test::append(h264, {0, 0, 1, 0x06, 0x05, 0x11});
    test::append(h264, {0, 0, 0, 1});
    test::append(h264, pps);
    test::append(h264, {0, 0, 1, 0x65});
    test::append(h264, bytes(200, 0x88));
    bytes strh = riff::strh("vids", "H264", 1, 25, 1, 0);
    in = learn(make_file({{}, strh, {}, {h264}, {}}));
    ASSERT_EQ(in.plan.layout.streams.size(), 1u);
    bytes expected = {0, 0, 0, 1};
    test::append(expected, sps);
    test::append(expected, {0, 0, 0, 1});
    test::append(expected, pps);
    const bytes& f2 = in.plan.layout.streams[0].format;
    ASSERT_EQ(f2.size(), 40 + expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), f2.begin() + 40));

    // A format that survived keeps its own extra bytes.
    bytes strf = riff::bitmap_info(320, 240, "XVID");
    strf[0] = 44;
    test::append(strf, {1, 2, 3, 4});
    in = learn(make_file({{}, riff::strh("vids", "XVID", 1, 25, 1, 0), strf, frames, {}}));
    EXPECT_EQ(in.plan.layout.streams[0].format, strf);
}

TEST(RebuildPlan, AHeaderThatNamesAnotherCodecIsNotHeldAgainstTheFrames) {
    // The header says H.264, the frames are JPEG pictures: they are not
    // checked against H.264's syntax, so none is left out.
    rebuild_input in = learn(make_file({{}, riff::strh("vids", "H264", 1, 25, 10, 0),
                                        riff::bitmap_info(64, 48, "H264"), jpegs(10), {}}));
    EXPECT_EQ(in.plan.video.codec, video_codec::unknown);
    EXPECT_EQ(std::string(in.plan.video.fourcc), "H264");
    // Where they are H.264's, they are.
    in = learn(make_file({{}, riff::strh("vids", "MJPG", 1, 25, 10, 0), riff::bitmap_info(64, 48, "MJPG"), jpegs(10), {}}));
    EXPECT_EQ(in.plan.video.codec, video_codec::mjpeg);
}

TEST(RebuildSummary, SaysWhereEachPropertyCameFrom) {
    struct row {
        const char* name;
        evidence size_from, rate_from, fourcc_from;
        std::string line;
    };
    const std::vector<row> rows = {
        {"one source", "the stream header", "the stream header", "the stream header",
         "Video: 640x272, 23.976 fps and XVID from the stream header.\n"},
        {"three sources", "--size", "the MPEG-4 time stamps", "the MPEG-4 VOL header",
         "Video: 640x272 from --size, 23.976 fps from the MPEG-4 time stamps, XVID from the MPEG-4 VOL header.\n"},
        {"two and one", "the H.264 SPS", "the stream header", "the H.264 SPS",
         "Video: 640x272 and XVID from the H.264 SPS, 23.976 fps from the stream header.\n"},
        {"the fallback last", "", "the stream header", "",
         "Video: 23.976 fps from the stream header; 640x272 and XVID by default: nothing in the file says otherwise.\n"},
        {"nothing found", "", "", "", "Video: 640x272, 23.976 fps and XVID by default: nothing in the file says otherwise.\n"},
    };
    for (const row& r : rows) {
        rebuild_input in;
        video_choice& v = in.plan.video;
        v.input_stream = 0;
        v.width = 640;
        v.height = 272;
        v.rate = {24000, 1001};
        std::memcpy(v.fourcc, "XVID", 4);
        v.codec = video_codec::mpeg4_part2;
        v.size_from = r.size_from;
        v.rate_from = r.rate_from;
        v.fourcc_from = r.fourcc_from;
        copy_result copy;
        copy.frames = 10;
        copy.keys = 1;
        copy.keys_from_index = 10;
        std::string s = rebuild_summary(in, copy, "out.avi");
        EXPECT_NE(s.find("\n" + r.line), std::string::npos) << r.name << ":\n" << s;
    }
}

TEST(RebuildSummary, CountsWhatWasWrittenAndWhatWasLeftOut) {
    struct row {
        const char* name;
        copy_result copy;
        std::int64_t cut;
        std::string first, keys;
    };
    auto copy_of = [](std::int64_t frames, std::int64_t empty, std::int64_t keys, std::int64_t from_index,
                      std::int64_t damaged, std::int64_t no_frame) {
        copy_result c;
        c.frames = frames;
        c.empty = empty;
        c.keys = keys;
        c.keys_from_index = from_index;
        c.damaged = damaged;
        c.no_frame = no_frame;
        return c;
    };
    const std::vector<row> rows = {
        {"all whole", copy_of(100, 0, 10, 100, 0, 0), 0, "Wrote out.avi: 100 video frames, 0 skipped.",
         "Key frames: 10 of 100, as the input's index flags them."},
        {"one frame", copy_of(1, 0, 1, 0, 0, 0), 0, "Wrote out.avi: 1 video frame, 0 skipped.",
         "Key frames: 1 of 1, read from the bitstream."},
        {"some left out", copy_of(90, 2, 9, 40, 3, 1), 1,
         "Wrote out.avi: 90 video frames (2 of them empty, as in the input), 5 skipped: 1 cut off, 3 damaged, 1 not a "
         "frame of the codec.",
         "Key frames: 9 of 90, flagged by the input's index (40 frames) and read from the bitstream (48)."},
    };
    for (const row& r : rows) {
        rebuild_input in;
        in.knowledge.truncated_chunks = r.cut + 2;  // two of another stream
        in.knowledge.truncated_of_stream[0] = r.cut;
        in.knowledge.truncated_of_stream[1] = 2;
        in.plan.video.input_stream = 0;
        in.plan.video.codec = video_codec::h264;
        in.plan.video.rate = {25, 1};
        std::string s = rebuild_summary(in, r.copy, "out.avi");
        EXPECT_EQ(s.substr(0, s.find('\n')), r.first) << r.name;
        EXPECT_NE(s.find("\n" + r.keys + "\n"), std::string::npos) << r.name << ":\n" << s;
    }
}

TEST(RebuildSummary, NamesEachAudioStream) {
    rebuild_input in;
    in.plan.video.input_stream = 0;
    in.plan.video.rate = {25, 1};
    audio_choice kept;
    kept.input_stream = 1;
    kept.output_stream = 1;
    kept.chunks = 12;
    kept.format = "AC-3, 48000 Hz, 6 channels, 384 kbit/s";
    kept.format_from = "the AC-3 frame headers";
    kept.start_from_video = true;
    audio_choice unknown;
    unknown.input_stream = 3;
    unknown.chunks = 7;
    in.plan.audio = {kept, unknown};
    copy_result copy;
    copy.frames = 10;
    copy.filled = 2;
    copy.audio = {{11, 1}, {0, 0}};
    std::string s = rebuild_summary(in, copy, "out.avi");
    EXPECT_EQ(s.substr(0, s.find('\n')),
              "Wrote out.avi: 10 video frames (2 of them empty where damage took pictures and left their sound), 0 skipped.");
    EXPECT_NE(s.find("\nAudio 01: AC-3, 48000 Hz, 6 channels, 384 kbit/s from the AC-3 frame headers, 11 chunks (1 "
                     "unreadable left out), its start set from the video before it.\n"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("\nAudio 03: left out: nothing tells its format (7 chunks); for PCM give --audio-format.\n"),
              std::string::npos)
        << s;
    in.options_no_audio = true;
    s = rebuild_summary(in, copy, "out.avi");
    EXPECT_NE(s.find("\nAudio 03: left out as --no-audio asks (7 chunks).\n"), std::string::npos) << s;
}

}  // namespace
