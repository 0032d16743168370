// avirebuild's copy pass end to end: small AVI files built in memory,
// learnt by the real first pass, copied into the writer and the output
// read back with the independent structure checker.
//
// A file is laid out one letter a chunk of its movi list: 'K' a key
// picture (an I-VOP), 'v' a delta picture (a P-VOP), 'a' a sound chunk,
// 'V' and 'A' a picture and a sound chunk that damage replaced with zeros,
// header and all (the walk finds the chunk behind by scanning), 'z' a
// picture with 300 zeros inside, 'n' a video chunk that is no VOP, '0' a
// video chunk of no bytes, 'x' a chunk of text (a stream the copy does
// not keep). The output is read back in the same letters, with 'e' for a
// video chunk of no bytes.
//
// The video is 25 frames a second (0.04 s a frame), the sound PCM of 8000
// one-byte samples a second: 320 bytes are a frame's time. "ahead" is the
// sound's time minus the pictures' (frames written x 0.04), the lead its
// mean over the sound chunks before the first hole; after a hole a sound
// chunk asks for floor((ahead - lead) / 0.04 + 0.5) empty frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "avi_check.h"
#include "base/block_vector.h"
#include "base/write_behind.h"
#include "rebuild/copy_pass.h"
#include "rebuild/frame_check.h"
#include "riff_builder.h"
#include "test_support.h"

