// avirebuild's input read by a thread ahead of its passes: the reader's
// blocks with the end of the one before carried in front of them, and the
// byte source on them held against the byte source that reads for itself,
// read by read and pass by pass. The two may read in other pieces, never
// give other bytes or other results.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "avi/vesk_avi.h"
#include "base/pass_threads.h"
#include "base/read_ahead.h"
#include "rebuild/byte_source.h"
#include "rebuild/copy_pass.h"
#include "rebuild/first_pass.h"
#include "riff_builder.h"
#include "test_support.h"

namespace {

using test::bytes;

// A tuning with a reader ahead whose blocks are `block` bytes.
pass_tuning ahead_tuning(std::size_t block) {
    pass_tuning t;
    t.threads = 3;
    t.block_size = std::max<std::size_t>(block / read_ahead_block_factor, 1);
    return t;
}

TEST(ReadAhead, CarriesTheEndOfTheBlockInHandInFrontOfTheNext) {
    test::temp_dir dir;
    const bytes data = test::random_bytes(100000, 21);
    test::write_bytes(dir.path / "in.bin", data);
    platform::file_handle f = platform::open_file(dir / "in.bin", "rb");
    ASSERT_TRUE(f);
    struct row {
        std::size_t block, headroom, carry;
        std::int64_t start, end;
    };
    const row rows[] = {
        {4096, 0, 100, 0, -1},          // no room: nothing carried
        {4096, 1000, 100, 0, -1},       // less than the room
        {4096, 1000, 5000, 3, -1},      // more than the room: the room's worth
        {1000, 3000, 2500, 0, -1},      // more than a block: from the block carried before too
        {7000, 7000, 7000, 0, 50001},   // a whole block, and an end short of the file's
        {7000, 100, 50, 49999, 50001},  // a block of two bytes, within the end
        {100000, 10, 10, 0, -1},        // the whole file in one block
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "block " << r.block << ", room " << r.headroom << ", carry " << r.carry
                                        << ", from " << r.start << " to " << r.end);
        read_ahead ahead(f.get(), r.start, r.block, 3, r.headroom, r.end);
        const std::int64_t end = r.end >= 0 ? r.end : static_cast<std::int64_t>(data.size());
        std::int64_t at = r.start;        // where the next block's own bytes start
        std::size_t held = 0;             // bytes of the block in hand
        for (block_feed::block b = ahead.next_carrying(r.carry); b.size > 0; b = ahead.next_carrying(r.carry)) {
            const std::size_t expected = held == 0 ? 0 : std::min({r.carry, r.headroom, held});
            ASSERT_EQ(b.carried, expected);
            ASSERT_GT(b.size, b.carried);
            ASSERT_LE(b.size - b.carried, r.block);
            const std::int64_t first = at - static_cast<std::int64_t>(b.carried);
            ASSERT_EQ(std::memcmp(b.data, data.data() + first, b.size), 0);
            at += static_cast<std::int64_t>(b.size - b.carried);
            held = b.size;
        }
        EXPECT_EQ(at, end) << "the blocks end where the file or the end asked for does";
        EXPECT_EQ(ahead.next_carrying(r.carry).size, 0u) << "the end stays the end";
    }
}

// Bytes read from `s` the way `op` picks, against `data`: a span (at
// least as long as asked, at most to the end), a copy or a comparison.
struct read_op {
    int kind;  // 0 span, 1 copy, 2 compare, 3 follow
    std::int64_t at;
    std::size_t length;
};

// What one read gave, to hold two sources against each other.
struct read_result {
    std::size_t length = 0;
    bool equal = false;
};

