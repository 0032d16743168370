// What the knowledge pass gathers from synthetic files: the header records
// (whole, cut, in a second copy, without their hdrl), key flags from idx1
// with either kind of offset and from OpenDML ixNN indexes, and a chunk
// list that holds stream chunks only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "rebuild/avi_knowledge.h"
#include "riff_builder.h"

namespace {

using test::bytes;

avi_knowledge know(const bytes& b) {
    byte_source s = memory_byte_source(b.data(), b.size());
    return gather_avi_knowledge(s);
}

std::string four(const char* c) { return std::string(c, 4); }

TEST(RecordParsers, ReadTheHeaderRecords) {
    bytes avih = riff::le_fields({41708, 1, 2, 0x910, 1439, 0, 2, 1048576, 640, 272, 0, 0, 0, 0});
    main_header_record m = parse_main_header(avih.data(), avih.size());
    EXPECT_EQ(m.micro_sec_per_frame, 41708u);
    EXPECT_EQ(m.flags, 0x910u);
    EXPECT_EQ(m.total_frames, 1439u);
    EXPECT_EQ(m.streams, 2u);
    EXPECT_EQ(m.suggested_buffer_size, 1048576u);
    EXPECT_EQ(m.width, 640u);
    EXPECT_EQ(m.height, 272u);
    EXPECT_TRUE(m.has_dimensions());

    bytes strh = riff::strh("vids", "XVID", 1001, 24000, 1439, 0);
    stream_header_record h = parse_stream_header(strh.data(), strh.size());
    EXPECT_EQ(four(h.type), "vids");
    EXPECT_EQ(four(h.handler), "XVID");
    EXPECT_EQ(h.scale, 1001u);
    EXPECT_EQ(h.rate, 24000u);
    EXPECT_EQ(h.length, 1439u);
    EXPECT_EQ(h.suggested_buffer_size, 65536u);
    EXPECT_EQ(h.quality, 0xFFFFFFFFu);
    EXPECT_EQ(h.frame_right, 320);
    EXPECT_EQ(h.frame_bottom, 240);
    EXPECT_EQ(h.present, 56u);

    bytes strf = riff::bitmap_info(640, -272, "H264");
    strf.push_back(0xAB);
    bitmap_info_record b = parse_bitmap_info(strf.data(), strf.size());
    EXPECT_EQ(b.header_size, 40u);
    EXPECT_EQ(b.width, 640);
    EXPECT_EQ(b.height, -272);
    EXPECT_EQ(b.planes, 1);
    EXPECT_EQ(b.bit_count, 24);
    EXPECT_EQ(four(b.compression), "H264");
    EXPECT_EQ(b.image_size, static_cast<std::uint32_t>(640 * -272 * 3));
    EXPECT_EQ(b.extra, bytes{0xAB});
}

TEST(RecordParsers, ReadWaveFormatsPlainAndExtensible) {
    bytes mp3 = riff::wave_format(0x55, 2, 44100, 16000, 1, 0, riff::le_fields({0x00020001u, 0x00010000u, 0x04710000u}));
    mp3.resize(mp3.size() - 2);  // cbSize says 12, two are missing
    wave_format_record w = parse_wave_format(mp3.data(), mp3.size());
    EXPECT_EQ(w.format_tag, 0x55);
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.samples_per_sec, 44100u);
    EXPECT_EQ(w.avg_bytes_per_sec, 16000u);
    EXPECT_EQ(w.block_align, 1);
    EXPECT_EQ(w.extra_size, 12);
    EXPECT_EQ(w.extra.size(), 10u);
    EXPECT_FALSE(w.extensible);
    EXPECT_EQ(w.real_format_tag(), 0x55);

    // Six channels of 24-bit PCM, extensible, with the PCM sub-format GUID.
    bytes ext_tail;
    test::append_le16(ext_tail, 24);
    test::append_le32(ext_tail, 0x3F);
    for (unsigned char c : {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71})
        ext_tail.push_back(c);
    bytes ext = riff::wave_format(0xFFFE, 6, 48000, 864000, 18, 24, ext_tail);
    wave_format_record x = parse_wave_format(ext.data(), ext.size());
    EXPECT_TRUE(x.extensible);
    EXPECT_EQ(x.valid_bits_per_sample, 24);
    EXPECT_EQ(x.channel_mask, 0x3Fu);
    EXPECT_EQ(x.real_format_tag(), 1);