namespace {

using riff::vop;

using test::bytes;

struct built {
    bytes file;
    std::vector<bytes> copied;  // the payloads a copy keeps, in order
};

// The RIFF and movi lists opened behind a header list of the video (XVID,
// 320x240, 1/25) and, where `dated`, of the sound (PCM, 8000 Hz, mono,
// 8 bits). No index follows.
void begin_file(riff::builder& f, bool dated) {
    f.begin("RIFF", "AVI ");
    f.begin("LIST", "hdrl");
    f.add("avih", riff::le_fields({40000, 0, 0, 0x10, 0, 0, dated ? 2u : 1u, 0, 320, 240, 0, 0, 0, 0}));
    f.begin("LIST", "strl");
    f.add("strh", riff::strh("vids", "XVID", 1, 25, 0, 0));
    f.add("strf", riff::bitmap_info(320, 240, "XVID"));
    f.end();
    if (dated) {
        f.begin("LIST", "strl");
        f.add("strh", riff::strh("auds", "\0\0\0\0", 1, 8000, 0, 1));
        f.add("strf", riff::wave_format(1, 1, 8000, 8000, 1, 8));
        f.end();
    }
    f.end();
    f.begin("LIST", "movi");
}

// Zeros over the chunks `lost` of `f`, header and all.
void damage(riff::builder& f, const std::vector<std::size_t>& lost) {
    for (std::size_t at : lost) {
        const riff::placed& p = f.chunks[at];
        std::fill(f.b.begin() + static_cast<std::ptrdiff_t>(p.offset),
                  f.b.begin() + static_cast<std::ptrdiff_t>(p.offset + 8 + p.size + (p.size & 1)), 0);
    }
}

// The file of `layout`.
built make_file(const std::string& layout, bool dated, std::size_t sound_bytes) {
    built out;
    std::mt19937_64 rng(7);
    riff::builder f;
    begin_file(f, dated);
    std::vector<std::size_t> lost;
    for (char c : layout) {
        const std::size_t picture = 200 + rng() % 200;
        bytes payload;
        if (c == 'K' || c == 'v' || c == 'V') payload = vop(picture, c == 'K', rng);
        if (c == 'a' || c == 'A') {
            for (std::size_t i = 0; i < sound_bytes; ++i) payload.push_back(static_cast<unsigned char>(0x80 | (rng() % 0x7F)));
        }
        if (c == 'z') {
            payload = vop(700, true, rng);
            std::fill(payload.begin() + 200, payload.begin() + 500, 0);
        }
        if (c == 'n') payload = bytes(picture, 0x99);
        if (c == 'x') payload = bytes(50, 0x85);
        std::size_t at = f.add(c == 'a' || c == 'A' ? "01wb" : c == 'x' ? "02tx" : "00dc", payload);
        if (c == 'V' || c == 'A') lost.push_back(at);
        if (c == 'K' || c == 'v' || c == 'a') out.copied.push_back(payload);
    }
    f.end();
    f.end();
    damage(f, lost);
    out.file = f.b;
    return out;
}

// A chunk of the output's sound that is silence: 8-bit PCM at its middle.
bool silent(const bytes& out, const avi_check::chunk_ref& c) {
    return c.stream != 0 && c.size > 0 &&
           std::all_of(out.begin() + static_cast<std::ptrdiff_t>(c.offset),
                       out.begin() + static_cast<std::ptrdiff_t>(c.offset + c.size),
                       [](unsigned char b) { return b == 0x80; });
}

// The output's stream chunks as letters, 's' for a chunk of silence.
std::string letters(const avi_check::report& r, const bytes& out) {
    std::string s;
    for (const avi_check::chunk_ref& c : r.chunks) {
        if (c.stream != 0) s += silent(out, c) ? 's' : 'a';
        else s += c.size == 0 ? 'e' : c.key ? 'K' : 'v';
    }
    return s;
}

struct counts {
    std::int64_t frames, filled, empty, keys, damaged, no_frame, unreadable;
    std::int64_t sound, sound_unreadable;
};

TEST(CopyPass, ChunksInOrderWithTheEmptyFramesTheSoundAsksFor) {
    struct row {
        const char* name;
        std::string layout;
        bool dated;
        std::size_t sound_bytes;
        std::string written;
        counts c;
        std::uint32_t sound_start = 0;  // the output's strh dwStart of the sound
        std::size_t cut = 0;            // bytes off the input's end when it is copied
        std::int64_t max_chunks = 0;    // the writer's limit, 0 for none
        run_outcome outcome = run_outcome::completed;
    };
    const std::vector<row> rows = {
        {"an intact interleave", "KavavavaKava", true, 320, "KavavavaKava", {6, 0, 0, 2, 0, 0, 0, 6, 0}},
        // Lead 0. ~a4 at 0.36 s behind 6 frames (0.24 s): 0.12 / 0.04 + 0.5
        // = 3.5: 3 empty frames; a5 at 0.48 s behind 12 frames: 0.
        {"a hole that took pictures and left their sound", "aKvvavvvaVVVavvva", true, 960, "aKvvavvvaeeeavvva",
         {12, 3, 0, 1, 0, 0, 0, 5, 0}},
        // The same where the walk finds a chunk of another stream first.
        {"a hole whose first chunk found is of a stream not kept", "aKvvavvvaVVVxavvva", true, 960,
         "aKvvavvvaeeeavvva", {12, 3, 0, 1, 0, 0, 0, 5, 0}},
        // Sound a frame behind: ahead -0.04 at a1..a5, the lead. ~a6 at
        // 0.2 s, 5 frames: (0 + 0.04) / 0.04 + 0.5 = 1.5: 1; a7, a8 at
        // -0.04 again: 0; ~a9 at 0.32 s, 8 frames: 1; a10: 0.
        {"holes of a picture each, the sound a frame behind", "KavavavavaVavavaVava", true, 320,
         "Kavavavavaeavavaeava", {10, 2, 0, 1, 0, 0, 0, 10, 0}},
        // a4 at 0.24 s behind 9 frames: ahead -0.12, below the lead 0 and
        // all it ever was: 0.12 s of silence, one chunk of 960 bytes of 128.
        {"a hole that took sound and left pictures", "aKvvavvvAvvvavvva", true, 960, "aKvvavvvvvvsavvva",
         {12, 0, 0, 1, 0, 0, 0, 4, 0}},
        // Chunks of 160 bytes (0.02 s), two a picture: ahead -0.02 and 0
        // by turns, lead -0.01. The sound of three pictures lost: a6 at
        // 0.10 s behind 6 frames, ahead -0.14: 0.13 s of silence, 1040
        // bytes, in chunks of a frame's 320 (longer than the chunk behind
        // the gap): 320, 320, 320 and 80.
        {"silence a frame's time a chunk", "aKaavaavAAvAAvAAvaavaava", true, 160, "aKaavaavvvvssssaavaava",
         {8, 0, 0, 1, 0, 0, 0, 10, 0}},
        // Sound and pictures lost alike: a5 in step, nothing.
        {"a hole that took both", "aKvvavvvAVVVavvva", true, 960, "aKvvavvvavvva", {9, 0, 0, 1, 0, 0, 0, 4, 0}},
        // Undated sound first at the start of the movi list: the muxer's
        // preload, both streams start at once.
        {"undated sound first", "aaaKvavav", false, 480, "aaaKvavav", {4, 0, 0, 1, 0, 0, 0, 5, 0}},
        // The same behind a hole that took the start of the data: 0.06 s
        // chunks, before K 0.18 s, the last 0.06: (0.18 - 0.03) / 0.04 +
        // 0.5 = 4.25: 4 empty frames; dwStart 0.
        {"undated sound first behind a hole", "VVaaaKvavav", false, 480, "aaaeeeeKvavav", {8, 4, 0, 1, 0, 0, 0, 5, 0}},
        // Undated, first after 4 frames: (4 - 1.5) x 0.04 s x 8000 = 800.
        {"undated sound behind four pictures", "KvvvavavKa", false, 320, "KvvvavavKa", {7, 0, 0, 2, 0, 0, 0, 3, 0},
         800},
        {"undated sound behind one picture", "Kavav", false, 320, "Kavav", {3, 0, 0, 1, 0, 0, 0, 2, 0}},
        {"damaged and no frames left out, one of no bytes kept", "Kavazavanav0a", true, 320, "Kavaavaavea",
         {5, 0, 1, 1, 1, 1, 0, 6, 0}},
        {"the input shrinks into the last picture", "KavavaKv", true, 320, "KavavaK", {4, 0, 0, 2, 0, 0, 1, 3, 0}, 0,
         10},
        {"the input shrinks into the last sound", "KavavaKva", true, 320, "KavavaKv", {5, 0, 0, 2, 0, 0, 0, 3, 1}, 0,
         10},
        {"the writer's chunk limit", "KavavavaKava", true, 320, "Kavava", {3, 0, 0, 1, 0, 0, 0, 3, 0}, 0, 0, 6,
         run_outcome::frame_limit},
        {"the chunk limit among the empty frames", "aKvvavvvaVVVavvva", true, 960, "aKvvavvvaee",
         {8, 2, 0, 1, 0, 0, 0, 3, 0}, 0, 0, 11, run_outcome::frame_limit},
    };
    plan_overrides undated;
    undated.audio_format_given = true;
    undated.audio_channels = 1;
    undated.audio_bits = 8;
    undated.audio_rate = 8000;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const built in = make_file(r.layout, r.dated, r.sound_bytes);
        byte_source whole = memory_byte_source(in.file.data(), in.file.size());
        rebuild_input input = learn_input(whole, r.dated ? plan_overrides{} : undated);
        ASSERT_EQ(input.plan.layout.streams.size(), 2u);
        ASSERT_EQ(input.plan.audio.size(), 1u);
        ASSERT_EQ(input.plan.audio[0].start_from_video, !r.dated);
        if (r.max_chunks > 0) input.plan.layout.limits.max_frames = r.max_chunks;

        test::temp_dir dir;
        const std::string path = dir / "out.avi";
        auto writer = vavi_open_streams(path, input.plan.layout);
        ASSERT_TRUE(writer);
        byte_source source = memory_byte_source(in.file.data(), in.file.size() - r.cut);
        const copy_result copy = copy_chunks(source, input, *writer);
        ASSERT_EQ(vavi_close(std::move(writer)), 0);

        EXPECT_EQ(copy.outcome, r.outcome);
        EXPECT_EQ(copy.frames, r.c.frames);
        EXPECT_EQ(copy.filled, r.c.filled);
        EXPECT_EQ(copy.empty, r.c.empty);
        EXPECT_EQ(copy.keys, r.c.keys);
        EXPECT_EQ(copy.keys_from_index, 0);
        EXPECT_EQ(copy.damaged, r.c.damaged);
        EXPECT_EQ(copy.no_frame, r.c.no_frame);
        // Chunks that a memory source cannot give are past its end: with
        // the input cut for the copy, they are those an input that shrank
        // since the first pass lost.
        const bool shrank = r.cut > 0;
        EXPECT_EQ(shrank ? copy.input_shrank : copy.unreadable, r.c.unreadable);
        EXPECT_EQ(shrank ? copy.unreadable : copy.input_shrank, 0);
        ASSERT_EQ(copy.audio.size(), 1u);
        EXPECT_EQ(copy.audio[0].chunks, r.c.sound);
        EXPECT_EQ(shrank ? copy.audio[0].input_shrank : copy.audio[0].unreadable, r.c.sound_unreadable);
        EXPECT_EQ(shrank ? copy.audio[0].unreadable : copy.audio[0].input_shrank, 0);

        const bytes out = test::read_bytes(path);
        const avi_check::report check = avi_check::check_avi(out, avi_check::layout::any);
        ASSERT_TRUE(check.ok()) << check.describe();
        EXPECT_EQ(letters(check, out), r.written);
        EXPECT_EQ(copy.audio[0].silent, std::count(r.written.begin(), r.written.end(), 's'));
        EXPECT_EQ(check.frames.size(), static_cast<std::size_t>(copy.frames));
        ASSERT_EQ(check.streams.size(), 2u);
        EXPECT_EQ(check.streams[1].start, r.sound_start);
        // Every chunk with bytes is the input's, byte for byte, in order.
        std::size_t next = 0;
        for (const avi_check::chunk_ref& c : check.chunks) {
            if (c.size == 0 || silent(out, c)) continue;
            ASSERT_LT(next, in.copied.size());
            const bytes data(out.begin() + static_cast<std::ptrdiff_t>(c.offset),
                             out.begin() + static_cast<std::ptrdiff_t>(c.offset + c.size));
            EXPECT_EQ(data, in.copied[next]) << "chunk " << next;
            ++next;
        }
    }
}