read_result run_op(byte_source& s, const read_op& op, const bytes& data) {
    read_result r;
    const std::size_t left =
        op.at >= 0 && op.at < static_cast<std::int64_t>(data.size()) ? data.size() - static_cast<std::size_t>(op.at) : 0;
    switch (op.kind) {
        case 0: {
            byte_span span = bytes_at(s, op.at, op.length);
            r.length = span.length;
            r.equal = span.length <= left && (span.length == 0 || std::memcmp(span.data, data.data() + op.at, span.length) == 0);
            // At least what was asked, up to half the window (8 KiB here).
            r.equal = r.equal && span.length >= std::min({op.length, left, std::size_t{8192}});
            // The length itself may differ between the two sources.
            r.length = 0;
            break;
        }
        case 1: {
            bytes got(op.length);
            r.length = copy_bytes(s, op.at, got.data(), op.length);
            r.equal = r.length == std::min(op.length, left) &&
                      (r.length == 0 || std::memcmp(got.data(), data.data() + op.at, r.length) == 0);
            break;
        }
        case 2: {
            // True exactly where the input holds those bytes there.
            const bool there = op.at >= 0 && op.length <= left;
            const bytes expected = there ? bytes(data.begin() + op.at, data.begin() + op.at + static_cast<std::ptrdiff_t>(op.length))
                                         : bytes(op.length, 0);
            r.equal = bytes_equal(s, op.at, expected.data(), op.length) == there;
            r.length = op.length;
            break;
        }
        default:
            follow(s, op.at);
            r.equal = true;
            break;
    }
    return r;
}

TEST(ByteSourceReadingAhead, EveryReadGivesTheBytesOfTheSourceThatReadsForItself) {
    // A pass's reads: forward spans and copies with looks ahead and behind,
    // steps of a walk, a jump back to the start and far ahead, reads past
    // the end; over blocks smaller and larger than the window.
    test::temp_dir dir;
    const bytes data = test::random_bytes(3000000, 22);
    test::write_bytes(dir.path / "in.bin", data);
    std::mt19937_64 rng(23);
    std::vector<read_op> ops;
    std::int64_t at = 0;
    for (int i = 0; i < 20000; ++i) {
        const unsigned pick = static_cast<unsigned>(rng() % 100);
        if (pick < 2) {
            at = static_cast<std::int64_t>(rng() % data.size());  // anywhere
        } else if (pick < 3) {
            at = 0;
        } else {
            at += static_cast<std::int64_t>(rng() % 3000);
        }
        if (at >= static_cast<std::int64_t>(data.size()) + 50) at = 0;
        const unsigned kind = static_cast<unsigned>(rng() % 4);
        std::size_t length = rng() % 5 == 0 ? rng() % 40000 : rng() % 64;
        std::int64_t where = at;
        if (kind == 1 || kind == 2) {
            // A look near the walk: ahead, behind, or further off.
            where += static_cast<std::int64_t>(rng() % 20000) - 5000;
            if (kind == 2) length = std::min<std::size_t>(length, 200);
        }
        ops.push_back({static_cast<int>(kind), where, length});
    }
    // The source that reads for itself, and the ones that read ahead.
    byte_source plain = open_byte_source(dir / "in.bin", 16384);
    std::vector<read_result> want;
    for (const read_op& op : ops) want.push_back(run_op(plain, op, data));
    for (std::size_t block : {std::size_t{1}, std::size_t{4096}, std::size_t{20000}, std::size_t{1} << 20}) {
        SCOPED_TRACE(testing::Message() << "blocks of " << block);
        byte_source s = open_byte_source(dir / "in.bin", 16384);
        reading_ahead ahead(s, ahead_tuning(block));
        ASSERT_NE(s.ahead_block, 0u);
        for (std::size_t i = 0; i < ops.size(); ++i) {
            const read_result got = run_op(s, ops[i], data);
            ASSERT_TRUE(got.equal) << "read " << i << " (" << ops[i].kind << " at " << ops[i].at << ", " << ops[i].length << ")";
            ASSERT_EQ(got.length, want[i].length) << "read " << i;
        }
        EXPECT_EQ(s.error, 0);
    }
}

