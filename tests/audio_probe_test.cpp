/*
 * Checks two parsing entry points against byte sequences whose right answers are known:
 * parse_audio_frame_header, which reads one header at the start of a buffer, and
 * probe_audio_payload, which searches a chunk for the first believable frame. Small builders pack
 * MPEG audio, AC-3, E-AC-3 and ADTS headers bit by bit, and table-driven tests compare the
 * resulting audio_props with sizes and rates worked out by hand. Joined and damaged frames then
 * exercise the search. The last test encodes short tones with ffmpeg and walks the result frame by
 * frame, so the parser is also held to streams that the builders did not produce.
 */
#include "rebuild/audio_probe.h"

#include <gtest/gtest.h>

#include <memory>

#include "probe_support.h"

namespace {

using test::append;
using test::bit_writer;
using test::bytes;

// The values one header must yield. Rows fill it by position, so the member order is part of every
// table below: tag, channels, sample rate, bit rate, samples per frame, frame bytes, name.
struct expected_props {
    std::uint16_t format_tag;
    std::uint16_t channels;
    std::uint32_t sample_rate, bit_rate, samples_per_frame, frame_bytes;
    const char* name;
};

// Uses EXPECT rather than ASSERT, so one bad row reports all its differing fields at once. The
// name is compared as text, not as a pointer. Failures are reported at these lines, so callers set
// SCOPED_TRACE first to tell which row was being checked.
void expect_props(const audio_props& p, const expected_props& e) {
    EXPECT_EQ(p.format_tag, e.format_tag);
    EXPECT_EQ(p.channels, e.channels);
    EXPECT_EQ(p.sample_rate, e.sample_rate);
    EXPECT_EQ(p.bit_rate, e.bit_rate);
    EXPECT_EQ(p.samples_per_frame, e.samples_per_frame);
    EXPECT_EQ(p.frame_bytes, e.frame_bytes);
    EXPECT_STREQ(p.name, e.name);
}

// A frame: its header, then filler up to `length` bytes (a filler with no
// sync pattern of any of the formats).
bytes frame_of(const bytes& header, std::size_t length) {
    bytes f = header;
    // A length below the header's own size leaves the header whole instead of cutting it. The
    // length is not tied to the size coded in the header, which lets a caller build a frame that
    // claims more bytes than it has.
    f.resize(length < header.size() ? header.size() : length, 0x55);
    return f;
}

// ---- MPEG audio ---------------------------------------------------------

struct mpeg_fields {
    unsigned version;  // the header's code: 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    unsigned layer;    // the header's code: 1 layer 3, 2 layer 2, 3 layer 1
    unsigned bitrate_index, rate_index, padding, mode, emphasis;
};

// Packs the fields from the highest bit down into exactly 32 bits, the full size of an MPEG audio
// header. The widths must keep that sum: one wrong width shifts every later field. Values are
// written unchecked, so the refusal tests can pass reserved codes through the same builder.
bytes mpeg_header(const mpeg_fields& f) {
    bit_writer w;
    w.put(0x7FF, 11);
    w.put(f.version, 2);
    w.put(f.layer, 2);
    w.put(1, 1);  // no CRC
    w.put(f.bitrate_index, 4);
    w.put(f.rate_index, 2);
    w.put(f.padding, 1);
    w.put(0, 1);
    w.put(f.mode, 2);
    w.put(0, 2);
    w.put(0, 1);
    w.put(1, 1);
    w.put(f.emphasis, 2);
    return w.out;
}

// Covers the three versions and three layers, because the frame size formula depends on both.
// Sizes round down before padding is added, and the rows include cases where the division leaves a
// remainder.
TEST(MpegAudioHeader, FieldsGiveRateSizeAndChannels) {
    struct row {
        const char* name;
        mpeg_fields fields;
        expected_props expected;
    };
    // Worked sizes: 128k at 44.1 kHz in MPEG-1 layer 3 is 144 * 128000 / 44100 = 417.9, so 417
    // bytes, or 418 with padding. MPEG-2 layer 3 has half the samples and uses 72: 72 * 64000 /
    // 22050 gives 208. Layer 1 counts in 4-byte slots, so padding adds four bytes: 12 * 384000 /
    // 44100 gives 104 slots, plus one, times 4 is 420. Mode 3 is the one that gives a single
    // channel.
    const row rows[] = {
        {"MPEG-1 layer 3 128k", {3, 1, 9, 0, 0, 0, 0}, {0x55, 2, 44100, 128000, 1152, 417, "MP3"}},
        {"padded", {3, 1, 9, 0, 1, 1, 0}, {0x55, 2, 44100, 128000, 1152, 418, "MP3"}},
        {"320k at 48 kHz", {3, 1, 14, 1, 0, 1, 0}, {0x55, 2, 48000, 320000, 1152, 960, "MP3"}},
        {"32 kHz dual channel", {3, 1, 1, 2, 0, 2, 0}, {0x55, 2, 32000, 32000, 1152, 144, "MP3"}},
        {"MPEG-2 layer 3 mono", {2, 1, 8, 0, 0, 3, 0}, {0x55, 1, 22050, 64000, 576, 208, "MP3"}},
        {"MPEG-2.5 8 kHz", {0, 1, 1, 2, 0, 3, 0}, {0x55, 1, 8000, 8000, 576, 72, "MP3"}},
        {"MPEG-2.5 12 kHz", {0, 1, 14, 1, 1, 0, 0}, {0x55, 2, 12000, 160000, 576, 961, "MP3"}},
        {"MPEG-1 layer 2", {3, 2, 10, 1, 0, 0, 0}, {0x50, 2, 48000, 192000, 1152, 576, "MPEG audio layer 2"}},
        {"MPEG-1 layer 2 384k", {3, 2, 14, 0, 1, 0, 0}, {0x50, 2, 44100, 384000, 1152, 1254, "MPEG audio layer 2"}},
        {"MPEG-2 layer 2", {2, 2, 14, 2, 0, 0, 0}, {0x50, 2, 16000, 160000, 1152, 1440, "MPEG audio layer 2"}},
        {"MPEG-1 layer 1", {3, 3, 12, 0, 1, 3, 0}, {0x50, 1, 44100, 384000, 384, 420, "MPEG audio layer 1"}},
        {"MPEG-1 layer 1 448k", {3, 3, 14, 2, 0, 0, 0}, {0x50, 2, 32000, 448000, 384, 672, "MPEG audio layer 1"}},
        {"MPEG-2 layer 1", {2, 3, 14, 1, 0, 0, 1}, {0x50, 2, 24000, 256000, 384, 512, "MPEG audio layer 1"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        bytes h = mpeg_header(r.fields);
        audio_props p;
        // ASSERT stops the test here, since comparing the fields of a refused header would only
        // add misleading failures.
        ASSERT_TRUE(parse_audio_frame_header(h.data(), h.size(), p));
        expect_props(p, r.expected);
    }
}

// Each row spoils a field with a code that has no usable meaning. Free format is refused too: bit
// rate index 0 names no rate, so no frame length could be computed from the header alone.
TEST(MpegAudioHeader, ReservedAndFreeFormatAreRefused) {
    struct row {
        const char* name;
        mpeg_fields fields;
    };
    const row rows[] = {
        {"reserved version", {1, 1, 9, 0, 0, 0, 0}}, {"reserved layer", {0, 0, 9, 0, 0, 0, 0}},
        {"free format", {3, 1, 0, 0, 0, 0, 0}},      {"bad bit rate", {3, 1, 15, 0, 0, 0, 0}},
        {"reserved rate", {3, 1, 9, 3, 0, 0, 0}},    {"reserved emphasis", {3, 1, 9, 0, 0, 0, 2}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        bytes h = mpeg_header(r.fields);
        audio_props p;
        // A marker value no header can produce. Finding it unchanged after the call proves that a
        // refusal does not leave a half-filled result behind.
        p.sample_rate = 1;
        EXPECT_FALSE(parse_audio_frame_header(h.data(), h.size(), p));
        EXPECT_EQ(p.sample_rate, 1u);
    }
    // A header that is valid in full, offered with three of its four bytes, must be refused
    // because of the size passed in and not because of its contents.
    bytes h = mpeg_header({3, 1, 9, 0, 0, 0, 0});
    audio_props p;
    EXPECT_FALSE(parse_audio_frame_header(h.data(), 3, p));
}

// ---- AC-3 and E-AC-3 ----------------------------------------------------

bytes ac3_header(unsigned fscod, unsigned frmsizecod, unsigned acmod, unsigned lfe, unsigned mix_bits = 0,
                 unsigned bsid = 8) {
    bit_writer w;
    w.put(0x0B77, 16);
    w.put(0x1234, 16);
    w.put(fscod, 2);
    w.put(frmsizecod, 6);
    w.put(bsid, 5);
    w.put(0, 3);
    w.put(acmod, 3);
    // The centre mix level is present when there is a centre channel beside others: acmod 3, 5 and
    // 7, but not 1, which is mono. The surround level follows for acmod 4 to 7, and acmod 2 has a
    // 2-bit field of its own. So acmod 7 puts four bits before the LFE bit, while acmod 0 and 1
    // put none.
    if ((acmod & 1) != 0 && acmod != 1) w.put(mix_bits, 2);
    if ((acmod & 4) != 0) w.put(mix_bits, 2);
    if (acmod == 2) w.put(mix_bits, 2);
    w.put(lfe, 1);
    w.put(0, 5);
    w.put(0, 16);
    return w.out;
}

// The sync word is the same as AC-3's, and the fields after it are laid out differently. bsid
// still starts at bit 40 in both layouts (16+2+3+11+2+2+3+1 here, 16+16+2+6 there), so a reader
// can look at it first and then choose how to read the rest. Keep that position if fields are
// changed.
bytes eac3_header(unsigned strmtyp, unsigned frmsiz, unsigned fscod, unsigned code, unsigned acmod, unsigned lfe,
                  unsigned bsid = 16) {
    bit_writer w;
    w.put(0x0B77, 16);
    w.put(strmtyp, 2);
    w.put(0, 3);
    w.put(frmsiz, 11);
    w.put(fscod, 2);
    // Means two things: with fscod 0 to 2 it picks the number of audio blocks (1, 2, 3 or 6), and
    // with fscod 3 it picks a reduced sample rate, the block count then being six.
    w.put(code, 2);
    w.put(acmod, 3);
    w.put(lfe, 1);
    w.put(bsid, 5);
    w.put(0, 5);
    w.put(0, 16);
    return w.out;
}

TEST(Ac3Header, RateCodesGiveTheFrameSize) {
    struct row {
        const char* name;
        bytes header;
        expected_props expected;
    };
    // At 48 kHz, 448k gives 448000 * 1536 / 48000 / 8 = 1792 bytes. At 44.1 kHz, 32k gives 69.6
    // words: the even code 0 means 69 words, 138 bytes, and the odd code 1 means one word more,
    // 140 bytes. Both codes report the same nominal bit rate.
    const row rows[] = {
        {"48 kHz 448k 5.1", ac3_header(0, 30, 7, 1), {0x2000, 6, 48000, 448000, 1536, 1792, "AC-3"}},
        {"48 kHz 32k", ac3_header(0, 1, 2, 0), {0x2000, 2, 48000, 32000, 1536, 128, "AC-3"}},
        {"44.1 kHz even code", ac3_header(1, 0, 2, 0), {0x2000, 2, 44100, 32000, 1536, 138, "AC-3"}},
        {"44.1 kHz odd code", ac3_header(1, 1, 2, 0), {0x2000, 2, 44100, 32000, 1536, 140, "AC-3"}},
        {"44.1 kHz 192k", ac3_header(1, 20, 2, 0), {0x2000, 2, 44100, 192000, 1536, 834, "AC-3"}},
        {"44.1 kHz 640k odd", ac3_header(1, 37, 2, 0), {0x2000, 2, 44100, 640000, 1536, 2788, "AC-3"}},
        {"32 kHz 64k mono", ac3_header(2, 8, 1, 0), {0x2000, 1, 32000, 64000, 1536, 384, "AC-3"}},
        {"32 kHz 640k", ac3_header(2, 36, 2, 0), {0x2000, 2, 32000, 640000, 1536, 3840, "AC-3"}},
        {"older bsid", ac3_header(0, 16, 2, 0, 0, 6), {0x2000, 2, 48000, 128000, 1536, 512, "AC-3"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        audio_props p;
        ASSERT_TRUE(parse_audio_frame_header(r.header.data(), r.header.size(), p));
        expect_props(p, r.expected);
    }
}

TEST(Ac3Header, ChannelsCountTheLfeAfterTheMixLevels) {
    // Full-range channels by acmod, without the LFE. Acmod 0 is two separate mono programmes,
    // hence 2. The test adds lfe, so acmod 7 with LFE expects 5 + 1 = 6.
    const std::uint16_t channels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
    for (unsigned acmod = 0; acmod < 8; ++acmod) {
        for (unsigned lfe = 0; lfe < 2; ++lfe) {
            // Mix-level bits opposite to the LFE bit: a wrong skip reads them.
            bytes h = ac3_header(0, 16, acmod, lfe, lfe ? 0 : 3);
            audio_props p;
            ASSERT_TRUE(parse_audio_frame_header(h.data(), h.size(), p));
            EXPECT_EQ(p.channels, channels[acmod] + lfe) << "acmod " << acmod << " lfe " << lfe;
        }
    }
}

// The header has no bit rate field, so the expected rate is derived from the frame's bytes and
// duration, and rounded down.
TEST(Eac3Header, BlocksAndSizeGiveTheRate) {
    struct row {
        const char* name;
        bytes header;
        expected_props expected;
    };
    // frmsiz is the number of 16-bit words less one: 99 means 200 bytes. Two blocks are 512
    // samples, so at 44.1 kHz the rate is 200 * 8 * 44100 / 512 = 137812.5, stored as 137812. In
    // the reduced 16 kHz row the count is six blocks whatever the code says: 512 * 8 * 16000 /
    // 1536 gives 42666.
    const row rows[] = {
        {"6 blocks", eac3_header(0, 767, 0, 3, 2, 0), {0x2000, 2, 48000, 384000, 1536, 1536, "E-AC-3"}},
        {"1 block", eac3_header(0, 63, 0, 0, 2, 0), {0x2000, 2, 48000, 192000, 256, 128, "E-AC-3"}},
        {"2 blocks 44.1", eac3_header(0, 99, 1, 1, 1, 0), {0x2000, 1, 44100, 137812, 512, 200, "E-AC-3"}},
        {"3 blocks 32", eac3_header(2, 191, 2, 2, 7, 1), {0x2000, 6, 32000, 128000, 768, 384, "E-AC-3"}},
        {"reduced 22.05", eac3_header(0, 255, 3, 1, 2, 0), {0x2000, 2, 22050, 58800, 1536, 512, "E-AC-3"}},
        {"reduced 16", eac3_header(0, 255, 3, 2, 3, 1), {0x2000, 4, 16000, 42666, 1536, 512, "E-AC-3"}},
        {"bsid 11", eac3_header(0, 767, 0, 3, 2, 0, 11), {0x2000, 2, 48000, 384000, 1536, 1536, "E-AC-3"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        audio_props p;
        ASSERT_TRUE(parse_audio_frame_header(r.header.data(), r.header.size(), p));
        expect_props(p, r.expected);
    }
}

TEST(Ac3Header, ReservedCodesAreRefused) {
    struct row {
        const char* name;
        bytes header;
    };
    // The bsid rows mark the borders between the formats: 6 and 8 are accepted as AC-3 and 11 and
    // 16 as E-AC-3 in the tests above, while 9, 10 and 17 belong to neither. In the last row
    // frmsiz 2 means a frame of (2 + 1) * 2 = 6 bytes, too few to hold the fields being read.
    const row rows[] = {
        {"AC-3 reserved rate", ac3_header(3, 10, 2, 0)},
        {"AC-3 size code 38", ac3_header(0, 38, 2, 0)},
        {"bsid 9", ac3_header(0, 10, 2, 0, 0, 9)},
        {"bsid 10", ac3_header(0, 10, 2, 0, 0, 10)},
        {"bsid 17", eac3_header(0, 767, 0, 3, 2, 0, 17)},
        {"E-AC-3 reserved stream type", eac3_header(3, 767, 0, 3, 2, 0)},
        {"E-AC-3 reserved reduced rate", eac3_header(0, 767, 3, 3, 2, 0)},
        {"E-AC-3 frame shorter than its header", eac3_header(0, 2, 0, 3, 2, 0)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        audio_props p;
        EXPECT_FALSE(parse_audio_frame_header(r.header.data(), r.header.size(), p));
        // Relies on a new audio_props starting with tag 0, and on a refusal not writing to it.
        EXPECT_EQ(p.format_tag, 0);
    }
    bytes h = ac3_header(0, 30, 7, 1);
    audio_props p;
    EXPECT_FALSE(parse_audio_frame_header(h.data(), 7, p));  // cut before the LFE bit
}

// ---- AAC ADTS -----------------------------------------------------------

bytes adts_header(unsigned profile, unsigned rate_index, unsigned config, unsigned length, unsigned blocks = 0,
                  bool crc = false) {
    bit_writer w;
    w.put(0xFFF, 12);
    w.put(0, 1);  // MPEG-4
    w.put(0, 2);
    // The bit is inverted: 1 says that no CRC follows.
    w.put(crc ? 0 : 1, 1);
    w.put(profile, 2);
    w.put(rate_index, 4);
    w.put(0, 1);
    w.put(config, 3);
    w.put(0, 4);
    w.put(length, 13);
    w.put(0x7FF, 11);
    // Stored as the number of raw data blocks less one, so 0 means one block of 1024 samples and 1
    // means two, 2048.
    w.put(blocks, 2);
    return w.out;
}

TEST(AdtsHeader, FieldsGiveRateChannelsAndLength) {
    struct row {
        const char* name;
        bytes header;
        expected_props expected;
    };
    // The bit rate is expected to be 0 because an ADTS header states none. Channel configuration 7
    // means eight channels, and 0 leaves the layout to the stream, reported as 0 channels. The
    // lengths include both ends of the range: 8191, the most 13 bits can hold, and the bare header
    // sizes of 7 bytes without a CRC and 9 with one.
    const row rows[] = {
        {"LC stereo 44.1", adts_header(1, 4, 2, 371), {0x00FF, 2, 44100, 0, 1024, 371, "AAC"}},
        {"5.1 at 48", adts_header(1, 3, 6, 1500), {0x00FF, 6, 48000, 0, 1024, 1500, "AAC"}},
        {"7.1", adts_header(1, 3, 7, 8191), {0x00FF, 8, 48000, 0, 1024, 8191, "AAC"}},
        {"channels in the stream", adts_header(1, 3, 0, 100), {0x00FF, 0, 48000, 0, 1024, 100, "AAC"}},
        {"two blocks at 7350", adts_header(0, 12, 1, 7, 1), {0x00FF, 1, 7350, 0, 2048, 7, "AAC"}},
        {"96 kHz with CRC", adts_header(1, 0, 2, 9, 0, true), {0x00FF, 2, 96000, 0, 1024, 9, "AAC"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        audio_props p;
        ASSERT_TRUE(parse_audio_frame_header(r.header.data(), r.header.size(), p));
        expect_props(p, r.expected);
    }
    // Rate indexes 13 and 15 name no usable rate. The two lengths are one byte short of their
    // headers: 6 against 7, and 8 against 9 with a CRC. Accepting such a length would put the next
    // frame inside this header.
    for (const bytes& bad : {adts_header(1, 13, 2, 371), adts_header(1, 15, 2, 371), adts_header(1, 4, 2, 6),
                             adts_header(1, 4, 2, 8, 0, true)}) {
        audio_props p;
        EXPECT_FALSE(parse_audio_frame_header(bad.data(), bad.size(), p));
    }
    bytes h = adts_header(1, 4, 2, 371);
    audio_props p;
    EXPECT_FALSE(parse_audio_frame_header(h.data(), 6, p));
}

// ---- Finding the first frame in a chunk ---------------------------------

TEST(AudioPayload, TheFirstConfirmedHeaderWins) {
    bytes mp3 = frame_of(mpeg_header({3, 1, 9, 0, 0, 0, 0}), 417);
    bytes mp3_192 = frame_of(mpeg_header({3, 1, 11, 0, 0, 0, 0}), 626);
    bytes mp3_48k = frame_of(mpeg_header({3, 1, 9, 1, 0, 0, 0}), 384);
    bytes ac3 = frame_of(ac3_header(0, 16, 2, 0), 512);
    bytes dependent = frame_of(eac3_header(1, 99, 0, 3, 2, 0), 200);
    bytes independent = frame_of(eac3_header(0, 255, 0, 3, 7, 1), 512);
    bytes ac3_small = frame_of(ac3_header(0, 1, 2, 0), 128);
    // Header-like patterns inside data: the first one's frame would end
    // inside a real frame, the second's past the end of the chunk.
    bytes fake = mpeg_header({3, 1, 1, 0, 0, 0, 0});       // 32k: 104 bytes
    // Cut to 30 bytes in its row, it claims to run far past the end of that chunk. It can be
    // neither confirmed nor disproved, and must lose to a later pair of frames that confirm each
    // other.
    bytes long_fake = mpeg_header({3, 2, 14, 0, 0, 0, 0});  // 384k layer 2: 1253 bytes
    auto join = [](std::initializer_list<bytes> parts) {
        bytes all;
        for (const bytes& p : parts) append(all, p);
        return all;
    };
    // The last 117 bytes of a frame, with no header in them, as when a chunk starts in the middle
    // of a frame. The first real header then lies at offset 117.
    bytes tail_of_frame(mp3.begin() + 300, mp3.end());
    struct row {
        const char* name;
        bytes payload;
        std::size_t offset;
        const char* name_found;
        std::uint32_t sample_rate;
    };
    // In the false sync row the fake header is at 10 and its frame would end at 114, inside the
    // real frame that starts at 10 + 4 + 30 = 44. A changed bit rate still confirms, but a changed
    // sample rate does not: with 44.1 kHz followed by 48 kHz the later frame wins at 417, as it
    // ends exactly with the chunk. The 0x0B run before the AC-3 frame repeats the first sync byte,
    // so a search that skipped two bytes after a mismatch could step over the real start.
    const row rows[] = {
        {"frames from the start", join({mp3, mp3, mp3}), 0, "MP3", 44100},
        {"mid-frame start", join({tail_of_frame, mp3, mp3}), 117, "MP3", 44100},
        {"false sync in the data", join({bytes(10, 0x55), fake, bytes(30, 0x55), mp3, mp3}), 44, "MP3", 44100},
        {"bit rate changes", join({mp3, mp3_192, mp3}), 0, "MP3", 44100},
        {"one whole frame", mp3, 0, "MP3", 44100},
        {"a frame and the next header's start", join({mp3, bytes(mp3.begin(), mp3.begin() + 2)}), 0, "MP3", 44100},
        {"confirmed beats an earlier unconfirmed", join({bytes(3, 0x55), frame_of(long_fake, 30), ac3_small, ac3_small}), 33,
         "AC-3", 48000},
        {"another stream after it: the later frame", join({mp3, mp3_48k}), 417, "MP3", 48000},
        {"a dependent substream is skipped", join({dependent, independent, independent}), 200, "E-AC-3", 48000},
        {"AC-3 after garbage", join({bytes(5, 0x0B), ac3, ac3}), 5, "AC-3", 48000},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        audio_props p;
        p.vbr = true;  // the caller's, kept
        // An offset no row expects, so a probe that succeeded without storing its result would be
        // noticed.
        std::size_t offset = 12345;
        ASSERT_TRUE(probe_audio_payload(r.payload.data(), r.payload.size(), p, &offset));
        EXPECT_EQ(offset, r.offset);
        EXPECT_STREQ(p.name, r.name_found);
        EXPECT_EQ(p.sample_rate, r.sample_rate);
        EXPECT_TRUE(p.vbr);
    }
}

TEST(AudioPayload, NoHeaderLeavesEverythingAsItWas) {
    bytes mp3 = frame_of(mpeg_header({3, 1, 9, 0, 0, 0, 0}), 417);
    // Differs from the accepted case of a frame followed by two stray bytes: there the next header
    // could not be read in full, while here 100 bytes are present and show that none follows.
    bytes wrong_next = mp3;
    append(wrong_next, bytes(100, 0x55));  // room for a next header that is not there
    bytes cut_header(mp3.begin(), mp3.begin() + 3);
    // The 0xFF run holds sync bits at every byte, but the fields after them are all ones and
    // therefore reserved. Together with the empty, zero and cut payloads it checks that a failed
    // search changes neither the properties nor the offset.
    for (const bytes& payload : {bytes{}, bytes(1000, 0x55), bytes(1000, 0xFF), bytes(1000, 0), wrong_next,
                                 cut_header}) {
        audio_props p;
        p.channels = 9;
        std::size_t offset = 77;
        EXPECT_FALSE(probe_audio_payload(payload.data(), payload.size(), p, &offset));
        EXPECT_EQ(p.channels, 9);
        EXPECT_EQ(offset, 77u);
    }
    audio_props p;
    // Also shows that the offset argument may be left out, and that a null pointer is accepted
    // with size zero.
    EXPECT_FALSE(probe_audio_payload(nullptr, 0, p));
}

// ---- Real streams made by ffmpeg ----------------------------------------

class RealAudio : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = std::make_unique<test::temp_dir>();
        have_ffmpeg = test::have_tool(*dir, "ffmpeg");
    }
    // Destroys the directory object when the suite ends instead of leaving it to static
    // destruction at program exit.
    static void TearDownTestSuite() { dir.reset(); }
    void SetUp() override {
        if (!have_ffmpeg) GTEST_SKIP() << "ffmpeg not found";
    }
    static std::unique_ptr<test::temp_dir> dir;
    static bool have_ffmpeg;
};

std::unique_ptr<test::temp_dir> RealAudio::dir;
bool RealAudio::have_ffmpeg = false;

TEST_F(RealAudio, EveryChunkAndEveryFrameReads) {
    struct row {
        const char* encoder;
        const char* args;  // for ffmpeg, after the sine source
        expected_props expected;
    };
    // Frame bytes are 0 here because they are not compared per chunk; the walk over the whole
    // stream checks them instead. A bit rate of 0 likewise turns off the rate check, as for AAC.
    const row rows[] = {
        {"libmp3lame", "-ar 44100 -ac 2 -c:a libmp3lame -b:a 128k", {0x55, 2, 44100, 128000, 1152, 0, "MP3"}},
        {"libmp3lame", "-ar 22050 -ac 1 -c:a libmp3lame -b:a 64k", {0x55, 1, 22050, 64000, 576, 0, "MP3"}},
        {"mp2", "-ar 48000 -ac 2 -c:a mp2 -b:a 192k", {0x50, 2, 48000, 192000, 1152, 0, "MPEG audio layer 2"}},
        {"ac3", "-ar 48000 -ac 6 -c:a ac3 -b:a 448k", {0x2000, 6, 48000, 448000, 1536, 0, "AC-3"}},
        {"ac3", "-ar 44100 -ac 2 -c:a ac3 -b:a 192k", {0x2000, 2, 44100, 192000, 1536, 0, "AC-3"}},
        {"eac3", "-ar 48000 -ac 2 -c:a eac3 -b:a 192k", {0x2000, 2, 48000, 192000, 1536, 0, "E-AC-3"}},
        {"aac", "-ar 44100 -ac 2 -c:a aac -b:a 128k -f adts", {0x00FF, 2, 44100, 0, 1024, 0, "AAC"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args);
        // An ffmpeg build may lack an encoder. The row is then passed over with a message, so a
        // passing test does not by itself mean that every format was tried.
        if (!test::ffmpeg_has_encoder(*dir, r.encoder)) {
            std::cout << "ffmpeg has no " << r.encoder << ": row not run\n";
            continue;
        }
        // ADTS goes through its own file: ffmpeg's AVI writer keeps its frames as they are.
        std::string make = std::string("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=2 ") +
                           r.args + (std::string(r.args).find("-f adts") != std::string::npos
                                         ? " a.aac && ffmpeg -nostdin -v error -y -i a.aac -c copy -f avi a.avi"
                                         : " -f avi a.avi");
        test::run_result made = test::run_command(*dir, make);
        ASSERT_EQ(made.status, 0) << made.err;
        bytes stream;
        int chunks = 0;
        for (const test::avi_chunk& c : test::avi_chunks(test::read_bytes(dir->path / "a.avi"))) {
            // AVI chunk ids are two stream digits followed by a type, and "wb" marks audio data.
            // Other chunks are left out of both the count and the joined stream.
            if (c.id.substr(2) != "wb") continue;
            ++chunks;
            audio_props p;
            std::size_t offset = 99;
            ASSERT_TRUE(probe_audio_payload(c.payload.data(), c.payload.size(), p, &offset)) << "chunk " << chunks;
            // ffmpeg's chunks are expected to begin on a frame boundary. The starting value 99
            // makes sure that the 0 was written by the probe.
            EXPECT_EQ(offset, 0u);
            EXPECT_EQ(p.format_tag, r.expected.format_tag);
            EXPECT_EQ(p.channels, r.expected.channels);
            EXPECT_EQ(p.sample_rate, r.expected.sample_rate);
            EXPECT_EQ(p.samples_per_frame, r.expected.samples_per_frame);
            EXPECT_STREQ(p.name, r.expected.name);
            if (r.expected.bit_rate != 0 && chunks > 1) {  // the first MP3 frame may be an encoder's tag frame
                EXPECT_EQ(p.bit_rate, r.expected.bit_rate);
            }
            append(stream, c.payload);
        }
        // Guards against an empty pass: if no audio chunks were found, the loop above would have
        // checked nothing. Two seconds of 1152-sample frames at 44.1 kHz make roughly 77 frames.
        ASSERT_GT(chunks, 10);
        // Frame by frame, the lengths add up to the stream's exactly.
        std::vector<std::size_t> starts;
        std::size_t at = 0;
        // Each length leads to the next header, so a frame size wrong by even one byte makes a
        // later parse fail or ends the walk off the stream's end. The loop needs accepted headers
        // to give a nonzero frame_bytes, or it would not advance.
        while (at < stream.size()) {
            audio_props p;
            ASSERT_TRUE(parse_audio_frame_header(stream.data() + at, stream.size() - at, p)) << "at " << at;
            starts.push_back(at);
            at += p.frame_bytes;
        }
        EXPECT_EQ(at, stream.size());
        // Started inside a frame, the probe finds the next one.
        ASSERT_GT(starts.size(), 3u);
        audio_props p;
        std::size_t offset = 0;
        ASSERT_TRUE(probe_audio_payload(stream.data() + 7, stream.size() - 7, p, &offset));
        // The probe counts from the pointer it was given, while starts holds positions in the
        // whole stream, so the 7 bytes skipped are added back.
        EXPECT_EQ(offset + 7, starts[1]);
        offset = 0;
        // Repeats the check from the middle of the stream, three bytes into a frame, so the sync
        // at that frame's start is already behind and the following frame must be found.
        std::size_t middle = starts[starts.size() / 2] + 3;
        ASSERT_TRUE(probe_audio_payload(stream.data() + middle, stream.size() - middle, p, &offset));
        EXPECT_EQ(offset + middle, starts[starts.size() / 2 + 1]);
    }
}

}  // namespace
