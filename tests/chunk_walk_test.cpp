// The chunk walker on synthetic files: intact ones in every padding style
// are walked exactly; damaged ones (zeroed or random pieces, cuts, a lost
// header, a start in the middle, wrong sizes) must still give every chunk
// that the damage left whole, at its place, and nothing that is no chunk.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "rebuild/chunk_walk.h"
#include "riff_builder.h"

namespace {

using riff::padding;
using test::bytes;

struct walk_result {
    std::vector<walked_chunk> chunks;
    std::int64_t skipped = 0;
    std::int64_t resyncs = 0;
};

walk_result walk_all(const bytes& b) {
    byte_source s = memory_byte_source(b.data(), b.size());
    chunk_walker w = start_walk(s);
    walk_result r;
    walked_chunk c;
    while (next_chunk(w, c)) {
        r.chunks.push_back(c);
        if (r.chunks.size() > b.size() + 1) {
            ADD_FAILURE() << "the walk does not end";
            break;
        }
    }
    r.skipped = w.skipped_bytes;
    r.resyncs = w.resyncs;
    return r;
}

std::string id_of(const walked_chunk& c) { return std::string(c.id, 4); }

std::string describe(const walked_chunk& c) {
    return id_of(c) + " at " + std::to_string(c.offset) + " size " + std::to_string(c.size) +
           (c.truncated ? " truncated" : "") + (c.resynced ? " resynced" : "");
}

bool is_stream_id(const std::string& id) {
    chunk_class kind;
    int stream;
    return classify_chunk_id(reinterpret_cast<const unsigned char*>(id.data()), false, kind, stream) &&
           is_stream_data(kind);
}

// The walk of an intact file is the builder's list of chunks, exactly.
void expect_exact_walk(const riff::builder& f, const walk_result& r) {
    ASSERT_EQ(r.chunks.size(), f.chunks.size());
    for (std::size_t i = 0; i < f.chunks.size(); ++i) {
        const riff::placed& want = f.chunks[i];
        const walked_chunk& got = r.chunks[i];
        SCOPED_TRACE(describe(got));
        EXPECT_EQ(got.offset, static_cast<std::int64_t>(want.offset));
        EXPECT_EQ(id_of(got), want.id);
        EXPECT_EQ(got.size, want.size);
        EXPECT_EQ(std::string(got.list_type, 4), want.list_type.empty() ? std::string(4, '\0') : want.list_type);
        EXPECT_FALSE(got.truncated);
        EXPECT_FALSE(got.resynced);
        EXPECT_FALSE(got.loose_end);
    }
}

TEST(ChunkWalk, WalksIntactFilesOfEveryPaddingExactly) {
    struct row {
        const char* name;
        padding pad;
        std::size_t min_frame, max_frame;
        bool slack_used;  // the walker must look past the even rule
    } rows[] = {
        {"even padding, odd sizes", padding::even, 1, 999, false},
        {"padded to four, counted in the size", padding::four_counted, 1, 999, false},
        {"padded to four, not counted", padding::four_silent, 1, 999, true},
        {"odd sizes unpadded", padding::none, 1, 999, true},
        {"empty frames", padding::even, 0, 0, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        riff::avi_options o;
        o.pad = r.pad;
        o.min_frame = r.min_frame;
        o.max_frame = r.max_frame;
        riff::synthetic_avi a = riff::make_avi(o);
        walk_result w = walk_all(a.file.b);
        expect_exact_walk(a.file, w);
        EXPECT_EQ(w.resyncs, 0);
        if (!r.slack_used) {
            EXPECT_EQ(w.skipped, 0);
        }
        if (r.pad == padding::four_silent) {
            // The padding bytes past the even rule are the only ones passed over.
            std::int64_t slack = 0;
            for (std::size_t i : a.stream_chunks) {
                std::uint32_t n = a.file.chunks[i].size;
                slack += static_cast<std::int64_t>((n + 3) / 4 * 4 - (n + (n & 1)));
            }
            EXPECT_EQ(w.skipped, slack);
        }
    }
}

TEST(ChunkWalk, ReportsStreamNumbersAndClasses) {
    riff::avi_options o;
    o.video_stream = 3;
    o.audio_stream = 12;
    riff::synthetic_avi a = riff::make_avi(o);
    walk_result w = walk_all(a.file.b);
    expect_exact_walk(a.file, w);
    std::map<std::string, int> kinds;
    for (const walked_chunk& c : w.chunks) {
        if (c.kind == chunk_class::video_frame) {
            EXPECT_EQ(c.stream, 3);
        }
        if (c.kind == chunk_class::audio) {
            EXPECT_EQ(c.stream, 12);
        }
        if (!is_stream_data(c.kind)) {
            EXPECT_EQ(c.stream, -1) << describe(c);
        }
        ++kinds[id_of(c) + "/" + std::to_string(static_cast<int>(c.kind))];
    }
    auto count = [&](const std::string& id, chunk_class k) { return kinds[id + "/" + std::to_string(static_cast<int>(k))]; };
    EXPECT_EQ(count("03dc", chunk_class::video_frame), 60);
    EXPECT_EQ(count("12wb", chunk_class::audio), 30);
    EXPECT_EQ(count("RIFF", chunk_class::riff), 1);
    EXPECT_EQ(count("LIST", chunk_class::list), 4);
    EXPECT_EQ(count("avih", chunk_class::header_part), 1);
    EXPECT_EQ(count("strh", chunk_class::header_part), 2);
    EXPECT_EQ(count("strf", chunk_class::header_part), 2);
    EXPECT_EQ(count("strn", chunk_class::header_part), 1);
    EXPECT_EQ(count("JUNK", chunk_class::junk), 1);
    EXPECT_EQ(count("idx1", chunk_class::idx1), 1);
}

TEST(ChunkWalk, ClassifiesIdentifiers) {
    struct row {
        const char* id;
        bool header_list;
        bool believed;
        chunk_class kind;
        int stream;
    } rows[] = {
        {"00dc", false, true, chunk_class::video_frame, 0},
        {"99db", false, true, chunk_class::video_frame, 99},
        {"07wb", false, true, chunk_class::audio, 7},
        {"01pc", false, true, chunk_class::palette, 1},
        {"02tx", false, true, chunk_class::text, 2},
        {"ix05", false, true, chunk_class::ix, 5},
        {"idx1", false, true, chunk_class::idx1, -1},
        {"indx", false, true, chunk_class::indx, -1},
        {"JUNK", false, true, chunk_class::junk, -1},
        {"LIST", false, true, chunk_class::list, -1},
        {"RIFF", false, true, chunk_class::riff, -1},
        {"strf", true, true, chunk_class::header_part, -1},
        {"vprp", true, true, chunk_class::header_part, -1},
        {"strf", false, false, chunk_class::other, -1},
        {"avih", false, false, chunk_class::other, -1},
        {"0xdc", false, false, chunk_class::other, -1},
        {"00dx", false, false, chunk_class::other, -1},
        {"ixx1", false, false, chunk_class::other, -1},
        {"junk", false, false, chunk_class::other, -1},
        {"ISFT", true, false, chunk_class::other, -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.id);
        chunk_class kind = chunk_class::other;
        int stream = -2;
        bool got = classify_chunk_id(reinterpret_cast<const unsigned char*>(r.id), r.header_list, kind, stream);
        EXPECT_EQ(got, r.believed);
        if (r.believed) {
            EXPECT_EQ(kind, r.kind);
            EXPECT_EQ(stream, r.stream);
        }
    }
}

// ---- Damage.

struct range {
    std::size_t begin, end;
};

struct damaged {
    bytes b;
    std::vector<range> ruined;  // in the original's offsets
    std::size_t shift = 0;      // bytes dropped in front
    bool in_step = false;       // the walk must never lose step (a lying size is mended)
};

damaged zeroed(const bytes& original, std::vector<range> holes) {
    damaged d{original, holes, 0};
    for (const range& h : holes) std::fill(d.b.begin() + static_cast<std::ptrdiff_t>(h.begin),
                                           d.b.begin() + static_cast<std::ptrdiff_t>(std::min(h.end, d.b.size())), 0);
    return d;
}

// Checks the walk of a damaged copy against the original's chunks: every
// stream chunk that lies wholly outside the damage and inside the input is
// found whole at its place; every whole chunk reported is a real one.
void expect_survivors(const riff::builder& f, const damaged& d, const walk_result& w) {
    std::map<std::int64_t, const walked_chunk*> found;
    for (const walked_chunk& c : w.chunks) found[c.offset] = &c;

    std::map<std::size_t, const riff::placed*> real;
    for (const riff::placed& p : f.chunks) real[p.offset] = &p;
    for (const walked_chunk& c : w.chunks) {
        if (c.truncated) continue;
        auto it = real.find(static_cast<std::size_t>(c.offset) + d.shift);
        ASSERT_TRUE(it != real.end()) << "no chunk: " << describe(c);
        EXPECT_EQ(id_of(c), it->second->id) << describe(c);
        if (is_stream_data(c.kind)) {
            EXPECT_EQ(c.size, it->second->size) << describe(c);
        }
    }

    std::size_t expected = 0;
    for (const riff::placed& p : f.chunks) {
        if (!is_stream_id(p.id)) continue;
        std::size_t end = p.offset + 8 + p.size + (p.size & 1);
        bool hit = p.offset < d.shift || end - d.shift > d.b.size();
        for (const range& r : d.ruined) hit = hit || (p.offset < r.end && r.begin < end);
        if (hit) continue;
        ++expected;
        auto it = found.find(static_cast<std::int64_t>(p.offset - d.shift));
        ASSERT_TRUE(it != found.end()) << "lost " << p.id << " at " << p.offset;
        EXPECT_FALSE(it->second->truncated) << describe(*it->second);
        EXPECT_EQ(it->second->size, p.size);
    }
    EXPECT_GT(expected, 0u);
}

struct damage_case {
    const char* name;
    riff::avi_options options;
    std::function<damaged(const riff::synthetic_avi&)> damage;
};

riff::avi_options big_avi(padding pad = padding::even) {
    riff::avi_options o;
    o.frames = 240;
    o.min_frame = 100;
    o.max_frame = 9000;
    o.pad = pad;
    return o;
}

std::size_t offset_of(const riff::synthetic_avi& a, std::size_t stream_chunk) {
    return a.file.chunks[a.stream_chunks[stream_chunk]].offset;
}

std::vector<damage_case> damage_cases() {
    std::vector<damage_case> cases;
    cases.push_back({"header zeroed", big_avi(), [](const riff::synthetic_avi& a) {
                         return zeroed(a.file.b, {{0, offset_of(a, 4) + 10}});
                     }});
    cases.push_back({"zeroed 64 KiB holes", big_avi(), [](const riff::synthetic_avi& a) {
                         return zeroed(a.file.b,
                                       {{100000, 165536}, {300001, 365537}, {500003, 565539}});
                     }});
    cases.push_back({"zeroed holes in a file padded to four", big_avi(padding::four_counted),
                     [](const riff::synthetic_avi& a) {
                         return zeroed(a.file.b, {{70001, 135537}, {400002, 465538}});
                     }});
    cases.push_back({"zeroed holes, padding to four not counted", big_avi(padding::four_silent),
                     [](const riff::synthetic_avi& a) {
                         return zeroed(a.file.b, {{70001, 135537}, {400002, 465538}});
                     }});
    cases.push_back({"a random hole", big_avi(), [](const riff::synthetic_avi& a) {
                         damaged d{a.file.b, {{200000, 265536}}, 0};
                         bytes noise = test::random_bytes(65536, 99);
                         std::copy(noise.begin(), noise.end(), d.b.begin() + 200000);
                         return d;
                     }});
    cases.push_back({"truncated mid-chunk", big_avi(), [](const riff::synthetic_avi& a) {
                         damaged d{a.file.b, {}, 0};
                         std::size_t cut = offset_of(a, 100) + 8 + a.file.chunks[a.stream_chunks[100]].size / 2;
                         d.b.resize(cut);
                         return d;
                     }});
    cases.push_back({"starts mid-stream", big_avi(), [](const riff::synthetic_avi& a) {
                         damaged d{{}, {}, offset_of(a, 30) + 123};
                         d.b.assign(a.file.b.begin() + static_cast<std::ptrdiff_t>(d.shift), a.file.b.end());
                         return d;
                     }});
    // The chunk whose size lies is found whole too, with its true size,
    // from the chain of headers behind it.
    cases.push_back({"a garbage size", big_avi(), [](const riff::synthetic_avi& a) {
                         damaged d{a.file.b, {}, 0, true};
                         std::size_t at = offset_of(a, 50);
                         test::bytes big = riff::le_fields({0x7FFFFFF0u});
                         std::copy(big.begin(), big.end(), d.b.begin() + static_cast<std::ptrdiff_t>(at + 4));
                         return d;
                     }});
    cases.push_back({"a size past its list that fits the input", big_avi(), [](const riff::synthetic_avi& a) {
                         damaged d{a.file.b, {}, 0, true};
                         std::size_t at = offset_of(a, 50);
                         // Runs past the movi list into the idx1 payload.
                         auto size = static_cast<std::uint32_t>(a.file.b.size() - at - 40);
                         test::bytes big = riff::le_fields({size});
                         std::copy(big.begin(), big.end(), d.b.begin() + static_cast<std::ptrdiff_t>(at + 4));
                         return d;
                     }});
    cases.push_back({"movi list header zeroed", big_avi(), [](const riff::synthetic_avi& a) {
                         std::size_t at = a.file.chunks[a.movi].offset;
                         return zeroed(a.file.b, {{at, at + 12}});
                     }});
    cases.push_back({"zeroed header and a cut", big_avi(), [](const riff::synthetic_avi& a) {
                         damaged d = zeroed(a.file.b, {{0, 20000}});
                         d.b.resize(offset_of(a, 200) + 5);
                         return d;
                     }});
    return cases;
}

TEST(ChunkWalk, FindsEveryWholeChunkAfterDamage) {
    for (const damage_case& c : damage_cases()) {
        SCOPED_TRACE(c.name);
        riff::synthetic_avi a = riff::make_avi(c.options);
        damaged d = c.damage(a);
        walk_result w = walk_all(d.b);
        expect_survivors(a.file, d, w);
        if (d.in_step) {
            EXPECT_EQ(w.resyncs, 0);
        } else {
            EXPECT_GE(w.resyncs, 1);
        }
        EXPECT_LE(w.skipped, static_cast<std::int64_t>(d.b.size()));
    }
}

TEST(ChunkWalk, ReportsAChunkCutByTheEndOfTheInput) {
    riff::synthetic_avi a = riff::make_avi(big_avi());
    const riff::placed& last = a.file.chunks[a.stream_chunks[100]];
    bytes b(a.file.b.begin(), a.file.b.begin() + static_cast<std::ptrdiff_t>(last.offset + 8 + last.size / 2));
    walk_result w = walk_all(b);
    ASSERT_FALSE(w.chunks.empty());
    const walked_chunk& cut = w.chunks.back();
    EXPECT_EQ(cut.offset, static_cast<std::int64_t>(last.offset));
    EXPECT_TRUE(cut.truncated);
    EXPECT_EQ(cut.present, last.size / 2);
    EXPECT_FALSE(cut.resynced);
    // The RIFF and movi lists run past the cut too.
    EXPECT_TRUE(w.chunks[0].truncated);
    // The bytes it still has are its own, reported with it: none skipped.
    EXPECT_EQ(w.skipped, 0);
    for (std::size_t i = 0; i + 1 < w.chunks.size(); ++i) {
        if (is_stream_data(w.chunks[i].kind)) {
            EXPECT_FALSE(w.chunks[i].truncated) << describe(w.chunks[i]);
        }
    }
}

TEST(ChunkWalk, MendsAGarbageSizeFromTheHeadersBehindItAndKeepsStep) {
    riff::synthetic_avi a = riff::make_avi(big_avi());
    bytes b = a.file.b;
    std::size_t at = offset_of(a, 50);
    b[at + 7] = 0x7F;
    walk_result w = walk_all(b);
    auto it = std::find_if(w.chunks.begin(), w.chunks.end(),
                           [&](const walked_chunk& c) { return c.offset == static_cast<std::int64_t>(at); });
    ASSERT_TRUE(it != w.chunks.end());
    EXPECT_FALSE(it->truncated);
    EXPECT_EQ(it->size, a.file.chunks[a.stream_chunks[50]].size);
    EXPECT_EQ(it->size_from, size_source::neighbours);
    // The walk goes on in step behind it.
    ASSERT_TRUE(it + 1 != w.chunks.end());
    EXPECT_EQ((it + 1)->offset, static_cast<std::int64_t>(a.file.chunks[a.stream_chunks[50] + 1].offset));
    EXPECT_FALSE((it + 1)->resynced);
    EXPECT_EQ(w.resyncs, 0);
    EXPECT_EQ(w.skipped, 0);
}

TEST(ChunkWalk, NeverTakesAHeaderInsideAPayloadWhileInStep) {
    // A frame whose payload holds a chunk header that its successor would
    // confirm: only scanning could take it, and an intact walk never scans.
    riff::builder f;
    f.begin("RIFF", "AVI ");
    f.begin("LIST", "movi");
    bytes fake = test::text("00dc");
    test::append_le32(fake, 4);
    test::append(fake, test::text("abcd01wb"));
    test::append_le32(fake, 0);
    test::append(fake, test::text("00dc"));
    test::append_le32(fake, 2);
    f.add("00dc", fake);
    f.add("01wb", test::text("sound"));
    f.add("00dc", fake);
    f.end();
    f.end();
    walk_result w = walk_all(f.b);
    expect_exact_walk(f, w);
    EXPECT_EQ(w.resyncs, 0);
}

TEST(ChunkWalk, WalksListsWhoseSizesWereNeverWritten) {
    // A recorder that stopped before it came back to write the RIFF and
    // movi sizes leaves zeros there.
    riff::synthetic_avi a = riff::make_avi(riff::avi_options{});
    bytes b = a.file.b;
    std::size_t movi = a.file.chunks[a.movi].offset;
    for (std::size_t at : {std::size_t{4}, movi + 4}) std::fill(b.begin() + static_cast<std::ptrdiff_t>(at),
                                                               b.begin() + static_cast<std::ptrdiff_t>(at + 4), 0);
    walk_result w = walk_all(b);
    ASSERT_EQ(w.chunks.size(), a.file.chunks.size());
    for (std::size_t i = 0; i < w.chunks.size(); ++i) {
        EXPECT_EQ(w.chunks[i].offset, static_cast<std::int64_t>(a.file.chunks[i].offset));
        EXPECT_FALSE(w.chunks[i].resynced);
    }
    EXPECT_EQ(w.resyncs, 0);
    EXPECT_EQ(w.skipped, 0);
}

TEST(ChunkWalk, TakesChunksPastAListThatIsTooShort) {
    // The movi list's size covers only its first chunks; the rest follow
    // it at the top, still in step.
    riff::synthetic_avi a = riff::make_avi(riff::avi_options{});
    bytes b = a.file.b;
    std::size_t movi = a.file.chunks[a.movi].offset;
    std::size_t fifth = offset_of(a, 5);
    test::bytes size = riff::le_fields({static_cast<std::uint32_t>(fifth - movi - 8)});
    std::copy(size.begin(), size.end(), b.begin() + static_cast<std::ptrdiff_t>(movi + 4));
    walk_result w = walk_all(b);
    damaged d{b, {}, 0};
    expect_survivors(a.file, d, w);
    EXPECT_EQ(w.skipped, 0);
}

TEST(ChunkWalk, MarksAChunkFollowedByDamage) {
    riff::synthetic_avi a = riff::make_avi(big_avi());
    const riff::placed& before = a.file.chunks[a.stream_chunks[20]];
    std::size_t hole = before.offset + 8 + before.size + (before.size & 1);
    damaged d = zeroed(a.file.b, {{hole, hole + 5000}});
    walk_result w = walk_all(d.b);
    for (const walked_chunk& c : w.chunks) {
        EXPECT_EQ(c.loose_end, c.offset == static_cast<std::int64_t>(before.offset)) << describe(c);
    }
}

TEST(ChunkWalk, IgnoresTheEntriesOfAnIndexWhoseHeaderIsLost) {
    riff::synthetic_avi a = riff::make_avi(big_avi());
    const riff::placed& idx1 = a.file.chunks[a.file.chunks.size() - 1];
    ASSERT_EQ(idx1.id, "idx1");
    damaged d = zeroed(a.file.b, {{idx1.offset, idx1.offset + 8}});
    walk_result w = walk_all(d.b);
    expect_survivors(a.file, d, w);
    for (const walked_chunk& c : w.chunks) {
        EXPECT_LT(c.offset, static_cast<std::int64_t>(idx1.offset)) << describe(c);
    }
    EXPECT_EQ(w.skipped, static_cast<std::int64_t>(idx1.size + 8));
}

TEST(ChunkWalk, EndsOnEmptyAndTinyInputs) {
    for (const std::string& s : {std::string(), std::string("R"), std::string("RIFF"), std::string("RIFF\x04\0\0\0", 8),
                                 std::string("RIFF\x04\0\0\0AVI ", 12), std::string("LIST\0\0\0\0movi", 12)}) {
        SCOPED_TRACE(s);
        bytes b(s.begin(), s.end());
        walk_result w = walk_all(b);
        for (const walked_chunk& c : w.chunks) {
            EXPECT_LE(c.offset + 8, static_cast<std::int64_t>(b.size()));
        }
    }
    bytes zero_frame = test::text("00dc");
    test::append_le32(zero_frame, 0);
    walk_result w = walk_all(zero_frame);
    ASSERT_EQ(w.chunks.size(), 1u);
    EXPECT_FALSE(w.chunks[0].truncated);
    bytes cut_frame = test::text("00dc");
    test::append_le32(cut_frame, 1);
    w = walk_all(cut_frame);
    ASSERT_EQ(w.chunks.size(), 1u);
    EXPECT_TRUE(w.chunks[0].truncated);
    EXPECT_EQ(w.chunks[0].present, 0u);
}

}  // namespace

namespace {

TEST(ChunkWalk, ScanningFindsAHeaderAtAnyPlace) {
    // Headers behind zeros or noise of every length, so that they fall at
    // every place of the scanner's blocks and into the last bytes of the
    // input, which it takes one at a time. (Up to three bytes are the
    // padding slack of a walk in step, even at the start.)
    std::mt19937_64 rng(4);
    for (int filler = 0; filler < 2; ++filler) {
        for (std::size_t gap = 4; gap < 300; ++gap) {
            SCOPED_TRACE(std::to_string(filler) + " " + std::to_string(gap));
            bytes b(gap, 0);
            if (filler == 1) b = riff::payload(gap, rng);
            std::size_t first = b.size();
            test::append(b, test::frame_chunk("07dc", test::text("frame")));
            b.push_back(0);
            std::size_t second = b.size();
            test::append(b, test::frame_chunk("03wb", {}));
            walk_result w = walk_all(b);
            ASSERT_EQ(w.chunks.size(), 2u);
            EXPECT_EQ(w.chunks[0].offset, static_cast<std::int64_t>(first));
            EXPECT_TRUE(w.chunks[0].resynced);
            EXPECT_EQ(w.chunks[0].stream, 7);
            EXPECT_EQ(w.chunks[1].offset, static_cast<std::int64_t>(second));
            EXPECT_FALSE(w.chunks[1].resynced);
            EXPECT_EQ(w.skipped, static_cast<std::int64_t>(gap));
            EXPECT_EQ(w.resyncs, 1);
        }
    }
}

TEST(ChunkWalk, ScanningFindsEveryKindOfHeaderBehindFalseMarkers) {
    // Behind "00dc" read as a size of 1.67 GB and letters that start no
    // identifier, all of them bytes an identifier may hold: each kind of
    // header the scanner looks for, at every place of its 16-byte steps.
    const bytes movi = [] {
        bytes l = test::text("movi");
        test::append(l, test::frame_chunk("00dc", test::text("frame")));
        return l;
    }();
    const std::pair<const char*, bytes> headers[] = {
        {"07dc", test::text("frame")}, {"12wb", test::text("sound")}, {"idx1", bytes(16, 0)},
        {"ix01", bytes(24, 0)},        {"indx", bytes(24, 0)},        {"JUNK", test::text("junk")},
        {"LIST", movi},
    };
    for (const auto& [id, payload] : headers) {
        for (std::size_t gap = 0; gap < 80; ++gap) {
            SCOPED_TRACE(std::string(id) + " behind " + std::to_string(gap));
            bytes b = test::text("kkkk");
            b.resize(4 + gap % 4, 'k');
            // The last is no marker: the identifier behind it would be its size.
            for (std::size_t i = 0; i < gap / 4; ++i) test::append(b, test::text(i + 1 < gap / 4 ? "00dc" : "kkkk"));
            std::size_t first = b.size();
            test::append(b, test::frame_chunk(id, payload));
            test::append(b, test::frame_chunk("03wb", test::text("end")));
            walk_result w = walk_all(b);
            ASSERT_FALSE(w.chunks.empty());
            EXPECT_EQ(w.chunks[0].offset, static_cast<std::int64_t>(first));
            EXPECT_EQ(id_of(w.chunks[0]), id);
            EXPECT_TRUE(w.chunks[0].resynced);
            EXPECT_EQ(w.skipped, static_cast<std::int64_t>(first));
            EXPECT_EQ(id_of(w.chunks.back()), "03wb");
        }
    }
}

TEST(ChunkWalk, ARunOfFalseMarkersIsNoChainOfChunks) {
    // "00dc" over and over: each reads as a stream chunk whose size is the
    // text "00dc", 1.67 GB, cut off by the end of the input. The first,
    // met in step, is reported cut off; none is a link of a chain that
    // would give the one before it a size, so nothing else is a chunk.
    for (std::size_t n : {2u, 3u, 17u, 1000u, 100000u}) {
        SCOPED_TRACE(n);
        bytes b;
        for (std::size_t i = 0; i < n; ++i) test::append(b, test::text("00dc"));
        byte_source s = memory_byte_source(b.data(), b.size());
        chunk_walker w = start_walk(s);
        walked_chunk c;
        std::vector<walked_chunk> chunks;
        while (next_chunk(w, c) && chunks.size() <= n) chunks.push_back(c);
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(chunks[0].offset, 0);
        EXPECT_TRUE(chunks[0].truncated);
        EXPECT_EQ(w.sizes_from_neighbours, 0);
        // The rest is the payload of that cut chunk, not skipped bytes.
        EXPECT_EQ(w.skipped_bytes, 0);
    }
}

TEST(ChunkWalk, AScannedStreamChunkLargerThanARiffChunkIsNone) {
    // A stream chunk cut off by the end of the input is reported as cut
    // off, up to the 1 GiB a RIFF chunk of an AVI file holds; past that its
    // size is no chunk's and its bytes are passed over.
    for (std::uint32_t size : {100u, 0x3FFFFFFFu, 0x40000000u, 0x40000001u, 0x63643030u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(size);
        bytes b = test::text("kkkk");
        test::append(b, test::text("00dc"));
        test::append_le32(b, size);
        test::append(b, test::text("kkkkkkkkkkkkkk"));  // no size of a chunk behind a "00dc" there
        walk_result w = walk_all(b);
        if (size <= 0x40000000u) {
            ASSERT_EQ(w.chunks.size(), 1u);
            EXPECT_EQ(w.chunks[0].offset, 4);
            EXPECT_TRUE(w.chunks[0].truncated);
            EXPECT_EQ(w.skipped, 4 + 14);
        } else {
            EXPECT_TRUE(w.chunks.empty());
            EXPECT_EQ(w.skipped, static_cast<std::int64_t>(b.size()));
        }
    }
}

}  // namespace
