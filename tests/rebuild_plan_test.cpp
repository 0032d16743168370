// What avirebuild decides before it writes: whether a chunk is a whole
// frame, which properties the output gets and where each came from, and
// how the summary says so. The inputs are small synthetic AVI files, read
// from memory, or for the plan alone the walk's knowledge and the frames'
// evidence written by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "base/little_endian.h"
#include "rebuild/frame_check.h"
#include "rebuild/frame_evidence.h"
#include "rebuild/header_bounds.h"
#include "rebuild/rebuild_plan.h"
#include "rebuild/rebuild_tool.h"
#include "rebuild/reference_file.h"
#include "riff_builder.h"
#include "test_support.h"

namespace {

using test::bytes;

// A JPEG picture of 352 x 288: SOI, a baseline SOF of three components,
// the start of a scan, entropy-coded bytes (never 0xFF) and EOI.
bytes jpeg(std::size_t size, std::uint64_t seed) {
    // The header part is 35 bytes: SOI at 0, the SOF marker at 2 with its length at 4, the scan
    // header from 21 to 34. Height and width stand big-endian, 0x0120 = 288 and 0x0160 = 352.
    // Tests cut and zero pictures by these offsets: with_zeros(pic, 4, 400) wipes the SOF from its
    // length on and the whole scan header, while a run from 500 on lies in the entropy-coded
    // bytes.
    bytes f = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0x20, 0x01, 0x60, 0x03, 0x01, 0x22, 0x00,
               0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11,
               0x03, 0x11, 0x00, 0x3F, 0x00};
    // The seed alone fixes the bytes, so a picture is the same on each run. The loop's 1 + rng() %
    // 254 gives 1 to 254: no 0xFF that could read as a marker, and no zero either, so past the
    // header a zero is there because a test put it there.
    std::mt19937_64 rng(seed);
    while (f.size() + 2 < size) f.push_back(static_cast<unsigned char>(1 + rng() % 254));
    // The loop stops two bytes short of `size`, so EOI completes exactly `size` bytes. That holds
    // from 37 bytes on; a smaller request still gives 35 + 2 = 37.
    f.push_back(0xFF);
    f.push_back(0xD9);
    return f;
}

// An MPEG-4 VOP: its start code, the coding type (I or P) and payload.
bytes vop(std::size_t size, bool key, std::uint64_t seed) {
    // The top two bits of the byte behind the start code are the coding type: 0x10 is 00 01 0000,
    // an I-VOP, and 0x50 is 01 01 0000, a P-VOP.
    bytes f = {0, 0, 1, 0xB6, static_cast<unsigned char>(key ? 0x10 : 0x50)};
    // Payload bytes have their top bit set, so they lie in 0x80 to 0xFF. Without a 0 or a 1 among
    // them no second start code can arise, and no zero stands in the payload until a test writes
    // one. A size below 5 still gives the 5 bytes of the start code and type.
    std::mt19937_64 rng(seed);
    while (f.size() < size) f.push_back(static_cast<unsigned char>(0x80 | rng()));
    return f;
}

// `f` is taken by value, so the caller's frame stays whole and one good frame can serve many rows.
// The size does not change; the zeros replace bytes.
bytes with_zeros(bytes f, std::size_t at, std::size_t n) {
    // Nothing checks the range: at + n must not pass the end of `f`. The row with_zeros(pic, 1500,
    // 500) on 2000 bytes goes exactly to the end and so takes EOI with it.
    std::fill(f.begin() + static_cast<std::ptrdiff_t>(at), f.begin() + static_cast<std::ptrdiff_t>(at + n), 0);
    return f;
}

// In contrast to with_zeros, this lengthens the frame: what was there stays whole and the zeros
// come behind it, as with a writer that pads its chunks.
bytes padded_with_zeros(bytes f, std::size_t n) {
    f.resize(f.size() + n, 0);
    return f;
}

// Each row gives a chunk's bytes, what the index says of it and whether its end is loose, meaning
// no chunk was found behind it. The same bytes can get different verdicts by that last flag: a VOP
// with 300 zeros at its end is whole with a chunk behind it and damaged without one.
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
        bool overruled = false;  // the bitstream overrules the index
    };
    // Rows come in pairs that differ in one thing, so a failing one points at the rule it holds.
    // Zeros inside a JPEG scan are accepted in runs of 255 and 1000, but zeros that reach the end
    // and swallow EOI are not. For MPEG-4 a zeroed middle is damage even when stuffing at the end
    // would pass alone, so the first run found must not excuse a later one or the other way round.
    const std::vector<row> rows = {
        {"a JPEG picture", video_codec::mjpeg, pic, key_flag::unknown, false, frame_verdict::frame, true},
        {"a JPEG picture, no SOI", video_codec::mjpeg, bytes(pic.begin() + 2, pic.end()), key_flag::unknown, false,
         frame_verdict::no_frame, false},
        {"a JPEG picture with 255 zeros inside", video_codec::mjpeg, with_zeros(pic, 500, 255), key_flag::unknown, false,
         frame_verdict::frame, true},
        // A black picture's entropy-coded data is nearly all zeros.
        {"a JPEG picture with 1000 zeros in its scan", video_codec::mjpeg, with_zeros(pic, 500, 1000), key_flag::unknown,
         false, frame_verdict::frame, true},
        {"a JPEG picture whose headers are zeroed", video_codec::mjpeg, with_zeros(pic, 4, 400), key_flag::unknown, false,
         frame_verdict::damaged, false},
        {"a JPEG picture without its EOI", video_codec::mjpeg, bytes(pic.begin(), pic.end() - 2), key_flag::unknown,
         false, frame_verdict::damaged, false},
        {"a JPEG picture, then bytes that are no padding", video_codec::mjpeg, [&pic] {
             // EOI is present here but 300 bytes of 0x41 follow it. The rows below put 3000 zeros
             // in the same place and are whole, so what counts is what the bytes behind EOI are,
             // not that there are some.
             bytes b = pic;
             b.insert(b.end(), 300, 0x41);
             return b;
         }(),
         key_flag::unknown, false, frame_verdict::damaged, false},
        {"a JPEG picture padded behind EOI", video_codec::mjpeg, padded_with_zeros(pic, 3000), key_flag::unknown, false,
         frame_verdict::frame, true},
        {"a JPEG picture padded, no chunk behind", video_codec::mjpeg, padded_with_zeros(pic, 3000), key_flag::unknown,
         true, frame_verdict::frame, true},
        {"a JPEG picture whose tail is zeros", video_codec::mjpeg, with_zeros(pic, 1500, 500), key_flag::unknown, false,
         frame_verdict::damaged, false},
        {"an I-VOP", video_codec::mpeg4_part2, i_vop, key_flag::unknown, false, frame_verdict::frame, true},
        {"a P-VOP", video_codec::mpeg4_part2, p_vop, key_flag::unknown, false, frame_verdict::frame, false},
        {"an I-VOP the index calls key", video_codec::mpeg4_part2, i_vop, key_flag::key, false, frame_verdict::frame,
         true},
        {"a P-VOP the index calls delta", video_codec::mpeg4_part2, p_vop, key_flag::delta, false, frame_verdict::frame,
         false},
        // A VOP's coding type says exactly whether it is intra coded.
        {"a P-VOP the index calls key", video_codec::mpeg4_part2, p_vop, key_flag::key, false, frame_verdict::frame,
         false, true},
        {"an I-VOP the index calls delta", video_codec::mpeg4_part2, i_vop, key_flag::delta, false,
         frame_verdict::frame, true, true},
        {"a JPEG picture the index calls delta", video_codec::mjpeg, pic, key_flag::delta, false, frame_verdict::frame,
         false},
        {"a VOP ending in a zero, no chunk behind", video_codec::mpeg4_part2, with_zeros(i_vop, 1499, 1),
         key_flag::unknown, true, frame_verdict::damaged, false},
        {"a VOP ending in a zero, a chunk behind", video_codec::mpeg4_part2, with_zeros(i_vop, 1499, 1),
         key_flag::unknown, false, frame_verdict::frame, true},
        {"a VOP, no chunk behind", video_codec::mpeg4_part2, i_vop, key_flag::unknown, true, frame_verdict::frame, true},
        {"a VOP with a zeroed middle", video_codec::mpeg4_part2, with_zeros(i_vop, 100, 1000), key_flag::unknown, false,
         frame_verdict::damaged, false},
        {"a VOP ending in 300 zeros of stuffing, a chunk behind", video_codec::mpeg4_part2, padded_with_zeros(i_vop, 300),
         key_flag::unknown, false, frame_verdict::frame, true},
        {"a VOP ending in 300 zeros, no chunk behind", video_codec::mpeg4_part2, padded_with_zeros(i_vop, 300),
         key_flag::unknown, true, frame_verdict::damaged, false},
        {"a VOP with a zeroed middle and zeros at its end", video_codec::mpeg4_part2,
         padded_with_zeros(with_zeros(i_vop, 100, 1000), 300), key_flag::unknown, false, frame_verdict::damaged, false},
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
        // The verdict is compared for each row before the key flag is looked at, since the flag
        // has a meaning for some verdicts only.
        frame_check c = check_video_frame(r.codec, r.data.data(), r.data.size(), r.indexed, r.loose_end);
        EXPECT_EQ(c.verdict, r.verdict) << r.name;
        // For a damaged chunk or one that is no frame, the row's `key` is a mere filler and is not
        // compared. An empty chunk does have a key flag: the H.264 row indexed as key expects it
        // to stay key.
        if (c.verdict == frame_verdict::frame || c.verdict == frame_verdict::empty) {
            EXPECT_EQ(c.key, r.key) << r.name;
            // The flag is expected to come from the bitstream when the index is silent or is
            // overruled, and then for whole frames only. A P-VOP indexed as key gives key = false
            // from the bitstream. A JPEG picture indexed as delta keeps the index's word, so key =
            // false and key_from_bitstream = false. An empty chunk has no bitstream to ask.
            EXPECT_EQ(c.key_from_bitstream,
                      (r.indexed == key_flag::unknown || r.overruled) && c.verdict == frame_verdict::frame)
                << r.name;
        }
    }
}

// The search may step over the data in strides, so a run must be found at every alignment. The 300
// starting places are each tried with one byte less than the limit, the limit itself and 77 bytes
// more.
TEST(FrameCheck, ZeroRunsAtEveryPlace) {
    // A run of exactly the limit is found wherever it starts; one byte
    // shorter never is.
    for (std::size_t start = 0; start < 300; ++start) {
        for (std::size_t length : {zero_run_limit - 1, zero_run_limit, zero_run_limit + 77}) {
            bytes data(700, 0x5A);
            // The end is clamped to the 700 bytes, so the fill stays in the buffer whatever value
            // zero_run_limit has. length_there is then the run that is really in the data, and the
            // checks go by it and not by `length`.
            std::fill(data.begin() + static_cast<std::ptrdiff_t>(start),
                      data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), start + length)), 0);
            std::size_t length_there = std::min(data.size(), start + length) - start;
            // An offset outside the 700 bytes: if first_zero_run reported a run without setting
            // `at`, the comparison with `start` would fail. For a run that is too short the test
            // asks just for a result of 0 and leaves `at` open.
            std::size_t at = 12345;
            std::size_t run = first_zero_run(data.data(), data.size(), zero_run_limit, &at);
            if (length_there >= zero_run_limit) {
                // The result is the full length of the run, not the limit at which the search
                // could have stopped: limit + 77 zeros must come back as limit + 77.
                EXPECT_EQ(run, length_there) << start << " " << length;
                EXPECT_EQ(at, start) << start << " " << length;
            } else {
                EXPECT_EQ(run, 0u) << start << " " << length;
            }
        }
    }
    // The first of two runs.
    bytes data(2000, 1);
    // The run at 1500 is 400 bytes long and the one at 300 is 300 bytes. The search must return
    // the 300 at 300: the first run that reaches the limit, not the longest.
    std::fill(data.begin() + 1500, data.begin() + 1900, 0);
    std::fill(data.begin() + 300, data.begin() + 600, 0);
    std::size_t at = 0;
    EXPECT_EQ(first_zero_run(data.data(), data.size(), zero_run_limit, &at), 300u);
    EXPECT_EQ(at, 300u);
    // Of the same buffer only the first 100 bytes are passed, and they hold no zero. A nonzero
    // result would mean that the search read on past the size it was given. A size of 0 must be
    // taken too.
    EXPECT_EQ(first_zero_run(data.data(), 100, zero_run_limit, &at), 0u);
    EXPECT_EQ(first_zero_run(data.data(), 0, zero_run_limit, &at), 0u);
}

// check_small_video_frame is a shortcut that may decline to decide. The test holds it to two
// things: it decides exactly the frames it should, and what it decides equals check_video_frame's
// answer. A change to the full check that touches small frames must therefore be made in the quick
// one as well.
TEST(FrameCheck, SmallFramesDecidedInAFewLoadsAsTheFullCheckDecidesThem) {
    // Frames of 1 to 16 bytes of every codec: where the quick check
    // decides, its verdict and key are check_video_frame's, under every
    // index flag and either end; the bytes behind the frame (zeros, start
    // codes, noise) must not matter. The frames: the letters of the
    // benchmark's tiny chunks, any bytes, zeros, and the openings each
    // codec looks for (VOP, VOL and H.264 start codes, a NAL length, the
    // JPEG SOI and EOI, a DV header block) cut at every length and moved
    // along the frame.
    const bytes openings[] = {
        {0, 0, 1, 0xB6, 0x10, 0x44}, {0, 0, 1, 0xB6, 0x50}, {0, 0, 1, 0xB6, 0x90, 0, 0}, {0, 0, 1, 0x20, 0x08},
        {0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0xB6, 0x10}, {0, 0, 0, 1, 0x65, 0x88}, {0, 0, 1, 0x41, 0x9A},
        {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68}, {0, 0, 0, 5, 0x65, 0x88, 0x84, 0x21, 0x10},
        {0, 0, 0, 2, 0x41, 0x9A}, {0xFF, 0xD8, 0xFF, 0xD9}, {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 0, 0, 0xFF, 0xD9},
        {0xFF, 0xD8}, {0x1F, 0x07, 0x00, 0xBF, 0xFF, 0xFF}, {0, 0, 0, 0}, {0x80, 0, 0x80}};
    std::mt19937_64 rng(31);
    std::vector<bytes> frames;
    // For a size there are 300 made frames, one for every opening at every offset, and one of
    // zeros. Offsets near the end cut an opening short, so a frame can end in 0, 0, 1 without the
    // byte that would make it a VOP.
    for (std::size_t size = 1; size <= small_frame_max; ++size) {
        for (int i = 0; i < 300; ++i) {
            bytes f(size);
            for (unsigned char& b : f) {
                // `pick` weights the third kind of frame towards the bytes that make up start
                // codes and markers: out of eight values three give 0, one gives 1, one gives 0xFF
                // and three give a random byte. Uniform bytes would hardly ever form 0, 0, 1. It
                // is drawn for the other kinds too, so the order of draws is part of what the seed
                // 31 fixes.
                const unsigned pick = static_cast<unsigned>(rng() % 8);
                // The kind goes by i % 3, so a size gets 100 frames of each. The letters run from
                // 'e' to 'l' and hold no zero, which gives the quick check many frames it must
                // decide.
                b = i % 3 == 0   ? static_cast<unsigned char>('e' + rng() % 8)  // letters, as the benchmark's
                    : i % 3 == 1 ? static_cast<unsigned char>(rng())
                    : pick < 3   ? 0
                    : pick < 4   ? 1
                    : pick < 5   ? 0xFF
                                 : static_cast<unsigned char>(rng());
            }
            frames.push_back(f);
        }
        for (const bytes& o : openings) {
            for (std::size_t at = 0; at < size; ++at) {
                bytes f(size);
                // The filling is 0x80 to 0xFF, so a zero byte in these frames comes from the
                // opening alone. An opening without a zero, such as the bare SOI, thus leaves a
                // frame that the MPEG-4 and H.264 shortcut must decide.
                for (unsigned char& b : f) b = static_cast<unsigned char>(0x80 | rng());
                for (std::size_t i = 0; i < o.size() && at + i < size; ++i) f[at + i] = o[i];
                frames.push_back(f);
            }
        }
        frames.push_back(bytes(size, 0));
    }
    const video_codec codecs[] = {video_codec::unknown, video_codec::mpeg4_part2, video_codec::h264,
                                  video_codec::mjpeg,   video_codec::dv,          video_codec::raw};
    // What may lie behind a frame in memory: zeros that could pass for stuffing, start codes that
    // could complete one begun at the frame's end, and plain bytes. A frame ending in 0, 0, 1
    // followed by the frame's neighbour must not turn into a VOP.
    const bytes behind[] = {bytes(small_frame_max, 0), {0, 0, 1, 0xB6, 0x10, 0, 0, 1, 0xB6, 0x50, 0, 0, 0, 1, 0x65, 0},
                            bytes(small_frame_max, 0x66)};
    // The counts guard the test itself: if the quick check declined everything, the comparisons
    // below would be skipped and still pass. The condition further down lets two of the three
    // tails count, so a frame that is decided adds 2.
    std::size_t decided[2] = {0, 0};  // frames without and with a zero byte in MPEG-4
    auto hex = [](const bytes& f) {
        std::string s;
        for (unsigned char b : f) s += "0123456789abcdef"[b >> 4], s += "0123456789abcdef"[b & 15];
        return s;
    };
    for (const bytes& f : frames) {
        // A frame without a zero byte can hold no start code and no H.264 length prefix of this
        // size, which is why the expected answer for MPEG-4 and H.264 turns on this alone.
        const bool zero = std::find(f.begin(), f.end(), 0) != f.end();
        for (const bytes& tail : behind) {
            // The frame in a buffer of small_frame_max bytes and more, the
            // rest `tail`.
            bytes held = f;
            // The quick check is given the frame's size but may load past it, so the buffer must
            // be readable for small_frame_max bytes from its start. With the tail appended even a
            // frame of one byte has that room.
            held.insert(held.end(), tail.begin(), tail.end());
            for (video_codec codec : codecs) {
                for (key_flag indexed : {key_flag::unknown, key_flag::key, key_flag::delta}) {
                    frame_check quick;
                    // A result of false means undecided, not damaged, and the caller then has to
                    // run the full check. `quick` is read only after true.
                    const bool done = check_small_video_frame(codec, held.data(), f.size(), indexed, quick);
                    // Every frame of a few loads takes the quick verdict:
                    // MPEG-4 and H.264 without a zero byte, any JPEG that
                    // does not open with its SOI, every DV, raw and unknown.
                    const bool soi = f.size() >= 2 && f[0] == 0xFF && f[1] == 0xD8;
                    // || binds tighter than ?:, so the first question covers both MPEG-4 and
                    // H.264, then comes JPEG, and the last `true` stands for DV, raw and unknown.
                    // The expectation is exact in both directions: deciding a frame that belongs
                    // to the full check fails as much as declining an easy one.
                    const bool expect_done = codec == video_codec::mpeg4_part2 || codec == video_codec::h264 ? !zero
                                             : codec == video_codec::mjpeg                                ? !soi
                                                                                                          : true;
                    ASSERT_EQ(done, expect_done) << hex(f) << " codec " << static_cast<int>(codec);
                    if (codec == video_codec::mpeg4_part2 && indexed == key_flag::unknown && tail[0] == 0) {
                        decided[zero ? 1 : 0] += done ? 1 : 0;
                    }
                    if (!done) continue;
                    // The quick check has no loose_end parameter, so what it decides has to be
                    // right for both ends. A frame whose verdict depends on the end must be one it
                    // declines.
                    for (bool loose_end : {false, true}) {
                        // The full check gets the frame in its own buffer of exactly f.size()
                        // bytes, without the tail. A difference between the two can then also show
                        // that the quick check let bytes behind the frame count.
                        const frame_check full = check_video_frame(codec, f.data(), f.size(), indexed, loose_end);
                        ASSERT_EQ(quick.verdict, full.verdict)
                            << hex(f) << " codec " << static_cast<int>(codec) << " loose " << loose_end;
                        ASSERT_EQ(quick.key, full.key) << hex(f) << " codec " << static_cast<int>(codec);
                        ASSERT_EQ(quick.key_from_bitstream, full.key_from_bitstream)
                            << hex(f) << " codec " << static_cast<int>(codec);
                    }
                }
            }
        }
    }
    // The first bound shows that many frames without a zero went the quick way. The second,
    // exactly 0, shows that no MPEG-4 frame with a zero byte did.
    EXPECT_GT(decided[0], 2000u);
    EXPECT_EQ(decided[1], 0u);
}