    // The older 16-byte PCMWAVEFORMAT has no cbSize.
    bytes pcm = riff::wave_format(1, 1, 8000, 16000, 2, 16);
    pcm.resize(16);
    wave_format_record p = parse_wave_format(pcm.data(), pcm.size());
    EXPECT_TRUE(p.has_bits_per_sample());
    EXPECT_EQ(p.bits_per_sample, 16);
    EXPECT_EQ(p.extra_size, 0);
}

TEST(RecordParsers, ParseWhatACutRecordHolds) {
    bytes strf = riff::bitmap_info(720, 576, "dvsd");
    struct row {
        std::size_t length;
        bool dimensions, bit_count, compression;
    } rows[] = {{0, false, false, false}, {11, false, false, false}, {12, true, false, false},
                {19, true, true, false},  {20, true, true, true},    {40, true, true, true}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.length);
        bitmap_info_record b = parse_bitmap_info(strf.data(), r.length);
        EXPECT_EQ(b.present, r.length);
        EXPECT_EQ(b.has_dimensions(), r.dimensions);
        EXPECT_EQ(b.has_bit_count(), r.bit_count);
        EXPECT_EQ(b.has_compression(), r.compression);
        EXPECT_EQ(b.height, r.dimensions ? 576 : 0);
        EXPECT_EQ(four(b.compression), r.compression ? "dvsd" : std::string(4, '\0'));
    }
    stream_header_record h = parse_stream_header(nullptr, 56);
    EXPECT_EQ(h.present, 0u);
    wave_format_record w = parse_wave_format(strf.data(), 7);
    EXPECT_TRUE(w.has_channels());
    EXPECT_FALSE(w.has_sample_rate());
}

// The chunk list holds the stream chunks of the file, each once.
void expect_chunk_list(const riff::synthetic_avi& a, const avi_knowledge& k) {
    ASSERT_EQ(k.chunks.size(), a.stream_chunks.size());
    const std::vector<stream_chunk> listed(k.chunks.begin(), k.chunks.end());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const riff::placed& p = a.file.chunks[a.stream_chunks[i]];
        EXPECT_EQ(listed[i].offset, static_cast<std::int64_t>(p.offset));
        EXPECT_EQ(listed[i].size, p.size);
        EXPECT_EQ(listed[i].stream, std::stoi(p.id.substr(0, 2)));
    }
}

TEST(AviKnowledge, GathersTheHeaderOfAnIntactFile) {
    riff::synthetic_avi a = riff::make_avi(riff::avi_options{});
    avi_knowledge k = know(a.file.b);
    expect_chunk_list(a, k);
    ASSERT_EQ(k.headers.size(), 1u);
    const header_copy& h = k.headers[0];
    EXPECT_TRUE(h.found_hdrl);
    EXPECT_FALSE(h.damaged);
    EXPECT_EQ(h.offset, 12);
    ASSERT_TRUE(h.has_main_header);
    EXPECT_EQ(h.main.micro_sec_per_frame, 40000u);
    EXPECT_EQ(h.main.total_frames, 60u);
    ASSERT_EQ(h.streams.size(), 2u);
    const stream_description& v = h.streams[0];
    EXPECT_TRUE(v.has_header);
    EXPECT_EQ(four(v.header.type), "vids");
    EXPECT_EQ(v.header.rate, 25u);
    EXPECT_EQ(v.format, riff::bitmap_info(320, 240, "FMP4"));
    EXPECT_EQ(v.name, "video");
    EXPECT_FALSE(v.damaged);
    const stream_description& s = h.streams[1];
    EXPECT_EQ(four(s.header.type), "auds");
    wave_format_record w = parse_wave_format(s.format.data(), s.format.size());
    EXPECT_EQ(w.format_tag, 0x55);
    EXPECT_EQ(w.samples_per_sec, 44100u);
    EXPECT_EQ(k.idx1_chunks, 1);
    EXPECT_EQ(k.skipped_bytes, 0);
}

