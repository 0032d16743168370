// The structure checker must accept what the layout says and catch each
// kind of damage, or the checks built on it prove nothing.
#include "avi_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "test_support.h"

namespace {

using test::bytes;

void put32(bytes& f, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) f.at(at + i) = static_cast<unsigned char>(v >> (8 * i));
}

TEST(StructureChecker, AcceptsTheLayoutAndFindsItsFrames) {
    std::vector<bytes> frames = {test::text("abcde"), bytes{}, bytes(12, 'x')};
    bytes f = test::expected_avi(frames);
    avi_check::report r = avi_check::check_avi(f);
    EXPECT_TRUE(r.ok()) << r.describe();
    ASSERT_EQ(r.frames.size(), 3u);
    EXPECT_EQ(r.riff_count, 1u);
    EXPECT_EQ(avi_check::frame_bytes(f, r.frames[0]), (bytes{'a', 'b', 'c', 'd', 'e', 0, 0, 0}));
    EXPECT_EQ(r.frames[1].size, 0u);
    EXPECT_EQ(avi_check::frame_bytes(f, r.frames[2]), bytes(12, 'x'));
}

TEST(StructureChecker, CatchesEachKindOfDamage) {
    const bytes good = test::expected_avi({test::text("abcde"), test::text("12345678"), test::text("z")});
    // Frames at 4108, 4124, 4140; idx1 at 4152, entries from 4160.
    const std::vector<std::pair<const char*, std::function<void(bytes&)>>> damage = {
        {"RIFF size too large", [](bytes& f) { put32(f, 4, 5000); }},
        {"file cut short", [](bytes& f) { f.resize(f.size() - 1); }},
        {"trailing bytes", [](bytes& f) { f.push_back(0); }},
        {"movi size wrong", [](bytes& f) { put32(f, 4100, 40); }},
        {"frame size not padded", [](bytes& f) { put32(f, 4112, 5); }},
        {"idx1 offset wrong", [](bytes& f) { put32(f, 4160 + 16 + 8, 24); }},
        {"idx1 size wrong", [](bytes& f) { put32(f, 4160 + 12, 12); }},
        {"idx1 not a key frame", [](bytes& f) { put32(f, 4160 + 4, 0); }},
        {"total_frames wrong", [](bytes& f) { put32(f, 48, 2); }},
        {"stream length wrong", [](bytes& f) { put32(f, 140, 4); }},
        {"two streams", [](bytes& f) { put32(f, 56, 2); }},
        {"strh size wrong", [](bytes& f) { put32(f, 104, 52); }},
        {"no idx1", [](bytes& f) {
             f.resize(4152);
             put32(f, 4, 4144);
         }},
        {"idx1 that avih does not announce", [](bytes& f) { put32(f, 44, 0); }},
        {"not AVI", [](bytes& f) { f[8] = 'W'; }},
        {"unknown chunk in movi", [](bytes& f) { f[4124] = '0'; f[4125] = '1'; f[4126] = 'w'; f[4127] = 'b'; }},
        // An empty file agrees with any header counts, so only the lists
        // themselves can give these away.
        {"no hdrl", [](bytes& f) {
             f = test::expected_avi({});
             std::copy_n("JUNK", 4, f.begin() + 12);
         }},
        {"two hdrl lists", [](bytes& f) {
             f = test::expected_avi({});
             // A copy of the hdrl list (200 bytes) where the filler was, then
             // a shorter filler up to 4096.
             std::copy_n(f.begin() + 12, 200, f.begin() + 212);
             std::copy_n("JUNK", 4, f.begin() + 412);
             put32(f, 416, 4096 - 420);
         }},
    };
    for (const auto& [name, mutate] : damage) {
        bytes f = good;
        mutate(f);
        EXPECT_FALSE(avi_check::check_avi(f).ok()) << name;
    }
}

// A file cut back after a failed write may lack idx1, and then says so
// with a cleared has-index flag in avih (offset 44).
TEST(StructureChecker, AcceptsAFileWithoutIndexOnlyWhenItsFlagSaysSo) {
    bytes f = test::expected_avi({test::text("abcde"), test::text("12345678"), test::text("z")});
    f.resize(4152);
    put32(f, 4, 4144);
    EXPECT_FALSE(avi_check::check_avi(f).ok());
    put32(f, 44, 0);
    avi_check::report r = avi_check::check_avi(f);
    EXPECT_TRUE(r.ok()) << r.describe();
    EXPECT_FALSE(r.announces_index);
    EXPECT_EQ(r.frames.size(), 3u);
    EXPECT_TRUE(avi_check::check_avi(f, avi_check::layout::any).ok());
    // The counts must still match the frames present.
    put32(f, 48, 4);
    EXPECT_FALSE(avi_check::check_avi(f).ok());
}

