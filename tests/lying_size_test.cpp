// Chunk sizes that lie, end to end: small AVI files of MPEG-4 pictures and
// PCM sound, with an idx1 whose offsets count from the movi list or from
// the start of the file, or with no index at all, in which one size field
// is made to lie (a flipped bit, a size past 2 GiB, a garbage size) or
// damage follows a chunk, some of them cut off like a download that did
// not finish. The first pass learns each one, the copy writes it, and the
// output read back by the structure checker must hold every stream chunk
// that the damage left whole, byte for byte and in order, and the chunk
// whose size lied as well wherever the index or the headers behind it say
// its true size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "avi_check.h"
#include "rebuild/copy_pass.h"
#include "rebuild/rebuild_summary.h"
#include "rebuild_in_memory.h"
#include "riff_builder.h"
#include "test_support.h"

namespace {

using riff::vop;

using test::bytes;

struct movie {
    riff::builder f;
    std::vector<std::size_t> video;  // indexes into f.chunks
    std::vector<std::size_t> sound;
    std::vector<std::size_t> stream;  // both, in file order
};

// An OpenDML standard index of the chunks `of` with the id `id`: entries
// of two words, the offset of each chunk's data from the base (0 here)
// and its size.
bytes standard_index(const riff::builder& f, const std::vector<std::size_t>& of, const char* id) {
    bytes out;
    test::append_le16(out, 2);
    out.push_back(0);  // sub-type
    out.push_back(1);  // an index of chunks
    test::append_le32(out, static_cast<std::uint32_t>(of.size()));
    test::append(out, test::text(id));
    test::append(out, riff::le_fields({0, 0, 0}));  // the 64-bit base, reserved
    for (std::size_t at : of) {
        test::append_le32(out, static_cast<std::uint32_t>(f.chunks[at].offset + 8));
        test::append_le32(out, f.chunks[at].size | (at == of.front() ? 0 : 0x80000000u));
    }
    return out;
}

// 120 pictures of 2 to 9 KB (picture 40 of 70 000 bytes) and a PCM sound
// chunk of 1 to 2 KB behind every other one, with an idx1 as `index` says,
// or with OpenDML standard indexes (ix00, ix01) and no idx1.
movie make_movie(riff::index_offsets index, bool opendml = false) {
    std::mt19937_64 rng(11);
    movie m;
    riff::builder& f = m.f;
    f.begin("RIFF", "AVI ");
    f.begin("LIST", "hdrl");
    f.add("avih", riff::le_fields({40000, 0, 0, 0x10, 120, 0, 2, 0, 320, 240, 0, 0, 0, 0}));
    f.begin("LIST", "strl");
    f.add("strh", riff::strh("vids", "XVID", 1, 25, 120, 0));
    f.add("strf", riff::bitmap_info(320, 240, "XVID"));
    f.end();
    f.begin("LIST", "strl");
    f.add("strh", riff::strh("auds", "\0\0\0\0", 1, 8000, 0, 1));
    f.add("strf", riff::wave_format(1, 1, 8000, 8000, 1, 8));
    f.end();
    f.end();
    f.begin("LIST", "movi");
    const std::size_t movi = f.chunks.size() - 1;
    for (int i = 0; i < 120; ++i) {
        const std::size_t size = i == 40 ? 70000 : 2000 + rng() % 7000;
        m.video.push_back(f.add("00dc", vop(size, i % 30 == 0, rng)));
        m.stream.push_back(m.video.back());
        if (i % 2 == 1) {
            bytes sound(1000 + rng() % 1000);
            for (auto& c : sound) c = static_cast<unsigned char>(0x80 | (rng() % 0x7F));
            m.sound.push_back(f.add("01wb", sound));
            m.stream.push_back(m.sound.back());
        }
    }
    f.end();
    if (opendml) {
        f.add("ix00", standard_index(f, m.video, "00dc"));
        f.add("ix01", standard_index(f, m.sound, "01wb"));
    }
    if (index != riff::index_offsets::none) {
        const std::size_t base = index == riff::index_offsets::relative_to_movi ? f.chunks[movi].offset + 8 : 0;
        bytes entries;
        for (std::size_t at : m.stream) {
            const riff::placed& c = f.chunks[at];
            test::append(entries, test::text(c.id));
            test::append_le32(entries, c.id == "00dc" && (c.offset == f.chunks[m.video[0]].offset) ? 0x10 : 0);
            test::append_le32(entries, static_cast<std::uint32_t>(c.offset - base));
            test::append_le32(entries, c.size);
        }
        f.add("idx1", entries);
    }
    f.end();
    return m;
}

// What a row does to the file: the bytes it leaves, the chunks whose bytes
// it destroyed (indexes into f.chunks) and the chunk whose size it made lie.
struct damage {
    bytes b;
    std::vector<std::size_t> ruined;
    std::size_t lying = SIZE_MAX;
};

void set_size(bytes& b, const riff::placed& c, std::uint32_t size) {
    for (int i = 0; i < 4; ++i) b[c.offset + 4 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(size >> (8 * i));
}

std::function<damage(const movie&)> flip(bool video, std::size_t nth, int bit) {
    return [=](const movie& m) {
        damage d{m.f.b, {}, video ? m.video[nth] : m.sound[nth]};
        const riff::placed& c = m.f.chunks[d.lying];
        set_size(d.b, c, c.size ^ (std::uint32_t{1} << bit));
        return d;
    };
}

std::function<damage(const movie&)> sized(std::size_t nth, std::uint32_t size) {
    return [=](const movie& m) {
        damage d{m.f.b, {}, m.video[nth]};
        set_size(d.b, m.f.chunks[d.lying], size);
        return d;
    };
}

// Zeros over the chunks `from` to `to` of the stream chunks, headers and all.
void zero_chunks(const movie& m, damage& d, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i <= to; ++i) {
        const riff::placed& c = m.f.chunks[m.stream[i]];
        std::fill(d.b.begin() + static_cast<std::ptrdiff_t>(c.offset),
                  d.b.begin() + static_cast<std::ptrdiff_t>(c.offset + 8 + c.size + (c.size & 1)), 0);
        d.ruined.push_back(m.stream[i]);
    }
}

// The stream chunk after the lying one zeroed as well: no header behind
// its true end confirms it.
std::function<damage(const movie&)> flip_then_hole(std::size_t nth, int bit) {
    return [=](const movie& m) {
        damage d = flip(true, nth, bit)(m);
        std::size_t k = 0;
        while (m.stream[k] != d.lying) ++k;
        zero_chunks(m, d, k + 1, k + 1);
        return d;
    };
}

// The stream chunk after a picture zeroed (or only the first `zeroed`
// bytes of its header), and the picture's size set to end exactly where
// the next one starts: its own end is confirmed by the headers behind the
// damage, the index's lies where the damage starts.
std::function<damage(const movie&)> size_over_hole(std::size_t nth, std::size_t zeroed = 0) {
    return [=](const movie& m) {
        damage d{m.f.b, {}, m.video[nth]};
        std::size_t k = 0;
        while (m.stream[k] != d.lying) ++k;
        if (zeroed == 0) {
            zero_chunks(m, d, k + 1, k + 1);
        } else {
            const std::size_t at = m.f.chunks[m.stream[k + 1]].offset;
            std::fill(d.b.begin() + static_cast<std::ptrdiff_t>(at), d.b.begin() + static_cast<std::ptrdiff_t>(at + zeroed), 0);
            d.ruined.push_back(m.stream[k + 1]);
        }
        const riff::placed& c = m.f.chunks[d.lying];
        set_size(d.b, c, static_cast<std::uint32_t>(m.f.chunks[m.stream[k + 2]].offset - c.offset - 8));
        return d;
    };
}

std::function<damage(const movie&)> sound_run_zeroed(std::size_t first, std::size_t count) {
    return [=](const movie& m) {
        damage d{m.f.b, {}, SIZE_MAX};
        for (std::size_t i = first; i < first + count; ++i) {
            std::size_t k = 0;
            while (m.stream[k] != m.sound[i]) ++k;
            zero_chunks(m, d, k, k);
        }
        return d;
    };
}

// Noise over the stream chunks `from` to `to`, headers and all: bytes
// that hold no header, where nothing says a chunk before them ends.
void noise_chunks(const movie& m, damage& d, std::size_t from, std::size_t to) {
    std::mt19937_64 rng(5);
    for (std::size_t i = from; i <= to; ++i) {
        const riff::placed& c = m.f.chunks[m.stream[i]];
        for (std::size_t b = c.offset; b < c.offset + 8 + c.size + (c.size & 1); ++b) {
            d.b[b] = static_cast<unsigned char>(0x80 | rng());
        }
        d.ruined.push_back(m.stream[i]);
    }
}

std::function<damage(const movie&)> sound_run_noise(std::size_t first, std::size_t count) {
    return [=](const movie& m) {
        damage d{m.f.b, {}, SIZE_MAX};
        for (std::size_t i = first; i < first + count; ++i) {
            std::size_t k = 0;
            while (m.stream[k] != m.sound[i]) ++k;
            noise_chunks(m, d, k, k);
        }
        return d;
    };
}

// Noise over the stream chunk before the lying one: the walk finds it by
// scanning.
std::function<damage(const movie&)> noise_then_flip(std::size_t nth, int bit) {
    return [=](const movie& m) {
        damage d = flip(true, nth, bit)(m);
        std::size_t k = 0;
        while (m.stream[k] != d.lying) ++k;
        noise_chunks(m, d, k - 1, k - 1);
        return d;
    };
}

// Noise inserted between two stream chunks, as many bytes as the two
// stream chunks behind it take: behind it every entry of the index lists
// an offset that many bytes early, so the entry of the chunk two further
// on lands on the chunk behind the noise, with the same id and a smaller
// size, and the entry behind that where that size ends. The bytes there
// are the chunk's own data, no header: the chunk's own size, which the
// headers behind it confirm, holds.
std::function<damage(const movie&)> inserted_onto_shifted_index() {
    return [=](const movie& m) {
        std::size_t k = 1;
        auto chunk = [&](std::size_t i) -> const riff::placed& { return m.f.chunks[m.stream[i]]; };
        while (!(chunk(k + 1).id == chunk(k + 3).id && chunk(k + 3).size < chunk(k + 1).size)) ++k;
        damage d{m.f.b, {}, SIZE_MAX};
        const std::size_t inserted = chunk(k + 3).offset - chunk(k + 1).offset;
        std::mt19937_64 rng(3);
        bytes noise(inserted);
        for (auto& c : noise) c = static_cast<unsigned char>(0x80 | rng());
        d.b.insert(d.b.begin() + static_cast<std::ptrdiff_t>(chunk(k + 1).offset), noise.begin(), noise.end());
        return d;
    };
}

TEST(LyingSizes, EveryIntactChunkComesOutWhole) {
    using riff::index_offsets;
    struct row {
        const char* name;
        index_offsets index;
        std::function<damage(const movie&)> make_damage;
        double cut;         // the fraction of the file left, 1 for all
        bool lying_kept;    // the chunk whose size lied comes out whole too
        int sizes_mended;   // chunks the summary counts as sized by the index or the headers
        bool opendml = false;  // ix00 and ix01 instead of an idx1
    };
    const std::vector<row> rows = {
        {"bit 16 of a picture's size, idx1", index_offsets::relative_to_movi, flip(true, 10, 16), 1, true, 1},
        {"bit 18 of a picture's size, idx1", index_offsets::relative_to_movi, flip(true, 10, 18), 1, true, 1},
        {"bit 16 of a sound chunk's size, idx1", index_offsets::relative_to_movi, flip(false, 5, 16), 1, true, 1},
        {"bit 18 of a sound chunk's size, no index", index_offsets::none, flip(false, 5, 18), 1, true, 1},
        {"bit 16 of a picture's size, absolute idx1", index_offsets::absolute, flip(true, 10, 16), 1, true, 1},
        {"bit 16 of a picture's size, no index", index_offsets::none, flip(true, 10, 16), 1, true, 1},
        {"bit 18 of a picture's size, no index", index_offsets::none, flip(true, 10, 18), 1, true, 1},
        {"bit 16 cleared in a picture of 70 000 bytes, no index", index_offsets::none, flip(true, 40, 16), 1, true, 1},
        {"a size over 2 GiB, idx1", index_offsets::relative_to_movi, flip(true, 10, 31), 1, true, 1},
        {"a size over 2 GiB, no index", index_offsets::none, sized(10, 0x9000F000u), 1, true, 1},
        {"a garbage size into later chunks, no index", index_offsets::none, sized(10, 0x0003A5C3u), 1, true, 1},
        {"a garbage size into later chunks, idx1", index_offsets::relative_to_movi, sized(10, 0x0003A5C3u), 1, true, 1},
        {"bit 18 in a cut download", index_offsets::none, flip(true, 10, 18), 0.7, true, 1},
        {"bit 17 in a cut download, near the cut", index_offsets::none, flip(true, 80, 17), 0.7, true, 1},
        // Where nothing behind the chunk is whole, only the index can say.
        {"bit 16 and a hole behind, idx1", index_offsets::relative_to_movi, flip_then_hole(10, 16), 1, true, 1},
        {"bit 16 and a hole behind, absolute idx1", index_offsets::absolute, flip_then_hole(10, 16), 1, true, 1},
        {"bit 16 and a hole behind, no index", index_offsets::none, flip_then_hole(10, 16), 1, true, 1},
        // The headers behind the hole confirm the lying size; the hole
        // where the index says it ends does not let it take the hole in.
        {"a size onto the header behind a hole, idx1", index_offsets::relative_to_movi, size_over_hole(10), 1, true,
         1},
        {"a size onto the header behind a hole, absolute idx1", index_offsets::absolute, size_over_hole(10), 1, true,
         1},
        {"a size onto the header behind 5 zeroed bytes, idx1", index_offsets::relative_to_movi, size_over_hole(10, 5),
         1, true, 1},
        {"bytes inserted, the index behind them shifted onto chunks of the same id, idx1",
         index_offsets::relative_to_movi, inserted_onto_shifted_index(), 1, true, 0},
        {"a run of sound chunks zeroed, idx1", index_offsets::relative_to_movi, sound_run_zeroed(10, 12), 1, true, 0},
        {"a run of sound chunks zeroed, no index", index_offsets::none, sound_run_zeroed(10, 12), 1, true, 0},
        // Pictures between pieces of noise: the index vouches for them.
        {"a run of sound chunks overwritten with noise, idx1", index_offsets::relative_to_movi,
         sound_run_noise(10, 12), 1, true, 0},
        {"bit 16 of a picture found behind noise, idx1", index_offsets::relative_to_movi, noise_then_flip(10, 16), 1,
         true, 1},
        {"bit 18 of a picture found behind noise, absolute idx1", index_offsets::absolute, noise_then_flip(10, 18), 1,
         true, 1},
        {"bit 16 of a picture found behind noise, ixNN", index_offsets::none, noise_then_flip(10, 16), 1, true, 1,
         true},
        {"a run of sound chunks overwritten with noise, ixNN", index_offsets::none, sound_run_noise(10, 12), 1, true,
         0, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const movie m = make_movie(r.index, r.opendml);
        damage d = r.make_damage(m);
        d.b.resize(static_cast<std::size_t>(static_cast<double>(d.b.size()) * r.cut));

        test::temp_dir dir;
        const std::string path = dir / "out.avi";
        const test::rebuilt run = test::rebuild_in_memory(d.b, path);
        ASSERT_TRUE(run.written);
        const rebuild_input& input = run.input;
        const copy_result& copy = run.copy;
        ASSERT_EQ(input.plan.audio.size(), 1u);
        EXPECT_EQ(copy.outcome, run_outcome::completed);
        EXPECT_EQ(input.knowledge.sizes_from_index + input.knowledge.sizes_from_neighbours, r.sizes_mended);
        EXPECT_EQ(input.knowledge.ix_chunks, r.opendml ? 2 : 0);

        // Every stream chunk the damage left whole (and inside the cut),
        // in file order, is in the output byte for byte; nothing else is.
        std::vector<bytes> expected;
        for (std::size_t at : m.stream) {
            const riff::placed& c = m.f.chunks[at];
            if (std::find(d.ruined.begin(), d.ruined.end(), at) != d.ruined.end()) continue;
            if (c.offset + 8 + c.size > d.b.size()) continue;
            if (at == d.lying && !r.lying_kept) continue;
            expected.emplace_back(m.f.b.begin() + static_cast<std::ptrdiff_t>(c.offset + 8),
                                  m.f.b.begin() + static_cast<std::ptrdiff_t>(c.offset + 8 + c.size));
        }
        const bytes out = test::read_bytes(path);
        const avi_check::report check = avi_check::check_avi(out, avi_check::layout::any);
        ASSERT_TRUE(check.ok()) << check.describe();
        std::vector<bytes> got;
        for (const avi_check::chunk_ref& c : check.chunks) {
            if (c.size == 0) continue;  // an empty frame the sound asked for
            got.emplace_back(out.begin() + static_cast<std::ptrdiff_t>(c.offset),
                             out.begin() + static_cast<std::ptrdiff_t>(c.offset + c.size));
        }
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == expected[i]) << "chunk " << i;
    }
}

}  // namespace

