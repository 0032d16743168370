/*
 * Builds video frames bit by bit and checks what the probe reads out of them: codec, size, frame
 * rate, pixel aspect, and whether a frame is a key, delta or empty one. Small spec structs
 * describe headers, a bit writer turns them into bytes, and table rows pair those bytes with
 * expected values stated by hand. MPEG-4 time stamps are written in decode order and fed chunk by
 * chunk to a clock, which derives a rate at the end. The last group encodes with ffmpeg instead,
 * compares frame kinds with the key flags in the AVI index, and skips itself where ffmpeg is not
 * found.
 */
#include "rebuild/video_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "probe_support.h"

namespace {

using test::append;
using test::bit_writer;
using test::bytes;
using test::start_code;

// Starts from fresh properties with just the codec filled in, so the result comes from this one
// frame. The properties come back whether or not the probe succeeds, which lets a test look at the
// fields after a refusal; `found` receives the return value. Tests that need properties carried
// from frame to frame call the probe directly.
video_props probed(const bytes& frame, video_codec told = video_codec::unknown, bool* found = nullptr) {
    video_props props;
    props.codec = told;
    bool ok = probe_video_frame(frame.data(), frame.size(), props);
    if (found != nullptr) *found = ok;
    return props;
}

frame_kind kind_of(video_codec codec, const bytes& frame) {
    return video_frame_kind(codec, frame.data(), frame.size());
}

// ---- MPEG-4 Part 2 ------------------------------------------------------

int increment_bits(std::uint32_t resolution) {
    int n = 0;
    for (std::uint32_t v = resolution - 1; v != 0; v >>= 1) ++n;
    return n < 1 ? 1 : n;
}

// The defaults describe a valid 320x240 layer, and each test changes just the fields it is about.
// Some fields reach the header under a condition: verid with the identifier, par_w and par_h with
// aspect 15, increment with a fixed rate, the sizes with shape 0. Nothing is checked here, so
// malformed values are written as they stand.
struct vol_spec {
    bool identifier = false;
    unsigned verid = 1;
    unsigned aspect = 1;
    unsigned par_w = 0, par_h = 0;
    bool control = false, vbv = false;
    unsigned shape = 0;
    std::uint32_t resolution = 25;
    bool fixed = false;
    std::uint32_t increment = 0;
    unsigned width = 320, height = 240;
    int broken_marker = 0;  // 1: before the resolution, 2: after it, 3: between width and height
};

// The fields are not byte-aligned, so every optional block moves all the bits behind it. A reader
// that misjudges one block finds the resolution and the sizes in the wrong place, which is what
// the different specs bring out.
bytes vol_bits(const vol_spec& s) {
    bit_writer w;
    w.put(0, 1);  // random_accessible_vol
    w.put(1, 8);  // simple object type
    w.put(s.identifier, 1);
    if (s.identifier) {
        w.put(s.verid, 4);
        w.put(1, 3);
    }
    w.put(s.aspect, 4);
    if (s.aspect == 15) {
        w.put(s.par_w, 8);
        w.put(s.par_h, 8);
    }
    w.put(s.control, 1);
    if (s.control) {
        w.put(1, 2);
        w.put(1, 1);
        w.put(s.vbv, 1);
        // The block is 79 bits long, more than one 64-bit value holds, so it goes out as 15 bits
        // and then 64. It has to be skipped to the bit: a reader that stops one short takes filler
        // for the first shape bit.
        if (s.vbv) w.put(0x5555555555555555u, 79 - 64), w.put(0xAAAAAAAAAAAAAAAAu, 64);
    }
    w.put(s.shape, 2);
    // The extension depends on two earlier fields. A header without an identifier keeps verid at
    // its default of 1 and so has no extension, whatever its shape.
    if (s.shape == 3 && s.verid != 1) w.put(0xF, 4);
    w.put(s.broken_marker == 1 ? 0 : 1, 1);
    w.put(s.resolution, 16);
    w.put(s.broken_marker == 2 ? 0 : 1, 1);
    w.put(s.fixed, 1);
    // The width of this field follows from the resolution just written: 30000 gives 15 bits for an
    // increment of 1001. A reader that got the resolution wrong would also lose its place for the
    // sizes.
    if (s.fixed) w.put(s.increment, increment_bits(s.resolution));
    if (s.shape == 0) {
        w.put(1, 1);
        w.put(s.width, 13);
        w.put(s.broken_marker == 3 ? 0 : 1, 1);
        w.put(s.height, 13);
        w.put(1, 1);
    }
    w.put(0, 1);  // interlaced
    w.put(1, 1);  // obmc_disable
    w.put(0x2A5, 10);
    // Ends the layer on a byte boundary, so the next start code can be appended as whole bytes.
    w.stuffing();
    return w.out;
}

// A VOP: coding type (0 I, 1 P, 2 B, 3 S), whole seconds, increment; a
// coded one carries `body` bytes of picture data after its header fields.
bytes vop(unsigned type, unsigned seconds, std::uint32_t increment, int bits, bool coded = true,
          std::size_t body = 40) {
    bytes out = start_code(0xB6);
    bit_writer w;
    w.put(type, 2);
    // Whole seconds are written in unary, closed by the 0 below: two seconds give 110. The fields
    // behind them therefore have no fixed position.
    for (unsigned i = 0; i < seconds; ++i) w.put(1, 1);
    w.put(0, 1);
    w.put(1, 1);
    w.put(increment, bits);
    w.put(1, 1);
    w.put(coded, 1);
    // A picture that is not coded ends at the flag. With 15 increment bits and no whole seconds
    // that makes 21 bits, or 3 bytes once stuffed.
    if (coded) {
        if (type == 1 || type == 3) w.put(0, 1);  // rounding type
        w.put(0, 3);
        w.put(4, 5);
        for (std::size_t i = 0; i < body; ++i) w.put(0x5A, 8);
    }
    w.stuffing();
    append(out, w.out);
    return out;
}

// A first frame as encoders write it: visual object sequence, visual
// object, video object, the layer header, a signature and an I-VOP.
bytes headed_frame(const vol_spec& s, const char* signature = "Lavc58.91.100") {
    bytes f = start_code(0xB0);
    f.push_back(0x01);
    append(f, start_code(0xB5));
    f.push_back(0x09);
    append(f, start_code(0x00));
    append(f, start_code(0x20));
    append(f, vol_bits(s));
    // A null signature leaves out the user data altogether, start code included.
    if (signature != nullptr) {
        append(f, start_code(0xB2));
        append(f, test::text(signature));
    }
    // The picture takes its increment width from the resolution of the layer above it, so header
    // and picture agree even in the malformed specs.
    append(f, vop(0, 0, 0, increment_bits(s.resolution)));
    return f;
}

// The rate is resolution over fixed increment, 30000/1001 for the ntsc row, and stays 0/0 without
// a fixed rate, though the resolution is still reported. A reserved aspect code or a zero in the
// extended aspect leaves 0/0 for the aspect alone; the frame is still accepted and its size read.
TEST(Mpeg4Vol, StatesSizeAspectAndFixedRate) {
    struct row {
        const char* name;
        vol_spec fields;
        std::int32_t width, height;
        std::uint32_t rate_num, rate_den, par_num, par_den;
    };
    vol_spec lavc;  // libavcodec: layer identifier, control parameters, no fixed rate
    lavc.identifier = true;
    lavc.control = true;
    lavc.resolution = 24000;
    lavc.width = 640;
    lavc.height = 272;
    vol_spec xvid;  // extended square pixels, fixed rate
    xvid.aspect = 15, xvid.par_w = 1, xvid.par_h = 1, xvid.fixed = true, xvid.increment = 1;
    xvid.width = 512, xvid.height = 384;
    // Specs are built by copying, so a change here reaches further rows: pal_wide gets its control
    // and vbv blocks from ntsc, which gets its fixed rate from xvid.
    vol_spec ntsc = xvid;
    ntsc.aspect = 3, ntsc.resolution = 30000, ntsc.increment = 1001, ntsc.width = 720, ntsc.height = 480;
    ntsc.control = true, ntsc.vbv = true;
    vol_spec pal_wide = ntsc;
    pal_wide.aspect = 4, pal_wide.resolution = 25, pal_wide.increment = 1, pal_wide.height = 576;
    vol_spec one_bit = xvid;  // a resolution of 1 still takes one increment bit
    one_bit.aspect = 2, one_bit.resolution = 1, one_bit.increment = 1, one_bit.width = 176, one_bit.height = 144;
    vol_spec extended = lavc;
    extended.aspect = 15, extended.par_w = 128, extended.par_h = 90, extended.fixed = true;
    // 8191 is the largest size the 13-bit fields hold. The aspect 128:90 has to come out divided
    // by 2, as 64:45.
    extended.resolution = 60000, extended.increment = 1001, extended.width = 8191, extended.height = 8191;
    vol_spec ntsc_wide = lavc;
    ntsc_wide.aspect = 5;
    vol_spec reserved_aspect = lavc;
    reserved_aspect.aspect = 9;
    vol_spec zero_par = lavc;
    zero_par.aspect = 15, zero_par.par_w = 0, zero_par.par_h = 5;
    const row rows[] = {
        {"libavcodec", lavc, 640, 272, 0, 0, 1, 1},
        {"xvid", xvid, 512, 384, 25, 1, 1, 1},
        {"ntsc with vbv", ntsc, 720, 480, 30000, 1001, 10, 11},
        {"pal 16:9", pal_wide, 720, 576, 25, 1, 16, 11},
        {"one-bit increment", one_bit, 176, 144, 1, 1, 12, 11},
        {"extended par reduced", extended, 8191, 8191, 60000, 1001, 64, 45},
        {"ntsc 16:9", ntsc_wide, 640, 272, 0, 0, 40, 33},
        {"reserved aspect", reserved_aspect, 640, 272, 0, 0, 0, 0},
        {"extended par with a zero", zero_par, 640, 272, 0, 0, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        bool found = false;
        video_props p = probed(headed_frame(r.fields), video_codec::unknown, &found);
        ASSERT_TRUE(found);
        EXPECT_EQ(p.codec, video_codec::mpeg4_part2);
        EXPECT_EQ(p.width, r.width);
        EXPECT_EQ(p.height, r.height);
        EXPECT_EQ(p.rate_num, r.rate_num);
        EXPECT_EQ(p.rate_den, r.rate_den);
        EXPECT_EQ(p.par_num, r.par_num);
        EXPECT_EQ(p.par_den, r.par_den);
        EXPECT_EQ(p.time_resolution, r.fields.resolution);
        EXPECT_STREQ(p.source, "MPEG-4 VOL header");
    }
}

TEST(Mpeg4Vol, NonRectangularShapesStateNoSize) {
    vol_spec gray;
    // Version 2 with shape 3 adds the four extension bits 1111. A reader that overlooked them
    // would take the first for the marker, and the other three, the real marker and the top 12
    // bits of 30 for the resolution: 0xF001, or 61441 in place of 30.
    gray.identifier = true, gray.verid = 2, gray.shape = 3, gray.resolution = 30, gray.fixed = true,
    gray.increment = 1;
    vol_spec binary_only = gray;
    // Shape 2 has no extension, so the same resolution has to be found four bits earlier than in
    // the spec above.
    binary_only.shape = 2;
    for (const vol_spec& s : {gray, binary_only}) {
        bool found = false;
        video_props p = probed(headed_frame(s), video_codec::unknown, &found);
        ASSERT_TRUE(found);
        EXPECT_EQ(p.width, 0);
        EXPECT_EQ(p.rate_num, 30u);  // read past the shape extension
        EXPECT_EQ(p.time_resolution, 30u);
    }
}

// Each row spoils one field of a header that is otherwise valid, so a refusal can be traced to
// that field. The preset fourcc shows that a refused frame leaves the caller's properties as they
// were.
TEST(Mpeg4Vol, MalformedHeadersAreRefused) {
    struct row {
        const char* name;
        vol_spec fields;
    };
    vol_spec base;
    // The increment is written for a fixed rate alone, so without one the zero-increment row would
    // be a valid header.
    base.fixed = true, base.increment = 1;
    row rows[] = {{"marker before resolution", base}, {"marker after resolution", base},
                  {"marker between sizes", base},     {"zero resolution", base},
                  {"zero increment", base},           {"zero width", base},
                  {"zero height", base}};
    rows[0].fields.broken_marker = 1;
    rows[1].fields.broken_marker = 2;
    rows[2].fields.broken_marker = 3;
    rows[3].fields.resolution = 0;
    rows[4].fields.increment = 0;
    rows[5].fields.width = 0;
    rows[6].fields.height = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        bytes f = headed_frame(r.fields);
        video_props p;
        std::strcpy(p.fourcc, "abcd");
        EXPECT_FALSE(probe_video_frame(f.data(), f.size(), p));
        EXPECT_EQ(p.codec, video_codec::unknown);
        EXPECT_STREQ(p.fourcc, "abcd");  // nothing written on failure
        EXPECT_EQ(p.width, 0);
    }
}

// The sequence and object codes in front of the layer stay whole at every cut. The refusal
// therefore has to come from the layer running out of bits, not from a frame that cannot be
// recognised.
TEST(Mpeg4Vol, EveryCutInsideTheHeaderIsRefused) {
    vol_spec s;
    s.identifier = true, s.control = true, s.vbv = true, s.fixed = true, s.resolution = 30000, s.increment = 1001;
    bytes f = headed_frame(s);
    bytes marker = start_code(0x20);
    // The search finds the layer's start code, and adding 4 steps over it to the first layer byte.
    // In front lie 4+1 bytes of sequence, 4+1 of visual object and 4 of video object, so the match
    // is at 14 and vol_at is 18.
    auto vol_at = std::search(f.begin(), f.end(), marker.begin(), marker.end()) - f.begin() + 4;
    // The fields read: 1+8 type, 1+4+3 identifier, 4 aspect, 1+2+1+1+79
    // control, 2 shape, 1+16+1 resolution, 1+15 fixed increment, 1+13+1+13+1 size.
    std::size_t needed = static_cast<std::size_t>(vol_at) + (170 + 7) / 8;
    // The fields add up to 170 bits, which reach into the 22nd byte. With the layer at 18, the
    // cuts from 18 to 39 bytes have to fail.
    for (std::size_t cut = static_cast<std::size_t>(vol_at); cut < needed; ++cut) {
        bytes part(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(cut));
        video_props p;
        EXPECT_FALSE(probe_video_frame(part.data(), part.size(), p)) << cut;
    }
    // 40 bytes hold the last marker bit behind the height. They are enough without the rest of the
    // layer and without any picture.
    bytes whole(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(needed));
    EXPECT_EQ(probed(whole).width, 320);
}

TEST(Mpeg4Vol, FourccKeepsTheInputsAndOtherwiseFollowsTheSignature) {
    vol_spec s;
    struct row {
        const char* given;
        const char* signature;
        const char* expected;
    };
    const row rows[] = {
        {"", "XviD0069", "XVID"},  {"", "DivX503b1393p", "DX50"}, {"", "DivX4.12", "DIVX"},
        {"", "Lavc59.37.100", "FMP4"}, {"", nullptr, "XVID"},     {"DX50", "Lavc59.37.100", "DX50"},
        {"xvid", nullptr, "xvid"}, {"H264", "XviD0069", "XVID"},  // not an MPEG-4 code: replaced
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.expected);
        bytes f = headed_frame(s, r.signature);
        video_props p;
        std::strcpy(p.fourcc, r.given);
        ASSERT_TRUE(probe_video_frame(f.data(), f.size(), p));
        EXPECT_STREQ(p.fourcc, r.expected);
    }
}