TEST(ByteSourceReadingAhead, APassFromStartToEndReadsEachByteOnce) {
    test::temp_dir dir;
    const bytes data = test::random_bytes(2500000, 24);
    test::write_bytes(dir.path / "in.bin", data);
    for (std::size_t block : {std::size_t{8192}, std::size_t{65536}, std::size_t{1} << 20}) {
        byte_source s = open_byte_source(dir / "in.bin", 65536);
        reading_ahead ahead(s, ahead_tuning(block));
        // Spans that end short of the window's end, as a scanner's do, and
        // copies of chunks that cross the blocks' edges.
        std::int64_t at = 0;
        bytes chunk(30000);
        while (at < static_cast<std::int64_t>(data.size())) {
            if ((at / 7) % 2 == 0) {
                byte_span span = bytes_at(s, at, 20000);
                ASSERT_GT(span.length, 0u);
                ASSERT_EQ(std::memcmp(span.data, data.data() + at, span.length), 0);
                at += static_cast<std::int64_t>(std::min<std::size_t>(span.length, 25000)) - 7;
            } else {
                const std::size_t n = copy_bytes(s, at, chunk.data(), chunk.size());
                ASSERT_GT(n, 0u);
                ASSERT_EQ(std::memcmp(chunk.data(), data.data() + at, n), 0);
                at += static_cast<std::int64_t>(n);
            }
        }
        EXPECT_EQ(s.bytes_read, static_cast<std::int64_t>(data.size())) << "blocks of " << block;
    }
}

