// The byte source, the walker and the knowledge pass on inputs nobody
// wrote: random bytes, bytes made of header pieces, and synthetic AVIs
// with bytes flipped, sizes replaced, pieces cut out, zeroed or repeated.
// Seeds are fixed, so every run tries the same inputs; under the
// sanitizers of the test build any stray access stops the run. Each
// result is checked for what must hold whatever the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "rebuild/avi_knowledge.h"
#include "riff_builder.h"

namespace {

using test::bytes;

// What every walk must give: chunks in increasing file order, inside the
// input, whole ones wholly inside it, lists of an AVI form, and an end.
void check_walk(const bytes& b) {
    byte_source s = memory_byte_source(b.data(), b.size());
    chunk_walker w = start_walk(s);
    walked_chunk c;
    std::int64_t last = -1;
    std::size_t count = 0;
    const auto n = static_cast<std::int64_t>(b.size());
    while (next_chunk(w, c)) {
        ASSERT_LE(++count, b.size() / 8 + 1) << "the walk does not end";
        ASSERT_GT(c.offset, last);
        last = c.offset;
        ASSERT_LE(c.offset + 8, n);
        ASSERT_EQ(std::memcmp(c.id, b.data() + c.offset, 4), 0);
        ASSERT_LE(c.present, c.size);
        ASSERT_LE(c.offset + 8 + static_cast<std::int64_t>(c.present), n);
        bool list = c.kind == chunk_class::riff || c.kind == chunk_class::list;
        if (!c.truncated && !list) {
            ASSERT_EQ(c.present, c.size);
        }
        if (c.kind == chunk_class::riff) {
            ASSERT_TRUE(std::memcmp(c.list_type, "AVI ", 4) == 0 || std::memcmp(c.list_type, "AVIX", 4) == 0);
        }
        if (is_stream_data(c.kind) || c.kind == chunk_class::ix) {
            ASSERT_GE(c.stream, 0);
            ASSERT_LE(c.stream, 99);
        }
    }
    EXPECT_GE(w.skipped_bytes, 0);
    EXPECT_LE(w.skipped_bytes, n);
}

void check_knowledge(const bytes& b) {
    byte_source s = memory_byte_source(b.data(), b.size());
    avi_knowledge k = gather_avi_knowledge(s);
    const auto n = static_cast<std::int64_t>(b.size());
    for (std::size_t i = 0; i < k.chunks.size(); ++i) {
        const stream_chunk& c = k.chunks[i];
        if (i > 0) {
            ASSERT_GT(c.offset, k.chunks[i - 1].offset);
        }
        ASSERT_LE(c.offset + 8 + static_cast<std::int64_t>(c.size), n);
        chunk_class kind;
        int stream;
        ASSERT_TRUE(classify_chunk_id(b.data() + c.offset, false, kind, stream));
        ASSERT_TRUE(is_stream_data(kind));
        ASSERT_EQ(kind, c.kind);
        ASSERT_EQ(stream, c.stream);
    }
    // The census counted as the walk went is the list's.
    ASSERT_EQ(k.census.of_chunks, k.chunks.size());
    const chunk_census counted = take_census(k.chunks);
    for (std::size_t nn = 0; nn < counted.streams.size(); ++nn) {
        SCOPED_TRACE(nn);
        const stream_census& a = k.census.streams[nn];
        const stream_census& b = counted.streams[nn];
        ASSERT_EQ(a.frames, b.frames);
        ASSERT_EQ(a.frame_bytes, b.frame_bytes);
        ASSERT_EQ(a.largest_frame, b.largest_frame);
        ASSERT_EQ(a.key_frames, b.key_frames);
        ASSERT_EQ(a.audio_chunks, b.audio_chunks);
        ASSERT_EQ(a.audio_with_bytes, b.audio_with_bytes);
        ASSERT_EQ(a.largest_audio, b.largest_audio);
    }
    ASSERT_LE(k.headers.size(), max_header_copies);
    for (const header_copy& h : k.headers) {
        ASSERT_LE(h.streams.size(), max_streams_per_header);
        for (const stream_description& sd : h.streams) {
            ASSERT_LE(sd.format.size(), max_format_bytes);
            // The parsers take any bytes.
            parse_bitmap_info(sd.format.data(), sd.format.size());
            parse_wave_format(sd.format.data(), sd.format.size());
        }
    }
}

// Everything a walk reports: its chunks and its counts.
struct walk_record {
    std::vector<walked_chunk> chunks;
    chunk_walker end;
    std::size_t from_runs = 0;  // chunks that next_stream_chunks took
};

void expect_same_chunk(const walked_chunk& a, const walked_chunk& b) {
    EXPECT_EQ(a.offset, b.offset);
    EXPECT_EQ(std::memcmp(a.id, b.id, 4), 0);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.size_from, b.size_from);
    EXPECT_EQ(a.vouched, b.vouched);
    EXPECT_EQ(a.present, b.present);
    EXPECT_EQ(std::memcmp(a.list_type, b.list_type, 4), 0);
    EXPECT_EQ(a.stream, b.stream);
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.resynced, b.resynced);
    EXPECT_EQ(a.truncated, b.truncated);
    EXPECT_EQ(a.loose_end, b.loose_end);
}

