// The compact chunk list against a plain vector of the same records: what
// goes in comes back, in order, by iteration and by offset, with the key
// flags set later, through copies and with its front released.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "rebuild/chunk_list.h"

namespace {

using records = std::vector<stream_chunk>;

std::int64_t end_of(const stream_chunk& c) { return c.offset + 8 + c.size + (c.size & 1); }

// Appends a chunk that starts where the last one ends (or at `first`).
stream_chunk& add(records& r, std::uint32_t size, std::uint8_t stream = 0, chunk_class kind = chunk_class::video_frame,
                  std::int64_t first = 12) {
    stream_chunk c;
    c.offset = r.empty() ? first : end_of(r.back());
    c.size = size;
    c.stream = stream;
    c.kind = kind;
    r.push_back(c);
    return r.back();
}

std::string describe(const stream_chunk& c) {
    return "offset " + std::to_string(c.offset) + " size " + std::to_string(c.size) + " stream " +
           std::to_string(c.stream) + " kind " + std::to_string(static_cast<int>(c.kind)) + " key " +
           std::to_string(static_cast<int>(c.key)) + " flags " + std::to_string(c.resynced) +
           std::to_string(c.loose_end) + std::to_string(c.opens_movi) + std::to_string(c.noise_behind) +
           std::to_string(c.header_lost);
}

bool same(const stream_chunk& a, const stream_chunk& b) { return describe(a) == describe(b); }

chunk_list list_of(const records& r) {
    chunk_list l;
    for (const stream_chunk& c : r) l.push_back(c);
    return l;
}

void expect_same(const chunk_list& l, const records& r) {
    ASSERT_EQ(l.size(), r.size());
    ASSERT_EQ(l.empty(), r.empty());
    std::size_t i = 0;
    for (const stream_chunk& c : l) {
        ASSERT_LT(i, r.size());
        ASSERT_TRUE(same(c, r[i])) << i << ": " << describe(c) << " against " << describe(r[i]);
        ++i;
    }
    ASSERT_EQ(i, r.size());
    if (!r.empty()) {
        EXPECT_TRUE(same(l.front(), r.front())) << describe(l.front());
        EXPECT_TRUE(same(l.back(), r.back())) << describe(l.back());
    }
}

// Every chunk found at its offset, and every offset between them gives the
// one before; in the order given by `order` (indexes into r).
void expect_found(const chunk_list& l, const records& r, const std::vector<std::size_t>& order) {
    chunk_list::finder f(l);
    for (std::size_t i : order) {
        const stream_chunk* c = f.at(r[i].offset);
        ASSERT_NE(c, nullptr) << i;
        ASSERT_TRUE(same(*c, r[i])) << i << ": " << describe(*c);
        ASSERT_EQ(f.index(), i);
        // Just before it: the one before, or none.
        const stream_chunk* before = f.seek(r[i].offset - 1);
        if (i == 0) {
            ASSERT_EQ(before, nullptr);
            ASSERT_EQ(f.at(r[i].offset - 1), nullptr);
        } else {
            ASSERT_NE(before, nullptr) << i;
            ASSERT_TRUE(same(*before, r[i - 1])) << i << ": " << describe(*before);
            ASSERT_EQ(f.index(), i - 1);
            if (r[i - 1].offset < r[i].offset - 1) {
                ASSERT_EQ(f.at(r[i].offset - 1), nullptr) << i;
            }
        }
    }
    if (!r.empty()) {
        const stream_chunk* last = f.seek(INT64_MAX);
        ASSERT_NE(last, nullptr);
        EXPECT_TRUE(same(*last, r.back()));
        EXPECT_EQ(f.index(), r.size() - 1);
    } else {
        EXPECT_EQ(f.seek(0), nullptr);
    }
}

void expect_all(const chunk_list& l, const records& r) {
    ASSERT_NO_FATAL_FAILURE(expect_same(l, r));
    std::vector<std::size_t> order(r.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    ASSERT_NO_FATAL_FAILURE(expect_found(l, r, order));  // rising, as index entries come
    std::reverse(order.begin(), order.end());
    ASSERT_NO_FATAL_FAILURE(expect_found(l, r, order));
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    order.resize(std::min<std::size_t>(order.size(), 3000));
    ASSERT_NO_FATAL_FAILURE(expect_found(l, r, order));
}

struct row {
    const char* name;
    std::function<void(records&)> make;
};

const std::vector<row>& rows() {
    static const std::vector<row> table = {
        {"empty", [](records&) {}},
        {"one chunk", [](records& r) { add(r, 5); }},
        {"in step, sizes 0 to 300, odd ones padded",
         [](records& r) {
             for (std::uint32_t s = 0; s <= 300; ++s) add(r, s);
         }},
        {"the sizes around the one-byte and four-byte limits",
         [](records& r) {
             for (std::uint32_t s : {0u, 1u, 251u, 252u, 253u, 254u, 255u, 256u, 65535u, 65536u, 0x7FFFFFFFu, 0xFFFFFFFEu,
                                     0xFFFFFFFFu, 252u, 3u, 0xFFFFFFFFu, 0u})
                 add(r, s);
         }},
        {"breaks of step: a gap, an overlap, the pad byte missing, one byte past it",
         [](records& r) {
             add(r, 4);
             add(r, 4).offset += 1;  // a gap
             add(r, 6);
             add(r, 6).offset -= 3;  // starts inside the one before
             add(r, 7);
             add(r, 2).offset -= 1;  // behind an odd size without its pad byte
             add(r, 9);
             add(r, 2).offset += 1;
             add(r, 2);
         }},
        {"in step across streams and kinds",
         [](records& r) {
             for (int i = 0; i < 300; ++i) {
                 add(r, 3000 + i, 0);
                 add(r, 417, 1, chunk_class::audio);
                 if (i % 7 == 0) add(r, 12, 2, chunk_class::text);
                 if (i % 11 == 0) add(r, 1030, 0, chunk_class::palette);
                 if (i % 13 == 0) add(r, 5, 99, chunk_class::video_frame);
             }
         }},
        {"each flag, on the first chunk and inside a run",
         [](records& r) {
             using flag = std::function<void(stream_chunk&)>;
             const std::vector<flag> flags = {
                 [](stream_chunk& c) { c.resynced = true; },     [](stream_chunk& c) { c.loose_end = true; },
                 [](stream_chunk& c) { c.opens_movi = true; },   [](stream_chunk& c) { c.noise_behind = true; },
                 [](stream_chunk& c) { c.header_lost = true; },  [](stream_chunk& c) { c.key = key_flag::key; },
                 [](stream_chunk& c) { c.key = key_flag::delta; },
                 [](stream_chunk& c) {
                     c.resynced = c.loose_end = c.opens_movi = c.noise_behind = c.header_lost = true;
                     c.key = key_flag::key;
                 },
             };
             flags[0](add(r, 3));
             for (const flag& f : flags) {
                 for (int i = 0; i < 5; ++i) add(r, 1 + i);
                 f(add(r, 8));
                 f(add(r, 300));  // two flagged in a row
                 add(r, 2);
             }
         }},
        {"offsets past 4 GiB, in step across the line and whole",
         [](records& r) {
             add(r, 40, 0, chunk_class::video_frame, (std::int64_t{4} << 30) - 100);
             for (int i = 0; i < 10; ++i) add(r, 7);
             add(r, 0xFFFFFFF0u);
             add(r, 3).offset += (std::int64_t{1} << 40);
             for (int i = 0; i < 10; ++i) add(r, 1);
             add(r, 3, 1, chunk_class::audio).resynced = true;
         }},
        {"a quarter million mixed chunks: many blocks, groups and key blocks",
         [](records& r) {
             std::mt19937 rng(17);
             for (int i = 0; i < 250000; ++i) {
                 const unsigned pick = rng() % 100;
                 stream_chunk& c = pick < 80   ? add(r, rng() % 9)
                                   : pick < 88 ? add(r, 253 + rng() % 100000)
                                   : pick < 94 ? add(r, 100 + rng() % 4000, static_cast<std::uint8_t>(rng() % 3),
                                                     rng() % 2 != 0 ? chunk_class::audio : chunk_class::video_frame)
                                               : add(r, rng() % 300);
                 if (pick >= 94) {
                     c.offset += 1 + rng() % 5000;
                     c.resynced = rng() % 2 != 0;
                     c.loose_end = rng() % 3 == 0;
                 }
                 if (rng() % 50 == 0) c.key = rng() % 2 != 0 ? key_flag::key : key_flag::delta;
             }
         }},
    };
    return table;
}

TEST(ChunkList, GivesBackWhatWasListed) {
    for (const row& w : rows()) {
        SCOPED_TRACE(w.name);
        records r;
        w.make(r);
        const chunk_list l = list_of(r);
        ASSERT_NO_FATAL_FAILURE(expect_all(l, r));
        // A copy, and one moved: the same; the list moved from is empty.
        chunk_list copy(l);
        ASSERT_NO_FATAL_FAILURE(expect_same(copy, r));
        chunk_list moved(std::move(copy));
        ASSERT_NO_FATAL_FAILURE(expect_same(moved, r));
        EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved from
        copy.push_back(r.empty() ? stream_chunk() : r.back());
        EXPECT_EQ(copy.size(), 1u);
        EXPECT_EQ(moved.size(), r.size());
    }
}

TEST(ChunkList, KeyFlagsSetLaterComeBackWithTheirChunks) {
    for (const row& w : rows()) {
        SCOPED_TRACE(w.name);
        records r;
        w.make(r);
        chunk_list l = list_of(r);
        // Set as the indexes set them: in order, a flag changed again, and
        // the last chunk's, which back() gives.
        std::mt19937 rng(3);
        for (std::size_t i = 0; i < r.size(); i += 1 + rng() % 40) {
            const key_flag k = rng() % 2 != 0 ? key_flag::key : key_flag::delta;
            l.set_key(i, k);
            r[i].key = k;
        }
        for (std::size_t i = 0; i < r.size(); i += 1 + rng() % 400) {
            l.set_key(i, key_flag::unknown);
            r[i].key = key_flag::unknown;
        }
        if (!r.empty()) {
            l.set_key(r.size() - 1, key_flag::delta);
            r.back().key = key_flag::delta;
        }
        ASSERT_NO_FATAL_FAILURE(expect_all(l, r));
        // A finder gives a chunk's flag as it is now, after a set.
        if (!r.empty()) {
            chunk_list::finder f(l);
            ASSERT_NE(f.at(r[0].offset), nullptr);
            l.set_key(0, key_flag::key);
            EXPECT_EQ(f.at(r[0].offset)->key, key_flag::key);
        }
    }
}

TEST(ChunkList, ChunksInStepCostAboutAByte) {
    // 2 million back-to-back chunks of 1 to 8 bytes, as a file of tiny
    // frames has them; then the same number each found by scanning.
    records r;
    for (int i = 0; i < 2000000; ++i) add(r, 1 + i % 8);
    chunk_list l = list_of(r);
    EXPECT_LT(l.bytes_held(), r.size() * 3 / 2) << l.bytes_held();
    EXPECT_GT(l.bytes_held(), r.size());
    for (stream_chunk& c : r) c.resynced = true;
    chunk_list whole = list_of(r);
    EXPECT_LT(whole.bytes_held(), r.size() * 17) << whole.bytes_held();
    EXPECT_GT(whole.bytes_held(), r.size() * 16);
}

TEST(ChunkList, ReleasingTheFrontKeepsTheRestAndTheSize) {
    records r;
    std::mt19937 rng(9);
    for (int i = 0; i < 300000; ++i) {
        stream_chunk& c = add(r, rng() % 10 == 0 ? 1000 + rng() % 100000 : rng() % 9);
        if (rng() % 20 == 0) c.resynced = true;
        if (rng() % 30 == 0) c.key = key_flag::key;
    }
    // Released while read, as the copy releases, every `every` chunks;
    // then a list released in one go past its end.
    for (std::size_t every : {std::size_t{1}, std::size_t{777}, std::size_t{65536}, std::size_t{299999}}) {
        SCOPED_TRACE(every);
        chunk_list l = list_of(r);
        const std::size_t held = l.bytes_held();
        std::size_t i = 0;
        std::size_t least = held;
        for (const stream_chunk& c : l) {
            ASSERT_TRUE(same(c, r[i])) << i << ": " << describe(c);
            if (i % every == 0) l.release_before(i);
            least = std::min(least, l.bytes_held());
            ++i;
        }
        EXPECT_EQ(i, r.size());
        EXPECT_EQ(l.size(), r.size());
        if (every < r.size()) {
            EXPECT_LT(least, held / 4) << least << " of " << held;
        }
        // Behind a release the list goes on: the next chunk and its key.
        l.release_before(r.size() + 10);
        stream_chunk next;
        next.offset = end_of(r.back());
        next.size = 3;
        next.key = key_flag::key;
        l.push_back(next);
        EXPECT_EQ(l.size(), r.size() + 1);
        EXPECT_TRUE(same(l.back(), next)) << describe(l.back());
        l.set_key(r.size(), key_flag::delta);
        EXPECT_EQ(l.back().key, key_flag::delta);
        // A plain chunk behind it is one with no key flag.
        stream_chunk plain;
        plain.offset = end_of(next);
        plain.size = 1;
        l.push_back(plain);
        EXPECT_TRUE(same(l.back(), plain)) << describe(l.back());
    }
}

TEST(ChunkList, RunsOfStepsGoInAndComeOutAsChunkByChunk) {
    // The walk's runs go in a batch at a time, as each chunk would; the
    // copy reads the chunks stored in one byte behind the iterator's, a
    // run at a time, and steps the iterator over as many as it took.
    std::mt19937 rng(23);
    for (const row& w : rows()) {
        SCOPED_TRACE(w.name);
        records r;
        w.make(r);
        // As the walk gives runs: no flag, no key flag.
        for (stream_chunk& c : r) c = [&] {
            stream_chunk plain;
            plain.offset = c.offset;
            plain.size = c.size;
            plain.stream = c.stream;
            plain.kind = c.kind;
            return plain;
        }();
        std::vector<stepped_chunk> steps;
        for (const stream_chunk& c : r) steps.push_back({c.offset, c.size, c.stream, c.kind});
        chunk_list l;
        for (std::size_t i = 0; i < steps.size();) {
            const std::size_t n = std::min<std::size_t>(1 + rng() % 300, steps.size() - i);
            l.push_stepped(steps.data() + i, n);
            i += n;
        }
        ASSERT_NO_FATAL_FAILURE(expect_all(l, r));
        EXPECT_EQ(l.bytes_held(), list_of(r).bytes_held());
        // With key flags, read the same way.
        for (std::size_t i = 0; i < r.size(); i += 1 + rng() % 9) {
            r[i].key = rng() % 2 != 0 ? key_flag::key : key_flag::delta;
            l.set_key(i, r[i].key);
        }
        std::size_t i = 0;
        std::size_t small_seen = 0;
        for (auto at = l.begin(); at != l.end(); ++at, ++i) {
            ASSERT_LT(i, r.size());
            ASSERT_TRUE(same(*at, r[i])) << i << ": " << describe(*at);
            if (rng() % 3 == 0) continue;
            const auto run = at.small_behind(rng() % 2 != 0 ? 1 + rng() % 100 : std::size_t{1} << 20);
            ASSERT_EQ(run.index, i + 1);
            ASSERT_LE(run.count, r.size() - i - 1);
            std::int64_t offset = run.offset;
            for (std::size_t k = 0; k < run.count; ++k) {
                const stream_chunk& c = r[i + 1 + k];
                ASSERT_EQ(offset, c.offset) << i + 1 + k;
                ASSERT_EQ(run.sizes[k], c.size) << i + 1 + k;
                ASSERT_EQ(c.stream, r[i].stream);
                ASSERT_EQ(c.kind, r[i].kind);
                ASSERT_EQ(run.list->key_of(run.index + k), c.key);
                offset = end_of(c);
            }
            small_seen += run.count;
            const std::size_t n = run.count == 0 ? 0 : rng() % (run.count + 1);
            const std::int64_t last = n == 0 ? 0 : r[i + n].offset;
            at.pass_small(run, n, last);
            i += n;
            ASSERT_TRUE(same(*at, r[i])) << i << ": " << describe(*at);
        }
        EXPECT_EQ(i, r.size());
        if (r.size() > 1000) {
            EXPECT_GT(small_seen, r.size() / 4);
        }
    }
}

}  // namespace