TEST(CopyPass, AHoleBeforeARecordListIsAHole) {
    // Ten "LIST rec " records of a sound chunk and a picture; damage took
    // the pictures of the sixth and seventh, which end their records. Lead
    // 0; a7 at 0.24 s behind 5 frames: 1.5, one empty frame; a8 the same.
    std::mt19937_64 rng(3);
    riff::builder f;
    begin_file(f, true);
    std::vector<std::size_t> lost;
    for (int i = 0; i < 10; ++i) {
        f.begin("LIST", "rec ");
        f.add("01wb", bytes(320, 0x85));
        std::size_t at = f.add("00dc", vop(300, i == 0, rng));
        if (i == 5 || i == 6) lost.push_back(at);
        f.end();
    }
    f.end();
    f.end();
    damage(f, lost);
    byte_source source = memory_byte_source(f.b.data(), f.b.size());
    const rebuild_input input = learn_input(source, {});
    test::temp_dir dir;
    auto writer = vavi_open_streams(dir / "out.avi", input.plan.layout);
    ASSERT_TRUE(writer);
    const copy_result copy = copy_chunks(source, input, *writer);
    ASSERT_EQ(vavi_close(std::move(writer)), 0);
    const avi_check::report check = avi_check::check_avi(test::read_bytes(dir / "out.avi"), avi_check::layout::any);
    ASSERT_TRUE(check.ok()) << check.describe();
    EXPECT_EQ(letters(check, test::read_bytes(dir / "out.avi")), "aKavavavavaeaeavavav");
    EXPECT_EQ(copy.filled, 2);
}