TEST(Mpeg4Vol, FramesWithoutTheHeaderAreRecognisedAndKeepWhatWasFound) {
    vol_spec s;
    s.width = 640, s.height = 272;
    // One struct goes through both calls, as it would for a caller reading a stream frame by
    // frame. A P-VOP carries no size, so reading it has to leave 640x272 in place instead of
    // clearing it.
    video_props p;
    bytes first = headed_frame(s);
    ASSERT_TRUE(probe_video_frame(first.data(), first.size(), p));
    bytes later = vop(1, 0, 7, increment_bits(s.resolution));
    ASSERT_TRUE(probe_video_frame(later.data(), later.size(), p));
    EXPECT_EQ(p.width, 640);
    EXPECT_EQ(p.height, 272);

    // With nothing known beforehand, the VOP start code alone is enough to name the codec, but the
    // size stays 0.
    video_props fresh;
    ASSERT_TRUE(probe_video_frame(later.data(), later.size(), fresh));
    EXPECT_EQ(fresh.codec, video_codec::mpeg4_part2);
    EXPECT_EQ(fresh.width, 0);
    EXPECT_STREQ(fresh.source, "");
}

TEST(Mpeg4Vol, ALayerAloneNeedsTheCodecToBeKnown) {
    // A video object and layer with no code that H.264 could not start
    // with: recognised only where the fourcc already said MPEG-4.
    vol_spec s;
    bytes f = start_code(0x00);
    append(f, start_code(0x20));
    append(f, vol_bits(s));
    bool found = true;
    probed(f, video_codec::unknown, &found);
    EXPECT_FALSE(found);
    // The same bytes are accepted once the caller names the codec. The refusal above is thus a
    // matter of doubt about the codec, not of a damaged layer.
    video_props told = probed(f, video_codec::mpeg4_part2, &found);
    EXPECT_TRUE(found);
    EXPECT_EQ(told.width, 320);
}

TEST(Mpeg4Kind, FirstVopDecides) {
    const int bits = increment_bits(24000);
    bytes packed = vop(1, 0, 3003, bits);
    append(packed, vop(2, 0, 1001, bits));
    bytes i_then_b = vop(0, 0, 0, bits);
    append(i_then_b, vop(2, 0, 1001, bits));
    // The picture takes 3 bytes and the zeros bring that to 6, more than the 4 bytes up to which a
    // short VOP counts as not coded in the next test. Padding must not turn it into a coded
    // picture.
    bytes padded_nvop = vop(1, 0, 2002, bits, false);
    append(padded_nvop, bytes(3, 0));
    // Five whole seconds move the coded flag from bit 20 to bit 25, so it can be found only by
    // walking through the fields in front of it.
    bytes nvop_late_second = vop(1, 5, 23999, bits, false);
    bytes cut_after_code = start_code(0xB6);
    bytes headed = headed_frame(vol_spec{});
    struct row {
        const char* name;
        bytes frame;
        frame_kind expected;
    };
    // The small coded row has 30 bits of header and 16 of body, stuffed to 6 bytes, and is still a
    // picture. Chunks of no byte or one byte count as empty, while 100 bytes without a start code
    // are unknown, since nothing in them tells what they hold.
    const row rows[] = {
        {"I", vop(0, 0, 0, bits), frame_kind::key},
        {"P", vop(1, 0, 1001, bits), frame_kind::delta},
        {"B", vop(2, 1, 1001, bits), frame_kind::delta},
        {"S", vop(3, 0, 1001, bits), frame_kind::delta},
        {"headers then I", headed, frame_kind::key},
        {"packed P and B", packed, frame_kind::delta},
        {"I and B", i_then_b, frame_kind::key},
        {"not coded", vop(1, 0, 2002, bits, false), frame_kind::empty},
        {"not coded, padded", padded_nvop, frame_kind::empty},
        {"not coded, seconds on", nvop_late_second, frame_kind::empty},
        {"small coded", vop(1, 0, 1001, bits, true, 2), frame_kind::delta},
        {"zero length", {}, frame_kind::empty},
        {"one byte placeholder", {0x7F}, frame_kind::empty},
        {"no start code", bytes(100, 0x5A), frame_kind::unknown},
        {"cut after the code", cut_after_code, frame_kind::unknown},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(kind_of(video_codec::mpeg4_part2, r.frame), r.expected);
    }
}

// Frames of up to 16 bytes are first looked over for a zero byte; a start
// code is found wherever it sits, also where only the bytes at the end
// (the last 4 or 8, which the look reads apart from the first) hold it.
TEST(Mpeg4Kind, FramesOfAFewBytesFindTheirStartCodeAnywhere) {
    // The filler is not zero, so the only zero bytes are those the row puts in. The caller has to
    // keep at plus the length of the code within size, as the copy does not check it.
    auto frame = [](std::size_t size, std::size_t at, std::initializer_list<unsigned char> code) {
        bytes f(size, 'e');
        std::copy(code.begin(), code.end(), f.begin() + static_cast<std::ptrdiff_t>(at));
        return f;
    };
    struct row {
        const char* name;
        bytes frame;
        frame_kind expected;
    };
    // Without a zero byte there can be no start code and the length decides: empty up to 8 bytes,
    // unknown from 9. With a code, the bytes behind it matter. 0x10 opens an I-VOP, yet in the
    // last row just two bytes follow the code, too few for a coded picture, so the result is empty
    // and not key.
    const row rows[] = {
        {"two bytes", bytes(2, 'e'), frame_kind::empty},
        {"three, no zero", bytes(3, 'e'), frame_kind::empty},
        {"eight, no zero", bytes(8, 'e'), frame_kind::empty},
        {"nine, no zero", bytes(9, 'e'), frame_kind::unknown},
        {"sixteen, no zero", bytes(16, 'e'), frame_kind::unknown},
        {"a zero but no code", frame(12, 1, {0x00}), frame_kind::unknown},
        {"four, cut after the code", frame(4, 0, {0, 0, 1, 0xB6}), frame_kind::unknown},
        {"seven, code at the end", frame(7, 3, {0, 0, 1, 0xB6}), frame_kind::unknown},
        {"six, not coded", frame(6, 1, {0, 0, 1, 0xB6, 0x50}), frame_kind::empty},
        {"eight, code at the end", frame(8, 4, {0, 0, 1, 0xB6}), frame_kind::unknown},
        {"twelve, I", frame(12, 0, {0, 0, 1, 0xB6, 0x10}), frame_kind::key},
        {"twelve, P", frame(12, 0, {0, 0, 1, 0xB6, 0x50}), frame_kind::delta},
        {"sixteen, zeros only in the last eight", frame(16, 10, {0, 0, 1, 0xB6, 0x50}), frame_kind::empty},
        {"sixteen, code in the middle", frame(16, 5, {0, 0, 1, 0xB6, 0x50}), frame_kind::delta},
        {"seventeen, no zero", bytes(17, 'e'), frame_kind::unknown},
        {"seventeen, code at the end", frame(17, 11, {0, 0, 1, 0xB6, 0x10}), frame_kind::empty},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(kind_of(video_codec::mpeg4_part2, r.frame), r.expected);
    }
    // A VOP start code at every place in frames of 4 to 20 bytes, with
    // `after` bytes of a P-VOP behind it: none is a coded picture, up to 4
    // one not coded, more a P-VOP.
    for (std::size_t size = 4; size <= 20; ++size) {
        // The bound keeps all four bytes of the code inside the frame. At the last position
        // nothing follows it, which is the unknown case below.
        for (std::size_t at = 0; at + 4 <= size; ++at) {
            bytes f = frame(size, at, {0, 0, 1, 0xB6});
            // 0x50 is binary 01010000: coding type 1, the 0 that ends the seconds, then a marker
            // bit. That makes the filler the start of a P-VOP.
            std::fill(f.begin() + static_cast<std::ptrdiff_t>(at + 4), f.end(), 0x50);
            // In a frame of 12 bytes, a code at 4 leaves 4 bytes and counts as empty; at 3 it
            // leaves 5 and counts as a delta frame.
            const std::size_t after = size - at - 4;
            SCOPED_TRACE("size " + std::to_string(size) + ", code at " + std::to_string(at));
            EXPECT_EQ(kind_of(video_codec::mpeg4_part2, f),
                      after == 0 ? frame_kind::unknown : after <= 4 ? frame_kind::empty : frame_kind::delta);
        }
    }
}

