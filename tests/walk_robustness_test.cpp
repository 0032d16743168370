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

#include "base/little_endian.h"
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
    const std::vector<stream_chunk> chunks(k.chunks.begin(), k.chunks.end());
    ASSERT_EQ(chunks.size(), k.chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const stream_chunk& c = chunks[i];
        if (i > 0) {
            ASSERT_GT(c.offset, chunks[i - 1].offset);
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
// Where a walker stands after a chunk.
struct walker_place {
    bool known = false;  // false inside a run, where the walker did not stop
    std::int64_t pos = 0;
    std::int64_t odd_end = 0;
    bool in_step = false;
    int depth = 0;
};

// In step, the next chunk is looked for only after the lists that end
// where the walker stands are closed (past the pad byte of an odd one): a
// run closes them where it stops at such a place, one chunk at a time
// does when it looks for the next. The place after that.
walker_place place_of(const chunk_walker& w) {
    walker_place p{true, w.pos, w.odd_end, w.in_step, w.depth};
    while (p.in_step && p.depth > 0 && w.lists[p.depth - 1].end <= p.pos) {
        if (w.lists[p.depth - 1].end == p.pos && w.lists[p.depth - 1].pad) ++p.pos;
        --p.depth;
    }
    return p;
}

struct walk_record {
    std::vector<walked_chunk> chunks;
    std::vector<walker_place> after;  // a chunk's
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
    EXPECT_EQ(a.noise_behind, b.noise_behind);
}

// The walk of `s` by next_chunk alone, or with runs of at most `run`
// chunks taken by next_stream_chunks wherever it takes any (each reported
// as the walked_chunk it stands for).
// With `reuse` off, every scan reads its bytes itself, also where a search
// for a chain of headers went over them before.
walk_record walk_with_runs(byte_source& s, std::size_t run, std::mt19937_64& rng, bool reuse = true,
                           const std::vector<vouched_size>* vouched = nullptr) {
    walk_record r;
    chunk_walker w = start_walk(s, 0, vouched);
    w.reuse_chain_search = reuse;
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
                r.after.emplace_back();
            }
            r.after.back() = place_of(w);
            continue;
        }
        if (!next_chunk(w, c)) break;
        r.chunks.push_back(c);
        r.after.push_back(place_of(w));
    }
    r.end = w;
    return r;
}