// Video alone, so that the copy hands small frames to the writer in runs:
// frames of 0 to 40 bytes, key and delta VOPs, a few bytes that are no VOP,
// and chunks that are no frame at all.
struct small_frames {
    bytes file;
    std::vector<bytes> frames;
    std::vector<std::int64_t> offsets;  // of each frame's chunk header
};

small_frames make_small_frames(int count, std::uint64_t seed) {
    small_frames s;
    std::mt19937_64 rng(seed);
    riff::builder f;
    begin_file(f, false);
    for (int i = 0; i < count; ++i) {
        const unsigned pick = static_cast<unsigned>(rng() % 20);
        bytes b = pick == 0   ? bytes{}
                  : pick == 1 ? bytes(12, 0x85)  // no VOP: left out
                  : pick < 5  ? bytes(1 + rng() % 4, static_cast<unsigned char>(0x80 | rng()))
                  : pick < 18 ? vop(5 + rng() % 12, rng() % 7 == 0, rng)
                              : vop(17 + rng() % 24, rng() % 2 == 0, rng);
        s.offsets.push_back(static_cast<std::int64_t>(f.chunks[f.add("00dc", b)].offset));
        s.frames.push_back(b);
    }
    f.end();
    f.end();
    s.file = f.b;
    return s;
}