// ---- MPEG-4 time stamps -------------------------------------------------

// Frames in decode order, each with its display time in ticks; encodes
// the time stamps as the standard counts them and feeds the clock.
struct stamped {
    // The coding types are those vop takes. Type 2, a B picture, is the one encode_stamps counts
    // differently.
    unsigned type;
    std::uint64_t ticks;
};

bytes encode_stamps(const std::vector<stamped>& frames, std::uint32_t resolution, std::size_t per_chunk,
                    std::vector<bytes>& chunks) {
    const int bits = increment_bits(resolution);
    // The seconds of the latest non-B picture and of the one before it. Non-B pictures count from
    // the first of these. B pictures count from the second, because they are shown between the
    // two.
    std::uint64_t ref_second = 0, prev_ref_second = 0;
    bytes all;
    bytes chunk;
    std::size_t in_chunk = 0;
    for (const stamped& f : frames) {
        std::uint64_t second = f.ticks / resolution;
        unsigned whole;
        if (f.type != 2) {
            // With 1001 ticks a frame and a resolution of 24000, the P at frame 24 has tick 24024:
            // second 1, remainder 24. The P before it, frame 21, lies in second 0, so one whole
            // second is written. Non-B pictures must not go back in time, or this difference
            // wraps.
            whole = static_cast<unsigned>(second - ref_second);
            // The old reference has to be kept before the next line overwrites it, as the B
            // pictures that follow still count from it.
            prev_ref_second = ref_second;
            ref_second = second;
        } else {
            // Frame 22 comes after frame 24 in decode order but has tick 22022, still second 0.
            // Counted from the older reference that gives 0 - 0; from the newer one it would be 0
            // - 1 and wrap to a huge number of seconds.
            whole = static_cast<unsigned>(second - prev_ref_second);
        }
        bytes v = vop(f.type, whole, static_cast<std::uint32_t>(f.ticks % resolution), bits, true, 8);
        append(chunk, v);
        append(all, v);
        if (++in_chunk == per_chunk) {
            chunks.push_back(chunk);
            chunk.clear();
            in_chunk = 0;
        }
    }
    // When the frames do not divide evenly, the rest form a last, shorter chunk. Chunks are added
    // to whatever the vector already holds.
    if (!chunk.empty()) chunks.push_back(chunk);
    return all;
}

// IPBB... in decode order: each P is followed by the two B pictures shown before it.
std::vector<stamped> ipbb(std::uint64_t step, int count) {
    std::vector<stamped> frames = {{0, 0}};
    // n is the display number of each P picture. With a step of 1001 the first round adds ticks
    // 3003, 1001 and 2002, in that order. A count of 60 ends at P picture 57, which makes 58
    // pictures.
    for (int n = 3; n < count; n += 3) {
        frames.push_back({1, n * step});
        frames.push_back({2, (n - 2) * step});
        frames.push_back({2, (n - 1) * step});
    }
    return frames;
}

bool clock_rate(const std::vector<bytes>& chunks, std::uint32_t resolution, std::uint32_t& num,
                std::uint32_t& den) {
    mpeg4_clock clock;
    // The resolution has to be set before the first chunk goes in, since it decides how many bits
    // of each VOP are the increment. The clock then gathers stamps over all chunks and is asked
    // for the rate once, at the end.
    clock.resolution = resolution;
    for (const bytes& c : chunks) mpeg4_clock_add(clock, c.data(), c.size());
    return mpeg4_clock_rate(clock, num, den);
}

TEST(Mpeg4Clock, FindsTheRateFromTimeStamps) {
    struct row {
        const char* name;
        std::uint32_t resolution;
        std::vector<stamped> frames;
        std::size_t per_chunk;
        std::uint32_t num, den;
    };
    std::vector<stamped> plain25;
    // The increment runs from 0 to 24 and then starts again one whole second on, so 60 frames
    // cross the second twice. Every twelfth picture is an I.
    for (int i = 0; i < 60; ++i) plain25.push_back({i % 12 == 0 ? 0u : 1u, static_cast<std::uint64_t>(i)});
    std::vector<stamped> gaps;  // dropped frames leave multiples of the step
    // The distances are 1, 2, 1, 3, 1 and 1 steps. Their average is 9009 / 6 = 1501.5 ticks, so a
    // clock that averaged would report a wrong rate; the single step of 1001 has to win.
    for (int i : {0, 1, 3, 4, 7, 8, 9}) gaps.push_back({1, static_cast<std::uint64_t>(i) * 1001});
    // The packed row puts two VOPs in each chunk, so the clock has to look past the first VOP for
    // the stamps of the second.
    const row rows[] = {
        {"23.976 with B-frames across seconds", 24000, ipbb(1001, 60), 1, 24000, 1001},
        {"packed pairs", 24000, ipbb(1001, 60), 2, 24000, 1001},
        {"25 fps, one tick a frame", 25, plain25, 1, 25, 1},
        {"29.97 in 30000 ticks", 30000, ipbb(1001, 45), 1, 30000, 1001},
        {"dropped frames", 24000, gaps, 1, 24000, 1001},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<bytes> chunks;
        encode_stamps(r.frames, r.resolution, r.per_chunk, chunks);
        std::uint32_t num = 0, den = 0;
        ASSERT_TRUE(clock_rate(chunks, r.resolution, num, den));
        EXPECT_EQ(num, r.num);
        EXPECT_EQ(den, r.den);
    }
}

TEST(Mpeg4Clock, AGroupHeaderStartsANewTimeLine) {
    std::vector<bytes> chunks;
    encode_stamps(ipbb(1001, 30), 24000, 1, chunks);
    // A group header whose time code (0:00:40) disagrees with the seconds
    // counted so far; the stamps after it count from its time code.
    bytes gov = start_code(0xB3);
    bit_writer w;
    w.put(0, 5), w.put(0, 6), w.put(1, 1), w.put(40, 6), w.put(1, 1), w.put(0, 1);
    w.stuffing();
    append(gov, w.out);
    std::vector<bytes> after;
    encode_stamps(ipbb(1001, 30), 24000, 1, after);
    // The first run ends with its reference in second 1. A clock that ran on from there would
    // place the new I-VOP at tick 24000, only 24 ticks before frame 24 of the first run at 24024,
    // and that distance is no frame step.
    chunks.push_back(gov);
    chunks.insert(chunks.end(), after.begin(), after.end());
    std::uint32_t num = 0, den = 0;
    ASSERT_TRUE(clock_rate(chunks, 24000, num, den));
    EXPECT_EQ(num, 24000u);
    EXPECT_EQ(den, 1001u);
}

TEST(Mpeg4Clock, NeedsTwoStampsAndAPlausibleRate) {
    std::uint32_t num = 7, den = 7;
    std::vector<bytes> one;
    encode_stamps({{0, 0}}, 24000, 1, one);
    EXPECT_FALSE(clock_rate(one, 24000, num, den));
    std::vector<bytes> same;  // a repeated stamp gives no distance
    encode_stamps({{0, 5}, {1, 5}}, 24000, 1, same);
    EXPECT_FALSE(clock_rate(same, 24000, num, den));
    std::vector<bytes> fast;  // one tick of 30000 a frame: 30000 fps
    encode_stamps({{0, 0}, {1, 1}, {1, 2}}, 30000, 1, fast);
    EXPECT_FALSE(clock_rate(fast, 30000, num, den));
    // 125 ticks of 30000 make 240 frames a second, which is accepted where 30000 above was not.
    // The limit of what counts as plausible lies between the two.
    std::vector<bytes> fine;
    encode_stamps({{0, 0}, {1, 125}, {1, 250}}, 30000, 1, fine);
    EXPECT_TRUE(clock_rate(fine, 30000, num, den));
    EXPECT_EQ(num, 240u);
    EXPECT_EQ(den, 1u);
    EXPECT_FALSE(clock_rate(fine, 0, num, den));  // no resolution: nothing is read
    EXPECT_EQ(num, 240u);                         // and nothing written
}

// ---- H.264 --------------------------------------------------------------

struct sps_spec {
    // The defaults make a valid set for a 320x240 picture, with neither cropping nor VUI. As with
    // vol_spec, values are written unchecked, so the malformed rows can set ids and sizes out of
    // range.
    unsigned profile = 66, level = 30, id = 0;
    unsigned chroma = 1;
    bool scaling = false;
    unsigned poc_type = 2;
    // Sizes count macroblocks of 16 samples. Without frame_mbs_only a height unit is two rows of
    // them, so 34 units stand for 34 * 2 * 16 = 1088 lines.
    unsigned width_mbs = 20, height_units = 15;
    bool frame_mbs_only = true;
    // These count crop units, not pixels. How many columns or lines a unit takes depends on the
    // chroma format and, for lines, on frame_mbs_only.
    unsigned crop[4] = {0, 0, 0, 0};  // left, right, top, bottom
    bool vui = false;
    unsigned aspect_idc = 0, sar_w = 0, sar_h = 0;  // 0: no aspect
    // The expected frame rate is scale over twice units, because a tick lasts one field: 60000 and
    // 1001 give 30000/1001.
    std::uint32_t units = 0, scale = 0;              // 0: no timing
    bool cut_vui = false;                            // end the payload inside the timing
};

// The profiles whose parameter set holds the chroma format, bit depths and scaling lists. In any
// other profile these fields are not in the stream at all, so a reader with a different list would
// take one field for another and lose the size.
bool high_profile(unsigned p) {
    for (unsigned h : {100u, 110u, 122u, 244u, 44u, 83u, 86u, 118u, 128u, 138u, 139u, 134u, 135u})
        if (p == h) return true;
    return false;
}