// The walk of `s` by next_chunk alone, or with runs of at most `run`
// chunks taken by next_stream_chunks wherever it takes any (each reported
// as the walked_chunk it stands for).
walk_record walk_with_runs(byte_source& s, std::size_t run, std::mt19937_64& rng) {
    walk_record r;
    chunk_walker w = start_walk(s);
    std::vector<stepped_chunk> stepped(std::max<std::size_t>(run, 1));
    walked_chunk c;
    for (std::size_t guard = 0; guard <= static_cast<std::size_t>(s.size) + 1; ++guard) {
        const std::size_t most = run == 0 ? 0 : 1 + rng() % run;
        if (const std::size_t n = most == 0 ? 0 : next_stream_chunks(w, stepped.data(), most); n > 0) {
            EXPECT_LE(n, most);
            r.from_runs += n;
            for (std::size_t i = 0; i < n; ++i) {
                walked_chunk t;
                t.offset = stepped[i].offset;
                copy_bytes(s, t.offset, t.id, 4);
                t.size = stepped[i].size;
                t.present = t.size;
                t.stream = stepped[i].stream;
                t.kind = stepped[i].kind;
                r.chunks.push_back(t);
            }
            continue;
        }
        if (!next_chunk(w, c)) break;
        r.chunks.push_back(c);
    }
    r.end = w;
    return r;
}

// Runs of stream chunks change nothing that the walk reports; `from_runs`
// is how many chunks the runs took.
void check_runs(const bytes& b, std::mt19937_64& rng, std::size_t& from_runs) {
    byte_source alone = memory_byte_source(b.data(), b.size());
    const walk_record want = walk_with_runs(alone, 0, rng);
    byte_source runs = memory_byte_source(b.data(), b.size());
    const walk_record got = walk_with_runs(runs, 1 + rng() % 300, rng);
    from_runs = got.from_runs;
    ASSERT_EQ(got.chunks.size(), want.chunks.size());
    for (std::size_t i = 0; i < want.chunks.size(); ++i) {
        SCOPED_TRACE(i);
        expect_same_chunk(got.chunks[i], want.chunks[i]);
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_EQ(got.end.skipped_bytes, want.end.skipped_bytes);
    EXPECT_EQ(got.end.resyncs, want.end.resyncs);
    EXPECT_EQ(got.end.stretch_count, want.end.stretch_count);
    EXPECT_EQ(got.end.stretches.size(), want.end.stretches.size());
    EXPECT_EQ(got.end.sizes_from_neighbours, want.end.sizes_from_neighbours);
    EXPECT_EQ(got.end.pos, want.end.pos);
}

// Bytes made of the pieces headers are made of, so that the walker's
// every path is taken.
bytes header_soup(std::size_t n, std::mt19937_64& rng) {
    static const char* const pieces[] = {"00dc", "01wb", "00db", "02pc", "03tx", "ix00", "idx1", "indx", "JUNK",
                                         "LIST", "RIFF", "AVI ", "AVIX", "hdrl", "strl", "movi", "odml", "avih",
                                         "strh", "strf", "strn", "dmlh", "vprp", "rec ", "INFO"};
    bytes out;
    while (out.size() < n) {
        switch (rng() % 6) {
        case 0:
        case 1:
            test::append(out, test::text(pieces[rng() % (sizeof pieces / sizeof pieces[0])]));
            break;
        case 2:
            test::append_le32(out, static_cast<std::uint32_t>(rng() % 64));
            break;
        case 3:
            test::append_le32(out, static_cast<std::uint32_t>(rng()));
            break;
        case 4:
            out.resize(out.size() + rng() % 16, 0);
            break;
        default:
            out.push_back(static_cast<unsigned char>(rng()));
        }
    }
    out.resize(n);
    return out;
}

bytes mutate(const bytes& original, std::mt19937_64& rng) {
    bytes b = original;
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits && !b.empty(); ++e) {
        std::size_t at = rng() % b.size();
        std::size_t len = std::min<std::size_t>(b.size() - at, 1 + rng() % 3000);
        switch (rng() % 7) {
        case 0:
            b[at] ^= static_cast<unsigned char>(1u << (rng() % 8));
            break;
        case 1: {  // a size field replaced: at a chunk header, if one is near
            std::uint32_t v = rng() % 2 ? static_cast<std::uint32_t>(rng()) : static_cast<std::uint32_t>(rng() % 5000);
            if (at + 4 <= b.size()) {
                for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
            }
            break;
        }
        case 2:
            std::fill(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + len), 0);
            break;
        case 3:
            b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + len));
            break;
        case 4:
            b.resize(at);
            break;
        case 5: {
            bytes piece(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + len));
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng() % (b.size() + 1)), piece.begin(), piece.end());
            break;
        }
        default:
            for (std::size_t i = at; i < at + len; ++i) b[i] = static_cast<unsigned char>(rng());
        }
    }
    return b;
}