// What vavi_add_chunk writes, one call a frame, for the frames of `s` that
// a copy keeps, but for those `lost` names; `kept` counts them.
template <class Lost>
bytes written_one_by_one(const small_frames& s, const rebuild_input& input, const std::string& path, Lost lost,
                         std::int64_t& kept, const std::vector<key_flag>& indexed = {}) {
    auto one_by_one = vavi_open_streams(path, input.plan.layout);
    EXPECT_TRUE(one_by_one);
    if (!one_by_one) return {};
    kept = 0;
    for (std::size_t i = 0; i < s.frames.size(); ++i) {
        const bytes& b = s.frames[i];
        if (lost(i)) continue;
        const frame_check c = check_video_frame(input.plan.video.codec, b.data(), b.size(),
                                                indexed.empty() ? key_flag::unknown : indexed[i], false);
        if (c.verdict == frame_verdict::damaged || c.verdict == frame_verdict::no_frame) continue;
        EXPECT_EQ(vavi_add_chunk(*one_by_one, 0, b.data(), static_cast<std::int32_t>(b.size()), c.key),
                  vavi_add_result::added);
        ++kept;
    }
    EXPECT_EQ(vavi_close(std::move(one_by_one)), 0);
    return test::read_bytes(path);
}

// The copy of `input` from `source` into a file at `path`, read back; with
// `behind`, through a writer thread.
bytes copied(byte_source& source, const rebuild_input& input, const std::string& path, copy_result& r,
             bool behind = false) {
    auto writer = vavi_open_streams(path, input.plan.layout);
    EXPECT_TRUE(writer);
    if (!writer) return {};
    const vavi_output out = vavi_output_of(*writer);
    std::unique_ptr<write_behind> thread;
    if (behind) {
        thread = std::make_unique<write_behind>(out.file, out.buffer_size, 3);
        vavi_attach_sink(*writer, *thread);
    }
    r = copy_chunks(source, input, *writer);
    EXPECT_EQ(vavi_close(std::move(writer)), 0);
    return test::read_bytes(path);
}

TEST(CopyPass, ACopyThatFreesTheChunkListWritesTheSameFile) {
    // Enough chunks for the list to be freed behind the copy many times
    // over: the file is byte for byte that of a copy that keeps the list.
    // With sound between the pictures, and of small frames alone, which the
    // copy takes in runs of tens of thousands.
    std::mt19937_64 rng(11);
    riff::builder f;
    begin_file(f, true);
    for (int i = 0; i < 300000; ++i) {
        if (i % 3 == 0) {
            f.add("01wb", bytes(1 + rng() % 7, 0x85));
        } else {
            f.add("00dc", vop(1 + rng() % 9, i % 90 == 1, rng));
        }
    }
    f.end();
    f.end();
    const bytes inputs[] = {f.b, make_small_frames(300000, 13).file};
    for (const bytes& in : inputs) {
        byte_source source = memory_byte_source(in.data(), in.size());
        rebuild_input input = learn_input(source, {});
        ASSERT_GT(input.knowledge.chunks.size(), 299000u);
        test::temp_dir dir;
        bytes files[2];
        copy_result copies[2];
        for (int once = 0; once < 2; ++once) {
            auto writer = vavi_open_streams(dir / "out.avi", input.plan.layout);
            ASSERT_TRUE(writer);
            progress_meter silent;
            copies[once] = once ? copy_chunks_once(source, input, *writer, silent) : copy_chunks(source, input, *writer);
            ASSERT_EQ(vavi_close(std::move(writer)), 0);
            files[once] = test::read_bytes(dir / "out.avi");
        }
        EXPECT_EQ(files[1], files[0]);
        EXPECT_EQ(copies[1].frames, copies[0].frames);
        EXPECT_EQ(copies[1].keys, copies[0].keys);
        EXPECT_EQ(copies[1].filled, copies[0].filled);
        EXPECT_GT(copies[0].frames, 190000);
    }
}