// Writes the payload alone, without the NAL header; annexb_nal is given that separately. Most
// fields have a variable length, so one misread field shifts the rest. Each optional part has its
// own switch in the spec.
bytes sps_rbsp(const sps_spec& s) {
    bit_writer w;
    w.put(s.profile, 8);
    w.put(0, 8);
    w.put(s.level, 8);
    w.ue(s.id);
    if (high_profile(s.profile)) {
        w.ue(s.chroma);
        // This flag exists for 4:4:4 alone, so chroma 3 moves all that follows by one bit.
        if (s.chroma == 3) w.put(0, 1);
        w.ue(0);
        w.ue(0);
        w.put(0, 1);
        w.put(s.scaling, 1);
        if (s.scaling) {
            // 4:4:4 has four more 8x8 lists than the other formats. The first six lists are 4x4
            // with 16 entries, the others 8x8 with 64.
            int lists = s.chroma != 3 ? 8 : 12;
            for (int i = 0; i < lists; ++i) {
                // Lists 1, 4, 7 and 10 are marked absent, so a reader has to handle a list with no
                // entries in the middle of others.
                bool present = i % 3 != 1;
                w.put(present, 1);
                if (!present) continue;
                int entries = i < 6 ? 16 : 64;
                // Deltas that wander, then a jump to zero (the rest repeat).
                for (int j = 0; j < entries; ++j) {
                    if (j == entries / 2) {
                        // The running scale starts at 8 and is 8 + j after j deltas of 1. Taking
                        // that away gives 0: -16 at j = 8 in a 4x4 list, -40 at j = 32 in an 8x8
                        // one. After a 0 no deltas are coded for the rest of the list, so writer
                        // and reader both have to stop here.
                        w.se(-static_cast<std::int32_t>(8 + j));  // to a next scale of 0
                        break;
                    }
                    w.se(1);
                }
            }
        }
    }
    // 4 + 4 makes the frame number 8 bits wide, and h264_slice counts on that width.
    w.ue(4);  // log2_max_frame_num_minus4
    w.ue(s.poc_type);
    if (s.poc_type == 0) w.ue(2);
    // Type 1 is the one with a list of its own: the count 3 is followed by three signed offsets
    // that have to be read to get past it. Types 2 and 3 add nothing here.
    if (s.poc_type == 1) {
        w.put(0, 1);
        w.se(-3);
        w.se(2);
        w.ue(3);
        w.se(5), w.se(-5), w.se(0);
    }
    w.ue(4);  // max_num_ref_frames
    w.put(0, 1);
    // Width and height are stored less one, so a size of 0 could not be expressed.
    w.ue(s.width_mbs - 1);
    w.ue(s.height_units - 1);
    w.put(s.frame_mbs_only, 1);
    if (!s.frame_mbs_only) w.put(1, 1);
    w.put(1, 1);
    bool crop = s.crop[0] || s.crop[1] || s.crop[2] || s.crop[3];
    w.put(crop, 1);
    if (crop)
        for (unsigned c : s.crop) w.ue(c);
    w.put(s.vui, 1);
    if (s.vui) {
        w.put(s.aspect_idc != 0, 1);
        if (s.aspect_idc != 0) {
            w.put(s.aspect_idc, 8);
            if (s.aspect_idc == 255) w.put(s.sar_w, 16), w.put(s.sar_h, 16);
        }
        w.put(0, 1);  // overscan
        w.put(1, 1);  // video signal type, with colour description
        w.put(5, 3), w.put(0, 1), w.put(1, 1), w.put(0x010101, 24);
        w.put(1, 1);  // chroma location
        w.ue(0), w.ue(0);
        w.put(s.units != 0, 1);
        if (s.units != 0) {
            w.put(s.units, 32);
            // Stops between the two timing values, with no trailing bits. The size and aspect are
            // complete by then, but no rate can be worked out.
            if (s.cut_vui) return w.out;
            w.put(s.scale, 32);
            w.put(1, 1);
        }
        w.put(0, 5);  // no HRD, no pic_struct, no restrictions
    }
    w.trailing();
    return w.out;
}

bytes slice_rbsp(unsigned slice_type) {
    bit_writer w;
    w.ue(0);
    w.ue(slice_type);
    w.ue(0);
    w.put(0x1234, 16);
    w.trailing();
    return w.out;
}

bytes h264_frame(const sps_spec& s, unsigned char slice_header = 0x65, unsigned slice_type = 7) {
    bytes f = test::annexb_nal(0x67, sps_rbsp(s));
    // These are the bytes pps_nal(0, 0) writes further down: picture parameter set 0, which refers
    // to sequence parameter set 0.
    append(f, test::annexb_nal(0x68, {0xCE, 0x38, 0x80}));
    append(f, test::annexb_nal(slice_header, slice_rbsp(slice_type)));
    return f;
}

// The same NAL units with 4-byte lengths in place of start codes.
bytes with_lengths(const bytes& annexb) {
    bytes out;
    std::size_t at = 4;  // every unit made above opens with 00 00 00 01
    while (at < annexb.size()) {
        // Looks for the next four-byte start code from the beginning of this unit. The search
        // relies on escaped payloads, in which three zero bytes in a row do not occur.
        std::size_t next = at;
        while (next + 4 <= annexb.size() &&
               !(annexb[next] == 0 && annexb[next + 1] == 0 && annexb[next + 2] == 0 && annexb[next + 3] == 1))
            ++next;
        // Without a further start code, the unit runs to the end of the frame. 00 00 00 01 67 42
        // thus becomes 00 00 00 02 67 42.
        if (next + 4 > annexb.size()) next = annexb.size();
        std::size_t len = next - at;
        for (int i = 3; i >= 0; --i) out.push_back(static_cast<unsigned char>(len >> (8 * i)));
        out.insert(out.end(), annexb.begin() + static_cast<std::ptrdiff_t>(at),
                   annexb.begin() + static_cast<std::ptrdiff_t>(next));
        // Steps over the start code to the next unit. After the last unit this lands past the end
        // and closes the loop.
        at = next + 4;
    }
    return out;
}