TEST(AviKnowledge, TakesKeyFlagsFromIdx1OfEitherOffsetKind) {
    struct row {
        const char* name;
        riff::index_offsets offsets;
        bool zero_header;  // the movi list's header is lost, so its place too
    } rows[] = {
        {"relative to movi", riff::index_offsets::relative_to_movi, false},
        {"absolute", riff::index_offsets::absolute, false},
        {"relative, header zeroed", riff::index_offsets::relative_to_movi, true},
        {"absolute, header zeroed", riff::index_offsets::absolute, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        riff::avi_options o;
        o.index = r.offsets;
        o.key_every = 7;
        riff::synthetic_avi a = riff::make_avi(o);
        bytes b = a.file.b;
        std::size_t lost = 0;  // stream chunks whose bytes are zeroed
        if (r.zero_header) {
            std::size_t end = a.file.chunks[a.stream_chunks[3]].offset + 20;
            std::fill(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(end), 0);
            lost = 4;
        }
        avi_knowledge k = know(b);
        ASSERT_EQ(k.chunks.size(), a.stream_chunks.size() - lost);
        const std::vector<stream_chunk> listed(k.chunks.begin(), k.chunks.end());
        for (std::size_t i = 0; i < listed.size(); ++i) {
            SCOPED_TRACE(i + lost);
            EXPECT_EQ(listed[i].offset, static_cast<std::int64_t>(a.file.chunks[a.stream_chunks[i + lost]].offset));
            EXPECT_EQ(listed[i].key, a.key[i + lost] ? key_flag::key : key_flag::delta);
        }
        EXPECT_EQ(k.keys_from_idx1, static_cast<std::int64_t>(k.chunks.size()));
    }
}

TEST(AviKnowledge, CountsWhatTheIdx1ListsBeforeEachStreamsFirstChunk) {
    // Video and MP3, a sound chunk behind every second picture; damage
    // zeroed the file from its start through the first `lost` stream
    // chunks: the idx1 tells of each stream the chunks and bytes lost.
    struct row {
        const char* name;
        std::size_t lost;  // stream chunks zeroed
        riff::index_offsets index;
    } rows[] = {
        {"nothing lost", 0, riff::index_offsets::relative_to_movi},
        {"the start lost", 9, riff::index_offsets::relative_to_movi},
        {"the start lost, absolute offsets", 9, riff::index_offsets::absolute},
        {"no index", 9, riff::index_offsets::none},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        riff::avi_options o;
        o.audio_stream = 1;
        o.index = r.index;
        riff::synthetic_avi a = riff::make_avi(o);
        bytes b = a.file.b;
        lost_start expected[2];
        for (std::size_t i = 0; i < r.lost; ++i) {
            const riff::placed& c = a.file.chunks[a.stream_chunks[i]];
            lost_start& e = expected[c.id[1] == '1' ? 1 : 0];
            e.chunks += 1;
            e.bytes += c.size;
        }
        if (r.lost > 0) {
            const std::size_t end = a.file.chunks[a.stream_chunks[r.lost - 1]].offset + 8 + a.file.chunks[a.stream_chunks[r.lost - 1]].size;
            std::fill(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(end), 0);
        }
        const avi_knowledge k = know(b);
        for (int nn = 0; nn < 2; ++nn) {
            SCOPED_TRACE(nn);
            EXPECT_EQ(k.lost_before[static_cast<std::size_t>(nn)].known, r.index != riff::index_offsets::none);
            if (r.index == riff::index_offsets::none) continue;
            EXPECT_EQ(k.lost_before[static_cast<std::size_t>(nn)].chunks, expected[nn].chunks);
            EXPECT_EQ(k.lost_before[static_cast<std::size_t>(nn)].bytes, expected[nn].bytes);
        }
        EXPECT_FALSE(k.lost_before[2].known);
    }
}

TEST(AviKnowledge, LeavesKeysUnknownWithoutAnIndex) {
    riff::avi_options o;
    o.index = riff::index_offsets::none;
    riff::synthetic_avi a = riff::make_avi(o);
    avi_knowledge k = know(a.file.b);
    expect_chunk_list(a, k);
    for (const stream_chunk& c : k.chunks) EXPECT_EQ(c.key, key_flag::unknown);
    EXPECT_EQ(k.idx1_chunks, 0);
}

TEST(AviKnowledge, FollowsAnIdx1WhoseOffsetsAllShifted) {
    // A writer whose offsets count from another place: one base fits all.
    riff::synthetic_avi a = riff::make_avi(riff::avi_options{});
    bytes b = a.file.b;
    const riff::placed& idx1 = a.file.chunks.back();
    for (std::size_t at = idx1.offset + 8 + 8; at < idx1.offset + 8 + idx1.size; at += 16) {
        a.file.patch_le32(at, test::le32(b, at) + 12);
        std::copy(a.file.b.begin() + static_cast<std::ptrdiff_t>(at), a.file.b.begin() + static_cast<std::ptrdiff_t>(at + 4),
                  b.begin() + static_cast<std::ptrdiff_t>(at));
    }
    avi_knowledge k = know(b);
    EXPECT_EQ(k.keys_from_idx1, static_cast<std::int64_t>(k.chunks.size()));
}

TEST(AviKnowledge, IgnoresAnIdx1ThatPointsNowhere) {
    riff::synthetic_avi a = riff::make_avi(riff::avi_options{});
    bytes b = a.file.b;
    const riff::placed& idx1 = a.file.chunks.back();
    // Every entry's offset scrambled: no base puts more than one of them on
    // a chunk header.
    std::mt19937_64 rng(17);
    for (std::size_t at = idx1.offset + 8 + 8; at < idx1.offset + 8 + idx1.size; at += 16) {
        b[at] = static_cast<unsigned char>(rng());
        b[at + 1] = static_cast<unsigned char>(rng());
    }
    avi_knowledge k = know(b);
    EXPECT_EQ(k.keys_from_idx1, 0);
    for (const stream_chunk& c : k.chunks) EXPECT_EQ(c.key, key_flag::unknown);
}

// An OpenDML file in miniature: a super index in the video strl pointing
// at an ix00 standard index at the end of the movi list, whose entries
// point at the frames' data and mark the delta frames in the size's top bit.
struct odml_file {
    riff::builder f;
    std::vector<std::size_t> frames;
    std::vector<bool> key;
};

odml_file make_odml(bool index_first) {
    odml_file o;
    riff::builder& f = o.f;
    std::mt19937_64 rng(5);
    f.begin("RIFF", "AVI ");
    f.begin("LIST", "hdrl");
    f.add("avih", riff::le_fields({40000, 0, 0, 0, 12, 0, 1, 0, 320, 240, 0, 0, 0, 0}));
    f.begin("LIST", "strl");
    f.add("strh", riff::strh("vids", "MJPG", 1, 25, 12, 0));
    f.add("strf", riff::bitmap_info(320, 240, "MJPG"));
    std::size_t indx = f.add("indx", bytes(24 + 16, 0));
    f.end();
    f.begin("LIST", "odml");
    f.add("dmlh", riff::le_fields({12}));
    f.end();
    f.end();
    f.begin("LIST", "movi");
    std::size_t ix_at = 0;
    auto add_ix = [&]() {
        bytes ix;
        test::append_le16(ix, 2);
        ix.push_back(0);
        ix.push_back(1);
        test::append_le32(ix, 12);
        test::append(ix, test::text("00dc"));
        test::append(ix, bytes(8 + 4, 0));  // base offset (below) and reserved
        for (int i = 0; i < 12; ++i) {
            test::append_le32(ix, 0);
            test::append_le32(ix, 0);
        }
        ix_at = f.chunks[f.add("ix00", ix)].offset;
    };
    if (index_first) add_ix();
    for (int i = 0; i < 12; ++i) {
        o.frames.push_back(f.add("00dc", riff::payload(100 + rng() % 900, rng)));
        o.key.push_back(i % 4 == 0);
    }
    if (!index_first) add_ix();
    f.end();
    f.end();
    // Fill in the standard index: base 100 before the first frame.
    std::size_t base = f.chunks[o.frames[0]].offset - 100;
    for (int i = 0; i < 8; ++i) f.b[ix_at + 8 + 12 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(base >> (8 * i));
    for (std::size_t i = 0; i < o.frames.size(); ++i) {
        const riff::placed& c = f.chunks[o.frames[i]];
        std::size_t e = ix_at + 8 + 24 + 8 * i;
        f.patch_le32(e, static_cast<std::uint32_t>(c.offset + 8 - base));
        f.patch_le32(e + 4, c.size | (o.key[i] ? 0u : 0x80000000u));
    }
    // And the super index that points at it.
    std::size_t sx = f.chunks[indx].offset + 8;
    f.b[sx] = 4;
    test::bytes id = test::text("00dc");
    std::copy(id.begin(), id.end(), f.b.begin() + static_cast<std::ptrdiff_t>(sx + 8));
    f.patch_le32(sx + 4, 1);
    f.patch_le32(sx + 24, static_cast<std::uint32_t>(ix_at));
    f.patch_le32(sx + 32, 24 + 8 * 12 + 8);
    f.patch_le32(sx + 36, 12);
    return o;
}

TEST(AviKnowledge, TakesKeyFlagsFromAStandardIndexBeforeOrAfterItsChunks) {
    for (bool index_first : {false, true}) {
        SCOPED_TRACE(index_first ? "index first" : "index last");
        odml_file o = make_odml(index_first);
        avi_knowledge k = know(o.f.b);
        ASSERT_EQ(k.chunks.size(), 12u);  // the ix00 is no frame
        EXPECT_EQ(k.ix_chunks, 1);
        EXPECT_EQ(k.keys_from_ix, 12);
        const std::vector<stream_chunk> listed(k.chunks.begin(), k.chunks.end());
        for (std::size_t i = 0; i < 12; ++i) {
            EXPECT_EQ(listed[i].offset, static_cast<std::int64_t>(o.f.chunks[o.frames[i]].offset));
            EXPECT_EQ(listed[i].key, o.key[i] ? key_flag::key : key_flag::delta) << i;
        }
        ASSERT_EQ(k.headers.size(), 1u);
        const header_copy& h = k.headers[0];
        EXPECT_TRUE(h.has_odml);
        EXPECT_EQ(h.odml_total_frames, 12u);
        ASSERT_EQ(h.streams.size(), 1u);
        const stream_description& s = h.streams[0];
        EXPECT_EQ(four(s.super_index_chunk), "00dc");
        ASSERT_EQ(s.super_index.size(), 1u);
        EXPECT_EQ(s.super_index[0].duration, 12u);
        std::size_t ix = 0;
        for (const riff::placed& p : o.f.chunks) ix = p.id == "ix00" ? p.offset : ix;
        EXPECT_EQ(s.super_index[0].offset, ix);
        EXPECT_FALSE(h.damaged);
    }
}

TEST(AviKnowledge, ParsesWhatADamagedHeaderStillHolds) {
    // The video strf is cut: the strl list ends 20 bytes into it, and the
    // audio strl follows where the list says.
    riff::builder f;
    f.begin("RIFF", "AVI ");
    f.begin("LIST", "hdrl");
    f.add("avih", riff::le_fields({33367, 0, 0, 0x10, 3, 0, 2, 0, 640, 480, 0, 0, 0, 0}));
    std::size_t strl = f.chunks.size();
    f.begin("LIST", "strl");
    f.add("strh", riff::strh("vids", "XVID", 1001, 30000, 3, 0));
    std::size_t strf_at = f.b.size();
    f.add("strf", riff::bitmap_info(640, 480, "XVID"));
    f.end();
    f.begin("LIST", "strl");
    f.add("strh", riff::strh("auds", "\0\0\0\0", 1, 48000, 0, 4));
    f.add("strf", riff::wave_format(1, 2, 48000, 192000, 4, 16));
    f.end();
    f.end();
    f.begin("LIST", "movi");
    std::mt19937_64 rng(3);
    for (int i = 0; i < 3; ++i) f.add("00dc", riff::payload(300, rng));
    f.end();
    f.end();
    bytes b = f.b;
    // Cut the strf after 20 payload bytes: the strl list ends there now.
    std::size_t cut_from = strf_at + 8 + 20;
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(cut_from), b.begin() + static_cast<std::ptrdiff_t>(strf_at + 48));
    std::uint32_t strl_size = f.chunks[strl].size - 20;
    for (int i = 0; i < 4; ++i) b[f.chunks[strl].offset + 4 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(strl_size >> (8 * i));

    avi_knowledge k = know(b);
    EXPECT_EQ(k.chunks.size(), 3u);
    ASSERT_EQ(k.headers.size(), 1u);
    const header_copy& h = k.headers[0];
    EXPECT_TRUE(h.damaged);
    ASSERT_EQ(h.streams.size(), 2u);
    const stream_description& v = h.streams[0];
    EXPECT_TRUE(v.damaged);
    EXPECT_TRUE(v.has_header);
    EXPECT_EQ(v.header.rate, 30000u);
    EXPECT_TRUE(v.format_cut);
    ASSERT_EQ(v.format.size(), 20u);
    bitmap_info_record bi = parse_bitmap_info(v.format.data(), v.format.size());
    EXPECT_EQ(bi.width, 640);
    EXPECT_EQ(bi.height, 480);
    EXPECT_EQ(four(bi.compression), "XVID");
    EXPECT_FALSE(bi.has_image_size());
    const stream_description& s = h.streams[1];
    EXPECT_FALSE(s.damaged);
    EXPECT_EQ(parse_wave_format(s.format.data(), s.format.size()).samples_per_sec, 48000u);
}

TEST(AviKnowledge, FindsASecondHeaderAndAStreamListWithoutItsHdrl) {
    riff::synthetic_avi first = riff::make_avi(riff::avi_options{});
    riff::avi_options o2;
    o2.seed = 9;
    o2.audio_stream = -1;
    riff::synthetic_avi second = riff::make_avi(o2);
    bytes b = first.file.b;
    test::append(b, second.file.b);
    // In the second file, the hdrl's own header is lost.
    std::size_t hdrl = first.file.b.size() + 12;
    std::fill(b.begin() + static_cast<std::ptrdiff_t>(hdrl), b.begin() + static_cast<std::ptrdiff_t>(hdrl + 12), 0);
    avi_knowledge k = know(b);
    ASSERT_EQ(k.headers.size(), 2u);
    EXPECT_TRUE(k.headers[0].found_hdrl);
    EXPECT_EQ(k.headers[0].streams.size(), 2u);
    EXPECT_FALSE(k.headers[1].found_hdrl);
    EXPECT_TRUE(k.headers[1].damaged);
    ASSERT_EQ(k.headers[1].streams.size(), 1u);
    EXPECT_EQ(four(k.headers[1].streams[0].header.handler), "FMP4");
    EXPECT_EQ(k.chunks.size(), first.stream_chunks.size() + second.stream_chunks.size());
    // Both indexes flag their own file's chunks.
    EXPECT_EQ(k.keys_from_idx1, static_cast<std::int64_t>(k.chunks.size()));
}

}  // namespace

TEST(AviKnowledge, CountsTheChunksAnIndexListsWhoseHeadersAreLost) {
    // The headers of two stream chunks zeroed, as a download's holes leave
    // them: the walk passes over both, and the index still tells which
    // stream's chunk stood there. Their bytes are theirs, not skipped ones.
    riff::synthetic_avi a = riff::make_avi(riff::avi_options{});
    bytes b = a.file.b;
    std::vector<std::int64_t> expected(2);
    for (std::size_t n : {std::size_t{20}, std::size_t{41}}) {
        const auto at = static_cast<std::ptrdiff_t>(a.file.chunks[a.stream_chunks[n]].offset);
        ++expected[b[static_cast<std::size_t>(at) + 1] == '0' ? 0 : 1];
        std::fill(b.begin() + at, b.begin() + at + 8, 0);
    }
    avi_knowledge k = know(b);
    EXPECT_EQ(k.lost_of_stream[0], expected[0]);
    EXPECT_EQ(k.lost_of_stream[1], expected[1]);
    EXPECT_EQ(k.chunks.size(), a.stream_chunks.size() - 2);
    EXPECT_EQ(k.skipped_bytes, 0);
    EXPECT_EQ(k.stretch_count, 0);
    EXPECT_TRUE(k.stretches.empty());
    avi_knowledge intact = know(a.file.b);
    EXPECT_EQ(intact.lost_of_stream[0] + intact.lost_of_stream[1], 0);
}

TEST(AviKnowledge, EntriesThatPointIntoInsertedBytesAreNoLostChunks) {
    // Bytes inserted in front of a chunk (a download that repeated a
    // piece, say) move every chunk behind them: the index's entries of
    // the chunks there now point into the inserted bytes, where no header
    // is. The walk finds all of those chunks further on, so none is lost.
    riff::synthetic_avi a = riff::make_avi(riff::avi_options{});
    bytes b = a.file.b;
    const auto at = static_cast<std::ptrdiff_t>(a.file.chunks[a.stream_chunks[20]].offset);
    b.insert(b.begin() + at, 20000, static_cast<unsigned char>(0xA5));
    avi_knowledge k = know(b);
    EXPECT_EQ(k.chunks.size(), a.stream_chunks.size());
    EXPECT_EQ(k.lost_of_stream[0] + k.lost_of_stream[1], 0);
    EXPECT_EQ(k.skipped_bytes, 20000);
}

TEST(AviKnowledge, TheIndexBaseOfAFewChunksLeftAmongManyOfOneSize) {
    // Chunks of one size, evenly spaced, most of them zeroed: a base
    // shifted by a chunk fits the two neighbours left as well as the true
    // one does, and the sampled entries miss the third chunk left. The movi
    // list's base still holds, and under it the index vouches for the
    // chunk that nothing behind it confirms.
    riff::avi_options o;
    o.frames = 40;
    o.min_frame = o.max_frame = 2813;
    o.audio_stream = -1;
    riff::synthetic_avi a = riff::make_avi(o);
    bytes b = a.file.b;
    const std::size_t kept[] = {4, 23, 24};
    for (std::size_t n = 0; n < a.stream_chunks.size(); ++n) {
        if (std::find(std::begin(kept), std::end(kept), n) != std::end(kept)) continue;
        const riff::placed& c = a.file.chunks[a.stream_chunks[n]];
        std::fill(b.begin() + static_cast<std::ptrdiff_t>(c.offset),
                  b.begin() + static_cast<std::ptrdiff_t>(c.offset + 8 + c.size), 0);
    }
    // Behind the first chunk left, no hole but bytes that are no header.
    const riff::placed& behind = a.file.chunks[a.stream_chunks[5]];
    std::fill(b.begin() + static_cast<std::ptrdiff_t>(behind.offset),
              b.begin() + static_cast<std::ptrdiff_t>(behind.offset + 64), static_cast<unsigned char>(0xC5));
    avi_knowledge k = know(b);
    ASSERT_EQ(k.chunks.size(), 3u);
    const std::vector<stream_chunk> listed(k.chunks.begin(), k.chunks.end());
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(listed[i].offset, static_cast<std::int64_t>(a.file.chunks[a.stream_chunks[kept[i]]].offset));
        EXPECT_EQ(listed[i].size, 2813u);
    }
}