TEST(CopyPass, SmallFramesWriteWhatTheWriterWritesOneByOne) {
    // The file must be byte for byte what vavi_add_chunk writes for the
    // frames the copy keeps, one call each, across many output buffers and
    // index blocks.
    const small_frames s = make_small_frames(400000, 23);
    byte_source source = memory_byte_source(s.file.data(), s.file.size());
    rebuild_input input = learn_input(source, {});
    ASSERT_EQ(input.knowledge.chunks.size(), s.frames.size());
    ASSERT_EQ(input.plan.layout.streams.size(), 1u);
    test::temp_dir dir;
    copy_result r;
    const bytes out = copied(source, input, dir / "copied.avi", r);
    std::int64_t kept = 0;
    const bytes expected = written_one_by_one(s, input, dir / "one_by_one.avi", [](std::size_t) { return false; }, kept);
    EXPECT_EQ(r.frames, kept);
    EXPECT_GT(kept, 350000);
    EXPECT_GT(r.keys, 0);
    EXPECT_LT(r.keys, kept);
    EXPECT_TRUE(out == expected);
    // With the key flags of an index, which the copy then takes.
    std::mt19937 rng(29);
    std::vector<key_flag> indexed(s.frames.size());
    for (std::size_t i = 0; i < indexed.size(); ++i) {
        indexed[i] = rng() % 5 == 0 ? key_flag::key : key_flag::delta;
        input.knowledge.chunks.set_key(i, indexed[i]);
    }
    input.plan.video.index_flags_keys = true;
    copy_result flagged;
    const bytes out_flagged = copied(source, input, dir / "flagged.avi", flagged);
    const bytes expected_flagged =
        written_one_by_one(s, input, dir / "flagged_one_by_one.avi", [](std::size_t) { return false; }, kept, indexed);
    EXPECT_EQ(flagged.frames, kept);
    EXPECT_GT(flagged.keys_from_index, kept / 2);  // the frames whose bitstream does not tell
    EXPECT_TRUE(out_flagged == expected_flagged);
    EXPECT_FALSE(out_flagged == out);
}

TEST(CopyPass, AWriterThreadWritesTheSameFile) {
    // Behind a copy of the video alone the writer writes the idx1 ahead,
    // where the chunk list says the movi list ends: exactly there when
    // every frame is kept, short of it when some are left out.
    std::mt19937_64 rng(37);
    riff::builder f;
    begin_file(f, false);
    for (int i = 0; i < 150000; ++i) f.add("00dc", vop(5 + rng() % 12, i % 50 == 0, rng));
    f.end();
    f.end();
    const bytes inputs[] = {f.b, make_small_frames(150000, 17).file};
    for (const bytes& in : inputs) {
        byte_source source = memory_byte_source(in.data(), in.size());
        const rebuild_input input = learn_input(source, {});
        ASSERT_EQ(input.plan.layout.streams.size(), 1u);
        test::temp_dir dir;
        copy_result alone, behind;
        const bytes plain = copied(source, input, dir / "alone.avi", alone);
        const bytes threaded = copied(source, input, dir / "behind.avi", behind, true);
        EXPECT_GT(alone.frames, 100000);
        EXPECT_EQ(behind.frames, alone.frames);
        EXPECT_TRUE(threaded == plain) << threaded.size() << " bytes against " << plain.size();
        const avi_check::report check = avi_check::check_avi(threaded, avi_check::layout::any);
        EXPECT_TRUE(check.ok()) << check.describe();
        EXPECT_EQ(check.frames.size(), static_cast<std::size_t>(alone.frames));
    }
}