// A DV frame of one, two or four channels of 10 (525 lines) or 12 (625)
// DIF sequences, every block with the ID of its place, the header's DSF
// set for 625 lines and reserved bits, and payload bytes never zero but for
// the audio blocks (silence).
bytes dif_frame(bool pal, std::size_t channels, std::uint64_t seed) {
    // A DIF sequence is 150 blocks of 80 bytes, 12000 bytes. One channel therefore has 10 x 12000
    // = 120000 bytes for 525 lines and 12 x 12000 = 144000 for 625, and two channels of 625 lines
    // have 288000.
    const std::size_t sequences = pal ? 12 : 10;
    bytes f(channels * sequences * 150 * 80);
    std::mt19937_64 rng(seed);
    for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t seq = 0; seq < sequences; ++seq) {
            for (std::size_t block = 0; block < 150; ++block) {
                // Channels follow one another whole, each with its sequences in order. Block 100
                // of sequence 4 in channel 0 is block 4 x 150 + 100 = 700 of the frame, at byte
                // 56000.
                unsigned char* b = &f[((c * sequences + seq) * 150 + block) * 80];
                unsigned section = 0, number = 0;
                if (block == 0) {
                    // The 150 blocks are 1 header, 2 subcode, 3 VAUX and then 9 groups of 16, an
                    // audio block followed by 15 video blocks: 6 + 9 x 16 = 150. The numbers start
                    // again at 0 in each section.
                    section = 0;
                } else if (block < 3) {
                    section = 1, number = static_cast<unsigned>(block - 1);
                } else if (block < 6) {
                    section = 2, number = static_cast<unsigned>(block - 3);
                } else if ((block - 6) % 16 == 0) {
                    section = 3, number = static_cast<unsigned>((block - 6) / 16);
                } else {
                    // The video blocks are counted without the audio blocks between them. Block 7
                    // is number 0 x 15 + 1 - 1 = 0, and the last, block 149, is 143 / 16 = 8
                    // groups of 15 and 15 - 1 more, so 134.
                    section = 4, number = static_cast<unsigned>((block - 6) / 16 * 15 + (block - 6) % 16 - 1);
                }
                // The first ID byte has the section in its top three bits. The low five are filler
                // that differs between sections, so a check that compares the whole byte with one
                // fixed value would fail here.
                b[0] = static_cast<unsigned char>(section << 5 | (section <= 1 ? 0x1F : 0x16));
                // The second ID byte holds the sequence in its high nibble. Bit 3 tells the
                // channels of a pair apart, and the low bits tell the first pair from the second:
                // channels 0 to 3 end in 0x07, 0x0F, 0x03 and 0x0B. The same sequence number thus
                // occurs in several channels with a different byte.
                b[1] = static_cast<unsigned char>(seq << 4 | (c % 2) << 3 | (c < 2 ? 0x07 : 0x03));
                b[2] = static_cast<unsigned char>(number);
                for (std::size_t i = 3; i < 80; ++i) {
                    // Of an audio block the 72 bytes from 8 on are zero and bytes 3 to 7 are not.
                    // Silence therefore gives many zero runs in a whole frame, all shorter than a
                    // block and none touching an ID. Header blocks are filled with 0xFF, the other
                    // sections with 1 to 255.
                    b[i] = section == 3 && i >= 8 ? 0 : section == 0 ? 0xFF : static_cast<unsigned char>(1 + rng() % 255);
                }
                // Written after the loop, which would otherwise overwrite it with 0xFF. The top
                // bit is the DSF: 0xBF has it set for 625 lines, 0x3F has it clear for 525, and
                // the other bits do not differ. Each sequence's header carries it.
                if (section == 0) b[3] = pal ? 0xBF : 0x3F;
            }
        }
    }
    return f;
}

// `n` must not be larger than the frame; nothing checks it.
bytes cut_to(const bytes& f, std::size_t n) { return bytes(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(n)); }

// DV frames have a fixed size and an ID in each block, so damage can be told without decoding. The
// rows try both: sizes that do not fit the structure, and frames of the right size whose blocks
// are zeroed, moved or misnumbered.
TEST(FrameCheck, DvIsWholeByItsDifStructure) {
    const bytes pal = dif_frame(true, 1, 1);
    const bytes ntsc = dif_frame(false, 1, 2);
    const bytes dv50 = dif_frame(true, 2, 3);
    const bytes hd = dif_frame(false, 4, 4);
    bytes swapped = pal;  // two DIF sequences in the wrong order
    // Exchanges bytes 0 to 11999 with 12000 to 23999, sequences 0 and 1. The size, the DSF and the
    // order within a sequence all stay right, so only the sequence numbers can give it away.
    std::swap_ranges(swapped.begin(), swapped.begin() + 12000, swapped.begin() + 12000);
    bytes pal_as_ntsc = pal;  // the DSF says 525 lines, the frame has 12 sequences
    // Byte 3 of the first block alone. The headers of the other 11 sequences still say 625 lines,
    // so the first header against the size is what is tested.
    pal_as_ntsc[3] = 0x3F;
    bytes one_id = pal;  // one block's number wrong
    // Block 700 is block 100 of sequence 4, a video block of number 5 x 15 + 14 - 1 = 88. Flipping
    // the lowest bit makes it 89, which is a valid number but not the one for its place.
    one_id[80 * 700 + 2] ^= 1;
    bytes zero_header = pal;  // the first block, header of the frame, zeroed
    // Unlike the zeroed block rows further in, this takes away the DSF from which the expected
    // size is read, so the check must also cope with a first block that says nothing.
    std::fill_n(zero_header.begin(), 80, 0);
    struct row {
        const char* name;
        bytes data;
        bool loose_end;
        frame_verdict verdict;
    };
    // Cutting at 120000 is the hard case among the sizes: it is a whole 525-line frame's length
    // and ends on a sequence, yet the DSF asks for 144000. Among the zeroed ones it is the audio
    // block: its payload was zero before, so the lost ID in its first three bytes is the sign. The
    // row ending in a zero shows that the loose-end rule for VOPs does not apply to DV.
    const std::vector<row> rows = {
        {"a whole 625/50 frame", pal, false, frame_verdict::frame},
        {"a whole 525/60 frame", ntsc, false, frame_verdict::frame},
        {"a whole 50 Mbit/s frame", dv50, false, frame_verdict::frame},
        {"a whole four-channel frame", hd, false, frame_verdict::frame},
        {"a whole frame, no chunk behind", pal, true, frame_verdict::frame},
        // Silence in every audio block: zeros there are data.
        {"a whole frame ending in a zero, no chunk behind", with_zeros(pal, pal.size() - 1, 1), true,
         frame_verdict::frame},
        {"a frame cut in a block", cut_to(pal, 100000 + 40), false, frame_verdict::damaged},
        {"a frame cut at a block", cut_to(pal, 100000), false, frame_verdict::damaged},
        {"a frame cut at a sequence", cut_to(pal, 120000), false, frame_verdict::damaged},
        {"a frame and a block more", padded_with_zeros(pal, 80), false, frame_verdict::damaged},
        {"one channel of a 50 Mbit/s frame and half the other", cut_to(dv50, 144000 + 72000), false,
         frame_verdict::damaged},
        {"a run of three zeroed blocks", with_zeros(pal, 80 * 500, 240), false, frame_verdict::damaged},
        {"one zeroed block", with_zeros(pal, 80 * 777, 80), false, frame_verdict::damaged},
        {"one zeroed audio block", with_zeros(pal, 80 * 6, 80), false, frame_verdict::damaged},
        {"a zeroed header block at the start", zero_header, false, frame_verdict::damaged},
        {"a zeroed header block of a later sequence", with_zeros(pal, 12000 * 5, 80), false, frame_verdict::damaged},
        {"a zeroed aligned 4 KiB piece", with_zeros(pal, 4096 * 7, 4096), false, frame_verdict::damaged},
        {"a zeroed 4 KiB piece in a 50 Mbit/s frame", with_zeros(dv50, 4096 * 50, 4096), false,
         frame_verdict::damaged},
        {"a zeroed 512-byte sector", with_zeros(ntsc, 512 * 111, 512), false, frame_verdict::damaged},
        {"a zeroed tail", with_zeros(pal, pal.size() - 4096, 4096), true, frame_verdict::damaged},
        {"two sequences swapped", swapped, false, frame_verdict::damaged},
        {"a block number out of place", one_id, false, frame_verdict::damaged},
        {"a DSF that does not fit the size", pal_as_ntsc, false, frame_verdict::damaged},
    };
    for (const row& r : rows) {
        // The index is given as unknown, so the key flag must come from the codec itself: a whole
        // DV frame stands alone and is expected to be key.
        frame_check c = check_video_frame(video_codec::dv, r.data.data(), r.data.size(), key_flag::unknown, r.loose_end);
        EXPECT_EQ(c.verdict, r.verdict) << r.name;
        if (c.verdict == frame_verdict::frame) {
            EXPECT_TRUE(c.key) << r.name;
        }
    }
    // The blocks of the first bytes of a frame, for a frame of the size its
    // chunk gives.
    EXPECT_TRUE(dif_blocks_in_order(pal.data(), 65536, pal.size()));
    // 65536 bytes are 819 whole blocks and 16 bytes more, so the check must take a start that ends
    // inside a block. The third argument is the size of the whole frame, from which the number of
    // channels follows; the data itself ends much earlier.
    EXPECT_TRUE(dif_blocks_in_order(dv50.data(), 65536, dv50.size()));
    // The blocks are in order, but 143920 bytes is the size of no DV frame, and that alone must
    // make the answer false.
    EXPECT_FALSE(dif_blocks_in_order(pal.data(), 65536, pal.size() - 80));
    // Byte 8000 starts block 100, which lies within the 65536 bytes looked at, so its lost ID must
    // be seen.
    EXPECT_FALSE(dif_blocks_in_order(with_zeros(pal, 8000, 80).data(), 65536, pal.size()));
    // The size a frame ought to have is told by its header: 10 sequences of 12000 bytes for 525
    // lines and 12 for 625.
    EXPECT_EQ(dv_frame_bytes(ntsc.data(), ntsc.size()), 120000u);
    EXPECT_EQ(dv_frame_bytes(pal.data(), pal.size()), 144000u);
}

// An AVI with one video stream: its strh/strf as given (a strl without
// either where they are empty), `frames` as its 00dc chunks, and an idx1.
struct file_spec {
    // An empty avih, strh or strf means that the chunk is not written at all, not that it is
    // written with no bytes. A row of a test lists the surviving parts and puts {} for the lost
    // ones.
    bytes avih;
    bytes strh;
    bytes strf;
    std::vector<bytes> frames;
    // A second video stream. make_file still writes a single stream list, so this stream has no
    // header of its own in the file.
    std::vector<bytes> other_frames;  // 01dc chunks behind them
};

// One stream list: its strh and strf, either left out where empty.
struct strl_spec {
    bytes strh, strf;
};

// An AVI of these stream lists (and avih where given), `frames` as its
// 00dc chunks and `other_frames` as 01dc chunks behind them.
bytes avi_of(const bytes& avih, const std::vector<strl_spec>& strls, const std::vector<bytes>& frames,
             const std::vector<bytes>& other_frames = {}) {
    // begin and end must pair up: the first end below closes a strl or hdrl, the last two close
    // movi and then RIFF. Nothing is written behind the movi list.
    riff::builder f;
    f.begin("RIFF", "AVI ");
    f.begin("LIST", "hdrl");
    if (!avih.empty()) f.add("avih", avih);
    // A strl is written even when both its chunks are empty, as an empty list. It still takes its
    // place, which matters because streams are matched to their lists by order.
    for (const strl_spec& s : strls) {
        f.begin("LIST", "strl");
        if (!s.strh.empty()) f.add("strh", s.strh);
        if (!s.strf.empty()) f.add("strf", s.strf);
        f.end();
    }
    f.end();
    f.begin("LIST", "movi");
    // The chunks of stream 0 come first and those of stream 1 behind them all, so the two streams
    // are not interleaved in such a file.
    for (const bytes& b : frames) f.add("00dc", b);
    for (const bytes& b : other_frames) f.add("01dc", b);
    f.end();
    f.end();
    return f.b;
}

// There is one strl in the file whatever the spec says. A spec of frames alone gives a header list
// with one empty stream list in it, not a file without hdrl.
bytes make_file(const file_spec& s) { return avi_of(s.avih, {{s.strh, s.strf}}, s.frames, s.other_frames); }

// The source is made over the caller's bytes by pointer and length, so `file` has to live as long
// as this call. Header walk, frame evidence and plan are all run by learn_input, in contrast to
// the RebuildPlanAlone tests, which call plan_rebuild with records made by hand.
rebuild_input learn(const bytes& file, const plan_overrides& o = {}) {
    byte_source source = memory_byte_source(file.data(), file.size());
    return learn_input(source, o);
}

// The i-th picture has 400 + 10 i bytes and the seed i, so no two are alike. They are all 352 x
// 288, the size the plan should report when it comes from the bitstream.
std::vector<bytes> jpegs(int n) {
    std::vector<bytes> out;
    for (int i = 0; i < n; ++i) out.push_back(jpeg(400 + static_cast<std::size_t>(i) * 10, static_cast<std::uint64_t>(i)));
    return out;
}

// Fourteen 32-bit fields, 56 bytes. The frame time is in microseconds: 40000 is 25 fps and 41708
// is near 24000/1001. The 0x10 is the flag for an index; the 10 frames and 1 stream are fixed and
// need not match the file a test builds.
bytes avih_of(std::uint32_t micro_sec, std::uint32_t width, std::uint32_t height) {
    return riff::le_fields({micro_sec, 0, 0, 0x10, 10, 0, 1, 0, width, height, 0, 0, 0, 0});
}

// For each property the sources are tried in an order and the first with a usable value wins:
// command line, stream header, main header, bitstream, fallback. The headers here disagree on
// purpose, 640x480 in strf, 320x240 in strh, 160x120 in avih and 352x288 in the frames, so the
// size alone shows which one was taken.
TEST(RebuildPlan, PropertiesFromTheBestEvidence) {
    bytes strh = riff::strh("vids", "mjpg", 1001, 30000, 10, 0);  // rcFrame 320x240
    // Scale and rate are both 0: the header survives, but its frame rate tells nothing and the
    // next source has to be asked.
    bytes strh_no_rate = riff::strh("vids", "mjpg", 0, 0, 10, 0);
    // rcFrame is the last 8 of the 56 bytes. Cut at 48, the header still has its handler and rate,
    // so it goes on giving those two while the size must come from elsewhere.
    bytes strh_short = bytes(strh.begin(), strh.begin() + 48);  // no rcFrame
    struct row {
        const char* name;
        file_spec file;
        plan_overrides overrides;
        std::string size, size_from, rate, rate_from, fourcc, fourcc_from;
    };
    // The values differ from those in the file, so that none of them can come out right by chance.
    plan_overrides all;
    all.size_given = true;
    all.width = 1920;
    all.height = 1080;
    all.fps_given = true;
    all.fps = {25, 1};
    all.fourcc = "AVRN";
    // The row without a header shows two kinds of outcome: the size and code come from the JPEG
    // SOF, while the rate is the fallback of 30 with an empty source, since a JPEG picture states
    // no rate. An empty source is how the plan says that a value is a default.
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
        // -1 would mean that no video stream was found, and the comparisons below would then be
        // about a plan that has none.
        ASSERT_GE(v.input_stream, 0);
        EXPECT_EQ(std::to_string(v.width) + "x" + std::to_string(v.height), r.size);
        EXPECT_EQ(v.size_from, r.size_from);
        EXPECT_EQ(rate_text(v.rate), r.rate);
        EXPECT_EQ(v.rate_from, r.rate_from);
        // The code is read as a C string, so v.fourcc must hold a terminating zero behind its four
        // characters.
        EXPECT_EQ(std::string(v.fourcc), r.fourcc);
        EXPECT_EQ(v.fourcc_from, r.fourcc_from);

        // The output's headers say the same.
        ASSERT_EQ(in.plan.layout.streams.size(), 1u);
        // The choice and the layout are separate records: the summary reads one and the writer the
        // other. In the stream header the rate is the numerator and the scale the denominator, so
        // 29.97 fps is 30000 over 1001.
        const vavi_stream& s = in.plan.layout.streams[0];
        EXPECT_EQ(s.header.rate, v.rate.num);
        EXPECT_EQ(s.header.scale, v.rate.den);
        // The first 40 bytes are the BITMAPINFOHEADER, with the width at 4, the height at 8 and
        // the codec's code at 16. The check guards the reads at those offsets.
        ASSERT_GE(s.format.size(), 40u);
        EXPECT_EQ(test::le32(s.format, 4), static_cast<std::uint32_t>(v.width));
        EXPECT_EQ(test::le32(s.format, 8), static_cast<std::uint32_t>(v.height));
        EXPECT_EQ(test::fourcc(s.format, 16), r.fourcc);
        EXPECT_EQ(in.plan.layout.main_header.width, v.width);
        EXPECT_EQ(in.plan.layout.main_header.height, v.height);
    }
}

// Two files with the larger stream once second and once first, so neither the lowest nor the
// highest stream number can pass for the rule.
TEST(RebuildPlan, TheVideoStreamWithTheMostFramesIsKept) {
    rebuild_input in = learn(make_file({{}, {}, {}, jpegs(3), jpegs(5)}));
    EXPECT_EQ(in.plan.video.input_stream, 1);
    EXPECT_EQ(in.plan.video.chunks, 5);
    // output_of is indexed by the input's stream number and gives the output's. The kept video is
    // stream 0 of the output even when it was stream 1 of the input, and -1 marks a stream that is
    // not copied.
    EXPECT_EQ(in.plan.output_of[1], 0);
    EXPECT_EQ(in.plan.output_of[0], -1);
    in = learn(make_file({{}, {}, {}, jpegs(4), jpegs(2)}));
    EXPECT_EQ(in.plan.video.input_stream, 0);
    EXPECT_EQ(in.plan.video.chunks, 4);
}