TEST(StructureChecker, SurvivesArbitraryBytes) {
    const bytes good = test::expected_avi({test::text("abcde"), test::text("12345678")});
    std::mt19937_64 rng(11);
    for (int i = 0; i < 2000; ++i) {
        bytes f = good;
        for (int k = 0; k < 4; ++k) f[rng() % f.size()] = static_cast<unsigned char>(rng());
        if (i % 3 == 0) f.resize(rng() % f.size());
        avi_check::check_avi(f);  // must not crash or read out of bounds
    }
    EXPECT_FALSE(avi_check::check_avi(bytes{}).ok());
}

// ---- Any well-formed AVI: several streams, key flags, odd chunk sizes.

bytes chunk(const std::string& id, const bytes& body, bool pad = true) {
    bytes out = test::text(id);
    test::append_le32(out, static_cast<std::uint32_t>(body.size()));
    test::append(out, body);
    if (pad && body.size() % 2 != 0) out.push_back(0);
    return out;
}

bytes list(const std::string& type, const std::vector<bytes>& kids, const std::string& id = "LIST") {
    bytes body = test::text(type);
    for (const auto& k : kids) test::append(body, k);
    return chunk(id, body);
}

bytes words(std::initializer_list<std::uint32_t> values) {
    bytes out;
    for (std::uint32_t v : values) test::append_le32(out, v);
    return out;
}

// What may differ from a sound two-stream file.
struct two_streams {
    bool pad = true;                  // the pad byte behind an odd chunk
    std::uint32_t declared = 2;       // avih streams
    std::uint32_t audio_length = 3;   // strh length of the audio stream (in 2-byte samples)
    std::uint32_t video_length = 3;   // strh length of the video stream
    std::string audio_id = "01wb";    // the audio chunks' identifier
    std::uint32_t second_flags = 0;   // idx1 flags of the second frame
    std::uint32_t wave_extra = 0;     // WAVEFORMATEX cbSize
    std::uint32_t audio_offset_skew = 0;  // added to the audio chunks' idx1 offsets
};

// An H.264 video stream and a PCM audio stream, interleaved: a key frame of
// 5 bytes, 4 audio bytes, a predicted frame of 3 bytes, 2 audio bytes and
// an empty drop frame.
bytes two_stream_avi(const two_streams& o) {
    bytes avih = words({40000, 0, 0, 0x10, 3, 0, o.declared, 0, 64, 48, 0, 0, 0, 0});
    bytes vstrh = test::text("vidsH264");
    test::append(vstrh, words({0, 0, 0, 1, 25, 0, o.video_length, 0, 0, 0, 0, 0}));
    bytes vstrf = words({40, 64, 48});
    test::append_le16(vstrf, 1);
    test::append_le16(vstrf, 24);
    test::append(vstrf, test::text("H264"));
    test::append(vstrf, words({0, 0, 0, 0, 0}));
    bytes astrh = test::text("auds");
    test::append(astrh, words({0, 0, 0, 0, 1, 48000, 0, o.audio_length, 0, 0, 2, 0, 0}));
    bytes astrf;
    for (std::uint32_t v : {1u, 1u}) test::append_le16(astrf, v);
    test::append(astrf, words({48000, 96000}));
    for (std::uint32_t v : {2u, 16u, o.wave_extra}) test::append_le16(astrf, v);
    bytes hdrl = list("hdrl", {chunk("avih", avih), list("strl", {chunk("strh", vstrh), chunk("strf", vstrf)}),
                               list("strl", {chunk("strh", astrh), chunk("strf", astrf)})});

    const std::vector<std::pair<std::string, bytes>> pieces = {
        {"00dc", test::text("KEY!!")}, {o.audio_id, test::text("abcd")}, {"00dc", test::text("pre")},
        {o.audio_id, test::text("ef")}, {"00dc", {}}};
    std::vector<bytes> movi;
    bytes idx1;
    std::uint32_t offset = 4;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const auto& [id, data] = pieces[i];
        movi.push_back(chunk(id, data, o.pad));
        std::uint32_t flags = i == 0 ? 0x10 : i == 2 ? o.second_flags : id == o.audio_id ? 0x10 : 0;
        test::append(idx1, test::text(id));
        test::append(idx1, words({flags, offset + (id == o.audio_id ? o.audio_offset_skew : 0),
                                  static_cast<std::uint32_t>(data.size())}));
        offset += static_cast<std::uint32_t>(movi.back().size());
    }
    return list("AVI ", {hdrl, list("movi", movi), chunk("idx1", idx1)}, "RIFF");
}