TEST(CopyPass, SmallFramesKeepToTheBytesTheSourceHoldsAndLost) {
    // The copy takes runs of small frames from the bytes the source holds
    // behind a frame, and asks whether any of them was read as NUL bytes
    // once for all: through windows of a few pages, frames across a
    // window's end must be read whole; with bytes lost here and there, each
    // frame whose payload they touch is left out, and only those.
    const small_frames s = make_small_frames(120000, 41);
    test::temp_dir dir;
    test::write_bytes(dir / "in.avi", s.file);
    byte_source memory = memory_byte_source(s.file.data(), s.file.size());
    rebuild_input input = learn_input(memory, {});
    ASSERT_EQ(input.knowledge.chunks.size(), s.frames.size());
    copy_result whole;
    const bytes from_memory = copied(memory, input, dir / "memory.avi", whole);
    for (std::size_t window : {std::size_t{8192}, std::size_t{16384}, std::size_t{65536}}) {
        byte_source file = open_byte_source(dir / "in.avi", window);
        copy_result r;
        EXPECT_TRUE(copied(file, input, dir / "file.avi", r) == from_memory) << window;
        EXPECT_EQ(r.frames, whole.frames) << window;
        EXPECT_EQ(r.keys, whole.keys) << window;
    }
    // Lost bytes: stretches of 1 to 40 bytes, sorted and apart, some
    // inside payloads, some over headers or between chunks.
    std::mt19937_64 rng(43);
    byte_source holed = memory_byte_source(s.file.data(), s.file.size());
    for (std::int64_t at = 4096; at + 64 < static_cast<std::int64_t>(s.file.size());
         at += 64 + static_cast<std::int64_t>(rng() % 30000)) {
        holed.holes.push_back({at, 1 + static_cast<std::int64_t>(rng() % 40)});
    }
    ASSERT_GT(holed.holes.size(), 50u);
    auto lost = [&](std::size_t i) {
        const std::int64_t from = s.offsets[i] + 8, to = from + static_cast<std::int64_t>(s.frames[i].size());
        if (from == to) return false;
        for (const read_hole& h : holed.holes) {
            if (h.offset < to && h.offset + h.length > from) return true;
        }
        return false;
    };
    std::int64_t lost_frames = 0;
    for (std::size_t i = 0; i < s.frames.size(); ++i) lost_frames += lost(i) ? 1 : 0;
    ASSERT_GT(lost_frames, 20);
    copy_result r;
    const bytes out = copied(holed, input, dir / "holed.avi", r);
    std::int64_t kept = 0;
    const bytes expected = written_one_by_one(s, input, dir / "expected.avi", lost, kept);
    EXPECT_EQ(r.unreadable, lost_frames);
    EXPECT_EQ(r.frames, kept);
    EXPECT_TRUE(out == expected);
}

TEST(BlockVector, ReleasingTheFrontKeepsTheRestAndTheSize) {
    // Blocks of four records: release points inside, at and around the
    // block ends, past the end, and backwards (which frees nothing more).
    const std::vector<std::vector<std::size_t>> rows = {
        {0}, {3}, {4}, {5}, {8, 4}, {9, 13}, {39}, {40}, {41, 1000}, {7, 7, 11, 2, 26},
    };
    for (const auto& points : rows) {
        block_vector<int, 4> v;
        for (int i = 0; i < 41; ++i) v.push_back(i * 3);
        std::size_t freed = 0;
        for (std::size_t at : points) {
            v.release_before(at);
            freed = std::max(freed, std::min<std::size_t>(at, 41) / 4 * 4);
        }
        ASSERT_EQ(v.size(), 41u);
        for (std::size_t i = freed; i < v.size(); ++i) EXPECT_EQ(v[i], static_cast<int>(i) * 3) << i;
        v.push_back(7);
        EXPECT_EQ(v.back(), 7);
        v.clear();
        v.push_back(1);
        v.release_before(0);
        EXPECT_EQ(v.front(), 1);
    }
}

}  // namespace