TEST(H264Sps, StatesSizeAspectAndTiming) {
    struct row {
        const char* name;
        sps_spec fields;
        std::int32_t width, height;
        std::uint32_t rate_num, rate_den, par_num, par_den;
    };
    sps_spec hd;  // 1920x1088 coded, 8 lines cropped
    // 68 * 16 gives 1088 lines. In 4:2:0 frames a crop unit is 2 lines, so 4 units take off 8 and
    // leave 1080.
    hd.width_mbs = 120, hd.height_units = 68, hd.crop[3] = 4, hd.vui = true, hd.aspect_idc = 1;
    hd.units = 1001, hd.scale = 60000;
    sps_spec high;  // High profile with scaling lists; a tick of 1 needs escaping
    high.profile = 100, high.scaling = true, high.width_mbs = 80, high.height_units = 45, high.vui = true;
    high.aspect_idc = 255, high.sar_w = 4, high.sar_h = 3, high.units = 1, high.scale = 50, high.poc_type = 0;
    sps_spec full;  // 4:4:4 with 12 lists: cropping counts in single samples
    // From 320x240, 3 columns on the right and 1 line at the top leave 317x239. Odd sizes like
    // these are possible because nothing is subsampled.
    full.profile = 244, full.chroma = 3, full.scaling = true, full.crop[1] = 3, full.crop[2] = 1;
    sps_spec interlaced;  // fields: map units are pairs of macroblock rows
    interlaced.profile = 77, interlaced.width_mbs = 120, interlaced.height_units = 34;
    // Here a crop unit is 4 lines, 2 for the chroma and doubled for fields, so 2 units take off
    // the same 8 lines as in hd.
    interlaced.frame_mbs_only = false, interlaced.crop[3] = 2, interlaced.poc_type = 0;
    sps_spec poc_cycle;
    poc_cycle.poc_type = 1, poc_cycle.width_mbs = 22, poc_cycle.height_units = 18;
    sps_spec four_two_two;
    // 4:2:2 subsamples across but not down. One unit on the left takes 2 columns, giving 318, and
    // 8 units at the bottom take 8 lines, giving 232.
    four_two_two.profile = 122, four_two_two.chroma = 2, four_two_two.crop[0] = 1, four_two_two.crop[3] = 8;
    sps_spec aspect_only;
    aspect_only.vui = true, aspect_only.aspect_idc = 14;
    sps_spec half_rate;
    // 25 over twice 1 is 12.5, which has to stay the fraction 25/2 and not be rounded.
    half_rate.vui = true, half_rate.units = 1, half_rate.scale = 25;
    sps_spec cut_timing = hd;  // the VUI ends early: what precedes it still counts
    cut_timing.cut_vui = true;
    sps_spec big_id;
    // 31 is the last id that is accepted; the next test has 32 refused.
    big_id.id = 31, big_id.level = 51;
    const row rows[] = {
        {"1080p crop", hd, 1920, 1080, 30000, 1001, 1, 1},
        {"high with scaling lists", high, 1280, 720, 25, 1, 4, 3},
        {"4:4:4", full, 317, 239, 0, 0, 0, 0},
        {"1080i", interlaced, 1920, 1080, 0, 0, 0, 0},
        {"poc type 1", poc_cycle, 352, 288, 0, 0, 0, 0},
        {"4:2:2", four_two_two, 318, 232, 0, 0, 0, 0},
        {"aspect 4:3 only", aspect_only, 320, 240, 0, 0, 4, 3},
        {"12.5 fps", half_rate, 320, 240, 25, 2, 0, 0},
        {"VUI cut in timing", cut_timing, 1920, 1080, 0, 0, 0, 0},
        {"last parameter set id", big_id, 320, 240, 0, 0, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row is read in both packings and has to give the same values. The probe is not told
        // which one it gets.
        for (bool lengths : {false, true}) {
            SCOPED_TRACE(lengths ? "4-byte lengths" : "start codes");
            bytes f = h264_frame(r.fields);
            if (lengths) f = with_lengths(f);
            bool found = false;
            video_props p = probed(f, video_codec::unknown, &found);
            ASSERT_TRUE(found);
            EXPECT_EQ(p.codec, video_codec::h264);
            EXPECT_EQ(p.width, r.width);
            EXPECT_EQ(p.height, r.height);
            EXPECT_EQ(p.rate_num, r.rate_num);
            EXPECT_EQ(p.rate_den, r.rate_den);
            EXPECT_EQ(p.par_num, r.par_num);
            EXPECT_EQ(p.par_den, r.par_den);
            EXPECT_STREQ(p.fourcc, "H264");
            EXPECT_STREQ(p.source, "H.264 SPS");
        }
    }
}

TEST(H264Sps, MalformedParameterSetsAreRefused) {
    struct row {
        const char* name;
        bytes frame;
    };
    sps_spec base;
    sps_spec bad_chroma;
    bad_chroma.profile = 100, bad_chroma.chroma = 4;
    sps_spec bad_poc;
    bad_poc.poc_type = 3;
    sps_spec too_wide;
    // 1025 macroblocks are 16400 columns, the first width in whole macroblocks beyond 16384.
    too_wide.width_mbs = 1025;
    sps_spec cropped_away;
    // 80 units of 2 columns on each side take away all 320.
    cropped_away.crop[0] = 80, cropped_away.crop[1] = 80;
    sps_spec bad_id;
    bad_id.id = 32;
    bytes sps = test::annexb_nal(0x67, sps_rbsp(base));
    // 8 bytes hold the start code, the NAL header, the profile, the constraint flags and the
    // level. The set id is already cut off.
    bytes cut(sps.begin(), sps.begin() + 8);
    bytes forbidden = h264_frame(base);
    // Byte 4 is the first after the start code, the NAL header: 0x67 becomes 0xE7.
    forbidden[4] |= 0x80;
    bytes unspecified = test::annexb_nal(0x00, slice_rbsp(0));
    bytes reserved = test::annexb_nal(0x11, slice_rbsp(0));
    // The length says 0x1000, or 4096 bytes, where two follow.
    bytes bad_length = {0x00, 0x00, 0x10, 0x00, 0x67, 0x42};
    const row rows[] = {
        {"chroma format 4", h264_frame(bad_chroma)},
        {"poc type 3", h264_frame(bad_poc)},
        {"wider than 16384", h264_frame(too_wide)},
        {"cropped to nothing", h264_frame(cropped_away)},
        {"parameter set id 32", h264_frame(bad_id)},
        {"cut inside", cut},
        {"forbidden bit", forbidden},
        {"unspecified type first", unspecified},
        {"reserved type first", reserved},
        {"length past the end", bad_length},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        video_props p;
        p.width = 99;
        EXPECT_FALSE(probe_video_frame(r.frame.data(), r.frame.size(), p));
        EXPECT_EQ(p.width, 99);
        EXPECT_EQ(p.codec, video_codec::unknown);
        video_props told;
        told.codec = video_codec::h264;
        // With the codec told, the return value may go either way, as the frame may pass for H.264
        // without a usable parameter set. What must not happen is a size taken from the malformed
        // one.
        EXPECT_FALSE(probe_video_frame(r.frame.data(), r.frame.size(), told) && told.width != 0);
    }
}

TEST(H264Sps, ReferenceIdcOneIsNotTakenForAnMpeg4Layer) {
    // 0x27 is an SPS with nal_ref_idc 1, and also an MPEG-4 layer start
    // code; with no MPEG-4 system code around it, it is H.264.
    sps_spec s;
    bytes f = test::annexb_nal(0x27, sps_rbsp(s));
    // All three header bytes fall in 0x20 to 0x2F, the range of MPEG-4 layer start codes, so none
    // of them settles the codec on its own.
    append(f, test::annexb_nal(0x28, {0xCE, 0x38, 0x80}));
    append(f, test::annexb_nal(0x25, slice_rbsp(7)));
    bool found = false;
    video_props p = probed(f, video_codec::unknown, &found);
    ASSERT_TRUE(found);
    EXPECT_EQ(p.codec, video_codec::h264);
    EXPECT_EQ(p.width, 320);
}

bytes sei(const std::vector<std::pair<unsigned, std::size_t>>& messages) {
    bytes rbsp;
    for (const auto& m : messages) {
        unsigned type = m.first;
        std::size_t size = m.second;
        // Types and sizes of 255 and more are written as a run of 0xFF bytes and a remainder. 700
        // becomes FF FF BE, which is 255 + 255 + 190, and exactly 255 becomes FF 00, so the
        // remainder byte is written in every case.
        for (; type >= 255; type -= 255) rbsp.push_back(0xFF);
        rbsp.push_back(static_cast<unsigned char>(type));
        for (; size >= 255; size -= 255) rbsp.push_back(0xFF);
        rbsp.push_back(static_cast<unsigned char>(size));
        // `size` has been counted down by now, so the payload length comes from m.second. The
        // leading 1 bit of 0x80 reads as an Exp-Golomb 0, which in a recovery point message says
        // that recovery is complete at this very picture.
        for (std::size_t i = 0; i < m.second; ++i) rbsp.push_back(static_cast<unsigned char>(i == 0 ? 0x80 : 0));
    }
    rbsp.push_back(0x80);
    return test::annexb_nal(0x06, rbsp);
}

TEST(H264Kind, IdrAndRecoveryPointsAreKeys) {
    bytes aud = test::annexb_nal(0x09, {0xF0});
    auto frame = [](std::initializer_list<bytes> parts) {
        bytes f;
        for (const bytes& p : parts) append(f, p);
        return f;
    };
    bytes idr = test::annexb_nal(0x65, slice_rbsp(7));
    bytes i_slice = test::annexb_nal(0x41, slice_rbsp(7));
    bytes p_slice = test::annexb_nal(0x41, slice_rbsp(5));
    bytes b_slice = test::annexb_nal(0x01, slice_rbsp(1));
    bytes recovery = sei({{6, 2}});
    // The recovery point, type 6, sits behind 700 bytes of another message, so it is found only by
    // a reader that adds up the whole run of size bytes.
    bytes long_then_recovery = sei({{5, 700}, {6, 2}});
    bytes other_sei = sei({{5, 20}, {1, 3}});
    bytes params = h264_frame(sps_spec{});
    // h264_frame ends in the same unit as idr, so dropping that many bytes removes exactly the
    // slice.
    params.resize(params.size() - idr.size());  // SPS and PPS only
    struct row {
        const char* name;
        bytes frame;
        frame_kind expected;
    };
    const row rows[] = {
        {"IDR", idr, frame_kind::key},
        {"parameter sets and IDR", h264_frame(sps_spec{}), frame_kind::key},
        {"AUD and IDR", frame({aud, idr}), frame_kind::key},
        {"I without recovery point", frame({aud, i_slice}), frame_kind::delta},
        {"P", p_slice, frame_kind::delta},
        {"B", b_slice, frame_kind::delta},
        {"recovery point and I", frame({aud, recovery, i_slice}), frame_kind::key},
        {"recovery point after a long message", frame({long_then_recovery, i_slice}), frame_kind::key},
        {"other messages", frame({other_sei, i_slice}), frame_kind::delta},
        {"parameter sets only", params, frame_kind::unknown},
        {"4-byte lengths, IDR", with_lengths(h264_frame(sps_spec{})), frame_kind::key},
        {"4-byte lengths, P", with_lengths(frame({aud, p_slice})), frame_kind::delta},
        {"not H.264", bytes(64, 0x80), frame_kind::unknown},
        {"zero length", {}, frame_kind::empty},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(kind_of(video_codec::h264, r.frame), r.expected);
    }
}

// ---- Motion JPEG --------------------------------------------------------

bytes segment(unsigned char marker, const bytes& body) {
    // The stored length counts its own two bytes but not the marker: a body of 15 bytes stores 17.
    bytes s = {0xFF, marker, static_cast<unsigned char>((body.size() + 2) >> 8),
               static_cast<unsigned char>(body.size() + 2)};
    append(s, body);
    return s;
}

// Six fixed bytes and three for each component, so three components make 15. Height stands before
// width in the header, and the arguments follow that order.
bytes sof_body(unsigned height, unsigned width, unsigned components = 3) {
    bytes b = {8, static_cast<unsigned char>(height >> 8), static_cast<unsigned char>(height),
               static_cast<unsigned char>(width >> 8), static_cast<unsigned char>(width),
               static_cast<unsigned char>(components)};
    for (unsigned c = 0; c < components; ++c) append(b, {static_cast<unsigned char>(c + 1), 0x11, 0});
    return b;
}

// The byte behind the tag decides how the height is read. With 1 the picture is one of two fields
// and a header height of 240 is reported as 480; with 0 it stays 240.
bytes avi1(unsigned char polarity) {
    bytes b = test::text("AVI1");
    append(b, {polarity, 0, 0, 0, 0x10, 0, 0, 0, 0x10, 0});
    return b;
}

TEST(Mjpeg, SofStatesTheSize) {
    bytes soi = {0xFF, 0xD8};
    bytes sos = segment(0xDA, {1, 1, 0, 0, 63, 0});
    // The scan header follows whatever segments the row gives. jpeg({dqt}) is therefore a scan
    // with no frame header in front of it, which has to be refused.
    auto jpeg = [&](std::initializer_list<bytes> segments) {
        bytes f = soi;
        for (const bytes& s : segments) append(f, s);
        append(f, sos);
        append(f, bytes(64, 0x55));
        append(f, {0xFF, 0xD9});
        return f;
    };
    bytes jfif = test::text("JFIF");
    jfif.resize(14, 0);
    bytes exif = test::text("Exif");  // a thumbnail whose own SOF must be skipped
    append(exif, {0, 0, 0xFF, 0xD8});
    // The thumbnail claims 80x60. A reader has to step over the segment by its length; one that
    // searched for the bytes FF C0 would report this size.
    append(exif, segment(0xC0, sof_body(60, 80)));
    bytes dqt = segment(0xDB, bytes(65, 1));
    bytes fill = {0xFF, 0xFF, 0xFF, 0xC0, 0x00, 0x11};  // fill bytes before the marker
    // The marker and length are spelled out above because segment() writes no fill bytes. The
    // length 0x0011 is the 15 bytes of this body and 2 for itself.
    append(fill, sof_body(480, 640));
    struct row {
        const char* name;
        bytes frame;
        bool found;
        std::int32_t width, height;
    };
    // A height of 0 is no error, because JPEG lets it follow the first scan in a DNL segment; the
    // width is reported and the height stays 0. A width of 0 has no such way out and is refused.
    const row rows[] = {
        {"baseline", jpeg({segment(0xE0, jfif), dqt, segment(0xC0, sof_body(480, 640))}), true, 640, 480},
        {"extended", jpeg({segment(0xC1, sof_body(1080, 1920))}), true, 1920, 1080},
        {"progressive", jpeg({segment(0xC2, sof_body(1, 1, 1))}), true, 1, 1},
        {"lossless", jpeg({segment(0xC3, sof_body(65535, 65535))}), true, 65535, 65535},
        {"thumbnail skipped", jpeg({segment(0xE1, exif), segment(0xC0, sof_body(720, 1280))}), true, 1280, 720},
        {"AVI1 field pair", jpeg({segment(0xE0, avi1(1)), segment(0xC0, sof_body(240, 720))}), true, 720, 480},
        {"AVI1 whole frame", jpeg({segment(0xE0, avi1(0)), segment(0xC0, sof_body(240, 720))}), true, 720, 240},
        {"fill bytes", jpeg({fill}), true, 640, 480},
        {"height from DNL", jpeg({segment(0xC0, sof_body(0, 640))}), true, 640, 0},
        {"scan before frame header", jpeg({dqt}), false, 0, 0},
        {"no components", jpeg({segment(0xC0, sof_body(480, 640, 0))}), false, 0, 0},
        {"zero width", jpeg({segment(0xC0, sof_body(480, 0))}), false, 0, 0},
        {"short frame header", jpeg({segment(0xC0, {8, 1, 0})}), false, 0, 0},
        {"hierarchical is not read", jpeg({segment(0xC5, sof_body(480, 640))}), false, 0, 0},
        {"no SOI", bytes(40, 0xFF), false, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        bool found = false;
        video_props p = probed(r.frame, video_codec::unknown, &found);
        EXPECT_EQ(found, r.found);
        EXPECT_EQ(p.width, r.width);
        EXPECT_EQ(p.height, r.height);
        if (r.found) {
            EXPECT_EQ(p.codec, video_codec::mjpeg);
            EXPECT_STREQ(p.fourcc, "MJPG");
            EXPECT_EQ(kind_of(video_codec::mjpeg, r.frame), frame_kind::key);
        }
    }
    bytes good = jpeg({segment(0xC0, sof_body(480, 640))});
    // The 12 bytes are SOI, marker with length, and the header up to its component count. At a cut
    // of 11 both height and width are already there, yet without the count no size may be
    // reported.
    for (std::size_t cut = 0; cut < 2 + 4 + 6; ++cut) {  // cut before the size is whole
        bytes part(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_FALSE(probed(part).width != 0) << cut;
    }
    EXPECT_EQ(kind_of(video_codec::mjpeg, bytes(40, 0)), frame_kind::unknown);
}

// ---- DV -----------------------------------------------------------------

bytes dv_frame(bool pal, std::size_t size, unsigned display = 0, unsigned char subcode = 0x3F) {
    bytes f(size, 0xFF);
    // A sequence is 150 blocks of 80 bytes, or 12000 bytes: a 625/50 frame of 144000 has 12 of
    // them, a 525/60 frame of 120000 has 10.
    const std::size_t sequences = size / 12000;
    for (std::size_t seq = 0; seq < sequences; ++seq) {
        for (std::size_t block = 0; block < 150; ++block) {
            unsigned char* b = &f[(seq * 150 + block) * 80];
            // One header block, two subcode and three VAUX blocks open each sequence. The other
            // 144 form nine groups of one audio and 15 video blocks.
            unsigned section = block == 0 ? 0 : block < 3 ? 1 : block < 6 ? 2 : (block - 6) % 16 == 0 ? 3 : 4;
            // The section number fills the top three bits, which gives 0x1F for the header, 0x3F
            // for subcode, 0x5F for VAUX, 0x7F for audio and 0x9F for video.
            b[0] = static_cast<unsigned char>(section << 5 | 0x1F);
            b[1] = static_cast<unsigned char>((seq % 16) << 4 | 0x07);
            b[2] = block == 0 ? 0 : static_cast<unsigned char>(block);
        }
    }
    // The top bit of this byte tells the systems apart: set for 625/50, clear for 525/60.
    f[3] = pal ? 0xBF : 0x3F;
    // Replaces the id the loop gave the first subcode block, so it has to come after the loop.
    // Passing 0x9F makes the block claim to be video.
    f[80] = subcode;
    // Block 3 is the first VAUX block. Behind its three id bytes lie packs of five bytes, which
    // puts the first pack at 3 and the second at 8.
    unsigned char* vaux = &f[3 * 80];
    vaux[3] = 0x60;
    // The low three bits of the second pack's third byte hold the display mode: 0 for 4:3 and 2
    // for 16:9 in the rows below.
    vaux[8] = 0x61, vaux[9] = 0x3F, vaux[10] = static_cast<unsigned char>(0xC8 | display);
    return f;
}

TEST(Dv, HeaderBlockGivesTheSystem) {
    struct row {
        const char* name;
        bytes frame;
        bool found;
        std::int32_t width, height;
        std::uint32_t rate_num, rate_den, par_num, par_den;
        const char* fourcc;
    };
    bytes short_frame = dv_frame(true, 144000);
    // 479 is one byte less than the six blocks in front, 6 * 80, so the last VAUX block is not
    // whole.
    short_frame.resize(479);
    // The aspects turn 720 columns into the display shape: 720 * 16 / 15 is 768, and 768 to 576 is
    // 4:3. The system comes from the header and not from the size, so half a frame still reads as
    // 625/50. The size separates dvsd from dv50, and at 480000 bytes the frame is recognised but
    // nothing more is stated.
    const row rows[] = {
        {"625/50 4:3", dv_frame(true, 144000), true, 720, 576, 25, 1, 16, 15, "dvsd"},
        {"625/50 16:9", dv_frame(true, 144000, 2), true, 720, 576, 25, 1, 64, 45, "dvsd"},
        {"525/60 4:3", dv_frame(false, 120000), true, 720, 480, 30000, 1001, 8, 9, "dvsd"},
        {"525/60 16:9", dv_frame(false, 120000, 2), true, 720, 480, 30000, 1001, 32, 27, "dvsd"},
        {"reserved display", dv_frame(false, 120000, 5), true, 720, 480, 30000, 1001, 0, 0, "dvsd"},
        {"50 Mbit/s", dv_frame(true, 288000), true, 720, 576, 25, 1, 16, 15, "dv50"},
        {"cut frame", dv_frame(true, 144000 / 2), true, 720, 576, 25, 1, 16, 15, "dvsd"},
        {"larger: not described", dv_frame(false, 480000), true, 0, 0, 0, 0, 0, 0, ""},
        {"no subcode block", dv_frame(true, 144000, 0, 0x9F), false, 0, 0, 0, 0, 0, 0, ""},
        {"too short", short_frame, false, 0, 0, 0, 0, 0, 0, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        bool found = false;
        video_props p = probed(r.frame, video_codec::unknown, &found);
        EXPECT_EQ(found, r.found);
        EXPECT_EQ(p.width, r.width);
        EXPECT_EQ(p.height, r.height);
        EXPECT_EQ(p.rate_num, r.rate_num);
        EXPECT_EQ(p.rate_den, r.rate_den);
        EXPECT_EQ(p.par_num, r.par_num);
        EXPECT_EQ(p.par_den, r.par_den);
        EXPECT_STREQ(p.fourcc, r.fourcc);
        if (r.found) {
            EXPECT_EQ(p.codec, video_codec::dv);
        }
    }
    EXPECT_EQ(kind_of(video_codec::dv, dv_frame(true, 144000)), frame_kind::key);
    EXPECT_EQ(kind_of(video_codec::dv, bytes(200, 0x90)), frame_kind::unknown);
    // Raw pictures have no header to look at, so a single byte already makes a key frame and zero
    // length alone is empty.
    EXPECT_EQ(kind_of(video_codec::raw, bytes(1, 0)), frame_kind::key);
    EXPECT_EQ(kind_of(video_codec::raw, {}), frame_kind::empty);
    EXPECT_EQ(kind_of(video_codec::unknown, bytes(10, 1)), frame_kind::unknown);
}

TEST(Fourcc, NamesTheCodec) {
    struct row {
        // Five characters leave room for the terminator, which printing the code on a failure
        // needs.
        const char code[5];
        video_codec expected;
    };
    // DIV3 and MP43 are codes of MS-MPEG4, whose bitstream is not MPEG-4 Part 2, so they must not
    // be sent to that reader.
    const row rows[] = {
        {"XVID", video_codec::mpeg4_part2}, {"xvid", video_codec::mpeg4_part2}, {"DIVX", video_codec::mpeg4_part2},
        {"DX50", video_codec::mpeg4_part2}, {"FMP4", video_codec::mpeg4_part2}, {"mp4v", video_codec::mpeg4_part2},
        {"H264", video_codec::h264},        {"h264", video_codec::h264},        {"X264", video_codec::h264},
        {"avc1", video_codec::h264},        {"MJPG", video_codec::mjpeg},       {"mjpg", video_codec::mjpeg},
        {"dvsd", video_codec::dv},          {"dv25", video_codec::dv},          {"DV50", video_codec::dv},
        {"YUY2", video_codec::raw},         {"I420", video_codec::raw},         {"DIV3", video_codec::unknown},
        {"MP43", video_codec::unknown},     {"WMV3", video_codec::unknown},     {"    ", video_codec::unknown},
    };
    for (const row& r : rows) EXPECT_EQ(codec_from_fourcc(r.code), r.expected) << r.code;
    // For uncompressed pictures the field holds a small number in place of letters: 0 for BI_RGB
    // and 3 for BI_BITFIELDS. 1 is run-length coded, so it does not count as raw. These arrays
    // have no terminator, so no more than four bytes may be read from them.
    const char bi_rgb[4] = {0, 0, 0, 0}, bi_bitfields[4] = {3, 0, 0, 0}, other[4] = {1, 0, 0, 0};
    EXPECT_EQ(codec_from_fourcc(bi_rgb), video_codec::raw);
    EXPECT_EQ(codec_from_fourcc(bi_bitfields), video_codec::raw);
    EXPECT_EQ(codec_from_fourcc(other), video_codec::unknown);
}

// Every frame here is one the probe recognises when left to choose. Told another codec, it has to
// refuse and not fall back on detection, or a wrong codec would be replaced without notice.
TEST(VideoProbe, ACodecGivenOnEntryIsTheOnlyOneTried) {
    bytes dv = dv_frame(true, 144000);
    bytes jpeg = {0xFF, 0xD8};
    // No scan follows the frame header. The last check shows that the size can be read without
    // one, so the refusals in between are due to the codec given.
    append(jpeg, segment(0xC0, sof_body(480, 640)));
    bool found = true;
    probed(dv, video_codec::mjpeg, &found);
    EXPECT_FALSE(found);
    probed(jpeg, video_codec::dv, &found);
    EXPECT_FALSE(found);
    probed(jpeg, video_codec::raw, &found);
    EXPECT_FALSE(found);
    probed(h264_frame(sps_spec{}), video_codec::mpeg4_part2, &found);
    EXPECT_FALSE(found);
    probed(headed_frame(vol_spec{}), video_codec::h264, &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(probed(jpeg, video_codec::mjpeg).width, 640);
}

// ---- Real streams made by ffmpeg ----------------------------------------

// ---- Strict reading, for naming a codec no header names ------------------

bytes h264_slice(unsigned char header, unsigned slice_type, unsigned pps_id, unsigned frame_num) {
    // The fields match the defaults of sps_spec as sps_rbsp writes them: frames only, order count
    // type 2, 8 bits of frame number. A change to any of these has to be carried over here, or the
    // strict reader loses its place in the slice header.
    bit_writer w;
    w.ue(0);  // first_mb_in_slice
    w.ue(slice_type);
    w.ue(pps_id);
    w.put(frame_num, 8);  // log2_max_frame_num 8, as sps_rbsp writes it
    if ((header & 0x1F) == 5) w.ue(0);  // idr_pic_id; poc type 2: no order count fields
    w.put(1, 1);                        // num_ref_idx_active_override_flag for P: none here
    w.put(0x5A5A, 16);
    w.trailing();
    return test::annexb_nal(header, w.out);
}

// The ids are not checked against each other, so a set can name a sequence parameter set that was
// not sent. One row of the strict test relies on that.
bytes pps_nal(unsigned pps_id, unsigned sps_id) {
    bit_writer w;
    w.ue(pps_id);
    w.ue(sps_id);
    w.put(0, 2);  // entropy coding, bottom field order
    w.ue(0);      // one slice group
    w.ue(0), w.ue(0);
    w.put(0, 1), w.put(0, 2);
    w.se(0), w.se(0), w.se(0);
    w.put(0, 3);
    w.trailing();
    return test::annexb_nal(0x68, w.out);
}

// Three results are told apart. `none` means a rule of the codec is broken, `structure` that the
// units are in order but the picture headers cannot be read for want of parameter sets, and
// `pictures` that those were read too. The setup bytes supply such sets from earlier in the
// stream, which lifts a lone P slice from `structure` to `pictures`.
TEST(StrictSyntax, FramesFollowTheirCodecOrBreakIt) {
    const sps_spec sps;
    const bytes sps_nal = test::annexb_nal(0x67, sps_rbsp(sps));
    bytes idr = sps_nal;
    append(idr, pps_nal(0, 0));
    append(idr, h264_slice(0x65, 7, 0, 0));
    const bytes setup_h264 = [&] {
        bytes b = sps_nal;
        append(b, pps_nal(0, 0));
        return b;
    }();
    const bytes p_slice = h264_slice(0x41, 5, 0, 1);
    auto joined = [](std::initializer_list<bytes> parts) {
        bytes out;
        for (const bytes& b : parts) append(out, b);
        return out;
    };
    sps_spec cut = sps;
    cut.vui = true, cut.units = 1, cut.scale = 50, cut.cut_vui = true;
    bytes sps_tail = sps_rbsp(sps);
    sps_tail.push_back(0x55);  // bits behind the trailing bits

    const vol_spec vol;
    const int bits = increment_bits(vol.resolution);
    // The layer header alone is enough as setup, since it gives the resolution and with it the
    // width of the time increment.
    bytes setup_mpeg4 = start_code(0x20);
    append(setup_mpeg4, vol_bits(vol));
    const bytes p_vop = vop(1, 0, 3, bits);

    const bytes soi = {0xFF, 0xD8};
    const bytes sos = segment(0xDA, {1, 1, 0, 0, 63, 0});
    const bytes scan = {0x12, 0x34, 0xFF, 0xD9};

    struct row {
        const char* name;
        video_codec codec;
        bytes frame;
        // Points at one of the local buffers above, or is null when the frame has to stand by
        // itself. The buffers have to outlive the rows.
        const bytes* setup;
        syntax_fit fit;
    };
    // In the row with an increment past the resolution, 25 + 2 = 27 still fits the 5-bit field,
    // whose limit is 31, but valid values end at 24. The frame number row breaks the rule that an
    // IDR picture has number 0, and the SEI row the rule that such a unit is not referenced.
    const std::vector<row> rows = {
        {"an IDR picture with its parameter sets", video_codec::h264, idr, nullptr, syntax_fit::pictures},
        {"the same with 4-byte lengths", video_codec::h264, with_lengths(idr), nullptr, syntax_fit::pictures},
        {"a P slice alone", video_codec::h264, p_slice, nullptr, syntax_fit::structure},
        {"a P slice read with the stream's parameter sets", video_codec::h264, p_slice, &setup_h264,
         syntax_fit::pictures},
        {"a slice of a picture parameter set never seen", video_codec::h264, h264_slice(0x41, 5, 3, 1), &setup_h264,
         syntax_fit::none},
        {"an IDR slice whose frame number is not 0", video_codec::h264,
         joined({sps_nal, pps_nal(0, 0), h264_slice(0x65, 7, 0, 5)}), nullptr, syntax_fit::none},
        {"an IDR slice that is a P slice", video_codec::h264, joined({sps_nal, pps_nal(0, 0), h264_slice(0x65, 5, 0, 0)}),
         nullptr, syntax_fit::none},
        {"an SPS cut inside its VUI", video_codec::h264,
         joined({test::annexb_nal(0x67, sps_rbsp(cut)), h264_slice(0x65, 7, 0, 0)}), nullptr, syntax_fit::none},
        {"an SPS with bits behind its end", video_codec::h264, joined({test::annexb_nal(0x67, sps_tail), p_slice}),
         nullptr, syntax_fit::none},
        {"a PPS of another SPS", video_codec::h264, joined({sps_nal, pps_nal(0, 1), h264_slice(0x65, 7, 0, 0)}), nullptr,
         syntax_fit::none},
        {"an SEI that claims to be referenced", video_codec::h264, joined({test::annexb_nal(0x66, {0x05, 0x01, 0x00, 0x80}), p_slice}),
         nullptr, syntax_fit::none},
        {"parameter sets and no slice", video_codec::h264, setup_h264, nullptr, syntax_fit::none},
        {"lengths that run past the frame", video_codec::h264,
         [&] {
             bytes b = with_lengths(idr);
             // One more in the low byte of the first length makes that unit swallow a byte of the
             // next length. 00 00 00 04 68 is then read from its second byte as 0x00000468, or
             // 1128 bytes, far past the end.
             b[3] = static_cast<unsigned char>(b[3] + 1);
             return b;
         }(),
         nullptr, syntax_fit::none},
        // Bytes of another codec that open like a length and a whole SPS:
        // the rest does not tile into NAL units.
        {"a length and an SPS, then bytes of another codec", video_codec::h264,
         [&] {
             const bytes rbsp = sps_rbsp(sps);
             // The 1 stands for the NAL header byte 0x67, which the length covers along with the
             // payload. This first unit is whole and valid.
             bytes b = {0, 0, 0, static_cast<unsigned char>(rbsp.size() + 1), 0x67};
             append(b, rbsp);
             // Taken as a length, the first four of these bytes are 9D C2 E7 0C, far more than the
             // frame holds. A valid first unit must not be enough to accept the whole.
             for (int i = 0; i < 200; ++i) b.push_back(static_cast<unsigned char>(0x9D + i * 37));
             return b;
         }(),
         nullptr, syntax_fit::none},
        {"lengths, then bytes no unit holds", video_codec::h264, joined({with_lengths(idr), {0x11, 0x22, 0x33}}), nullptr,
         syntax_fit::none},
        {"a first frame of MPEG-4 with its layer header", video_codec::mpeg4_part2, headed_frame(vol), nullptr,
         syntax_fit::pictures},
        {"a P-VOP alone", video_codec::mpeg4_part2, p_vop, nullptr, syntax_fit::structure},
        {"a P-VOP read with the layer header", video_codec::mpeg4_part2, p_vop, &setup_mpeg4, syntax_fit::pictures},
        {"a VOP whose time increment is past the resolution", video_codec::mpeg4_part2,
         vop(1, 0, vol.resolution + 2, bits), &setup_mpeg4, syntax_fit::none},
        {"packed B-frames: two VOPs", video_codec::mpeg4_part2, joined({p_vop, vop(2, 0, 1, bits)}), &setup_mpeg4,
         syntax_fit::pictures},
        {"a VOP with a slice start code inside", video_codec::mpeg4_part2, joined({p_vop, start_code(0x01), {0x77}}),
         nullptr, syntax_fit::none},
        {"an MPEG-2 picture: picture, extension and slice start codes", video_codec::mpeg4_part2,
         joined({start_code(0x00), {0x00, 0x57, 0xFF}, start_code(0xB5), {0x81}, start_code(0x01), {0x23, 0x45}}),
         nullptr, syntax_fit::none},
        {"an MPEG-2 sequence header, then a group of pictures", video_codec::mpeg4_part2,
         joined({start_code(0xB3), {0x16, 0x01, 0x20}, start_code(0xB8), {0x00, 0x08}, p_vop}), nullptr,
         syntax_fit::none},
        {"a JPEG picture", video_codec::mjpeg, joined({soi, segment(0xC0, sof_body(288, 352)), sos, scan}), nullptr,
         syntax_fit::pictures},
        {"a JPEG frame header of five components", video_codec::mjpeg,
         joined({soi, segment(0xC0, sof_body(288, 352, 5)), sos, scan}), nullptr, syntax_fit::none},
        {"a JPEG scan before its frame header", video_codec::mjpeg, joined({soi, sos, scan}), nullptr, syntax_fit::none},
        {"a JPEG scan header of the wrong length", video_codec::mjpeg,
         joined({soi, segment(0xC0, sof_body(288, 352)), segment(0xDA, {1, 1, 0, 0, 63, 0, 0}), scan}), nullptr,
         syntax_fit::none},
        {"raw video", video_codec::raw, bytes(300, 0x40), nullptr, syntax_fit::none},
    };
    for (const row& r : rows) {
        const unsigned char* setup = r.setup != nullptr ? r.setup->data() : nullptr;
        const std::size_t setup_size = r.setup != nullptr ? r.setup->size() : 0;
        EXPECT_EQ(frame_syntax_fit(r.codec, r.frame.data(), r.frame.size(), r.frame.size(), setup, setup_size), r.fit)
            << r.name;
        // Each reads as no other codec's.
        for (video_codec other : {video_codec::mpeg4_part2, video_codec::h264, video_codec::mjpeg, video_codec::dv}) {
            // The setup of the frame's own codec is passed along here as well, so parameter sets
            // must not help a frame pass as something else.
            if (other == r.codec) continue;
            EXPECT_EQ(frame_syntax_fit(other, r.frame.data(), r.frame.size(), r.frame.size(), setup, setup_size),
                      syntax_fit::none)
                << r.name << " as codec " << static_cast<int>(other);
        }
    }
}

// A failure is carried as text because make_avi returns a value, and the ASSERT macros of gtest
// work only in functions that return void. The tests compare `problem` with an empty string, so a
// failure prints the reason.
struct made_video {
    std::string problem;  // why the stream could not be made; empty when it was
    std::vector<test::avi_chunk> frames;
};

// Encodes with ffmpeg into an AVI file and takes the video chunks and the
// key flags ffmpeg put in its index.
made_video make_avi(const test::temp_dir& dir, const std::string& name, const std::string& args) {
    made_video m;
    std::string file = name + ".avi";
    // -y lets several rows of one test write to the same name in turn, and -nostdin keeps ffmpeg
    // from waiting for input.
    test::run_result r = test::run_command(dir, "ffmpeg -nostdin -v error -y " + args + " -f avi " + file);
    if (r.status != 0) {
        m.problem = "ffmpeg failed: " + r.err;
        return m;
    }
    // A video chunk id is a two-digit stream number followed by dc for compressed or db for
    // uncompressed data, as in 00dc. The length is tested first because substr(2) throws on an id
    // shorter than two characters. File order is kept, which is decode order.
    for (test::avi_chunk& c : test::avi_chunks(test::read_bytes(dir.path / file)))
        if (c.id.size() == 4 && (c.id.substr(2) == "dc" || c.id.substr(2) == "db")) m.frames.push_back(c);
    if (m.frames.empty()) m.problem = "no video chunks in " + file;
    return m;
}

class RealVideo : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The directory comes first because the search for ffmpeg runs in it. Both are made once
        // and shared by all tests of the suite.
        dir = std::make_unique<test::temp_dir>();
        have_ffmpeg = test::have_tool(*dir, "ffmpeg");
    }
    static void TearDownTestSuite() { dir.reset(); }
    void SetUp() override {
        // A skip raised in SetUp keeps the test body from running, so the bodies can take ffmpeg
        // for granted.
        if (!have_ffmpeg) GTEST_SKIP() << "ffmpeg not found";
    }

    // Checks every frame's kind against ffmpeg's own key flags.
    static void expect_kinds_as_indexed(video_codec codec, const made_video& m) {
        int keys = 0;
        for (std::size_t i = 0; i < m.frames.size(); ++i) {
            const bytes& f = m.frames[i].payload;
            frame_kind k = video_frame_kind(codec, f.data(), f.size());
            // A chunk of zero length holds no picture, so its index flag is not compared.
            if (f.empty()) {
                EXPECT_EQ(k, frame_kind::empty) << "frame " << i;
                continue;
            }
            // A chunk with bytes has to come out as key or delta; empty or unknown fails here as
            // well.
            EXPECT_EQ(k, m.frames[i].key ? frame_kind::key : frame_kind::delta) << "frame " << i;
            keys += m.frames[i].key;
        }
        // Had no frame been flagged, every comparison above could pass with nothing but delta
        // frames, so at least one key is required.
        EXPECT_GT(keys, 0);
    }

    static std::unique_ptr<test::temp_dir> dir;
    static bool have_ffmpeg;
};

std::unique_ptr<test::temp_dir> RealVideo::dir;
bool RealVideo::have_ffmpeg = false;

TEST_F(RealVideo, Mpeg4WithBFrames) {
    made_video m = make_avi(*dir, "mpeg4",
                            "-f lavfi -i testsrc=size=640x272:rate=24000/1001 -t 3 -c:v mpeg4 -vtag XVID "
                            "-bf 2 -g 24");
    ASSERT_EQ(m.problem, "");
    video_props p;
    // The code is filled in beforehand, as the AVI header would give it, and has to stay although
    // the signature in the stream is ffmpeg's.
    std::strcpy(p.fourcc, "XVID");
    ASSERT_TRUE(probe_video_frame(m.frames[0].payload.data(), m.frames[0].payload.size(), p));
    EXPECT_EQ(p.codec, video_codec::mpeg4_part2);
    EXPECT_EQ(p.width, 640);
    EXPECT_EQ(p.height, 272);
    EXPECT_STREQ(p.fourcc, "XVID");
    EXPECT_EQ(p.par_num, 1u);
    // This is an assertion because the clock below takes the width of the increment field from it.
    ASSERT_EQ(p.time_resolution, 24000u);
    mpeg4_clock clock;
    clock.resolution = p.time_resolution;
    // Thirty frames of 1001 ticks run past 24000, so the stamps cross a whole second, with the B
    // pictures out of display order around it.
    for (std::size_t i = 0; i < 30 && i < m.frames.size(); ++i)
        mpeg4_clock_add(clock, m.frames[i].payload.data(), m.frames[i].payload.size());
    std::uint32_t num = 0, den = 0;
    ASSERT_TRUE(mpeg4_clock_rate(clock, num, den));
    EXPECT_EQ(num, 24000u);
    EXPECT_EQ(den, 1001u);
    expect_kinds_as_indexed(video_codec::mpeg4_part2, m);
}

TEST_F(RealVideo, Xvid) {
    if (!test::ffmpeg_has_encoder(*dir, "libxvid")) GTEST_SKIP() << "ffmpeg has no libxvid";
    made_video m = make_avi(*dir, "xvid", "-f lavfi -i testsrc=size=512x384:rate=25 -t 2 -c:v libxvid -g 12");
    ASSERT_EQ(m.problem, "");
    video_props p;
    ASSERT_TRUE(probe_video_frame(m.frames[0].payload.data(), m.frames[0].payload.size(), p));
    EXPECT_EQ(p.width, 512);
    EXPECT_EQ(p.height, 384);
    // No code was given on entry, so this one comes from the probe itself.
    EXPECT_STREQ(p.fourcc, "XVID");
    mpeg4_clock clock;
    clock.resolution = p.time_resolution;
    for (const auto& f : m.frames) mpeg4_clock_add(clock, f.payload.data(), f.payload.size());
    std::uint32_t num = 0, den = 0;
    ASSERT_TRUE(mpeg4_clock_rate(clock, num, den));
    EXPECT_EQ(num, 25u);
    EXPECT_EQ(den, 1u);
    if (p.rate_num != 0) {  // the header, where it says
        // Compared by cross-multiplying, so that a header saying 25000/1000 would equal the
        // clock's 25/1.
        EXPECT_EQ(p.rate_num * den, p.rate_den * num);
    }
    expect_kinds_as_indexed(video_codec::mpeg4_part2, m);
}

TEST_F(RealVideo, H264) {
    if (!test::ffmpeg_has_encoder(*dir, "libx264")) GTEST_SKIP() << "ffmpeg has no libx264";
    struct row {
        const char* name;
        const char* args;
        std::int32_t width, height;
        std::uint32_t num, den;
    };
    const row rows[] = {
        {"high, cropped", "-f lavfi -i testsrc=size=640x270:rate=30000/1001 -t 2 -c:v libx264 -preset veryfast "
                          "-x264-params keyint=20:min-keyint=20:scenecut=0",
         640, 270, 30000, 1001},
        {"scene cuts and open GOP", "-f lavfi -i testsrc=size=320x240:rate=25 -t 3 -vf "
                                    "\"drawbox=c=white:t=fill:enable='between(mod(n,13),0,0)'\" -c:v libx264 "
                                    "-preset veryfast -x264-params keyint=60:min-keyint=30:open-gop=1",
         320, 240, 25, 1},
        {"4:4:4 interlaced", "-f lavfi -i testsrc=size=352x288:rate=25 -t 1 -pix_fmt yuv444p -c:v libx264 "
                             "-preset veryfast -flags +ildct+ilme -x264-params keyint=10",
         352, 288, 25, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        made_video m = make_avi(*dir, "h264", r.args);
        ASSERT_EQ(m.problem, "");
        video_props p;
        ASSERT_TRUE(probe_video_frame(m.frames[0].payload.data(), m.frames[0].payload.size(), p));
        EXPECT_EQ(p.codec, video_codec::h264);
        EXPECT_EQ(p.width, r.width);
        EXPECT_EQ(p.height, r.height);
        EXPECT_EQ(p.rate_num, r.num);
        EXPECT_EQ(p.rate_den, r.den);
        expect_kinds_as_indexed(video_codec::h264, m);
    }
}

TEST_F(RealVideo, Mjpeg) {
    made_video m = make_avi(*dir, "mjpeg", "-f lavfi -i testsrc=size=320x240:rate=25 -t 1 -c:v mjpeg");
    ASSERT_EQ(m.problem, "");
    for (const auto& f : m.frames) {
        // Each picture carries its own header, so every frame is probed with fresh properties and
        // has to give the size by itself.
        video_props p;
        ASSERT_TRUE(probe_video_frame(f.payload.data(), f.payload.size(), p));
        EXPECT_EQ(p.codec, video_codec::mjpeg);
        EXPECT_EQ(p.width, 320);
        EXPECT_EQ(p.height, 240);
    }
    expect_kinds_as_indexed(video_codec::mjpeg, m);
}

TEST_F(RealVideo, Dv) {
    struct row {
        const char* args;
        std::int32_t height;
        std::uint32_t num, den;
        std::size_t frame_bytes;
    };
    const row rows[] = {
        {"-f lavfi -i testsrc=size=720x576:rate=25 -t 1 -c:v dvvideo -pix_fmt yuv420p", 576, 25, 1, 144000},
        {"-f lavfi -i testsrc=size=720x480:rate=30000/1001 -t 1 -c:v dvvideo -pix_fmt yuv411p", 480, 30000, 1001,
         120000},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args);
        made_video m = make_avi(*dir, "dv", r.args);
        ASSERT_EQ(m.problem, "");
        for (const auto& f : m.frames) {
            // DV frames have a fixed length, 12 or 10 sequences of 12000 bytes, and the code
            // expected below depends on it.
            ASSERT_EQ(f.payload.size(), r.frame_bytes);
            video_props p;
            ASSERT_TRUE(probe_video_frame(f.payload.data(), f.payload.size(), p));
            EXPECT_EQ(p.codec, video_codec::dv);
            EXPECT_EQ(p.width, 720);
            EXPECT_EQ(p.height, r.height);
            EXPECT_EQ(p.rate_num, r.num);
            EXPECT_EQ(p.rate_den, r.den);
            EXPECT_STREQ(p.fourcc, "dvsd");
        }
        expect_kinds_as_indexed(video_codec::dv, m);
    }
}

// Every frame ffmpeg writes of a codec reads strictly as its own codec's
// (to its picture headers, read with the first frame's setup headers) and
// as no other's; frames of the codecs read here as none (FFV1, Huffyuv,
// MS-MPEG4, MPEG-2 ...) as none of them.
TEST_F(RealVideo, EveryFrameFollowsItsOwnCodecAndNoOther) {
    struct row {
        const char* encoder;
        const char* options;
        video_codec codec;  // unknown: a codec not read here
    };
    // DV allows fixed sizes only, so that row scales the 352x288 source up to 720x576.
    const row rows[] = {
        {"mpeg4", "-bf 2 -g 12", video_codec::mpeg4_part2},
        {"libxvid", "-g 12", video_codec::mpeg4_part2},
        {"libx264", "-preset veryfast -g 12 -bf 2 -pix_fmt yuv420p", video_codec::h264},
        {"libx264", "-preset veryfast -g 12 -pix_fmt yuv444p -flags +ildct+ilme", video_codec::h264},
        {"mjpeg", "", video_codec::mjpeg},
        {"dvvideo", "-s 720x576 -pix_fmt yuv420p", video_codec::dv},
        {"ffv1", "", video_codec::unknown},
        {"ffv1", "-level 3 -slices 4 -slicecrc 1", video_codec::unknown},
        {"huffyuv", "", video_codec::unknown},
        {"ffvhuff", "", video_codec::unknown},
        {"msmpeg4", "", video_codec::unknown},
        {"msmpeg4v2", "", video_codec::unknown},
        {"mpeg2video", "", video_codec::unknown},
        {"mpeg1video", "", video_codec::unknown},
        {"wmv2", "", video_codec::unknown},
        {"h263", "", video_codec::unknown},
        {"flv", "", video_codec::unknown},
    };
    int made = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.encoder) + " " + r.options);
        // An ffmpeg build may lack some of these encoders, so such a row is passed over without
        // failing the test.
        if (!test::ffmpeg_has_encoder(*dir, r.encoder)) continue;
        made_video m = make_avi(*dir, "strict", std::string("-f lavfi -i testsrc2=size=352x288:rate=25 -t 1 -c:v ") +
                                                    r.encoder + " " + r.options);
        ASSERT_EQ(m.problem, "");
        ++made;
        // The first frame holds the parameter sets or layer header that later frames leave out. It
        // serves as setup for all frames, itself included.
        const bytes& setup = m.frames[0].payload;
        for (std::size_t i = 0; i < m.frames.size(); ++i) {
            const bytes& f = m.frames[i].payload;
            if (f.empty()) continue;
            for (video_codec c : {video_codec::mpeg4_part2, video_codec::h264, video_codec::mjpeg, video_codec::dv}) {
                const syntax_fit fit = frame_syntax_fit(c, f.data(), f.size(), f.size(), setup.data(), setup.size());
                // The inner loop does not contain `unknown`, so for the rows marked with it this
                // expects `none` from all four readers.
                EXPECT_EQ(fit, c == r.codec ? syntax_fit::pictures : syntax_fit::none)
                    << "frame " << i << " as codec " << static_cast<int>(c);
            }
        }
    }
    // Without a single stream nothing was compared, and a skip says so where a pass would not.
    if (made == 0) GTEST_SKIP() << "ffmpeg has none of the encoders";
}

}  // namespace