void expect_same_walk(const walk_record& got, const walk_record& want) {
    ASSERT_EQ(got.chunks.size(), want.chunks.size());
    for (std::size_t i = 0; i < want.chunks.size(); ++i) {
        SCOPED_TRACE(i);
        expect_same_chunk(got.chunks[i], want.chunks[i]);
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_EQ(got.end.skipped_bytes, want.end.skipped_bytes);
    EXPECT_EQ(got.end.resyncs, want.end.resyncs);
    EXPECT_EQ(got.end.stretch_count, want.end.stretch_count);
    ASSERT_EQ(got.end.stretches.size(), want.end.stretches.size());
    for (std::size_t i = 0; i < want.end.stretches.size(); ++i) {
        EXPECT_EQ(got.end.stretches[i].offset, want.end.stretches[i].offset);
        EXPECT_EQ(got.end.stretches[i].length, want.end.stretches[i].length);
    }
    EXPECT_EQ(got.end.sizes_from_neighbours, want.end.sizes_from_neighbours);
    EXPECT_EQ(got.end.sizes_from_index, want.end.sizes_from_index);
    EXPECT_EQ(got.end.pos, want.end.pos);
    EXPECT_EQ(got.end.odd_end, want.end.odd_end);
}

// Runs of stream chunks change nothing that the walk reports, and leave
// the walker where it stands after the same chunk one at a time;
// `from_runs` is how many chunks the runs took.
void check_runs(const bytes& b, std::mt19937_64& rng, std::size_t& from_runs) {
    byte_source alone = memory_byte_source(b.data(), b.size());
    const walk_record want = walk_with_runs(alone, 0, rng);
    byte_source runs = memory_byte_source(b.data(), b.size());
    const walk_record got = walk_with_runs(runs, 1 + rng() % 300, rng);
    from_runs = got.from_runs;
    expect_same_walk(got, want);
    if (::testing::Test::HasFailure()) return;
    for (std::size_t i = 0; i < got.after.size(); ++i) {
        if (!got.after[i].known) continue;
        SCOPED_TRACE(i);
        EXPECT_EQ(got.after[i].pos, want.after[i].pos);
        EXPECT_EQ(got.after[i].odd_end, want.after[i].odd_end);
        EXPECT_EQ(got.after[i].in_step, want.after[i].in_step);
        EXPECT_EQ(got.after[i].depth, want.after[i].depth);
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_EQ(got.end.depth, want.end.depth);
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

// What a search for a chain of headers leads to: a stream chunk whose size
// runs past the input (or past its list), at the start, inside a header
// list or behind chunks of a movi list, and behind it header pieces,
// random bytes, a run of "00dc" with pieces inside it, or a damaged file.
bytes behind_a_chunk_cut_off(std::mt19937_64& rng, const std::vector<bytes>& originals) {
    bytes out;
    const std::uint32_t list_size = rng() % 2 == 0 ? 0xFFFFFF00u : static_cast<std::uint32_t>(200 + rng() % 4000);
    switch (rng() % 3) {
    case 0:
        break;
    case 1:
        test::append(out, test::text("RIFF"));
        test::append_le32(out, 0xFFFFFF00u);
        test::append(out, test::text("AVI LIST"));
        test::append_le32(out, list_size);
        test::append(out, test::text("hdrl"));
        break;
    default:
        test::append(out, test::text("RIFF"));
        test::append_le32(out, 0xFFFFFF00u);
        test::append(out, test::text("AVI LIST"));
        test::append_le32(out, list_size);
        test::append(out, test::text("movi"));
        for (std::size_t c = rng() % 4; c > 0; --c) {
            test::append(out, test::text("00dc"));
            test::append_le32(out, 6);
            test::append(out, test::random_bytes(6, rng()));
        }
    }
    static const char* const ids[] = {"00dc", "01wb", "00db", "02tx"};
    test::append(out, test::text(ids[rng() % 4]));
    // "00dc" read as a size, a size a bit past the end, or any large one.
    const std::size_t body = 64 + rng() % (rng() % 4 == 0 ? 60000 : 5000);
    switch (rng() % 3) {
    case 0:
        test::append(out, test::text("00dc"));
        break;
    case 1:
        test::append_le32(out, static_cast<std::uint32_t>(body + 1 + rng() % 100));
        break;
    default:
        test::append_le32(out, static_cast<std::uint32_t>(rng()) | 0x01000000u);
    }
    switch (rng() % 4) {
    case 0:
        test::append(out, header_soup(body, rng));
        break;
    case 1:
        test::append(out, test::random_bytes(body, rng()));
        break;
    case 2: {
        // False markers, with a piece of a header or a few bytes of
        // anything now and then.
        bytes run;
        while (run.size() < body) {
            if (rng() % 50 == 0) {
                test::append(run, header_soup(4 + rng() % 40, rng));
            } else {
                test::append(run, test::text("00dc"));
            }
        }
        test::append(out, run);
        break;
    }
    default:
        test::append(out, mutate(originals[rng() % originals.size()], rng));
    }
    return out;
}

// Sizes an index might list for some of the stream chunk headers in `b`,
// right or wrong.
std::vector<vouched_size> some_listed(const bytes& b, std::mt19937_64& rng) {
    std::vector<vouched_size> listed;
    chunk_class kind;
    int stream;
    for (std::size_t at = 0; at + 8 <= b.size(); ++at) {
        if (!classify_chunk_id(b.data() + at, false, kind, stream) || !is_stream_data(kind) || rng() % 3 != 0)
            continue;
        vouched_size v;
        v.offset = static_cast<std::int64_t>(at);
        std::memcpy(v.id, b.data() + at, 4);
        v.size = rng() % 2 == 0 ? static_cast<std::uint32_t>(rng() % 400) : get_le32(b.data() + at + 4);
        listed.push_back(v);
    }
    return listed;
}

TEST(WalkRobustness, TheScanPassesOverWhatTheChainSearchFoundQuietAsOverEveryByte) {
    std::mt19937_64 rng(4711);
    std::vector<bytes> originals;
    for (std::size_t most : {8, 800}) {
        riff::avi_options o;
        o.frames = 40;
        o.min_frame = 0;
        o.max_frame = most;
        originals.push_back(riff::make_avi(o).file.b);
    }
    test::temp_dir dir;
    std::size_t quiet = 0;
    for (int run = 0; run < 2000; ++run) {
        SCOPED_TRACE(run);
        const bytes b = behind_a_chunk_cut_off(rng, originals);
        const std::vector<vouched_size> listed = run % 3 == 0 ? some_listed(b, rng) : std::vector<vouched_size>{};
        const std::vector<vouched_size>* vouched = run % 3 == 0 ? &listed : nullptr;
        // From memory, or from a file through a window smaller than the
        // stretches searched.
        const bool from_file = run % 8 == 0;
        if (from_file) test::write_bytes(dir / "in", b);
        auto source = [&] {
            return from_file ? open_byte_source(dir / "in", 16384) : memory_byte_source(b.data(), b.size());
        };
        byte_source every = source();
        const walk_record want = walk_with_runs(every, 0, rng, false, vouched);
        byte_source reusing = source();
        const walk_record got = walk_with_runs(reusing, 0, rng, true, vouched);
        expect_same_walk(got, want);
        if (got.end.quiet_end - got.end.quiet_from > 256) ++quiet;
        if (HasFailure()) return;
    }
    // Most searches go over stretches the scan then has nothing to check in.
    EXPECT_GT(quiet, 500u);
}

TEST(WalkRobustness, ARunOfFalseMarkersIsReadOnce) {
    // "00dc" over and over: the first is a chunk cut off by the end of the
    // input, whose bytes the walk searches for a chain of headers; the
    // scan from its payload then has nothing to check in them.
    bytes b(std::size_t{4} << 20);
    for (std::size_t i = 0; i < b.size(); i += 4) std::memcpy(b.data() + i, "00dc", 4);
    test::temp_dir dir;
    test::write_bytes(dir / "in", b);
    std::mt19937_64 rng(1);
    byte_source every = open_byte_source(dir / "in");
    const walk_record want = walk_with_runs(every, 0, rng, false);
    byte_source reusing = open_byte_source(dir / "in");
    const walk_record got = walk_with_runs(reusing, 0, rng, true);
    expect_same_walk(got, want);
    ASSERT_EQ(got.chunks.size(), 1u);
    EXPECT_TRUE(got.chunks[0].truncated);
    const auto size = static_cast<std::int64_t>(b.size());
    EXPECT_EQ(got.end.skipped_bytes, 0);
    // Each byte once (a window starts on the page before where it is
    // asked for, so its reads overlap by a page at most); twice without
    // the search's notes.
    EXPECT_LE(reusing.bytes_read, size + size / 100 + 2 * static_cast<std::int64_t>(peek_block_size));
    EXPECT_GE(every.bytes_read, 2 * size - size / 100);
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