namespace {

// A size past 2 GiB that nothing corrects (the last picture's, where the
// list sizes were never written and nothing but zeros follows, as in a
// recording that stopped before its last sound chunk reached the disk): the copy leaves the chunk out as too large,
// neither reading it nor holding it, and copies everything else. The
// input is a sparse file of 2.2 GiB.
TEST(LyingSizes, ASizeNoChunkCanHaveIsLeftOutAndCounted) {
    movie m = make_movie(riff::index_offsets::none);
    bytes b = m.f.b;
    set_size(b, m.f.chunks[0], 0);                  // the RIFF
    set_size(b, m.f.chunks[m.video[0] - 1], 0);     // the movi list
    const riff::placed& last = m.f.chunks[m.video.back()];
    set_size(b, last, last.size | 0x80000000u);
    // The sound chunk behind it is lost too.
    const riff::placed& sound = m.f.chunks[m.sound.back()];
    std::fill(b.begin() + static_cast<std::ptrdiff_t>(sound.offset), b.end(), 0);
    test::temp_dir dir;
    const std::string in = dir / "in.avi";
    test::write_bytes(in, b);
    std::error_code error;
    test::fs::resize_file(in, (std::uintmax_t{22} << 30) / 10, error);
    if (error) GTEST_SKIP() << "no sparse file of 2.2 GiB here: " << error.message();

    byte_source source = open_byte_source(in);
    const rebuild_input input = learn_input(source, {});
    auto writer = vavi_open_streams(dir / "out.avi", input.plan.layout);
    ASSERT_TRUE(writer);
    const copy_result copy = copy_chunks(source, input, *writer);
    ASSERT_EQ(vavi_close(std::move(writer)), 0);
    EXPECT_EQ(copy.outcome, run_outcome::completed);
    EXPECT_EQ(copy.too_large, 1);
    EXPECT_EQ(copy.frames, static_cast<std::int64_t>(m.video.size()) - 1);
    ASSERT_EQ(copy.audio.size(), 1u);
    EXPECT_EQ(copy.audio[0].chunks, static_cast<std::int64_t>(m.sound.size()) - 1);
    const avi_check::report check = avi_check::check_avi_file(dir / "out.avi", avi_check::layout::any);
    EXPECT_TRUE(check.ok()) << check.describe();
    const std::string summary = rebuild_summary(input, copy, "out.avi", false);
    EXPECT_NE(summary.find("1 skipped: 1 too large for an AVI chunk"), std::string::npos) << summary;
}

}  // namespace