// With sound alone there is nothing to rebuild around. The plan reports that through input_stream
// = -1 and an empty layout, so a caller must test for it before it writes.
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
    // The header gives 128 kbit/s and 44100 Hz without padding, so a frame is 144 x 128000 / 44100
    // = 417 bytes, rounded down. The filling 0x55 can start no frame header, which leaves the one
    // at offset 0.
    bytes f = {0xFF, 0xFB, 0x90, 0x44};
    f.resize(417, 0x55);
    return f;
}

// Pictures and, after each, a chunk of every audio stream given: 01wb one
// MP3 frame each, 02wb bytes that state no format. No header list.
bytes file_with_sound(int frames, bool mp3, bool pcm) {
    // No hdrl is written, so the formats must be found in the chunks. The streams keep their
    // numbers when one is left out: with `pcm` alone the sound would be stream 2 and there would
    // be no stream 1.
    riff::builder f;
    f.begin("RIFF", "AVI ");
    f.begin("LIST", "movi");
    const std::vector<bytes> pictures = jpegs(frames);
    for (const bytes& p : pictures) {
        f.add("00dc", p);
        if (mp3) f.add("01wb", mp3_frame());
        // 1764 bytes are 441 sample frames of 16-bit stereo, 10 ms at 44100 Hz, but nothing in
        // them says so.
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
    // The byte rate is the bit rate over 8: 128000 / 8 = 16000.
    EXPECT_EQ(w.avg_bytes_per_sec, 16000u);
    // 12 extra bytes behind the 18 of WAVEFORMATEX make the 30 bytes of an MPEGLAYER3WAVEFORMAT.
    // The reads below are at its ID, block size and frames per block.
    ASSERT_EQ(w.extra_size, 12);
    ASSERT_EQ(out.format.size(), 30u);
    EXPECT_EQ(out.format[18] | out.format[19] << 8, 1);       // MPEG audio
    EXPECT_EQ(out.format[24] | out.format[25] << 8, 417);     // bytes of a block
    EXPECT_EQ(out.format[26] | out.format[27] << 8, 1);       // frames of a block

    // The option describes PCM without reference to a stream. It must fill in for stream 2, which
    // tells nothing, and leave stream 1 alone.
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
    // Sound with a fixed sample size is timed by bytes: 2 channels of 2 bytes make a block of 4,
    // and 44100 x 4 = 176400 bytes a second. Scale and sample_size are both the block, so one unit
    // is one sample frame.
    EXPECT_EQ(in.plan.layout.streams[2].header.scale, 4);
    EXPECT_EQ(in.plan.layout.streams[2].header.rate, 176400);
    EXPECT_EQ(in.plan.layout.streams[2].header.sample_size, 4);

    plan_overrides none;
    none.no_audio = true;
    in = learn(file_with_sound(8, true, false), none);
    // The stream is still listed, so that the summary can name it as left out; just its
    // output_stream is -1 and the layout has the video alone.
    ASSERT_EQ(in.plan.audio.size(), 1u);
    EXPECT_EQ(in.plan.audio[0].output_stream, -1);
    EXPECT_EQ(in.plan.layout.streams.size(), 1u);
}

// Four bytes that look like an MPEG frame header turn up by chance in sound of other formats. The
// plan therefore wants most of the chunks probed to agree before it names a format.
TEST(RebuildPlan, OneLookAlikeFrameHeaderIsNoFormat) {
    // Audio bytes that hold a frame header once, in one chunk of many.
    riff::builder f;
    f.begin("RIFF", "AVI ");
    f.begin("LIST", "movi");
    const std::vector<bytes> pictures = jpegs(8);
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        f.add("00dc", pictures[i]);
        bytes noise(900, 0x23);
        // The two headers are 427 - 10 = 417 bytes apart, exactly one frame, so within this chunk
        // the second confirms the first. The look-alike is thus as good as one can be in a single
        // chunk, and what must reject it is that the other 7 chunks have none.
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

// Decoders look for the codec's setup data behind the 40-byte header of the strf. Where the strf
// is lost, it is collected from the frames and put there, and a strf that still has its own extra
// bytes is left as it is.
TEST(RebuildPlan, SetupHeadersOfTheFramesGoIntoAFormatThatHasNone) {
    // MPEG-4: a sequence, object and layer header in front of the first
    // VOP; they come out of the frame as they were.
    bytes vol = {0, 0, 1, 0xB0, 0xF5, 0, 0, 1, 0xB5, 0x09, 0, 0, 1, 0x00, 0, 0, 1, 0x20, 0x08, 0xC8, 0x0D, 0x40};
    bytes first = vol;
    test::append(first, vop(300, true, 9));
    std::vector<bytes> frames = {first};
    // The other VOPs carry no setup headers, so what ends up in the format can come from the first
    // frame alone.
    for (int i = 1; i < 6; ++i) frames.push_back(vop(200, false, static_cast<std::uint64_t>(i)));
    rebuild_input in = learn(make_file({{}, {}, {}, frames, {}}));
    ASSERT_EQ(in.plan.layout.streams.size(), 1u);
    const bytes& format = in.plan.layout.streams[0].format;
    // The setup is 22 bytes, so the format has 62. The size field at its start must say 62 and not
    // 40, since it covers the extra bytes as well.
    ASSERT_EQ(format.size(), 40 + vol.size());
    EXPECT_EQ(test::le32(format, 0), format.size());
    EXPECT_TRUE(std::equal(vol.begin(), vol.end(), format.begin() + 40));

    // H.264: the parameter sets among the first frame's NAL units, each
    // behind a four-byte start code; the slice and SEI stay out.
    bytes sps = {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00, 0xA0, 0x47};
    bytes pps = {0x68, 0xCE, 0x3C, 0x80};
    // The first frame is put together as SPS, SEI, PPS and slice. The start codes of SPS and PPS
    // have four bytes and those of SEI and slice three, so the end of one unit must be found
    // before either kind and no zero of the next start code may stick to the unit in front.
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
    // SPS and PPS with their start codes make 4 + 8 + 4 + 4 = 20 bytes. The SEI lies between the
    // two in the frame, so copying one stretch from the first to the last would not pass.
    bytes expected = {0, 0, 0, 1};
    test::append(expected, sps);
    test::append(expected, {0, 0, 0, 1});
    test::append(expected, pps);
    const bytes& f2 = in.plan.layout.streams[0].format;
    ASSERT_EQ(f2.size(), 40 + expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), f2.begin() + 40));

    // A format that survived keeps its own extra bytes.
    bytes strf = riff::bitmap_info(320, 240, "XVID");
    // Byte 0 is the low byte of the header's size field: 40 becomes 44 to cover the four bytes
    // appended. The frames used here carry a setup header of their own, so an equal format shows
    // that it did not replace or join these bytes.
    strf[0] = 44;
    test::append(strf, {1, 2, 3, 4});
    in = learn(make_file({{}, riff::strh("vids", "XVID", 1, 25, 1, 0), strf, frames, {}}));
    EXPECT_EQ(in.plan.layout.streams[0].format, strf);
}

// Believing a wrong header would make each frame fail the check of its codec and leave an empty
// output. The plan sets the codec to unknown instead, for which any bytes pass as a frame, but
// keeps the header's code in the output.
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

// ---- The plan alone, from records written by hand: no file, no reading.

// The structure of an input as the walk keeps it: the header list of video
// stream 0 (a part left empty did not survive) and `frames` video chunks.
struct walked {
    // Stands for a file without building one. An empty part is a lost chunk, and `frames` gives
    // the number of video chunks that knowledge_of lists.
    bytes avih;
    bytes strh;
    bytes strf;
    int frames = 10;
};

void add_chunks(avi_knowledge& k, int stream, chunk_class kind, int n, std::uint32_t size) {
    for (int i = 0; i < n; ++i) {
        stream_chunk c;
        // The first chunk stands at 12, behind the 12 bytes of a RIFF header; each further one
        // follows the last by its 8-byte header and its size. Chunks of 1000 bytes lie at 12,
        // 1020, 2028. Odd sizes get no padding byte, so 417-byte chunks are 425 apart.
        c.offset = k.chunks.empty() ? 12 : k.chunks.back().offset + 8 + k.chunks.back().size;
        c.size = size;
        c.stream = static_cast<std::uint8_t>(stream);
        c.kind = kind;
        k.chunks.push_back(c);
    }
}

// Changes the chunks listed in `k` as `edit` does to a vector of them.
template <typename Edit>
void edit_chunks(avi_knowledge& k, Edit edit) {
    // The chunks are copied out, edited and pushed back in order, so an edit can set sizes and
    // flags or drop chunks. Offsets are not worked out again: after a change of size they no
    // longer follow from the sizes in front.
    std::vector<stream_chunk> chunks(k.chunks.begin(), k.chunks.end());
    edit(chunks);
    k.chunks.clear();
    for (const stream_chunk& c : chunks) k.chunks.push_back(c);
}

// An empty part leaves its has_ flag off, and that flag, not an empty record, is how the plan sees
// that a chunk is lost. With both parts empty the description still takes up a stream's place.
stream_description strl_of(const bytes& strh, const bytes& strf) {
    stream_description s;
    if (!strh.empty()) {
        s.has_header = true;
        s.header = parse_stream_header(strh.data(), strh.size());
    }
    if (!strf.empty()) {
        s.has_format = true;
        s.format = strf;
    }
    return s;
}

// A header copy is made when there is an avih or a strh. A strf given without either is not passed
// on, so a case that needs the format alone has to build its records itself.
avi_knowledge knowledge_of(const walked& w) {
    avi_knowledge k;
    if (!w.avih.empty() || !w.strh.empty()) {
        header_copy copy;
        copy.found_hdrl = true;
        copy.has_main_header = !w.avih.empty();
        // Also called for an empty avih, with a size of 0, so the parser must take that.
        // has_main_header tells the plan whether the result means anything.
        copy.main = parse_main_header(w.avih.data(), w.avih.size());
        copy.streams.push_back(strl_of(w.strh, w.strf));
        k.headers.push_back(copy);
    }
    // The video is stream 0, with chunks of 1000 bytes that no index has flagged. Tests add their
    // audio streams behind these as 1 and 2.
    add_chunks(k, 0, chunk_class::video_frame, w.frames, 1000);
    return k;
}

video_props props_of(video_codec codec, std::int32_t width, std::int32_t height, std::uint32_t num, std::uint32_t den,
                     const char* fourcc, const char* source) {
    video_props p;
    p.codec = codec;
    p.width = width;
    p.height = height;
    p.rate_num = num;
    p.rate_den = den;
    // Copies the characters without a terminator, so it counts on p.fourcc being zeroed by its own
    // initialisation. An empty string leaves the code empty, which frames_said reads as a
    // bitstream that was not recognised.
    std::memcpy(p.fourcc, fourcc, std::strlen(fourcc));
    p.source = source;
    return p;
}

// What the frames of stream 0 said: `props` from their bitstream (found
// where it gives a code), and a sample of `sampled` frames of which
// `fitting` read as frames of `fits` and none as any other codec's, the
// same number read strictly, to their picture headers, unless `strictly`
// says how many.
frame_evidence frames_said(const video_props& props, int sampled, video_codec fits, int fitting, int strictly = -1) {
    // Three counts are kept for a codec: frames that fit it, frames built as its syntax asks, and
    // frames read down to their picture headers. Without `strictly` they are equal. A codec that
    // is not among sampled_codecs, such as unknown, matches no entry, and its counts stay as they
    // were.
    frame_evidence e;
    e.video_stream = 0;
    e.bitstream.props = props;
    // `found` follows from the code alone. Evidence can therefore name a codec in its props and
    // still have found nothing, as a header's codec for which no frame fitted.
    e.bitstream.found = props.fourcc[0] != '\0';
    e.sample.frames = sampled;
    for (std::size_t i = 0; i < sampled_codec_count; ++i) {
        if (sampled_codecs[i] != fits) continue;
        e.sample.fitting[i] = fitting;
        e.sample.structure[i] = fitting;
        e.sample.pictures[i] = strictly >= 0 ? strictly : fitting;
    }
    return e;
}

// The same, with `built` frames built as frames of `fits` and `pictures`
// of them read to their picture headers.
frame_evidence strictly_said(const video_props& props, int sampled, video_codec fits, int built, int pictures) {
    // strictly_said(sps, 10, h264, 10, 4) gives 10 sampled, 10 built and 4 read to the picture
    // header. The gap between the last two is what tells a real stream from bytes that merely have
    // the outer form.
    frame_evidence e = frames_said(props, sampled, fits, built, pictures);
    for (std::size_t i = 0; i < sampled_codec_count; ++i) {
        if (sampled_codecs[i] == fits) e.sample.structure[i] = built;
    }
    return e;
}

// Takes the evidence by value and hands it back, so calls can be nested in a table's row. The rate
// goes in as a fraction, 24000 over 1001, beside the one that the codec's header may state in
// props.
frame_evidence with_clock(frame_evidence e, std::uint32_t num, std::uint32_t den) {
    e.bitstream.clock_num = num;
    e.bitstream.clock_den = den;
    return e;
}

// The plan must use frame evidence just for the stream it was taken from. A number other than the
// chosen stream's lets a row test that.
frame_evidence of_stream(frame_evidence e, int stream) {
    e.video_stream = stream;
    return e;
}

// The video a plan chose, as a row of a table states it ("640x480", "the
// stream header", "30000/1001", ...), and its output headers saying the
// same.
void expect_video(const rebuild_plan& plan, const std::string& size, const std::string& size_from,
                  const std::string& rate, const std::string& rate_from, const std::string& fourcc,
                  const std::string& fourcc_from) {
    const video_choice& v = plan.video;
    EXPECT_EQ(std::to_string(v.width) + "x" + std::to_string(v.height), size);
    EXPECT_EQ(v.size_from, size_from);
    // Compares the fraction itself and not its text, so 30000/1001 and a decimal near it are told
    // apart.
    EXPECT_EQ(std::to_string(v.rate.num) + "/" + std::to_string(v.rate.den), rate);
    EXPECT_EQ(v.rate_from, rate_from);
    EXPECT_EQ(std::string(v.fourcc), fourcc);
    EXPECT_EQ(v.fourcc_from, fourcc_from);
    // One stream exactly: this helper is for plans without sound.
    ASSERT_EQ(plan.layout.streams.size(), 1u);
    const vavi_stream& s = plan.layout.streams[0];
    EXPECT_EQ(s.header.rate, v.rate.num);
    EXPECT_EQ(s.header.scale, v.rate.den);
    ASSERT_GE(s.format.size(), 40u);
    EXPECT_EQ(test::le32(s.format, 4), static_cast<std::uint32_t>(v.width));
    EXPECT_EQ(test::le32(s.format, 8), static_cast<std::uint32_t>(v.height));
    // The code is compared as a 32-bit word, so raw video, whose code is four zero bytes, can be
    // checked in the same way as one with letters.
    EXPECT_EQ(test::le32(s.format, 16), get_le32(v.fourcc));
    EXPECT_EQ(plan.layout.main_header.width, v.width);
    EXPECT_EQ(plan.layout.main_header.height, v.height);
}