TEST(ByteSourceReadingAhead, TheWindowFollowsAWalkOnlyOverDenseChunks) {
    // A walk that looks at each header and then follows it: over chunks of
    // a few bytes the reader's blocks hold every header (the file read
    // once, in blocks); over chunks of 40 KB, with a few small ones among
    // them, a page a header is read and the reader stays where it is.
    test::temp_dir dir;
    const bytes data = test::random_bytes(6 << 20, 26);
    test::write_bytes(dir.path / "in.bin", data);
    struct row {
        const char* name;
        std::vector<std::int64_t> steps;  // repeated to the end of the file
        bool whole;                       // read once, in blocks; else far less
    };
    const row rows[] = {
        {"tiny chunks", {13}, true},
        {"chunks of 3 KB", {3000}, true},
        {"frames of 40 KB with sound between", {40000, 600, 600}, false},
        {"frames of 200 KB", {200000}, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        byte_source s = open_byte_source(dir / "in.bin");
        reading_ahead ahead(s, ahead_tuning(1 << 20));
        unsigned char head[12];
        std::size_t step = 0;
        for (std::int64_t at = 0; at + 12 <= static_cast<std::int64_t>(data.size()); at += r.steps[step++ % r.steps.size()]) {
            ASSERT_EQ(copy_bytes(s, at, head, sizeof head), sizeof head);
            ASSERT_EQ(std::memcmp(head, data.data() + at, sizeof head), 0);
            follow(s, at);
        }
        if (r.whole) {
            EXPECT_GE(s.bytes_read, static_cast<std::int64_t>(data.size()) - (1 << 20));
            EXPECT_LE(s.bytes_read, static_cast<std::int64_t>(data.size()) + (2 << 20));
        } else {
            EXPECT_LT(s.bytes_read, static_cast<std::int64_t>(data.size()) / 2);
        }
    }
}

TEST(ByteSourceReadingAhead, FollowingABatchIsFollowingEachOfItsOffsets) {
    // The same walks followed offset by offset and a batch at a time, with
    // the largest step of each batch told (the count of steps into another
    // page then taken from its ends where every step is under a page): the
    // same counts, the same reads, the same window after every batch.
    test::temp_dir dir;
    const bytes data = test::random_bytes(6 << 20, 27);
    test::write_bytes(dir.path / "in.bin", data);
    const std::vector<std::vector<std::int64_t>> walks = {
        {13}, {8, 9, 21, 4095}, {4096, 13}, {4097, 4095, 13}, {4095, 4097}, {3000}, {600, 600, 40000}, {1, 4095, 4095, 2}};
    std::mt19937 rng(5);
    for (const std::vector<std::int64_t>& steps : walks) {
        SCOPED_TRACE(steps.front());
        byte_source one = open_byte_source(dir / "in.bin");
        byte_source batched = open_byte_source(dir / "in.bin");
        reading_ahead ahead_one(one, ahead_tuning(1 << 20));
        reading_ahead ahead_batched(batched, ahead_tuning(1 << 20));
        std::vector<std::int64_t> batch;
        std::size_t step = 0;
        unsigned char head[12];
        for (std::int64_t at = 0; at + 12 <= static_cast<std::int64_t>(data.size());) {
            batch.clear();
            std::int64_t widest = 0;
            const std::size_t n = 1 + rng() % 300;
            for (; batch.size() < n && at + 12 <= static_cast<std::int64_t>(data.size());
                 at += steps[step++ % steps.size()]) {
                if (!batch.empty()) widest = std::max(widest, at - batch.back());
                batch.push_back(at);
            }
            // Each header looked at, then the batch followed, as the walk does.
            for (std::int64_t b : batch) {
                ASSERT_EQ(copy_bytes(one, b, head, sizeof head), sizeof head);
                ASSERT_EQ(copy_bytes(batched, b, head, sizeof head), sizeof head);
            }
            for (std::int64_t b : batch) follow(one, b);
            follow_each(batched, batch.size(), [&](std::size_t i) { return batch[i]; }, std::max<std::int64_t>(widest, 1));
            ASSERT_EQ(batched.follow_steps, one.follow_steps) << "at " << at;
            ASSERT_EQ(batched.follow_last, one.follow_last) << "at " << at;
            ASSERT_EQ(batched.window_offset, one.window_offset) << "at " << at;
            ASSERT_EQ(batched.bytes_read, one.bytes_read) << "at " << at;
        }
    }
}

// Both passes over `file`, reading for themselves or ahead with `tuning`:
// what the walk listed, the plan's layout, the copy's counts and the file
// written, as text and bytes to compare.
struct rebuilt {
    std::string listed;
    std::string counts;
    bytes written;
};

rebuilt rebuild_with(const test::temp_dir& dir, const bytes& file, const pass_tuning& tuning, std::size_t window) {
    test::write_bytes(dir.path / "in.avi", file);
    byte_source source = open_byte_source(dir / "in.avi", window);
    progress_meter silent;
    rebuild_input input = learn_input(source, {}, silent, tuning);
    rebuilt r;
    for (const stream_chunk& c : input.knowledge.chunks) {
        r.listed += std::to_string(c.offset) + ":" + std::to_string(c.size) + ":" + std::to_string(c.stream) + ":" +
                    std::to_string(static_cast<int>(c.kind)) + ":" + std::to_string(static_cast<int>(c.key)) +
                    (c.resynced ? "r" : "") + (c.loose_end ? "l" : "") + " ";
    }
    r.listed += "skipped " + std::to_string(input.knowledge.skipped_bytes) + " in " +
                std::to_string(input.knowledge.stretch_count) + ", idx1 " + std::to_string(input.knowledge.idx1_entries);
    if (input.plan.video.input_stream < 0) return r;
    auto writer = vavi_open_streams(dir / "out.avi", input.plan.layout);
    if (!writer) return r;
    copy_result copy;
    {
        reading_ahead ahead(source, tuning);
        copy = copy_chunks(source, input, *writer, silent);
    }
    EXPECT_EQ(vavi_close(std::move(writer)), 0);
    r.counts = std::to_string(copy.frames) + " " + std::to_string(copy.keys) + " " + std::to_string(copy.filled) + " " +
               std::to_string(copy.damaged) + " " + std::to_string(copy.no_frame) + " " + std::to_string(copy.unreadable);
    for (const audio_copy& a : copy.audio) r.counts += " " + std::to_string(a.chunks) + "/" + std::to_string(a.silent);
    r.written = test::read_bytes(dir / "out.avi");
    return r;
}

TEST(ByteSourceReadingAhead, BothPassesGiveWhatThePlainReadsGive) {
    // Files whose walk goes in step, scans through holes and zeroed
    // headers, steps over dense tiny chunks and reads its index at the end.
    std::vector<std::pair<std::string, bytes>> files;
    {
        riff::avi_options o;
        o.frames = 400;
        files.push_back({"intact", riff::make_avi(o).file.b});
    }
    {
        riff::avi_options o;
        o.frames = 400;
        o.index = riff::index_offsets::absolute;
        o.seed = 5;
        bytes b = riff::make_avi(o).file.b;
        // The header list, and three stretches of the movi list, zeroed.
        std::fill(b.begin(), b.begin() + 2000, 0);
        for (std::size_t at : {b.size() / 4, b.size() / 2, b.size() * 3 / 4}) {
            std::fill(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + 9000), 0);
        }
        files.push_back({"zeroed header and holes", b});
    }
    {
        riff::avi_options o;
        o.frames = 30000;
        o.min_frame = 1;
        o.max_frame = 12;
        o.seed = 6;
        files.push_back({"tiny chunks", riff::make_avi(o).file.b});
    }
    {
        riff::avi_options o;
        o.frames = 300;
        o.seed = 7;
        bytes b = riff::make_avi(o).file.b;
        // Random bytes over a tenth of it, and the end cut off.
        std::mt19937_64 rng(8);
        for (std::size_t i = b.size() / 3; i < b.size() / 3 + b.size() / 10; ++i) b[i] = static_cast<unsigned char>(rng());
        b.resize(b.size() * 9 / 10);
        files.push_back({"random bytes inside, cut off", b});
    }
    test::temp_dir dir;
    for (const auto& [name, file] : files) {
        SCOPED_TRACE(name);
        const rebuilt plain = rebuild_with(dir, file, pass_tuning{}, 16384);
        ASSERT_FALSE(plain.written.empty());
        for (std::size_t block : {std::size_t{4096}, std::size_t{50000}, std::size_t{1} << 20}) {
            SCOPED_TRACE(testing::Message() << "blocks of " << block);
            const rebuilt ahead = rebuild_with(dir, file, ahead_tuning(block), 16384);
            EXPECT_EQ(ahead.listed, plain.listed);
            EXPECT_EQ(ahead.counts, plain.counts);
            EXPECT_TRUE(ahead.written == plain.written) << "another file was written";
        }
    }
}