TEST(StructureCheckerOfAnyAvi, AcceptsSeveralStreamsAndReadsTheirKeyFlags) {
    const bytes f = two_stream_avi({});
    avi_check::report r = avi_check::check_avi(f, avi_check::layout::any);
    ASSERT_TRUE(r.ok()) << r.describe();
    ASSERT_EQ(r.streams.size(), 2u);
    EXPECT_EQ(r.streams[0].type, "vids");
    EXPECT_EQ(r.streams[0].handler, "H264");
    EXPECT_EQ(r.streams[1].type, "auds");
    EXPECT_EQ(r.streams[1].bytes, 6u);
    EXPECT_EQ(r.streams[1].chunks, 2u);
    ASSERT_EQ(r.chunks.size(), 5u);
    EXPECT_EQ(r.chunks[1].id, "01wb");
    EXPECT_EQ(r.chunks[1].stream, 1u);
    ASSERT_EQ(r.frames.size(), 3u);
    EXPECT_EQ(avi_check::frame_bytes(f, r.frames[0]), test::text("KEY!!"));
    EXPECT_EQ(avi_check::frame_bytes(f, r.frames[1]), test::text("pre"));
    EXPECT_EQ(r.frames[2].size, 0u);
    EXPECT_TRUE(r.frames[0].key);
    EXPECT_FALSE(r.frames[1].key);
    EXPECT_FALSE(r.frames[2].key);
    // Not what avisalvage writes.
    EXPECT_FALSE(avi_check::check_avi(f).ok());
}

TEST(StructureCheckerOfAnyAvi, AcceptsTheSalvageLayout) {
    avi_check::report r =
        avi_check::check_avi(test::expected_avi({test::text("abcde"), bytes{}}), avi_check::layout::any);
    EXPECT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.frames.size(), 2u);
}

TEST(StructureCheckerOfAnyAvi, CatchesEachKindOfDamage) {
    const std::vector<std::pair<const char*, std::function<void(two_streams&)>>> damage = {
        {"odd chunk without its pad byte", [](two_streams& o) { o.pad = false; }},
        {"avih counts another number of streams", [](two_streams& o) { o.declared = 3; }},
        {"audio length is not its samples", [](two_streams& o) { o.audio_length = 2; }},
        {"video length is not its frames", [](two_streams& o) { o.video_length = 4; }},
        {"audio chunks of a stream that does not exist", [](two_streams& o) { o.audio_id = "02wb"; }},
        {"audio chunks typed as video", [](two_streams& o) { o.audio_id = "01dc"; }},
        {"idx1 offset wrong", [](two_streams& o) { o.audio_offset_skew = 2; }},
        {"WAVEFORMATEX extra bytes past its chunk", [](two_streams& o) { o.wave_extra = 4; }},
    };
    for (const auto& [name, mutate] : damage) {
        two_streams o;
        mutate(o);
        EXPECT_FALSE(avi_check::check_avi(two_stream_avi(o), avi_check::layout::any).ok()) << name;
    }
    // Key flags are read, not required.
    two_streams keyed;
    keyed.second_flags = 0x10;
    avi_check::report r = avi_check::check_avi(two_stream_avi(keyed), avi_check::layout::any);
    EXPECT_TRUE(r.ok()) << r.describe();
    EXPECT_TRUE(r.frames.at(1).key);
}

TEST(StructureCheckerOfAnyAvi, SurvivesArbitraryBytes) {
    const bytes good = two_stream_avi({});
    std::mt19937_64 rng(12);
    for (int i = 0; i < 2000; ++i) {
        bytes f = good;
        for (int k = 0; k < 4; ++k) f[rng() % f.size()] = static_cast<unsigned char>(rng());
        if (i % 3 == 0) f.resize(rng() % f.size());
        avi_check::check_avi(f, avi_check::layout::any);  // must not crash or read out of bounds
    }
}

}  // namespace