// Covers the whole order of sources for the picture's properties, and the threshold at which the
// frames are believed about their codec. A row states the source next to the value, since a right
// value from the wrong place would give a wrong summary.
TEST(RebuildPlanAlone, VideoFromHeaderBitstreamOrFallback) {
    const bytes strh = riff::strh("vids", "mjpg", 1001, 30000, 10, 0);  // rcFrame 320x240
    // Loses both the rate, as 0 over 0, and the picture rectangle, cut off behind byte 48. What is
    // left for the plan is the handler.
    const bytes strh_no_rate_cut = [] {
        bytes s = riff::strh("vids", "mjpg", 0, 0, 10, 0);
        return bytes(s.begin(), s.begin() + 48);  // no rcFrame
    }();
    const bytes strh_h264 = riff::strh("vids", "H264", 1, 25, 10, 0);
    const bytes strf_mjpg = riff::bitmap_info(640, 480, "MJPG");
    const bytes strf_h264 = riff::bitmap_info(640, 480, "H264");
    // A code of four zero bytes means uncompressed video. Its rows expect an empty code with the
    // stream header as its source, which is not the same as a code that is lost.
    const bytes strh_raw = riff::strh("vids", "\0\0\0\0", 1, 25, 10, 0);
    const bytes strf_rgb = riff::bitmap_info(640, 480, "\0\0\0\0");
    const bytes avih = avih_of(40000, 160, 120);
    const bytes avih_ntsc = avih_of(41708, 160, 120);
    const video_props jpeg_sof = props_of(video_codec::mjpeg, 352, 288, 0, 0, "MJPG", "JPEG SOF");
    const video_props jpeg_25 = props_of(video_codec::mjpeg, 352, 288, 25, 1, "MJPG", "JPEG SOF");
    const video_props sps = props_of(video_codec::h264, 1280, 720, 50, 1, "H264", "H.264 SPS");
    const video_props vol = props_of(video_codec::mpeg4_part2, 640, 272, 0, 0, "XVID", "MPEG-4 VOL header");
    // The same header, marked by its time_resolution as really read. VOPs can then be held to it,
    // and where they do not read by it the layer header itself is in doubt.
    const video_props vol_read = [&vol] {
        video_props p = vol;
        p.time_resolution = 24000;  // a layer header was read
        return p;
    }();
    const video_props said_nothing = props_of(video_codec::h264, 0, 0, 0, 0, "", "");  // the header's codec, no frame of it
    // Inside this test the name hides the function jpegs().
    const frame_evidence jpegs = frames_said(jpeg_sof, 10, video_codec::mjpeg, 10);
    plan_overrides all;
    all.size_given = true;
    all.width = 1920;
    all.height = 1080;
    all.fps_given = true;
    all.fps = {25, 1};
    all.fourcc = "AVRN";
    plan_overrides h264_told;
    h264_told.fourcc = "H264";
    struct row {
        const char* name;
        walked file;
        frame_evidence frames;
        plan_overrides overrides;
        std::string size, size_from, rate, rate_from, fourcc, fourcc_from;
        video_codec codec;
    };
    const std::vector<row> rows = {
        {"the whole header over the bitstream", {avih, strh, strf_mjpg, 10}, jpegs, {}, "640x480", "the stream header",
         "30000/1001", "the stream header", "MJPG", "the stream header", video_codec::mjpeg},
        {"strf lost, strh cut: the main header over the bitstream", {avih_ntsc, strh_no_rate_cut, {}, 10},
         frames_said(jpeg_25, 10, video_codec::mjpeg, 10), {}, "160x120", "the main header", "24000/1001",
         "the main header", "mjpg", "the stream header", video_codec::mjpeg},
        {"no header: all from the bitstream", {{}, {}, {}, 10}, frames_said(sps, 10, video_codec::h264, 10), {},
         "1280x720", "the H.264 SPS", "50/1", "the H.264 SPS", "H264", "the H.264 SPS", video_codec::h264},
        {"a layer header without a rate: the time stamps", {{}, {}, {}, 10},
         with_clock(frames_said(vol, 10, video_codec::mpeg4_part2, 10), 24000, 1001), {}, "640x272",
         "the MPEG-4 VOL header", "24000/1001", "the MPEG-4 time stamps", "XVID", "the MPEG-4 VOL header",
         video_codec::mpeg4_part2},
        {"nothing in the file: the fallback, the codec unknown", {{}, {}, {}, 10},
         frames_said({}, 10, video_codec::unknown, 0), {}, "720x480", "", "30/1", "", "????", "", video_codec::unknown},
        // A codec no header names is named only where several frames and
        // most of the sample show it, read strictly; what its bitstream
        // stated counts only then.
        {"H.264 slices that no parameter set reads: unknown", {{}, {}, {}, 10},
         strictly_said(sps, 10, video_codec::h264, 10, 0), {}, "720x480", "", "30/1", "", "????", "",
         video_codec::unknown},
        {"H.264 read to the slices in half the frames", {{}, {}, {}, 10}, strictly_said(sps, 10, video_codec::h264, 10, 5),
         {}, "1280x720", "the H.264 SPS", "50/1", "the H.264 SPS", "H264", "the H.264 SPS", video_codec::h264},
        {"H.264 in fewer than half", {{}, {}, {}, 10}, strictly_said(sps, 10, video_codec::h264, 10, 4), {}, "720x480",
         "", "30/1", "", "????", "", video_codec::unknown},
        {"one frame of three is not several", {{}, {}, {}, 3}, strictly_said(sps, 3, video_codec::h264, 3, 1), {},
         "720x480", "", "30/1", "", "????", "", video_codec::unknown},
        {"two frames of two are", {{}, {}, {}, 2}, strictly_said(sps, 2, video_codec::h264, 2, 2), {}, "1280x720",
         "the H.264 SPS", "50/1", "the H.264 SPS", "H264", "the H.264 SPS", video_codec::h264},
        {"MPEG-4 VOPs without a layer header: their start codes", {{}, {}, {}, 10},
         strictly_said(props_of(video_codec::mpeg4_part2, 0, 0, 0, 0, "XVID", ""), 10, video_codec::mpeg4_part2, 9, 0),
         {}, "720x480", "", "30/1", "", "XVID", "the bitstream", video_codec::mpeg4_part2},
        {"MPEG-4 VOPs that do not read as the layer header says", {{}, {}, {}, 10},
         strictly_said(vol_read, 10, video_codec::mpeg4_part2, 10, 2), {}, "720x480", "", "30/1", "", "????", "",
         video_codec::unknown},
        {"frames built as no codec's", {{}, {}, {}, 10}, strictly_said(sps, 10, video_codec::h264, 2, 2), {}, "720x480",
         "", "30/1", "", "????", "", video_codec::unknown},
        {"a bitstream's implausible size and rate: the fallback", {{}, {}, {}, 10},
         frames_said(props_of(video_codec::h264, 40000, 16, 5000, 1, "H264", "H.264 SPS"), 10, video_codec::h264, 10),
         {}, "720x480", "", "30/1", "", "H264", "the H.264 SPS", video_codec::h264},
        {"a codec the frames showed, no header naming it", {{}, {}, {}, 10},
         frames_said(props_of(video_codec::mjpeg, 0, 0, 0, 0, "MJPG", ""), 10, video_codec::mjpeg, 10), {}, "720x480",
         "", "30/1", "", "MJPG", "the bitstream", video_codec::mjpeg},
        {"the command line over everything", {avih, strh, strf_mjpg, 10}, jpegs, all, "1920x1080", "--size", "25/1",
         "--fps", "AVRN", "--fourcc", video_codec::mjpeg},
        {"--fourcc naming a codec the frames do not follow", {avih, strh, strf_mjpg, 10}, jpegs, h264_told, "640x480",
         "the stream header", "30000/1001", "the stream header", "H264", "--fourcc", video_codec::unknown},
        {"a header naming a codec the frames do not follow", {{}, strh_h264, strf_h264, 10},
         frames_said(said_nothing, 10, video_codec::mjpeg, 10), {}, "640x480", "the stream header", "25/1",
         "the stream header", "H264", "the stream header", video_codec::unknown},
        {"half the frames following the codec is enough", {{}, strh_h264, strf_h264, 10},
         frames_said(said_nothing, 10, video_codec::h264, 5), {}, "640x480", "the stream header", "25/1",
         "the stream header", "H264", "the stream header", video_codec::h264},
        {"fewer than half is not", {{}, strh_h264, strf_h264, 9}, frames_said(said_nothing, 9, video_codec::h264, 4), {},
         "640x480", "the stream header", "25/1", "the stream header", "H264", "the stream header", video_codec::unknown},
        {"no frame to sample: the header's codec stands", {{}, strh_h264, strf_h264, 10},
         frames_said(said_nothing, 0, video_codec::h264, 0), {}, "640x480", "the stream header", "25/1",
         "the stream header", "H264", "the stream header", video_codec::h264},
        {"raw video is held to no syntax", {{}, strh_raw, strf_rgb, 10},
         frames_said({}, 10, video_codec::unknown, 0), {}, "640x480", "the stream header", "25/1",
         "the stream header", "", "the stream header", video_codec::raw},
        {"evidence of another stream says nothing of this one", {{}, {}, {}, 10},
         of_stream(frames_said(sps, 10, video_codec::h264, 10), 1), {}, "720x480", "", "30/1", "", "????", "",
         video_codec::unknown},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const avi_knowledge k = knowledge_of(r.file);
        // No source is passed: the plan is a pure function of the walk's records, the evidence and
        // the options, which is what lets these tests run without a file.
        const rebuild_plan plan = plan_rebuild(k, r.frames, r.overrides);
        const video_choice& v = plan.video;
        ASSERT_EQ(v.input_stream, 0);
        EXPECT_EQ(v.chunks, r.file.frames);
        // The codec is the one the copy will check frames against, and it can differ from the code
        // in the output. With --fourcc AVRN over JPEG frames it stays mjpeg; with H264 told over
        // JPEG frames it becomes unknown.
        EXPECT_EQ(v.codec, r.codec);
        expect_video(plan, r.size, r.size_from, r.rate, r.rate_from, r.fourcc, r.fourcc_from);
    }
}