TEST(ByteSourceReadingAhead, OnlyAFileWithThreadsToSpareReadsAhead) {
    test::temp_dir dir;
    const bytes data = test::random_bytes(100000, 25);
    test::write_bytes(dir.path / "in.bin", data);
    byte_source memory = memory_byte_source(data.data(), data.size());
    byte_source two = open_byte_source(dir / "in.bin");
    {
        reading_ahead on_memory(memory, ahead_tuning(4096));
        pass_tuning writer_only;
        writer_only.threads = 2;
        reading_ahead on_two(two, writer_only);
        EXPECT_EQ(memory.ahead_block, 0u);
        EXPECT_EQ(two.ahead_block, 0u);
        EXPECT_EQ(bytes_at(memory, 5000, 10).length, data.size() - 5000);
        EXPECT_GE(bytes_at(two, 5000, 10).length, 10u);
        EXPECT_FALSE(two.ahead) << "no reader thread";
    }
    byte_source three = open_byte_source(dir / "in.bin");
    {
        reading_ahead on_three(three, ahead_tuning(4096));
        EXPECT_GE(bytes_at(three, 5000, 10).length, 10u);
        EXPECT_TRUE(three.ahead);
    }
    EXPECT_FALSE(three.ahead) << "the reader ends with the pass";
    EXPECT_EQ(three.ahead_block, 0u);
    EXPECT_TRUE(bytes_equal(three, 60000, data.data() + 60000, 100)) << "and the source reads for itself again";
}

}  // namespace