TEST(AviKnowledge, TheIndexBaseIsNotFoundInTheIndexItself) {
    // Tiny pictures of one size, sixteen bytes apart as the idx1's entries
    // are, with offsets from the start of the file; all but the first
    // three zeroed, and the second one's size field says 0. Counted from
    // the movi list instead, the entries of the zeroed pictures land in
    // the idx1, where every sixteen bytes an entry starts with "00dc": a
    // base that finds its chunks there finds none. Under the true base
    // the index gives the lying picture its size. The JUNK in front of the
    // movi list moves it, so that one of the rows lines the two up.
    std::mt19937_64 rng(3);
    for (std::size_t junk = 0; junk < 16; junk += 2) {
        SCOPED_TRACE(junk);
        riff::builder f;
        f.begin("RIFF", "AVI ");
        f.begin("LIST", "hdrl");
        f.add("avih", riff::le_fields({40000, 0, 0, 0x10, 40, 0, 1, 0, 64, 48, 0, 0, 0, 0}));
        f.begin("LIST", "strl");
        f.add("strh", riff::strh("vids", "ZZZZ", 1, 25, 40, 0));
        f.add("strf", riff::bitmap_info(64, 48, "ZZZZ"));
        f.end();
        f.end();
        f.add("JUNK", bytes(junk, 0));
        f.begin("LIST", "movi");
        std::vector<std::size_t> pictures;
        for (int i = 0; i < 40; ++i) pictures.push_back(f.add("00dc", riff::payload(8, rng)));
        f.end();
        bytes entries;
        for (std::size_t at : pictures) {
            test::append(entries, test::text("00dc"));
            test::append_le32(entries, 0x10);
            test::append_le32(entries, static_cast<std::uint32_t>(f.chunks[at].offset));
            test::append_le32(entries, 8);
        }
        f.add("idx1", entries);
        f.end();
        bytes b = f.b;
        const std::size_t zeroed_from = f.chunks[pictures[3]].offset;
        std::fill(b.begin() + static_cast<std::ptrdiff_t>(zeroed_from),
                  b.begin() + static_cast<std::ptrdiff_t>(f.chunks[pictures.back()].offset + 16), 0);
        b[f.chunks[pictures[1]].offset + 4] = 0;
        avi_knowledge k = know(b);
        ASSERT_EQ(k.chunks.size(), 3u);
        const std::vector<stream_chunk> listed(k.chunks.begin(), k.chunks.end());
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(listed[i].offset, static_cast<std::int64_t>(f.chunks[pictures[i]].offset));
            EXPECT_EQ(listed[i].size, 8u) << "picture " << i;
        }
    }
}