TEST(RebuildPlanAlone, SetupHeadersOnlyWhereTheFormatHasNone) {
    const bytes setup = {0, 0, 1, 0xB0, 0xF5, 0, 0, 1, 0x20, 0x08, 0xC8, 0x0D, 0x40};
    // The size, rate and code agree with the strh and strf below, so the rows differ in the extra
    // bytes and nothing else.
    frame_evidence e = frames_said(props_of(video_codec::mpeg4_part2, 320, 240, 25, 1, "XVID", "MPEG-4 VOL header"),
                                   10, video_codec::mpeg4_part2, 10);
    e.bitstream.setup = setup;
    const bytes strh = riff::strh("vids", "XVID", 1, 25, 10, 0);
    const bytes strf_40 = riff::bitmap_info(320, 240, "XVID");
    bytes strf_44 = strf_40;
    // The size field grows to 44 with the four bytes behind it, so the block is consistent and
    // these bytes count as its own setup data.
    strf_44[0] = 44;
    test::append(strf_44, {1, 2, 3, 4});
    // The option names the very codec that the frames have, and still their setup headers are left
    // out: once the user gives the code, the frames' data is not put behind it.
    plan_overrides xvid_told;
    xvid_told.fourcc = "XVID";
    struct row {
        const char* name;
        bytes strf;
        plan_overrides overrides;
        bytes extra;  // behind the 40 bytes of the output's strf
    };
    const std::vector<row> rows = {
        {"no strf: the frames' setup headers", {}, {}, setup},
        {"a strf of 40 bytes: the frames' setup headers", strf_40, {}, setup},
        {"a strf with its own extra bytes keeps them", strf_44, {}, {1, 2, 3, 4}},
        {"--fourcc: the frames' headers may be of another codec", {}, xvid_told, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const avi_knowledge k = knowledge_of({{}, strh, r.strf, 10});
        const rebuild_plan plan = plan_rebuild(k, e, r.overrides);
        ASSERT_EQ(plan.layout.streams.size(), 1u);
        const bytes& format = plan.layout.streams[0].format;
        // With the 13 bytes of `setup` the format is 53 bytes, and with the four of its own 44. In
        // each row the size field has to match.
        ASSERT_EQ(format.size(), 40 + r.extra.size());
        EXPECT_EQ(test::le32(format, 0), format.size());
        EXPECT_TRUE(std::equal(r.extra.begin(), r.extra.end(), format.begin() + 40));
    }
}

// 1152 samples and 417 bytes are those of a 128 kbit/s frame. Another bit rate leaves the 417 as
// it is, so such a probe differs from the usual one in its rate alone.
audio_props mp3_props(std::uint32_t bit_rate = 128000) {
    audio_props p;
    p.format_tag = 0x0055;
    p.channels = 2;
    p.sample_rate = 44100;
    p.bit_rate = bit_rate;
    p.samples_per_frame = 1152;
    p.frame_bytes = 417;
    p.name = "MP3";
    return p;
}

// A frame lasts 1536 / 48000 = 32 ms, and 384000 x 0.032 / 8 is 1536 bytes. Samples and bytes have
// the same number here by coincidence, so a mix-up of the two would not show with these values.
audio_props ac3_props() {
    audio_props p;
    p.format_tag = 0x2000;
    p.channels = 6;
    p.sample_rate = 48000;
    p.bit_rate = 384000;
    p.samples_per_frame = 1536;
    p.frame_bytes = 1536;
    p.name = "AC-3";
    return p;
}

// `offset` is where in the chunk the first frame header stands. 0 means that the chunk begins with
// a frame, which the plan needs before it can time the stream by frames.
audio_chunk_probe found_at(const audio_props& p, std::size_t offset = 0) {
    audio_chunk_probe c;
    c.size = p.frame_bytes;
    c.found = true;
    c.props = p;
    c.offset = offset;
    return c;
}

// A probe without a header still has its chunk's size: the tests list a chunk of that size in the
// walk's records.
audio_chunk_probe nothing_found(std::uint32_t size) {
    audio_chunk_probe c;
    c.size = size;
    return c;
}

// `n` chunks whose probes are `probe`, but for `other` at the places given.
std::vector<audio_chunk_probe> probes(int n, const audio_chunk_probe& probe, std::vector<int> at = {},
                                      const audio_chunk_probe& other = {}) {
    // Starts with `n` equal probes and replaces those at the places in `at`, which must lie below
    // `n`. probes(8, mp3, {2, 5}, silent) gives 6 chunks with a header and 2 without.
    std::vector<audio_chunk_probe> out(static_cast<std::size_t>(n), probe);
    for (int i : at) out[static_cast<std::size_t>(i)] = other;
    return out;
}

// An audio stream's format comes from its own strl, then from its frame headers, then from
// --audio-format, and a stream none of them describes is left out. The rows also fix how the
// stream is timed, because scale, rate and sample size must suit the way in which the frames lie
// in the chunks.
TEST(RebuildPlanAlone, AudioFromHeaderFrameHeadersOrOptions) {
    const audio_chunk_probe mp3 = found_at(mp3_props());
    const audio_chunk_probe silent = nothing_found(417);
    audio_props mp3_48k = mp3_props();
    mp3_48k.sample_rate = 48000;
    plan_overrides pcm;
    pcm.audio_format_given = true;
    pcm.audio_channels = 2;
    pcm.audio_bits = 16;
    pcm.audio_rate = 48000;
    plan_overrides no_audio;
    no_audio.no_audio = true;
    struct row {
        const char* name;
        bool header;  // a whole strl of PCM survives
        std::vector<audio_chunk_probe> chunks;
        plan_overrides overrides;
        int output_stream;
        std::string format, format_from;
        std::int32_t scale, rate, sample_size;
        // nBlockAlign, where it matters: a frame-timed stream's must hold
        // its largest frame, or players count a chunk as two frames.
        std::uint16_t block_align = 0;
    };
    // At 22050 Hz a layer III frame has 576 samples, half of the MPEG-1 number. Scale and block
    // align must follow the frame, so a fixed 1152 would fail here.
    audio_props mpeg2_l3 = mp3_props(64000);
    mpeg2_l3.sample_rate = 22050;
    mpeg2_l3.samples_per_frame = 576;
    mpeg2_l3.frame_bytes = 209;
    // No bit rate is given, only `vbr`; the text then says "variable bit rate" in place of a
    // number.
    audio_props aac;
    aac.format_tag = 0x00FF;
    aac.channels = 2;
    aac.sample_rate = 44100;
    aac.samples_per_frame = 1024;
    aac.frame_bytes = 371;
    aac.vbr = true;
    aac.name = "AAC";
    // Differs from AC-3 in nothing but its name, yet the rows expect a block align of 4096 for it
    // and 3840 for AC-3. The plan thus has to tell the two apart by more than their common format
    // tag 0x2000.
    audio_props eac3 = ac3_props();
    eac3.name = "E-AC-3";
    eac3.samples_per_frame = 1536;
    // Six chunks of 8 with a header are three in four and enough, five are not. With six the
    // stream is timed by bytes, scale 1 at 128000 / 8 = 16000, as not each chunk is known to be
    // one frame; so too when the frames start at offset 10. In the row of 26 chunks the last 10
    // have no header and do not matter, being past the first 16.
    const std::vector<row> rows = {
        {"MPEG-2 layer III by frames: 576 samples a frame", false, probes(8, found_at(mpeg2_l3)), {}, 1,
         "MP3, 22050 Hz, 2 channels, 64 kbit/s", "the MPEG audio frame headers", 576, 22050, 0, 576},
        {"AAC in ADTS by frames: the largest stereo frame", false, probes(8, found_at(aac)), {}, 1,
         "AAC, 44100 Hz, 2 channels, variable bit rate", "the ADTS headers", 1024, 44100, 0, 1536},
        {"E-AC-3 by frames: its largest frame", false, probes(8, found_at(eac3)), {}, 1,
         "E-AC-3, 48000 Hz, 6 channels, 384 kbit/s", "the AC-3 frame headers", 1536, 48000, 0, 4096},
        {"a whole strl over the frame headers", true, probes(8, mp3), {}, 1,
         "PCM, 44100 Hz, 2 channels, 16 bits, 1411 kbit/s", "the stream header", 4, 176400, 4},
        {"one frame a chunk: timed by frames", false, probes(8, mp3), {}, 1, "MP3, 44100 Hz, 2 channels, 128 kbit/s",
         "the MPEG audio frame headers", 1152, 44100, 0, 1152},
        {"frames inside the chunks: timed by bytes", false, probes(8, found_at(mp3_props(), 10)), {}, 1,
         "MP3, 44100 Hz, 2 channels, 128 kbit/s", "the MPEG audio frame headers", 1, 16000, 1, 1},
        {"a changing bit rate: timed by frames, inside chunks too", false,
         probes(8, found_at(mp3_props(), 10), {3}, found_at(mp3_props(160000), 10)), {}, 1,
         "MP3, 44100 Hz, 2 channels, variable bit rate", "the MPEG audio frame headers", 1152, 44100, 0},
        {"three chunks in four with a header", false, probes(8, mp3, {2, 5}, silent), {}, 1,
         "MP3, 44100 Hz, 2 channels, 128 kbit/s", "the MPEG audio frame headers", 1, 16000, 1},
        {"fewer than three in four", false, probes(8, mp3, {1, 2, 5}, silent), {}, -1, "", "", 0, 0, 0},
        {"a header in one chunk only", false, probes(1, mp3), {}, -1, "", "", 0, 0, 0},
        {"frames of two formats", false, probes(8, mp3, {4}, found_at(mp3_48k)), {}, -1, "", "", 0, 0, 0},
        {"only the first 16 chunks count", false, probes(26, mp3, {16, 17, 18, 19, 20, 21, 22, 23, 24, 25}, silent),
         {}, 1, "MP3, 44100 Hz, 2 channels, 128 kbit/s", "the MPEG audio frame headers", 1152, 44100, 0},
        {"AC-3 frame headers", false, probes(8, found_at(ac3_props())), {}, 1, "AC-3, 48000 Hz, 6 channels, 384 kbit/s",
         "the AC-3 frame headers", 1536, 48000, 0, 3840},
        {"nothing tells the format: left out", false, probes(8, silent), {}, -1, "", "", 0, 0, 0},
        {"--audio-format where nothing else tells", false, probes(8, silent), pcm, 1,
         "PCM, 48000 Hz, 2 channels, 16 bits", "--audio-format", 4, 192000, 4},
        {"frame headers over --audio-format", false, probes(8, mp3), pcm, 1, "MP3, 44100 Hz, 2 channels, 128 kbit/s",
         "the MPEG audio frame headers", 1152, 44100, 0},
        {"--no-audio leaves out even a whole strl", true, probes(8, mp3), no_audio, -1, "", "", 0, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        avi_knowledge k = knowledge_of({{}, riff::strh("vids", "MJPG", 1, 25, 8, 0), riff::bitmap_info(64, 48, "MJPG"), 8});
        if (r.header) {
            // Pushed behind the video's description, it becomes stream 1. Without it the header
            // list describes stream 0 alone, and the sound has to be known from its chunks.
            k.headers[0].streams.push_back(
                strl_of(riff::strh("auds", "\0\0\0\0", 4, 176400, 100, 4), riff::wave_format(1, 2, 44100, 176400, 4, 16)));
        }
        // One chunk is listed for each probe, with the probe's size, so that the walk and the
        // evidence agree on their number and sizes.
        for (const audio_chunk_probe& c : r.chunks) add_chunks(k, 1, chunk_class::audio, 1, c.size);
        // The bitstream says nothing of the video here, and size, rate and code all come from the
        // header list. What goes wrong in a row is then about the sound.
        frame_evidence e = frames_said(props_of(video_codec::mjpeg, 0, 0, 0, 0, "", ""), 8, video_codec::mjpeg, 8);
        e.audio.push_back({1, r.chunks, {}});

        const rebuild_plan plan = plan_rebuild(k, e, r.overrides);
        ASSERT_EQ(plan.audio.size(), 1u);
        const audio_choice& a = plan.audio[0];
        EXPECT_EQ(a.input_stream, 1);
        EXPECT_EQ(a.chunks, static_cast<std::int64_t>(r.chunks.size()));
        EXPECT_EQ(a.output_stream, r.output_stream);
        // The audio choice and the map from input to output streams must give the same number, -1
        // included: the copy goes by one and the summary by the other.
        EXPECT_EQ(plan.output_of[1], r.output_stream);
        if (r.output_stream < 0) {
            EXPECT_EQ(plan.layout.streams.size(), 1u);
            continue;
        }
        EXPECT_EQ(a.format, r.format);
        EXPECT_EQ(a.format_from, r.format_from);
        // Nothing but a stream header says where the sound starts.
        EXPECT_EQ(a.start_from_video, !r.header);
        ASSERT_EQ(plan.layout.streams.size(), 2u);
        const avi_stream_header& s = plan.layout.streams[1].header;
        EXPECT_EQ(std::string(s.type, 4), "auds");
        EXPECT_EQ(s.scale, r.scale);
        EXPECT_EQ(s.rate, r.rate);
        EXPECT_EQ(s.sample_size, r.sample_size);
        // nBlockAlign stands at offset 12. A row with 0 does not check it.
        if (r.block_align != 0) {
            const std::vector<unsigned char>& f = plan.layout.streams[1].format;
            ASSERT_GE(f.size(), 14u);
            EXPECT_EQ(f[12] | f[13] << 8, r.block_align);
        }
    }
}

// Bytes of `b` with the 32-bit word at `at` set to `v`.
bytes with_le32(bytes b, std::size_t at, std::uint32_t v) {
    // Writes in place into the copy and checks no bounds, so four bytes from `at` on must exist.
    // The copy lets calls be nested, one field each.
    put_le32(b.data() + at, v);
    return b;
}

bytes with_le16(bytes b, std::size_t at, std::uint16_t v) {
    put_le16(b.data() + at, v);
    return b;
}

// The text must match a whole entry, not a part of one, so these rows also fix the wording that
// the user gets to see.
bool set_aside_names(const rebuild_plan& plan, const std::string& text) {
    for (const std::string& s : plan.set_aside) {
        if (s == text) return true;
    }
    return false;
}

// Header values no player takes are passed over for the next source of
// the property, or left out, and named; every plan's layout is one the
// writer takes.
TEST(RebuildPlanAlone, HeaderValuesPlayersRefuseAreSetAside) {
    // A stream header whose rcFrame says nothing (0, 0, 0, 0).
    const bytes strh = with_le32(with_le32(riff::strh("vids", "H264", 1, 25, 10, 0), 48, 0), 52, 0);
    // With rcFrame zeroed in the strh above, the stream header has one picture size, that of the
    // strf. When it is refused, the size must come from the main header or the bitstream.
    const bytes strf = riff::bitmap_info(640, 480, "H264");
    // In a BITMAPINFOHEADER the width is at 4 and the height at 8. 65535 is too much for either
    // side. The next line's 16384 x 16384 has smaller sides but 268435456 pixels.
    const bytes strf_huge = with_le32(with_le32(strf, 4, 65535), 8, 65535);
    const bytes strf_too_many_pixels = with_le32(with_le32(strf, 4, 16384), 8, 16384);
    const bytes avih = avih_of(40000, 320, 240);
    bytes strf_long = strf;  // a palette of 100000 bytes behind a 40-byte header
    // The block grows to 100040 bytes while its size field still says 40. The next variant also
    // sets the field to 100040, so that both the honest and the wrong size lead to the same cut.
    strf_long.resize(40 + 100000, 7);
    const bytes strf_long_size = with_le32(strf_long, 0, static_cast<std::uint32_t>(strf_long.size()));
    const frame_evidence sps = frames_said(props_of(video_codec::h264, 1280, 720, 50, 1, "H264", "H.264 SPS"), 10,
                                           video_codec::h264, 10);
    // The frames read as H.264 but no parameter set was found: the codec is confirmed, while size
    // and rate have nothing to come from but the headers.
    const frame_evidence nothing = frames_said({}, 10, video_codec::h264, 10);
    struct row {
        const char* name;
        walked file;
        frame_evidence frames;
        std::string size, size_from, rate, rate_from;
        std::size_t format_size;
        // The list is compared whole and in order, so a row with {} also shows that sane values
        // cause no message.
        std::vector<std::string> set_aside;
        std::uint16_t bits = 24;        // biBitCount of the output
        std::uint32_t frame_size = 1000;  // of every frame
    };
    const bytes raw_strh = with_le32(with_le32(riff::strh("vids", "\0\0\0\0", 1, 25, 10, 0), 48, 0), 52, 0);
    const bytes raw_strf = riff::bitmap_info(640, 480, "\0\0\0\0");
    // For uncompressed video the depth can be worked out when the header's is senseless: 640 x 480
    // x 4 = 1228800 bytes a frame is 32 bits a pixel. A depth of 12 is possible and stays,
    // although 1000-byte frames do not confirm it. Compressed video does not depend on the field,
    // so it simply gets 24. A refused rate passes to the next source in the same way as a lost
    // one.
    const std::vector<row> rows = {
        {"a compressed picture of 65535 bits a pixel and 0 planes: 24 bits, one plane", {{}, strh,
         with_le16(with_le16(strf, 14, 65535), 12, 0), 10}, nothing, "640x480", "the stream header", "25/1",
         "the stream header", 40, {"the video format's 0 planes", "the video format's 65535 bits a pixel"}},
        {"an uncompressed picture of 65535 bits a pixel: the frames' size says 32", {{}, raw_strh,
         with_le16(raw_strf, 14, 65535), 10}, nothing, "640x480", "the stream header", "25/1", "the stream header", 40,
         {"the video format's 65535 bits a pixel"}, 32, 640 * 480 * 4},
        {"an uncompressed picture of 12 bits a pixel whose frames fit no depth: kept", {{}, raw_strh,
         with_le16(raw_strf, 14, 12), 10}, nothing, "640x480", "the stream header", "25/1", "the stream header", 40,
         {}, 12, 1000},
        {"a picture of 65535x65535: the main header's", {avih, strh, strf_huge, 10}, nothing, "320x240",
         "the main header", "25/1", "the stream header", 40, {"the stream header's picture size 65535x65535"}},
        {"a picture of 16384x16384: the bitstream's", {{}, strh, strf_too_many_pixels, 10}, sps, "1280x720",
         "the H.264 SPS", "25/1", "the stream header", 40, {"the stream header's picture size 16384x16384"}},
        {"a rate of 1/2147483647: the main header's", {avih, riff::strh("vids", "H264", 2147483647, 1, 10, 0), strf, 10},
         nothing, "640x480", "the stream header", "25/1", "the main header", 40,
         {"the stream header's frame rate 1/2147483647"}},
        {"a rate of 4294967295 fps and a frame time of 0xFFFFFFFF us: the bitstream's",
         {avih_of(0xFFFFFFFFu, 320, 240), riff::strh("vids", "H264", 1, 0xFFFFFFFFu, 10, 0), strf, 10}, sps,
         "640x480", "the stream header", "50/1", "the H.264 SPS", 40,
         {"the stream header's frame rate 4294967295/1", "the main header's frame time of 4294967295 us"}},
        {"no rate anywhere: the fallback", {{}, riff::strh("vids", "H264", 0, 5000000, 10, 0), strf, 10}, nothing,
         "640x480", "the stream header", "30/1", "", 40, {"the stream header's frame rate 5000000/0"}},
        {"a format block of 100040 bytes: its 40-byte header", {{}, strh, strf_long, 10}, nothing, "640x480",
         "the stream header", "25/1", "the stream header", 40,
         {"the video format block of 100040 bytes, cut to its first 40"}},
        {"a format block of 100040 bytes that says so: its 40-byte header", {{}, strh, strf_long_size, 10}, nothing,
         "640x480", "the stream header", "25/1", "the stream header", 40,
         {"the video format block of 100040 bytes, cut to its first 40"}},
        {"sane values: nothing set aside", {avih, strh, strf, 10}, nothing, "640x480", "the stream header", "25/1",
         "the stream header", 40, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        avi_knowledge k = knowledge_of(r.file);
        // knowledge_of lists frames of 1000 bytes; here they get the row's size, which the plan
        // uses to judge the depth of uncompressed pictures.
        edit_chunks(k, [&](std::vector<stream_chunk>& chunks) {
            for (stream_chunk& c : chunks) c.size = r.frame_size;
        });
        const rebuild_plan plan = plan_rebuild(k, r.frames, {});
        const video_choice& v = plan.video;
        EXPECT_EQ(std::to_string(v.width) + "x" + std::to_string(v.height), r.size);
        EXPECT_EQ(v.size_from, r.size_from);
        EXPECT_EQ(std::to_string(v.rate.num) + "/" + std::to_string(v.rate.den), r.rate);
        EXPECT_EQ(v.rate_from, r.rate_from);
        EXPECT_EQ(plan.set_aside, r.set_aside);
        ASSERT_EQ(plan.layout.streams.size(), 1u);
        EXPECT_EQ(plan.layout.streams[0].format.size(), r.format_size);
        // Whatever the input claimed, the output's size field is 40, as no row here has setup data
        // to add. Planes, at offset 12, must come out as 1.
        EXPECT_EQ(test::le32(plan.layout.streams[0].format, 0), 40u);
        EXPECT_EQ(plan.layout.streams[0].format[12] | plan.layout.streams[0].format[13] << 8, 1);
        EXPECT_EQ(plan.layout.streams[0].format[14] | plan.layout.streams[0].format[15] << 8, r.bits);
        // The time of a frame must come out above 0 even where the input's values were 0 or far
        // out of range. vavi_layout_usable then asks the writer's own rules about the whole
        // layout.
        EXPECT_GT(plan.layout.main_header.micro_sec_per_frame, 0);
        EXPECT_TRUE(vavi_layout_usable(plan.layout));
    }
}

// A bad field of an audio header has one of three ends: it is worked out from the other fields,
// the whole header is passed over for the frame headers or --audio-format, or the stream is
// dropped. In the first case the format's source stays "the stream header".
TEST(RebuildPlanAlone, AudioHeaderValuesPlayersRefuseAreRemadeOrLeftOut) {
    const bytes pcm_strh = riff::strh("auds", "\0\0\0\0", 4, 176400, 100, 4);
    const bytes pcm = riff::wave_format(1, 2, 44100, 176400, 4, 16);
    const bytes mp3_strh = riff::strh("auds", "\0\0\0\0", 1, 16000, 100, 1);
    const bytes mp3 = riff::wave_format(0x55, 2, 44100, 16000, 1, 0, bytes(12, 0));
    const audio_chunk_probe mp3_frame = found_at(mp3_props());
    plan_overrides pcm_told;
    pcm_told.audio_format_given = true;
    pcm_told.audio_channels = 2;
    pcm_told.audio_bits = 16;
    pcm_told.audio_rate = 48000;
    // 18 bytes of WAVEFORMATEX and 65535 extra ones are 65553, more than a format block may have,
    // although the extra size itself still fits its 16 bits.
    bytes huge_extra = riff::wave_format(0x55, 2, 44100, 16000, 1, 0, bytes(65535, 1));
    struct row {
        const char* name;
        bytes strh, strf;
        // Left empty, the row gets 8 chunks of 400 bytes without a frame header, so that the
        // header alone has to serve.
        std::vector<audio_chunk_probe> chunks;  // the frame headers found, 8 chunks
        plan_overrides overrides;
        int output_stream;
        std::string format, format_from, set_aside;
        std::int32_t scale = 0, rate = 0, sample_size = 0;
        std::uint16_t block_align = 0, bits = 0;
        std::uint32_t byte_rate = 0;
        std::int32_t start = 0;
        bool start_from_video = false;
    };
    // The missing fields follow from the rest: 2 channels of 16 bits are a block of 4, and 44100 x
    // 4 = 176400 bytes a second. A start of 2147483647 at 44100 a second is 48695 s, far beyond
    // the pictures, and is set from the video. A start of 44100 is 1 s and stays. For MP3
    // senseless bits and byte rate are written as 0.
    const std::vector<row> rows = {
        {"PCM at 4294967295 Hz with 65535 channels: left out", pcm_strh,
         riff::wave_format(1, 65535, 0xFFFFFFFFu, 176400, 4, 16), probes(8, nothing_found(400)), {}, -1, "", "",
         "audio 01's 65535 channels and 4294967295 Hz"},
        {"the same with --audio-format", pcm_strh, riff::wave_format(1, 65535, 0xFFFFFFFFu, 176400, 4, 16),
         probes(8, nothing_found(400)), pcm_told, 1, "PCM, 48000 Hz, 2 channels, 16 bits", "--audio-format",
         "audio 01's 65535 channels and 4294967295 Hz", 4, 192000, 4, 4, 16, 192000, 0, true},
        {"MP3 whose header says 0 channels at 5 Hz: the frame headers", mp3_strh,
         riff::wave_format(0x55, 0, 5, 16000, 1, 0, bytes(12, 0)), probes(8, mp3_frame), {}, 1,
         "MP3, 44100 Hz, 2 channels, 128 kbit/s", "the MPEG audio frame headers", "audio 01's 0 channels and 5 Hz",
         1152, 44100, 0, 1152, 0, 16000, 0, true},
        {"MP3 whose stream header has no rate: the frame headers", riff::strh("auds", "\0\0\0\0", 0, 16000, 100, 1),
         mp3, probes(8, mp3_frame), {}, 1, "MP3, 44100 Hz, 2 channels, 128 kbit/s", "the MPEG audio frame headers",
         "audio 01's a rate of 16000/0", 1152, 44100, 0, 1152, 0, 16000, 0, true},
        {"PCM with no block align and byte rate: made from the rest", pcm_strh,
         riff::wave_format(1, 2, 44100, 0, 0, 16), {}, {}, 1, "PCM, 44100 Hz, 2 channels, 16 bits, 1411 kbit/s",
         "the stream header", "audio 01's a block align of 0 and 0 bytes a second", 4, 176400, 4, 4, 16, 176400},
        {"PCM of 65535 bits a sample: the block align's 16", pcm_strh, riff::wave_format(1, 2, 44100, 176400, 4, 65535),
         {}, {}, 1, "PCM, 44100 Hz, 2 channels, 16 bits, 1411 kbit/s", "the stream header", "audio 01's 65535 bits", 4,
         176400, 4, 4, 16, 176400},
        {"PCM whose stream header's scale is 0: timed by its format", riff::strh("auds", "\0\0\0\0", 0, 0, 100, 4), pcm,
         {}, {}, 1, "PCM, 44100 Hz, 2 channels, 16 bits, 1411 kbit/s", "the stream header", "audio 01's a rate of 0/0",
         4, 176400, 4, 4, 16, 176400},
        {"a start 0x7FFFFFFF samples on: set from the video", with_le32(pcm_strh, 28, 0x7FFFFFFF), pcm, {}, {}, 1,
         "PCM, 44100 Hz, 2 channels, 16 bits, 1411 kbit/s", "the stream header", "audio 01's a start at 48695 s", 4,
         176400, 4, 4, 16, 176400, 0, true},
        {"a start of 1 s within the pictures' 3.2 s: kept", with_le32(pcm_strh, 28, 44100), pcm, {}, {}, 1,
         "PCM, 44100 Hz, 2 channels, 16 bits, 1411 kbit/s", "the stream header", "", 4, 176400, 4, 4, 16, 176400,
         44100},
        {"MP3 of 65535 bits and 4294967295 bytes a second: written as not said", mp3_strh,
         with_le16(with_le32(mp3, 8, 0xFFFFFFFFu), 14, 65535), {}, {}, 1, "MP3, 44100 Hz, 2 channels",
         "the stream header", "audio 01's 65535 bits and 4294967295 bytes a second", 1, 16000, 1, 1, 0, 0},
        {"65535 extra bytes: the format block cut to 65535", mp3_strh, huge_extra, {}, {}, 1,
         "MP3, 44100 Hz, 2 channels, 128 kbit/s", "the stream header", "audio 01's a format block of 65553 bytes", 1,
         16000, 1, 1, 0, 16000},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // 80 frames at 25 fps last 3.2 s. That length is what a stream's start is measured
        // against.
        avi_knowledge k = knowledge_of({{}, riff::strh("vids", "MJPG", 1, 25, 80, 0), riff::bitmap_info(64, 48, "MJPG"), 80});
        k.headers[0].streams.push_back(strl_of(r.strh, r.strf));
        std::vector<audio_chunk_probe> chunks = r.chunks.empty() ? probes(8, nothing_found(400)) : r.chunks;
        for (const audio_chunk_probe& c : chunks) add_chunks(k, 1, chunk_class::audio, 1, c.size);
        frame_evidence e = frames_said(props_of(video_codec::mjpeg, 0, 0, 0, 0, "", ""), 8, video_codec::mjpeg, 8);
        e.audio.push_back({1, chunks});

        const rebuild_plan plan = plan_rebuild(k, e, r.overrides);
        // Stands in front of the checks for a single row's outcome, since the writer has to accept
        // the layout also where the sound was dropped.
        EXPECT_TRUE(vavi_layout_usable(plan.layout));
        if (r.set_aside.empty()) {
            EXPECT_TRUE(plan.set_aside.empty());
        } else {
            EXPECT_TRUE(set_aside_names(plan, r.set_aside)) << (plan.set_aside.empty() ? "" : plan.set_aside[0]);
        }
        ASSERT_EQ(plan.audio.size(), 1u);
        const audio_choice& a = plan.audio[0];
        EXPECT_EQ(a.output_stream, r.output_stream);
        if (r.output_stream < 0) {
            // Tells a stream with a header that cannot be played from one of which nothing is
            // known. Both have output_stream -1, but the reason to give is another.
            EXPECT_TRUE(a.header_unplayable);
            EXPECT_EQ(plan.layout.streams.size(), 1u);
            continue;
        }
        EXPECT_FALSE(a.header_unplayable);
        EXPECT_EQ(a.format, r.format);
        EXPECT_EQ(a.format_from, r.format_from);
        EXPECT_EQ(a.start_from_video, r.start_from_video);
        ASSERT_EQ(plan.layout.streams.size(), 2u);
        const vavi_stream& out = plan.layout.streams[1];
        EXPECT_EQ(out.header.scale, r.scale);
        EXPECT_EQ(out.header.rate, r.rate);
        EXPECT_EQ(out.header.sample_size, r.sample_size);
        EXPECT_EQ(out.header.start, r.start);
        ASSERT_GE(out.format.size(), 16u);
        // The largest block the writer takes. The row with 65553 bytes goes over it and must have
        // been cut.
        EXPECT_LE(out.format.size(), max_format_block);
        EXPECT_EQ(test::le32(out.format, 8), r.byte_rate);
        EXPECT_EQ(out.format[12] | out.format[13] << 8, r.block_align);
        EXPECT_EQ(out.format[14] | out.format[15] << 8, r.bits);
        if (out.format.size() >= 18) {
            // The extra size at offset 16 has to fit the block after a cut as well: a block of
            // 65535 bytes must say 65517, not the 65535 it came with.
            EXPECT_EQ(out.format.size(), 18u + (out.format[16] | out.format[17] << 8));
        }
    }
}

// An index that flags no frame of the stream as a key frame says nothing
// of them: the copy asks the bitstream instead.
TEST(RebuildPlanAlone, AnIndexThatFlagsNoKeyFrameIsNotBelieved) {
    // One key flag among 20 is enough to believe the index, none is not. Without this rule an
    // index that calls everything a delta would give an output in which no frame can be sought to.
    for (int keys : {0, 1}) {
        avi_knowledge k;
        add_chunks(k, 0, chunk_class::video_frame, 20, 900);
        add_chunks(k, 1, chunk_class::video_frame, 5, 900);  // another stream's key flags do not count
        // Flags are set by a chunk's place in the whole list: 0 to 19 are the 20 frames of stream
        // 0, and 20 to 24 those of stream 1. With keys = 1 the first frame alone is flagged.
        for (std::size_t i = 0; i < 20; ++i) k.chunks.set_key(i, static_cast<int>(i) < keys ? key_flag::key : key_flag::delta);
        for (std::size_t i = 20; i < 25; ++i) k.chunks.set_key(i, key_flag::key);
        // Empty evidence will do: whether the index is believed is decided from the chunk list
        // alone.
        const rebuild_plan plan = plan_rebuild(k, frame_evidence{}, {});
        EXPECT_EQ(plan.video.input_stream, 0);
        // Stream 1 has five key flags in both rounds, so counting over all streams would give true
        // for keys = 0 and fail.
        EXPECT_EQ(plan.video.index_flags_keys, keys > 0) << keys;
    }
}

// Sound written all before the pictures (as GStreamer's muxer does) is
// not interleaved with them; sound that comes with them is, also where a
// few seconds of it come first.
TEST(RebuildPlanAlone, WhetherTheSoundIsInterleaved) {
    struct row {
        const char* name;
        int before, pairs, after;  // sound chunks first, then picture and sound pairs, then sound
        bool interleaved;
    };
    // 30 sound chunks in front of 100 pairs leave most of the sound beside the pictures, so it
    // counts as interleaved. With 500 in front just 100 of 600 are beside them, and it does not.
    // The measure is the share of the sound, not whether the first chunk is a picture.
    const std::vector<row> rows = {
        {"all the sound first", 100, 0, 0, false},
        {"picture and sound by turns", 0, 100, 0, true},
        {"some sound first, then by turns", 30, 100, 0, true},
        {"nearly all the sound first", 500, 100, 0, false},
    };
    for (const row& r : rows) {
        avi_knowledge k;
        add_chunks(k, 1, chunk_class::audio, r.before, 417);
        // Without pairs the pictures still have to come, here 100 of them behind the sound. The
        // plan needs a video stream to compare with.
        if (r.pairs == 0) add_chunks(k, 0, chunk_class::video_frame, 100, 900);
        for (int i = 0; i < r.pairs; ++i) {
            add_chunks(k, 0, chunk_class::video_frame, 1, 900);
            add_chunks(k, 1, chunk_class::audio, 1, 417);
        }
        frame_evidence e;
        // The format must be known for the stream to be kept. The 16 probes are the same for each
        // row and do not depend on how many sound chunks are listed.
        e.audio.push_back({1, probes(16, found_at(mp3_props())), {}});
        const rebuild_plan plan = plan_rebuild(k, e, {});
        ASSERT_EQ(plan.audio.size(), 1u);
        EXPECT_EQ(plan.sound_interleaved, r.interleaved) << r.name;
    }
}

// Where nothing states the frame rate, the sound beside the frames
// measures it: MP3 frames of 1152 samples at 44100 Hz against the frames
// of the longest stretch the walk followed without a break.
TEST(RebuildPlanAlone, TheRateFromTheSound) {
    // `fps` and `seconds` say how the interleave is made, and `rate` what the plan should find in
    // it. The plan gets neither number, just the order of the chunks and the format of the sound.
    struct row {
        const char* name;
        double fps;           // of the made interleave
        double seconds;       // of sound in the stretch
        int break_at;         // a resynchronised chunk at this video frame, -1 for none
        plan_overrides overrides;
        frame_rate rate;
        std::string rate_from;
    };
    plan_overrides fps_given;
    fps_given.fps_given = true;
    fps_given.fps = {24, 1};
    // The reference states 24 fps while the chunks are laid out for 25, so the rate alone shows
    // which of the two was followed.
    plan_overrides reference_24;
    reference_24.like.name = "ref.avi";
    reference_24.like.has_video = true;
    reference_24.like.video = strl_of(riff::strh("vids", "MJPG", 1, 24, 10, 0), riff::bitmap_info(640, 480, "MJPG"));
    // 3 s of sound are too little for a rate. From 6 s a usual rate such as 25 is taken but 12.5
    // is not, and from 20 s 12.5 comes out as 25/2. In the row with a break at frame 100 of 1000,
    // the stretch behind it is the longer one and must be used alone.
    const std::vector<row> rows = {
        {"25 fps", 25, 20, -1, {}, {25, 1}, "the sound beside the frames"},
        {"29.97 fps, not 30", 30000.0 / 1001, 20, -1, {}, {30000, 1001}, "the sound beside the frames"},
        {"30 fps, not 29.97", 30, 20, -1, {}, {30, 1}, "the sound beside the frames"},
        {"23.976 fps", 24000.0 / 1001, 30, -1, {}, {24000, 1001}, "the sound beside the frames"},
        {"an unusual rate to a thousandth", 12.5, 20, -1, {}, {25, 2}, "the sound beside the frames"},
        {"too little sound to tell", 25, 3, -1, {}, fallback_rate, ""},
        {"a short stretch: only a usual rate", 25, 6, -1, {}, {25, 1}, "the sound beside the frames"},
        {"a short stretch of an unusual rate", 12.5, 6, -1, {}, fallback_rate, ""},
        {"the longest stretch between breaks counts", 25, 40, 100, {}, {25, 1}, "the sound beside the frames"},
        {"--fps over the sound", 25, 20, -1, fps_given, {24, 1}, "--fps"},
        // A file made the same way says the rate exactly; the sound only
        // measures it.
        {"the reference over the sound", 25, 20, -1, reference_24, {24, 1}, "ref.avi"},
    };
    // One MP3 frame lasts about 26.12 ms, and one chunk holds one frame.
    const double chunk_seconds = 1152.0 / 44100;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        avi_knowledge k;
        // Both counts are rounded to the nearest: 20 s at 25 fps are 500 pictures and 20 / 0.02612
        // gives 766 sound chunks.
        const int frames = static_cast<int>(r.seconds * r.fps + 0.5);
        const int chunks = static_cast<int>(r.seconds / chunk_seconds + 0.5);
        int written = 0;
        for (int f = 0; f < frames; ++f) {
            add_chunks(k, 0, chunk_class::video_frame, 1, 3000);
            // Flags the video chunk that was just added, before any sound follows it, as one found
            // by scanning. What lies in front of it and what follows are then separate stretches.
            if (f == r.break_at) edit_chunks(k, [](std::vector<stream_chunk>& chunks) { chunks.back().resynced = true; });
            // The sound up to the end of this frame's time.
            const int due = std::min(chunks, static_cast<int>((f + 1) / r.fps / chunk_seconds));
            // Writes as many sound chunks as fit wholly in the time up to the end of this picture.
            // At 25 fps the first picture ends at 40 ms and gets 1, the second at 80 ms gets 2
            // more, since 80 / 26.12 is a little over 3. The unevenness is what a measured rate
            // has to put up with.
            for (; written < due; ++written) add_chunks(k, 1, chunk_class::audio, 1, 417);
        }
        frame_evidence e = frames_said(props_of(video_codec::mjpeg, 640, 480, 0, 0, "MJPG", "JPEG SOF"), 8,
                                       video_codec::mjpeg, 8);
        e.audio.push_back({1, probes(16, found_at(mp3_props())), {}});
        const rebuild_plan plan = plan_rebuild(k, e, r.overrides);
        EXPECT_EQ(plan.video.rate.num, r.rate.num);
        EXPECT_EQ(plan.video.rate.den, r.rate.den);
        EXPECT_EQ(plan.video.rate_from, r.rate_from);
        // The stream header and the main header say the same rate.
        EXPECT_EQ(plan.layout.streams.front().header.rate, r.rate.num);
        EXPECT_EQ(plan.layout.streams.front().header.scale, r.rate.den);
        // The frame time is rounded to the nearest microsecond: for 30000/1001 it is (1001000000 +
        // 15000) / 30000 = 33367. The 1000000LL keeps the product out of 32-bit range limits.
        EXPECT_EQ(plan.layout.main_header.micro_sec_per_frame,
                  static_cast<std::int32_t>((1000000LL * r.rate.den + r.rate.num / 2) / r.rate.num));
    }
}

// Sound written all before the pictures (GStreamer's muxer does so) has no
// stretch beside the frames; where the walk saw both streams whole, the
// frames over the seconds of the whole sound give a usual rate, and only
// that: MP3 frames of 1152 samples at 44100 Hz, then the pictures.
TEST(RebuildPlanAlone, TheRateFromTheLengthOfTheSound) {
    // Here the rate is the number of pictures over the length of the sound, so a lost chunk of
    // either stream would falsify it without a trace. The rows with damage have the same counts as
    // the good 25 fps row and must all end in the fallback.
    struct row {
        const char* name;
        double sound;  // seconds of it
        int frames;
        int damage;    // 0 none, 1 a chunk found by scanning among the frames, 2 the first chunk opens no movi,
                       // 3 a stream chunk cut off, 4 bytes skipped among the frames, 5 an index lists sound before it,
                       // 6 an index lists a chunk whose header was lost
        plan_overrides overrides;
        frame_rate rate;
        std::string rate_from;
    };
    plan_overrides fps_given;
    fps_given.fps_given = true;
    fps_given.fps = {24, 1};
    // 599 pictures in 20 s are 29.95 fps, nearer to 29.97 than to 30. 500 in 20.08 s are 24.9, 0.4
    // % off 25 and still taken; 505 in 20 s are 25.25, 1 % off and refused. 500 in 12 s are 41.7,
    // near no usual rate, and 5 s are too short even though 125 pictures would give exactly 25.
    const std::vector<row> rows = {
        {"25 fps", 20, 500, 0, {}, {25, 1}, "the length of the sound"},
        {"29.97 fps, not 30", 20, 599, 0, {}, {30000, 1001}, "the length of the sound"},
        {"30 fps, not 29.97", 20, 600, 0, {}, {30, 1}, "the length of the sound"},
        {"an encoder's delay of sound more: 0.4 % off", 20.08, 500, 0, {}, {25, 1}, "the length of the sound"},
        {"a sound shorter than the pictures: no usual rate", 12, 500, 0, {}, fallback_rate, ""},
        {"1 % off a usual rate", 20, 505, 0, {}, fallback_rate, ""},
        {"too little sound to tell", 5, 125, 0, {}, fallback_rate, ""},
        {"a chunk found by scanning: a hole", 20, 500, 1, {}, fallback_rate, ""},
        {"a start that opens no movi list: a cut start", 20, 500, 2, {}, fallback_rate, ""},
        {"a chunk cut off", 20, 500, 3, {}, fallback_rate, ""},
        {"bytes skipped among the frames", 20, 500, 4, {}, fallback_rate, ""},
        {"sound the index lists before the first found", 20, 500, 5, {}, fallback_rate, ""},
        {"a sound chunk whose header was lost", 20, 500, 6, {}, fallback_rate, ""},
        {"--fps over the sound", 20, 500, 0, fps_given, {24, 1}, "--fps"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        avi_knowledge k;
        // 20 s become 766 chunks, all in front of the first picture.
        add_chunks(k, 1, chunk_class::audio, static_cast<int>(r.sound * 44100 / 1152 + 0.5), 417);
        edit_chunks(k, [&](std::vector<stream_chunk>& chunks) {
            chunks[0].opens_movi = r.damage != 2;
            // Set in every row, the good ones included: a first chunk found by scanning is no hole
            // as long as it opens a movi list. Damage 2 takes away opens_movi and leaves the rest,
            // so that this one flag makes the difference.
            chunks[0].resynced = true;  // the walk found the movi list by scanning past a lost header
        });
        // A stretch of skipped bytes as offset and length: the 12 bytes in front of the first
        // chunk, which every row has and which must not count as damage. stretch_count is a
        // separate field and has to be set along with the list.
        k.stretches.push_back({0, 12});
        k.stretch_count = 1;
        add_chunks(k, 0, chunk_class::video_frame, r.frames, 3000);
        // The hundredth chunk from the end, a picture well inside the video and away from its
        // start.
        if (r.damage == 1) edit_chunks(k, [](std::vector<stream_chunk>& chunks) { chunks[chunks.size() - 100].resynced = true; });
        if (r.damage == 3) k.truncated_of_stream[0] = 1;
        if (r.damage == 4) {
            // Reads a chunk's place to put 50 skipped bytes directly in front of it. Unlike the 12
            // at the file's start, these lie among the frames and could have held some.
            const std::vector<stream_chunk> chunks(k.chunks.begin(), k.chunks.end());
            k.stretches.push_back({chunks[chunks.size() - 100].offset - 50, 50});
            k.stretch_count = 2;
        }
        // For stream 1: three chunks the index lists in front of the first one found, 1251 = 3 x
        // 417 bytes. The sound is then longer than what was seen, and the rate would come out too
        // high.
        if (r.damage == 5) k.lost_before[1] = {true, 3, 1251};
        if (r.damage == 6) k.lost_of_stream[1] = 1;
        frame_evidence e = frames_said(props_of(video_codec::mjpeg, 640, 480, 0, 0, "MJPG", "JPEG SOF"), 8,
                                       video_codec::mjpeg, 8);
        e.audio.push_back({1, probes(16, found_at(mp3_props())), {}});
        const rebuild_plan plan = plan_rebuild(k, e, r.overrides);
        // This way of measuring is for sound that lies apart from the pictures, so each row has to
        // be of that kind first.
        EXPECT_FALSE(plan.sound_interleaved);
        EXPECT_EQ(plan.video.rate.num, r.rate.num);
        EXPECT_EQ(plan.video.rate.den, r.rate.den);
        EXPECT_EQ(plan.video.rate_from, r.rate_from);
        EXPECT_EQ(plan.layout.streams.front().header.rate, r.rate.num);
        EXPECT_EQ(plan.layout.streams.front().header.scale, r.rate.den);
        EXPECT_EQ(plan.layout.main_header.micro_sec_per_frame,
                  static_cast<std::int32_t>((1000000LL * r.rate.den + r.rate.num / 2) / r.rate.num));
    }
}

// --like FILE: the reference's header list, as plain records, fills in
// what the damaged file lost; what the file still says wins, and the
// command line over both.
plan_overrides like(const bytes& avih, const bytes& strh, const bytes& strf,
                    const std::vector<stream_description>& audio = {}) {
    // The name is what the plan gives as the source of a value, so rows expect "ref.avi" as
    // size_from and the like. A reference counts as having video when either its strh or its strf
    // is there.
    plan_overrides o;
    o.like.name = "ref.avi";
    o.like.has_main_header = !avih.empty();
    o.like.main = parse_main_header(avih.data(), avih.size());
    o.like.has_video = !strh.empty() || !strf.empty();
    o.like.video = strl_of(strh, strf);
    o.like.audio = audio;
    return o;
}

// For each property the reference comes behind all that the damaged file still says and in front
// of the fallback. For the setup data there is one more condition: it must be of the codec that
// the output will have.
TEST(RebuildPlanAlone, TheReferenceGivesWhatTheFileLost) {
    const bytes sps_pps = {0, 0, 0, 1, 0x67, 0x64, 0, 0x1F, 0xAC, 0, 0, 0, 1, 0x68, 0xEB, 0xE3, 0xCB};
    bytes ref_strf = riff::bitmap_info(640, 360, "H264");
    // 12 in place of the 24 that a newly made header gets. The `bit_count` column thus shows
    // whether the output's strf was built on the reference's or made afresh.
    ref_strf[14] = 12;  // biBitCount, as the encoder wrote it
    test::append(ref_strf, sps_pps);
    // 40 + 17 = 57: the size field is brought up to date with the parameter sets behind the
    // header.
    put_le32(ref_strf.data(), static_cast<std::uint32_t>(ref_strf.size()));
    const bytes ref_strh = riff::strh("vids", "H264", 1, 25, 500, 0);
    const bytes ref_avih = avih_of(40000, 640, 360);
    const plan_overrides ref = like(ref_avih, ref_strh, ref_strf);
    plan_overrides ref_and_options = ref;
    ref_and_options.size_given = true;
    ref_and_options.width = 320;
    ref_and_options.height = 240;
    ref_and_options.fps_given = true;
    ref_and_options.fps = {30, 1};
    ref_and_options.fourcc = "AVC1";
    // Only the reference's main header survives of its header list.
    const plan_overrides ref_main_only = like(avih_of(41708, 352, 288), {}, {});
    // A reference of another codec, whose four extra bytes of 9 would be easy to find in the
    // output if they were wrongly taken over.
    const plan_overrides ref_mjpeg = like({}, riff::strh("vids", "MJPG", 1, 50, 10, 0), [] {
        bytes f = riff::bitmap_info(1920, 1080, "MJPG");
        test::append(f, {9, 9, 9, 9});
        put_le32(f.data(), 44);
        return f;
    }());

    // The damaged file's own: nothing (its header list and SPS lost), H.264
    // frames whose SPS survives, a whole header of its own.
    const frame_evidence slices =
        frames_said(props_of(video_codec::h264, 0, 0, 0, 0, "H264", ""), 10, video_codec::h264, 10);
    // Frames that fit no codec: the code can then come from nowhere but the reference.
    const frame_evidence nothing = frames_said({}, 10, video_codec::unknown, 0);
    frame_evidence sps = frames_said(props_of(video_codec::h264, 1280, 720, 50, 1, "H264", "H.264 SPS"), 10,
                                     video_codec::h264, 10);
    // Six bytes that differ from the reference's sets, so the output shows which of the two it was
    // given.
    sps.bitstream.setup = {0, 0, 0, 1, 0x67, 0x42};
    // Time stamps that give a rate, but no picture size. A single row can then show the rate
    // coming from the frames and the size from the reference.
    const frame_evidence mpeg4_clock =
        with_clock(frames_said(props_of(video_codec::mpeg4_part2, 0, 0, 0, 0, "XVID", "MPEG-4 VOL header"), 10,
                               video_codec::mpeg4_part2, 10),
                   24000, 1001);
    // The code FMP4 is one name for MPEG-4 and the reference's XVID another. The frames prove the
    // codec, not which name the lost header used, so for the same codec the reference's code is
    // preferred.
    const frame_evidence fmp4_clock =
        with_clock(frames_said(props_of(video_codec::mpeg4_part2, 640, 272, 0, 0, "FMP4", "MPEG-4 VOL header"), 10,
                               video_codec::mpeg4_part2, 10),
                   25, 1);
    const plan_overrides ref_xvid = like({}, riff::strh("vids", "XVID", 1, 30, 10, 0), riff::bitmap_info(640, 272, "XVID"));
    // A reference whose VOL is in its first frame only, not behind its strf.
    const bytes vol = {0, 0, 1, 0xB0, 0xF5, 0, 0, 1, 0x20, 0x08, 0xC8, 0x0D, 0x40};
    // The setup data can also come from the reference's first frames. Its codec is recorded beside
    // it, because the bytes alone may not be put behind a format of another codec; the second
    // variant, with H.264 sets under an XVID header, tests that.
    plan_overrides ref_vol_in_frames = ref_xvid;
    ref_vol_in_frames.like.frame_setup = vol;
    ref_vol_in_frames.like.frame_setup_codec = video_codec::mpeg4_part2;
    plan_overrides ref_sps_in_frames = ref_xvid;
    ref_sps_in_frames.like.frame_setup = sps_pps;
    ref_sps_in_frames.like.frame_setup_codec = video_codec::h264;
    const frame_evidence vops = frames_said(props_of(video_codec::mpeg4_part2, 0, 0, 0, 0, "XVID", ""), 10,
                                            video_codec::mpeg4_part2, 10);
    // The damaged file with its whole header list gone, just 10 video chunks.
    const walked lost = {{}, {}, {}, 10};
    const walked own = {avih_of(33367, 720, 576), riff::strh("vids", "H264", 1, 30, 10, 0),
                        riff::bitmap_info(720, 576, "H264"), 10};
    // Its strh alone: the rate, the code in the handler.
    const walked own_strh = [] {
        // Keeps the handler and the rate, 30000/1001, and loses the size with the rectangle. The
        // row expects these two from the file and the rest from the reference.
        const bytes strh = riff::strh("vids", "H264", 1001, 30000, 10, 0);
        return walked{{}, bytes(strh.begin(), strh.begin() + 48), {}, 10};  // no rcFrame
    }();

    struct row {
        const char* name;
        walked file;
        frame_evidence frames;
        plan_overrides overrides;
        std::string size, size_from, rate, rate_from, fourcc, fourcc_from;
        bytes extra;  // behind the 40 bytes of the output's strf
        std::string setup_from;
        std::uint16_t bit_count;
    };
    // The reference's strf stands in for a lost one where it is of the same
    // codec (its biBitCount 12 shows it), its extra bytes where the frames
    // carry no setup headers.
    const std::vector<row> rows = {
        {"the header and the SPS lost: all from the reference", lost, slices, ref, "640x360", "ref.avi", "25/1",
         "ref.avi", "H264", "the bitstream", sps_pps, "ref.avi", 12},
        // The bitstream tells the codec, the reference the code its writer
        // put in the header for it.
        {"the reference's code for the codec the bitstream shows", lost, fmp4_clock, ref_xvid, "640x272",
         "the MPEG-4 VOL header", "25/1", "the MPEG-4 time stamps", "XVID", "ref.avi", {}, "", 24},
        {"the setup headers of the reference's first frames", lost, vops, ref_vol_in_frames, "640x272", "ref.avi",
         "30/1", "ref.avi", "XVID", "the bitstream", vol, "ref.avi", 24},
        {"not those of another codec", lost, vops, ref_sps_in_frames, "640x272", "ref.avi", "30/1", "ref.avi", "XVID",
         "the bitstream", {}, "", 24},
        {"nothing of the codec in the frames either", lost, nothing, ref, "640x360", "ref.avi", "25/1", "ref.avi",
         "H264", "ref.avi", sps_pps, "ref.avi", 12},
        {"the file's own header wins", own, slices, ref, "720x576", "the stream header", "30/1", "the stream header",
         "H264", "the stream header", sps_pps, "ref.avi", 24},
        {"its own strh wins, the reference gives the size", own_strh, slices, ref, "640x360", "ref.avi",
         "30000/1001", "the stream header", "H264", "the stream header", sps_pps, "ref.avi", 12},
        {"the bitstream wins, setup headers and all", lost, sps, ref, "1280x720", "the H.264 SPS", "50/1",
         "the H.264 SPS", "H264", "the H.264 SPS", sps.bitstream.setup, "the H.264 SPS", 12},
        {"the MPEG-4 time stamps win over the reference's rate", lost, mpeg4_clock, ref_mjpeg, "1920x1080", "ref.avi",
         "24000/1001", "the MPEG-4 time stamps", "XVID", "the MPEG-4 VOL header", {}, "", 24},
        {"the command line wins over both", lost, slices, ref_and_options, "320x240", "--size", "30/1", "--fps", "AVC1",
         "--fourcc", sps_pps, "ref.avi", 12},
        {"the reference's main header alone", lost, nothing, ref_main_only, "352x288", "ref.avi", "24000/1001",
         "ref.avi", "????", "", {}, "", 24},
        {"a reference of another codec gives no setup data", lost, slices, ref_mjpeg, "1920x1080", "ref.avi", "50/1",
         "ref.avi", "H264", "the bitstream", {}, "", 24},
        {"no reference: the fallback", lost, slices, {}, "720x480", "", "30/1", "", "H264", "the bitstream", {}, "",
         24},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const avi_knowledge k = knowledge_of(r.file);
        const rebuild_plan plan = plan_rebuild(k, r.frames, r.overrides);
        expect_video(plan, r.size, r.size_from, r.rate, r.rate_from, r.fourcc, r.fourcc_from);
        EXPECT_EQ(plan.video.setup_from, r.setup_from);
        // The reference is named in the plan even when nothing was taken from it, and is empty
        // without --like. The summary needs it to say that the reference does not tell a value
        // either.
        EXPECT_EQ(plan.reference, r.overrides.like.name);
        ASSERT_EQ(plan.layout.streams.size(), 1u);
        const bytes& format = plan.layout.streams[0].format;
        // The setup data is expected at 40 whatever the strf was built on. In the row with the
        // file's own header that header has no extra bytes, so the reference's 17 are added to it
        // while its 24 bits stay.
        ASSERT_EQ(format.size(), 40 + r.extra.size());
        EXPECT_EQ(test::le32(format, 0), format.size());
        EXPECT_EQ(format[14] | format[15] << 8, r.bit_count);
        EXPECT_TRUE(std::equal(r.extra.begin(), r.extra.end(), format.begin() + 40));
    }
}

// A lost stream has no name or format by which to find its partner, so the n-th audio stream of
// the file is matched with the n-th of the reference. A reference stream must therefore keep its
// place even if it cannot be used.
TEST(RebuildPlanAlone, TheReferenceGivesTheAudioFormatsByTheirOrder) {
    const stream_description ref_pcm =
        strl_of(riff::strh("auds", "\0\0\0\0", 4, 192000, 100, 4), riff::wave_format(1, 2, 48000, 192000, 4, 16));
    const stream_description ref_ac3 =
        strl_of(riff::strh("auds", "\0\0\0\0", 1536, 48000, 100, 0), riff::wave_format(0x2000, 6, 48000, 48000, 3840, 0));
    // A strl cut before its WAVEFORMATEX: it holds its place, and tells
    // nothing.
    const stream_description ref_cut = strl_of(riff::strh("auds", "\0\0\0\0", 4, 192000, 100, 4), {});
    // Mono at 44100 Hz, unlike both of the reference's formats, so a mix-up would show in the
    // text.
    const stream_description own_pcm =
        strl_of(riff::strh("auds", "\0\0\0\0", 2, 88200, 100, 2), riff::wave_format(1, 1, 44100, 88200, 2, 16));
    plan_overrides ref = like({}, {}, {}, {ref_pcm, ref_ac3});
    // The options ask for 8 kHz mono of 8 bits, a format that occurs nowhere else in this test.
    plan_overrides ref_and_format = ref;
    ref_and_format.audio_format_given = true;
    ref_and_format.audio_channels = 1;
    ref_and_format.audio_bits = 8;
    ref_and_format.audio_rate = 8000;
    plan_overrides ref_no_audio = ref;
    ref_no_audio.no_audio = true;
    // The first entry has no format. The file's second stream must still get the AC-3 and its
    // first stream nothing; skipping the unusable entry would give the AC-3 to the first.
    const plan_overrides ref_cut_first = like({}, {}, {}, {ref_cut, ref_ac3});
    const std::vector<audio_chunk_probe> silent = probes(8, nothing_found(4000));
    const std::vector<audio_chunk_probe> mp3 = probes(8, found_at(mp3_props()));
    struct row {
        const char* name;
        bool own_header;  // stream 1 keeps a whole strl of its own
        std::vector<audio_chunk_probe> first, second;  // the frame header searches of streams 1 and 2
        plan_overrides overrides;
        std::string first_format, first_from, second_format, second_from;  // "" where left out
    };
    const std::string pcm_48k = "PCM, 48000 Hz, 2 channels, 16 bits, 1536 kbit/s";
    const std::string ac3 = "AC-3, 48000 Hz, 6 channels, 384 kbit/s";
    const std::string mp3_text = "MP3, 44100 Hz, 2 channels, 128 kbit/s";
    // When the first stream has its own header or frame headers, the second still takes the
    // reference's second entry: matching goes by position and not by the next unused one.
    const std::vector<row> rows = {
        {"nothing of their own: the n-th takes the reference's n-th", false, silent, silent, ref, pcm_48k, "ref.avi",
         ac3, "ref.avi"},
        {"its own header wins", true, silent, silent, ref, "PCM, 44100 Hz, 1 channel, 16 bits, 705 kbit/s",
         "the stream header", ac3, "ref.avi"},
        {"its own frame headers win", false, mp3, silent, ref, mp3_text, "the MPEG audio frame headers", ac3,
         "ref.avi"},
        {"--audio-format wins", false, silent, silent, ref_and_format, "PCM, 8000 Hz, 1 channel, 8 bits",
         "--audio-format", "PCM, 8000 Hz, 1 channel, 8 bits", "--audio-format"},
        {"a reference strl that tells nothing keeps its place", false, silent, silent, ref_cut_first, "", "", ac3,
         "ref.avi"},
        {"no reference: left out", false, silent, silent, {}, "", "", "", ""},
        {"--no-audio leaves them out", false, silent, silent, ref_no_audio, "", "", "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        avi_knowledge k = knowledge_of({{}, riff::strh("vids", "MJPG", 1, 25, 8, 0), riff::bitmap_info(64, 48, "MJPG"), 8});
        // An empty description in place of a lost one keeps stream 1's place. Stream 2 is not in
        // the header list at all and is known by its chunks alone.
        k.headers[0].streams.push_back(r.own_header ? own_pcm : stream_description{});
        for (const audio_chunk_probe& c : r.first) add_chunks(k, 1, chunk_class::audio, 1, c.size);
        for (const audio_chunk_probe& c : r.second) add_chunks(k, 2, chunk_class::audio, 1, c.size);
        frame_evidence e = frames_said(props_of(video_codec::mjpeg, 0, 0, 0, 0, "", ""), 8, video_codec::mjpeg, 8);
        e.audio.push_back({1, r.first});
        e.audio.push_back({2, r.second});
        const rebuild_plan plan = plan_rebuild(k, e, r.overrides);
        ASSERT_EQ(plan.audio.size(), 2u);
        const std::string formats[] = {r.first_format, r.second_format};
        const std::string froms[] = {r.first_from, r.second_from};
        // Output streams are numbered without gaps behind the video at 0. If the first sound is
        // left out, the second is expected as stream 1 and not 2, and `kept` counts up just for
        // streams that are written.
        int kept = 0;
        for (std::size_t i = 0; i < 2; ++i) {
            const audio_choice& a = plan.audio[i];
            EXPECT_EQ(a.input_stream, static_cast<int>(i) + 1);
            if (formats[i].empty()) {
                EXPECT_EQ(a.output_stream, -1) << i;
                continue;
            }
            ASSERT_EQ(a.output_stream, ++kept) << i;
            EXPECT_EQ(a.format, formats[i]) << i;
            EXPECT_EQ(a.format_from, froms[i]) << i;
            const vavi_stream& out = plan.layout.streams[static_cast<std::size_t>(a.output_stream)];
            if (froms[i] == "ref.avi") {
                // The reference's own strh and WAVEFORMATEX, but for where
                // its sound starts: this file's is set from its video.
                const stream_description& from = r.overrides.like.audio[i];
                // The format is taken over byte for byte, and scale, rate and sample size with it,
                // so the stream is timed as the reference's was. The start is not copied: where
                // the sound begins belongs to the other file.
                EXPECT_EQ(out.format, from.format) << i;
                EXPECT_EQ(out.header.scale, static_cast<std::int32_t>(from.header.scale)) << i;
                EXPECT_EQ(out.header.rate, static_cast<std::int32_t>(from.header.rate)) << i;
                EXPECT_EQ(out.header.sample_size, static_cast<std::int32_t>(from.header.sample_size)) << i;
                EXPECT_EQ(out.header.start, 0) << i;
                EXPECT_TRUE(a.start_from_video) << i;
            }
        }
        // The sounds that were kept and the video.
        EXPECT_EQ(plan.layout.streams.size(), static_cast<std::size_t>(kept + 1));
    }
}

// The --like file read as the command line reads it: the records of its
// header list, the first video stream and every audio stream in their
// order, or why it cannot be a reference.
TEST(ReferenceFile, ReadsItsHeaderListOrSaysWhyNot) {
    // A reference has to say something the plan can use: a main header or a format of some stream.
    // The file may have lost its pictures or never had video, but one with an empty header list,
    // or one that is no AVI, is refused with a reason.
    const bytes pcm = riff::wave_format(1, 2, 48000, 192000, 4, 16);
    const bytes ac3 = riff::wave_format(0x2000, 6, 48000, 48000, 3840, 0);
    using strl = strl_spec;
    const strl mjpeg_video = {riff::strh("vids", "MJPG", 1, 25, 10, 0), riff::bitmap_info(640, 480, "MJPG")};
    const strl h264_video = {riff::strh("vids", "H264", 1, 50, 10, 0), riff::bitmap_info(1280, 720, "H264")};
    const strl pcm_audio = {riff::strh("auds", "\0\0\0\0", 4, 192000, 100, 4), pcm};
    const strl ac3_audio = {riff::strh("auds", "\0\0\0\0", 1536, 48000, 100, 0), ac3};
    const strl cut_audio = {riff::strh("auds", "\0\0\0\0", 4, 192000, 100, 4), {}};
    // Each file has one 00dc chunk of 100 bytes that belong to no codec, so what is read comes
    // from the header list.
    auto avi = [](const bytes& avih, const std::vector<strl>& streams) { return avi_of(avih, streams, {bytes(100, 0x55)}); };
    struct row {
        const char* name;
        bytes file;
        reference_problem problem;
        std::string video_code;                  // of its video stream's strf, "" for none
        std::vector<std::uint16_t> audio_tags;  // of its audio streams, in order (0 for one with no strf)
    };
    // Streams keep the order they have in the file: with PCM, video, AC-3 the tags are 1 and
    // 0x2000. A cut audio stream has the tag 0 and keeps its place beside a good one, but alone it
    // makes the file no_header. Of two video streams the first is taken.
    const std::vector<row> rows = {
        {"video and sound", avi(avih_of(40000, 640, 480), {mjpeg_video, pcm_audio}), reference_problem::none, "MJPG",
         {1}},
        {"sound before the video, two of it", avi({}, {pcm_audio, h264_video, ac3_audio}), reference_problem::none,
         "H264", {1, 0x2000}},
        {"two video streams: the first", avi({}, {mjpeg_video, h264_video}), reference_problem::none, "MJPG", {}},
        {"an audio stream cut keeps its place", avi({}, {cut_audio, ac3_audio}), reference_problem::none, "",
         {0, 0x2000}},
        {"its main header alone", avi(avih_of(40000, 640, 480), {}), reference_problem::none, "", {}},
        {"a header list with nothing in it", avi({}, {}), reference_problem::no_header, "", {}},
        {"a stream list that tells nothing", avi({}, {cut_audio}), reference_problem::no_header, "", {0}},
        {"no AVI file", test::random_bytes(3000, 11), reference_problem::not_avi, "", {}},
        {"nothing at all", {}, reference_problem::not_avi, "", {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        byte_source source = memory_byte_source(r.file.data(), r.file.size());
        const reference_file got = read_reference(source, "ref.avi");
        EXPECT_EQ(got.problem, r.problem);
        // A file that was refused has no reference to look at. The row's expected streams are then
        // not compared.
        if (r.problem != reference_problem::none) continue;
        const plan_reference& ref = got.reference;
        EXPECT_EQ(ref.name, "ref.avi");
        EXPECT_EQ(ref.has_video, !r.video_code.empty());
        if (ref.has_video) {
            ASSERT_GE(ref.video.format.size(), 20u);
            EXPECT_EQ(std::string(ref.video.format.begin() + 16, ref.video.format.begin() + 20), r.video_code);
        }
        ASSERT_EQ(ref.audio.size(), r.audio_tags.size());
        for (std::size_t i = 0; i < ref.audio.size(); ++i) {
            const bytes& f = ref.audio[i].format;
            // The format tag is the first two bytes of the WAVEFORMATEX, low byte first. A stream
            // without a format gives 0, and the size test keeps the read inside the block.
            EXPECT_EQ(f.size() >= 2 ? f[0] | f[1] << 8 : 0, r.audio_tags[i]) << i;
        }
    }
}

// An MPEG-1 layer 3 frame of 128 kbit/s at 48000 Hz: 384 bytes.
bytes mp3_frame_48k() {
    // The third byte, 0x94, differs from the 0x90 of mp3_frame in the sample rate alone. 144 x
    // 128000 / 48000 is exactly 384 bytes.
    bytes f = {0xFF, 0xFB, 0x94, 0x44};
    f.resize(384, 0x55);
    return f;
}

// The gathering, on a file in memory: it reads as far as the plan looks.
// The setup headers an MPEG-4 encoder writes in front of its first VOP:
// visual object sequence, visual object and a video object layer of
// 640 x 272 pictures (no fixed rate).
bytes mpeg4_setup() {
    const char hex[] = "000001b0f1000001b5a913000001000000012008d48d0aee0514042214103f";
    bytes b;
    // Takes two hex digits at a time up to the string's end. The number of digits must be even, or
    // the step of 2 would jump over the terminating zero.
    for (std::size_t i = 0; hex[i] != 0; i += 2) b.push_back(static_cast<unsigned char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return b;
}

// A VOP whose header reads as a layer header of `resolution` ticks a
// second says (an increment of 0, coded, quantiser 2, a forward motion
// vector range of 1), then bytes that never make a start code.
bytes vop_of_layer(std::size_t size, bool key, std::uint64_t seed, std::uint32_t resolution) {
    // The time increment has as many bits as it takes to count the ticks of a second, at least 1
    // and at most 16. For 24000 ticks 2^14 = 16384 is too small and 2^15 = 32768 is enough, so it
    // has 15 bits. With a wrong width the later fields would shift and the header would not read.
    int increment_bits = 1;
    while (increment_bits < 16 && (std::uint32_t{1} << increment_bits) < resolution) ++increment_bits;
    // The header is put together as single bits, as its fields do not keep to bytes. With 15
    // increment bits an I-VOP has 4 + 15 + 2 + 8 = 29 and a P-VOP 33, with the rounding bit and
    // the three bits of the motion range in addition.
    std::vector<int> bits = {0, key ? 0 : 1, 0, 1};  // coding type, modulo_time_base, marker
    for (int i = 0; i < increment_bits; ++i) bits.push_back(0);
    for (int b : {1, 1}) bits.push_back(b);  // marker, vop_coded
    if (!key) bits.push_back(0);             // rounding type
    for (int b : {0, 0, 0, 0, 0, 0, 1, 0}) bits.push_back(b);  // intra_dc_vlc_thr, vop_quant
    if (!key)
        for (int b : {0, 0, 1}) bits.push_back(b);  // vop_fcode_forward
    bytes f = {0, 0, 1, 0xB6};
    std::mt19937_64 rng(seed);
    while (bits.size() % 8 != 0) bits.push_back(1);
    // Packs eight bits to a byte, the first into the top bit. The loop above filled the last byte
    // up with ones, so bits[i + j] stays inside the vector: 29 bits become 32 and 33 become 40.
    for (std::size_t i = 0; i < bits.size(); i += 8) {
        unsigned char c = 0;
        for (std::size_t j = 0; j < 8; ++j) c = static_cast<unsigned char>(c << 1 | bits[i + j]);
        f.push_back(c);
    }
    while (f.size() < size) f.push_back(static_cast<unsigned char>(0x80 | rng()));
    return f;
}

// Asks the prober itself for the ticks a second that it reads from the setup headers, so the
// frames made with vop_of_layer agree with it without a number copied here by hand. A VOP is put
// behind the setup so that it looks like an encoder's first frame.
std::uint32_t layer_resolution(const bytes& setup) {
    bytes frame = setup;
    test::append(frame, vop(100, true, 1));
    video_props p;
    // The prober is told the codec beforehand; the rest of the record is its result.
    p.codec = video_codec::mpeg4_part2;
    probe_video_frame(frame.data(), frame.size(), p);
    return p.time_resolution;
}

// A file that lost its start with its header list: the first key frame
// that carries the setup headers again is 300 frames on, as with the key
// frame distance of common encoder settings.
TEST(FrameEvidence, SetupHeadersAreLookedForPastTheFirstFrames) {
    // The three places are a start that has the headers at once, one that is found by searching
    // on, and one past the limit. The test compares `at` with the sum of the two limits and so
    // follows when they are changed, as long as 300 and 3000 stay on their sides.
    for (std::size_t at : {std::size_t{0}, std::size_t{300}, std::size_t{3000}}) {
        SCOPED_TRACE(at);
        riff::builder f;
        f.begin("RIFF", "AVI ");
        f.begin("LIST", "movi");
        const bytes setup = mpeg4_setup();
        const std::uint32_t resolution = layer_resolution(setup);
        // A resolution of 0 would mean that the layer header did not read, and the VOPs built with
        // it would prove nothing.
        ASSERT_GT(resolution, 0u);
        for (std::size_t i = 0; i < 3100; ++i) {
            // The frame at `at` is the one I-VOP of the file and the only one with setup headers
            // in front. The others are P-VOPs that fit the same layer, so they neither give a size
            // nor speak against the codec.
            bytes frame = vop_of_layer(200, i == at, i + 1, resolution);
            if (i == at) frame.insert(frame.begin(), setup.begin(), setup.end());
            f.add("00dc", frame);
        }
        f.end();
        f.end();
        byte_source source = memory_byte_source(f.b.data(), f.b.size());
        const avi_knowledge k = gather_avi_knowledge(source);
        const frame_evidence e = gather_frame_evidence(k, source);
        const rebuild_plan plan = plan_rebuild(k, e, {});
        if (at < probe_frames + search_frames) {
            EXPECT_EQ(plan.video.width, 640);
            EXPECT_EQ(plan.video.height, 272);
            EXPECT_EQ(plan.video.size_from, "the MPEG-4 VOL header");
            EXPECT_EQ(plan.video.codec, video_codec::mpeg4_part2);
            EXPECT_FALSE(e.bitstream.setup.empty());
        } else {
            // Further on the search has given up: the fallback, which the
            // summary names as such.
            EXPECT_EQ(plan.video.width, fallback_width);
            EXPECT_EQ(plan.video.size_from, "");
        }
    }
}

// The gatherer reads from the source, so it should stop once the answer is settled. The test
// counts the probes that it made for each stream.
TEST(FrameEvidence, ReadsTheFirstFramesAndChunks) {
    // 00: a dropped frame, which is passed over, and 39 pictures. 01: MP3
    // in every chunk. 02: the fourth of five chunks holds no frame header.
    // 03: the third of five is of another sample rate, and no chunk after
    // it can change the answer.
    riff::builder f;
    f.begin("RIFF", "AVI ");
    f.begin("LIST", "movi");
    const std::vector<bytes> pictures = jpegs(40);
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        // The empty chunk takes the place of the first picture. The size and codec must then come
        // from the next frame, and the sample must still reach its full number.
        f.add("00dc", i == 0 ? bytes{} : pictures[i]);
        f.add("01wb", mp3_frame());
        if (i < 5) f.add("02wb", i == 3 ? bytes(900, 0x11) : mp3_frame());
        if (i < 5) f.add("03wb", i == 2 ? mp3_frame_48k() : mp3_frame());
    }
    f.end();
    f.end();
    byte_source source = memory_byte_source(f.b.data(), f.b.size());
    const avi_knowledge k = gather_avi_knowledge(source);
    const frame_evidence e = gather_frame_evidence(k, source);
    EXPECT_EQ(e.video_stream, 0);
    EXPECT_EQ(e.bitstream.props.codec, video_codec::mjpeg);
    EXPECT_EQ(e.bitstream.props.width, 352);
    EXPECT_EQ(e.bitstream.props.height, 288);
    EXPECT_TRUE(e.bitstream.found);
    EXPECT_EQ(e.sample.frames, sample_frames);
    // Among the JPEG pictures every sampled one fits mjpeg and none fits MPEG-4. For raw the
    // answer is -1, not 0: raw video has no syntax to sample, and a 0 would read as frames that
    // failed.
    EXPECT_EQ(fitting_frames(e.sample, video_codec::mjpeg), sample_frames);
    EXPECT_EQ(fitting_frames(e.sample, video_codec::mpeg4_part2), 0);
    EXPECT_EQ(fitting_frames(e.sample, video_codec::raw), -1);
    ASSERT_EQ(e.audio.size(), 3u);
    EXPECT_EQ(e.audio[0].stream, 1);
    // The stream has 40 chunks, so the limit on probes and not the end of the stream ends the
    // search.
    EXPECT_EQ(e.audio[0].chunks.size(), static_cast<std::size_t>(audio_probe_chunks));
    EXPECT_EQ(e.audio[1].stream, 2);
    ASSERT_EQ(e.audio[1].chunks.size(), 5u);
    // A chunk without a header does not end the search: 4 of 5 can still reach three in four, and
    // the fifth chunk is looked at.
    EXPECT_FALSE(e.audio[1].chunks[3].found);
    EXPECT_TRUE(e.audio[1].chunks[4].found);
    EXPECT_EQ(e.audio[1].chunks[4].size, 417u);
    EXPECT_EQ(e.audio[1].chunks[4].props.frame_bytes, 417u);
    EXPECT_EQ(e.audio[2].stream, 3);
    // The third probe finds 48000 Hz after two of 44100 Hz. Two formats rule the stream out
    // whatever follows, so chunks 4 and 5 are not read.
    ASSERT_EQ(e.audio[2].chunks.size(), 3u);
    EXPECT_EQ(e.audio[2].chunks[2].props.sample_rate, 48000u);

    // The plan from them is the first pass's.
    const rebuild_plan plan = plan_rebuild(k, e, {});
    // The same file by way of learn_input, to hold the two ways to one result: gathering and
    // planning step by step, and the single call the tool makes.
    const rebuild_input in = learn(f.b);
    EXPECT_EQ(plan.output_of, in.plan.output_of);
    ASSERT_EQ(plan.audio.size(), 3u);
    ASSERT_EQ(in.plan.audio.size(), 3u);
    for (std::size_t i = 0; i < plan.audio.size(); ++i) {
        EXPECT_EQ(plan.audio[i].output_stream, in.plan.audio[i].output_stream) << i;
        EXPECT_EQ(plan.audio[i].format, in.plan.audio[i].format) << i;
    }
    // Four in five are 80 %, above the three in four that are needed.
    EXPECT_EQ(plan.audio[1].output_stream, 2);   // four chunks in five
    EXPECT_EQ(plan.audio[2].output_stream, -1);  // two formats
}

// The line groups the properties by source: those from the same place are named together, in the
// order size, rate, code, and the defaults come last with the options that would set them. A
// wording that changes in rebuild_summary has to be changed here too.
TEST(RebuildSummary, SaysWhereEachPropertyCameFrom) {
    struct row {
        const char* name;
        evidence size_from, rate_from, fourcc_from;
        std::string line;
        evidence reference = "";   // --like
        evidence setup_from = "";
    };
    // In the last row the reference is known but has no size, so the advice names --size and says
    // that ref.avi does not tell it, in place of asking for a --like that was already given. Setup
    // data is mentioned when it came from the reference and not when it is the file's own.
    const std::vector<row> rows = {
        {"one source", "the stream header", "the stream header", "the stream header",
         "Video: 640x272, 23.976 fps and XVID from the stream header.\n"},
        {"three sources", "--size", "the MPEG-4 time stamps", "the MPEG-4 VOL header",
         "Video: 640x272 from --size, 23.976 fps from the MPEG-4 time stamps, XVID from the MPEG-4 VOL header.\n"},
        {"two and one", "the H.264 SPS", "the stream header", "the H.264 SPS",
         "Video: 640x272 and XVID from the H.264 SPS, 23.976 fps from the stream header.\n"},
        {"the fallback last", "", "the stream header", "",
         "Video: 23.976 fps from the stream header; 640x272 and XVID by default: nothing in the file says otherwise "
         "(--size and --fourcc give them, or --like FILE from a file made the same way).\n"},
        {"nothing found", "", "", "", "Video: 640x272, 23.976 fps and XVID by default: nothing in the file says otherwise "
                                  "(--size, --fps and --fourcc give them, or --like FILE from a file made the same way).\n"},
        {"the reference named, its setup data too", "ref.avi", "ref.avi", "the bitstream",
         "Video: 640x272, 23.976 fps and its codec setup data from ref.avi, XVID from the bitstream.\n", "ref.avi",
         "ref.avi"},
        {"setup data of the file's own is not named", "ref.avi", "the stream header", "the stream header",
         "Video: 640x272 from ref.avi, 23.976 fps and XVID from the stream header.\n", "ref.avi",
         "the MPEG-4 VOL header"},
        {"a fallback the reference did not fill", "", "ref.avi", "ref.avi",
         "Video: 23.976 fps and XVID from ref.avi; 640x272 by default: nothing in the file says otherwise "
         "(--size gives it; ref.avi does not tell it either).\n",
         "ref.avi"},
    };
    for (const row& r : rows) {
        // The summary is made from records alone, so no file is read or written; "out.avi" is just
        // the name to print.
        rebuild_input in;
        video_choice& v = in.plan.video;
        v.input_stream = 0;
        v.width = 640;
        v.height = 272;
        v.rate = {24000, 1001};
        // Copies four characters and no terminator, so the byte behind them must already be zero.
        std::memcpy(v.fourcc, "XVID", 4);
        v.codec = video_codec::mpeg4_part2;
        v.size_from = r.size_from;
        v.rate_from = r.rate_from;
        v.fourcc_from = r.fourcc_from;
        v.setup_from = r.setup_from;
        in.plan.reference = r.reference;
        copy_result copy;
        copy.frames = 10;
        copy.keys = 1;
        copy.keys_from_index = 10;
        std::string s = rebuild_summary(in, copy, "out.avi");
        // The leading line break in the search makes the sentence start a line of its own. It
        // cannot be the first line, which tells what was written.
        EXPECT_NE(s.find("\n" + r.line), std::string::npos) << r.name << ":\n" << s;
    }
}

TEST(RebuildSummary, CountsWhatWasWrittenAndWhatWasLeftOut) {
    struct row {
        const char* name;
        copy_result copy;
        std::int64_t cut;
        std::string first, keys;
        std::int64_t lost = 0;  // listed by the index where their headers are lost
    };
    // The arguments stand in the order frames, empty, keys, keys from the index, damaged, no
    // frame. `frames` includes the empty ones.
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
    // The skipped are added up over their reasons: 1 cut off, 3 damaged and 1 no frame make 5, and
    // 2 lost headers and 10 damaged make 12. In the mixed row 90 frames less 2 empty ones leave 88
    // with a key flag of some origin: 40 by the index and 48 by the bitstream.
    const std::vector<row> rows = {
        {"all whole", copy_of(100, 0, 10, 100, 0, 0), 0, "Wrote out.avi: 100 video frames, 0 skipped.",
         "Key frames: 10 of 100, as the input's index flags them."},
        {"one frame", copy_of(1, 0, 1, 0, 0, 0), 0, "Wrote out.avi: 1 video frame, 0 skipped.",
         "Key frames: 1 of 1, read from the bitstream."},
        {"some left out", copy_of(90, 2, 9, 40, 3, 1), 1,
         "Wrote out.avi: 90 video frames (2 of them empty, as in the input), 5 skipped: 1 cut off, 3 damaged, 1 not a "
         "frame of the codec.",
         "Key frames: 9 of 90, flagged by the input's index (40 frames) and read from the bitstream (48)."},
        {"headers lost", copy_of(88, 0, 88, 88, 10, 0), 0,
         "Wrote out.avi: 88 video frames, 12 skipped: 2 whose chunk header is lost (the index lists it), 10 damaged.",
         "Key frames: 88 of 88, as the input's index flags them.", 2},
    };
    for (const row& r : rows) {
        rebuild_input in;
        // The total over all streams is 2 higher than the video's own number, and stream 1 has
        // lost chunks as well. The summary must take the counts of the video stream, or the first
        // line would say 2 or 3 too many.
        in.knowledge.truncated_chunks = r.cut + 2;  // two of another stream
        in.knowledge.truncated_of_stream[0] = r.cut;
        in.knowledge.truncated_of_stream[1] = 2;
        in.knowledge.lost_of_stream[0] = r.lost;
        in.knowledge.lost_of_stream[1] = 3;
        in.plan.video.input_stream = 0;
        in.plan.video.codec = video_codec::h264;
        in.plan.video.rate = {25, 1};
        std::string s = rebuild_summary(in, r.copy, "out.avi");
        // The first line is compared whole, so nothing may be added to it. The key frame sentence
        // is looked for as a full line anywhere behind it.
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
    // Neither an output stream nor a format is set: that is how the plan leaves a stream that
    // nothing describes.
    audio_choice unknown;
    unknown.input_stream = 3;
    unknown.chunks = 7;
    in.plan.audio = {kept, unknown};
    copy_result copy;
    copy.frames = 10;
    copy.filled = 2;
    // One entry for each stream in plan.audio, in the same order: chunks written and chunks that
    // could not be read. 11 and 1 make up the 12 that the walk had found; the stream left out has
    // none of either.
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
    // The plan stays the same and just the reason changes. With --no-audio the advice to give
    // --audio-format would be of no use, so the sentence names the option instead.
    in.options_no_audio = true;
    s = rebuild_summary(in, copy, "out.avi");
    EXPECT_NE(s.find("\nAudio 03: left out as --no-audio asks (7 chunks).\n"), std::string::npos) << s;
}

}  // namespace

// A stream header of AC-3 or E-AC-3 timed by chunks whose nBlockAlign is
// smaller than any frame (ffmpeg writes that of 16-bit PCM of the
// channels for E-AC-3): players would count each chunk as many frames,
// and the rebuilt header gets a block no chunk exceeds. A block that
// counts the frames of a chunk, and one of sound timed by bytes, stay.
TEST(RebuildPlanAlone, AFrameTimedAc3BlockAlignCoversItsChunks) {
    // The extension of a WAVEFORMATEXTENSIBLE: 2 bytes of valid bits, 4 of channel mask and then
    // the 16 of the sub-format's GUID, 22 in all. The format tag itself is 0xFFFE, so the plan has
    // to look at the GUID to learn that this is E-AC-3.
    bytes dolby_plus = {0x10, 0x00, 0x0F, 0x06, 0x00, 0x00};  // 16 valid bits, the 5.1 channel mask
    test::append(dolby_plus, bytes{0xAF, 0x87, 0xFB, 0xA7, 0x02, 0x2D, 0xFB, 0x42, 0xA4, 0xD4, 0x05, 0xCD, 0x93, 0x84,
                                   0x3B, 0xDD});
    bytes other_guid = dolby_plus;
    // The first two bytes of the GUID now read as 0x00FF. The row expects the name AAC for it and
    // its block of 12 kept: the correction is for AC-3 and E-AC-3, not for extensible formats in
    // general.
    other_guid[6] = 0xFF;
    other_guid[7] = 0x00;  // AAC's tag in the form of a tag's GUID's first bytes
    // 4 / 125 = 0.032 s is the time of one AC-3 frame, 1536 / 48000 in lowest terms. With the
    // sample size 0 the stream is timed by chunks.
    const bytes by_frames = riff::strh("auds", "\0\0\0\0", 4, 125, 8, 0);
    struct row {
        const char* name;
        bytes strh, strf;
        std::uint32_t chunk;
        std::uint16_t block_align;  // in the output
        std::string format;
    };
    // A block too small becomes the codec's usual one, 4096 for E-AC-3 and 3840 for AC-3, or the
    // largest chunk where that is more, as with 5000. A block of 768 with chunks of 1536 stays: it
    // is one whole frame, 24000 x 0.032 = 768 bytes, and counts two to a chunk. Timed by bytes, a
    // block of 1 is right.
    const std::vector<row> rows = {
        {"E-AC-3 5.1 as ffmpeg writes it", by_frames, riff::wave_format(0xFFFE, 6, 48000, 48000, 12, 16, dolby_plus),
         1536, 4096, "E-AC-3, 48000 Hz, 6 channels, 384 kbit/s"},
        {"AC-3 with the block of stereo PCM", by_frames, riff::wave_format(0x2000, 2, 48000, 24000, 4, 0), 768, 3840,
         "AC-3, 48000 Hz, 2 channels, 192 kbit/s"},
        {"AC-3 frames larger than the usual block", by_frames, riff::wave_format(0x2000, 6, 48000, 80000, 4, 0), 5000,
         5000, "AC-3, 48000 Hz, 6 channels, 640 kbit/s"},
        {"AC-3 whose block is its frame, two frames a chunk", by_frames,
         riff::wave_format(0x2000, 2, 48000, 24000, 768, 0), 1536, 768, "AC-3, 48000 Hz, 2 channels, 192 kbit/s"},
        {"AC-3 timed by bytes", riff::strh("auds", "\0\0\0\0", 1, 24000, 6144, 1),
         riff::wave_format(0x2000, 2, 48000, 24000, 1, 0), 768, 1, "AC-3, 48000 Hz, 2 channels, 192 kbit/s"},
        {"an extensible format of another sub-format", by_frames,
         riff::wave_format(0xFFFE, 6, 48000, 48000, 12, 16, other_guid), 1536, 12,
         "AAC, 48000 Hz, 6 channels, 384 kbit/s"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        avi_knowledge k = knowledge_of({{}, riff::strh("vids", "MJPG", 1, 25, 80, 0), riff::bitmap_info(64, 48, "MJPG"), 80});
        k.headers[0].streams.push_back(strl_of(r.strh, r.strf));
        // The chunks show no frame header, so their size is the one thing beside the strl that can
        // tell whether its block is too small.
        const std::vector<audio_chunk_probe> chunks = probes(8, nothing_found(r.chunk));
        for (const audio_chunk_probe& c : chunks) add_chunks(k, 1, chunk_class::audio, 1, c.size);
        frame_evidence e = frames_said(props_of(video_codec::mjpeg, 0, 0, 0, 0, "", ""), 8, video_codec::mjpeg, 8);
        e.audio.push_back({1, chunks});
        const rebuild_plan plan = plan_rebuild(k, e, {});
        ASSERT_EQ(plan.audio.size(), 1u);
        EXPECT_EQ(plan.audio[0].format, r.format);
        // A corrected block does not change the source: the format is still the stream header's,
        // with one field put right.
        EXPECT_EQ(plan.audio[0].format_from, "the stream header");
        ASSERT_EQ(plan.layout.streams.size(), 2u);
        const vavi_stream& out = plan.layout.streams[1];
        ASSERT_GE(out.format.size(), 16u);
        EXPECT_EQ(out.format[12] | out.format[13] << 8, r.block_align);
        // Scale and rate, at 20 and 24 of the input's strh, must pass through unchanged. The
        // repair is to the block alone, and the timing of the sound stays as it was.
        EXPECT_EQ(out.header.scale, test::le32(r.strh, 20));
        EXPECT_EQ(out.header.rate, test::le32(r.strh, 24));
    }
}