TEST(WalkRobustness, RandomBytes) {
    std::mt19937_64 rng(20240611);
    for (int run = 0; run < 1000; ++run) {
        std::size_t n = rng() % 5000;
        bytes b = run % 2 == 0 ? test::random_bytes(n, rng()) : header_soup(n, rng);
        SCOPED_TRACE(run);
        check_walk(b);
        check_knowledge(b);
        if (HasFatalFailure()) return;
    }
}

TEST(WalkRobustness, MutatedFiles) {
    std::mt19937_64 rng(77);
    std::vector<bytes> originals;
    for (riff::padding pad : {riff::padding::even, riff::padding::four_counted, riff::padding::none}) {
        riff::avi_options o;
        o.frames = 30;
        o.max_frame = 800;
        o.pad = pad;
        o.index = pad == riff::padding::none ? riff::index_offsets::absolute : riff::index_offsets::relative_to_movi;
        originals.push_back(riff::make_avi(o).file.b);
    }
    for (int run = 0; run < 3000; ++run) {
        bytes b = mutate(originals[static_cast<std::size_t>(run) % originals.size()], rng);
        SCOPED_TRACE(run);
        check_walk(b);
        check_knowledge(b);
        if (HasFatalFailure()) return;
    }
}

TEST(WalkRobustness, RunsOfStreamChunksWalkAsOneAtATime) {
    std::mt19937_64 rng(31);
    std::vector<bytes> originals;
    for (riff::padding pad : {riff::padding::even, riff::padding::four_counted, riff::padding::four_silent,
                              riff::padding::none}) {
        for (std::size_t most : {8, 300}) {
            riff::avi_options o;
            o.frames = 200;
            o.min_frame = 0;
            o.max_frame = most;
            o.pad = pad;
            o.audio_stream = most == 8 ? -1 : 1;
            originals.push_back(riff::make_avi(o).file.b);
        }
    }
    for (int run = 0; run < 2000; ++run) {
        SCOPED_TRACE(run);
        const bytes& original = originals[static_cast<std::size_t>(run) % originals.size()];
        const bytes b = run < 8 ? original : run % 5 == 0 ? header_soup(rng() % 5000, rng) : mutate(original, rng);
        std::size_t from_runs = 0;
        check_runs(b, rng, from_runs);
        // Intact, nearly every stream chunk is in a run where the even
        // rule puts the next header; some are where it does not.
        if (run < 8) {
            EXPECT_GT(from_runs, run < 4 ? 150u : 0u);
        }
        if (HasFailure()) return;
    }
    // A file, read through a small window and the peek block: the runs end
    // where the bytes held do, wherever that falls.
    test::temp_dir dir;
    for (std::size_t i = 0; i < originals.size(); ++i) {
        SCOPED_TRACE(i);
        test::write_bytes(dir / "in", originals[i]);
        byte_source alone = open_byte_source(dir / "in", 16384);
        const walk_record want = walk_with_runs(alone, 0, rng);
        byte_source runs = open_byte_source(dir / "in", 16384);
        const walk_record got = walk_with_runs(runs, 256, rng);
        ASSERT_EQ(got.chunks.size(), want.chunks.size());
        for (std::size_t c = 0; c < want.chunks.size(); ++c) expect_same_chunk(got.chunks[c], want.chunks[c]);
        EXPECT_EQ(got.end.skipped_bytes, want.end.skipped_bytes);
        EXPECT_GT(got.from_runs, i < 4 ? 100u : 0u);
    }
}

TEST(WalkRobustness, ByteSourceReadsLikeMemory) {
    // Every kind of read of a file source, at random offsets and lengths
    // across window and page edges, gives the bytes of the file.
    test::temp_dir dir;
    bytes data = test::random_bytes(300000, 5);
    test::write_bytes(dir / "in", data);
    byte_source s = open_byte_source(dir / "in", 16384);
    ASSERT_EQ(s.error, 0);
    ASSERT_EQ(s.size, static_cast<std::int64_t>(data.size()));
    std::mt19937_64 rng(6);
    bytes got(70000);
    for (int i = 0; i < 3000; ++i) {
        auto at = static_cast<std::int64_t>(rng() % (data.size() + 100)) - 50;
        std::size_t len = rng() % 4 == 0 ? rng() % 70000 : rng() % 100;
        std::size_t want = 0;
        if (at >= 0 && at < static_cast<std::int64_t>(data.size())) {
            want = std::min<std::size_t>(len, data.size() - static_cast<std::size_t>(at));
        }
        if (rng() % 2 == 0) {
            std::size_t n = copy_bytes(s, at, got.data(), len);
            ASSERT_EQ(n, want) << at << " " << len;
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n),
                                   data.begin() + std::max<std::int64_t>(at, 0)));
        } else {
            byte_span span = bytes_at(s, at, len);
            if (at < 0 || at >= static_cast<std::int64_t>(data.size())) {
                ASSERT_EQ(span.length, 0u);
                continue;
            }
            ASSERT_GE(span.length, std::min<std::size_t>(want, 8192));
            ASSERT_LE(span.length, data.size() - static_cast<std::size_t>(at));
            ASSERT_EQ(std::memcmp(span.data, data.data() + at, span.length), 0);
        }
    }
    EXPECT_EQ(s.error, 0);
}

TEST(WalkRobustness, ByteSourceLooksLeaveTheWindow) {
    test::temp_dir dir;
    bytes data = test::random_bytes(1 << 20, 8);
    test::write_bytes(dir / "in", data);
    byte_source s = open_byte_source(dir / "in", 65536);
    byte_span span = bytes_at(s, 10000, 16);
    ASSERT_GE(span.length, 16u);
    std::int64_t window = s.window_offset;
    unsigned char look[64];
    for (std::int64_t at : {500000, 900000, 3000, 1048570}) {
        std::size_t n = copy_bytes(s, at, look, sizeof look);
        EXPECT_EQ(n, std::min<std::size_t>(64, data.size() - static_cast<std::size_t>(at)));
        EXPECT_EQ(std::memcmp(look, data.data() + at, n), 0);
        EXPECT_EQ(s.window_offset, window);
    }
    EXPECT_TRUE(bytes_equal(s, 700001, data.data() + 700001, 40));
    EXPECT_EQ(s.window_offset, window);
}

TEST(WalkRobustness, ByteSourceKeepsTheFirstReadError) {
    test::temp_dir dir;
    test::write_bytes(dir / "in", test::random_bytes(5000, 1));
    // A stream open for writing only: every read fails.
    platform::file_handle f = platform::open_file(dir / "in", "ab");
    ASSERT_TRUE(f);
    byte_source s = file_byte_source(f.get(), 16384);
    ASSERT_EQ(s.size, 5000);
    unsigned char buf[16];
    EXPECT_EQ(copy_bytes(s, 0, buf, sizeof buf), 0u);
    EXPECT_NE(s.error, 0);
    EXPECT_EQ(bytes_at(s, 100, 8).length, 0u);
    avi_knowledge k = gather_avi_knowledge(s);
    EXPECT_TRUE(k.chunks.empty());
    EXPECT_NE(k.read_error, 0);

    byte_source missing = open_byte_source(dir / "nothing here");
    EXPECT_NE(missing.error, 0);
    EXPECT_EQ(missing.size, 0);
}

}  // namespace
