// The threads of the passes: the reader ahead of the rebuild, the writer
// behind it, and the rebuild on threads held against the rebuild in one
// thread where they could part: when a write fails at any byte.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef __linux__
#include <csignal>
#include <sys/resource.h>
#endif

#include "base/read_ahead.h"
#include "salvage/salvage_tool.h"
#include "test_support.h"
#include "base/write_behind.h"

namespace {

using test::bytes;

TEST(ReadAhead, DeliversTheFileInOrderInBlocks) {
    test::temp_dir dir;
    const bytes data = test::random_bytes(100000, 11);
    test::write_bytes(dir.path / "in.bin", data);
    platform::file_handle f = platform::open_file(dir / "in.bin", "rb");
    ASSERT_TRUE(f);
    for (std::size_t block : {1u, 7u, 4096u, 99999u, 100000u, 100001u, 1u << 20}) {
        for (std::size_t slots : {2u, 3u, 8u}) {
            for (std::int64_t start : {0, 1, 5000, 100000}) {
                if (block < 16 && start < 90000) continue;  // a system call a byte
                read_ahead ahead(f.get(), start, block, slots);
                bytes got;
                for (block_feed::block b = ahead.next(); b.size > 0; b = ahead.next()) {
                    ASSERT_EQ(b.error, 0);
                    ASSERT_LE(b.size, block);
                    got.insert(got.end(), b.data, b.data + b.size);
                }
                EXPECT_EQ(ahead.next().size, 0u) << "the end stays the end";
                EXPECT_EQ(got, bytes(data.begin() + start, data.end()))
                    << "blocks of " << block << ", " << slots << " slots, from " << start;
                EXPECT_EQ(ahead.damage().first_offset, -1);
            }
        }
    }
}

TEST(ReadAhead, StopsWhenItsConsumerStopsEarly) {
    test::temp_dir dir;
    test::write_bytes(dir.path / "in.bin", test::random_bytes(1 << 20, 12));
    platform::file_handle f = platform::open_file(dir / "in.bin", "rb");
    ASSERT_TRUE(f);
    // Destroyed with the ring full, with one block in hand, and untouched:
    // each time the thread must end (or the test would hang here).
    for (int taken : {0, 1, 3}) {
        read_ahead ahead(f.get(), 0, 4096, 2);
        for (int i = 0; i < taken; ++i) EXPECT_EQ(ahead.next().size, 4096u);
    }
}

TEST(ReadAhead, FeedsAStreamThatReadsAcrossItsBlocks) {
    test::temp_dir dir;
    const bytes data = test::random_bytes(10000, 13);
    test::write_bytes(dir.path / "in.bin", data);
    in_stream in = open_in_stream(dir / "in.bin", 64);
    ASSERT_TRUE(in.file);
    EXPECT_EQ(in.get(), data[0]);  // the stream's own block, dropped at the attach
    read_ahead ahead(in.file.get(), in.tell(), 100, 3);
    in.attach_feed(ahead);
    EXPECT_EQ(in.tell(), 1);
    bytes got(5000);
    EXPECT_EQ(in.read(got.data(), got.size()), 5000u);
    EXPECT_EQ(got, bytes(data.begin() + 1, data.begin() + 5001));
    EXPECT_EQ(in.tell(), 5001);
    ASSERT_TRUE(in.next_block());
    EXPECT_EQ(in.block_end_offset(), 5001 + static_cast<std::int64_t>(in.window_size()));
    in.detach_feed();
    // Reading for itself again, from where the feed had got to.
    EXPECT_EQ(in.tell(), 5001);
    EXPECT_EQ(in.get(), data[5001]);
    EXPECT_EQ(in.read(got.data(), got.size()), 4998u);
    EXPECT_EQ(in.get(), -1);
    EXPECT_EQ(in.error, 0);
}

TEST(WriteBehind, WritesTheBuffersInOrderAndSeeksAfterThem) {
    test::temp_dir dir;
    const bytes data = test::random_bytes(300000, 14);
    for (std::size_t buffer : {16u, 4096u, 65536u}) {
        for (std::size_t buffers : {2u, 3u, 5u}) {
            out_stream out = open_out_stream(dir / "out.bin", buffer);
            ASSERT_TRUE(out.file);
            write_behind behind(out.file.get(), buffer, buffers);
            out.sink = &behind;
            // Pieces of every size around the buffer's, then a patch of
            // bytes written long before.
            std::size_t at = 0;
            for (std::size_t piece = 1; at < data.size(); piece = piece * 3 % 70001 + 1) {
                std::size_t n = std::min(piece, data.size() - at);
                out.write(data.data() + at, n);
                at += n;
            }
            out.seek(10);
            out.write("patch", 5);
            out.seek(static_cast<std::int64_t>(data.size()));
            out.put('!');
            EXPECT_EQ(out.close(), 0);
            out.sink = nullptr;
            bytes expected = data;
            std::copy_n("patch", 5, expected.begin() + 10);
            expected.push_back('!');
            EXPECT_EQ(test::read_bytes(dir.path / "out.bin"), expected)
                << "buffers of " << buffer << ", " << buffers << " of them";
            EXPECT_EQ(behind.failed_buffer(), 0u);
            EXPECT_EQ(behind.written(), behind.taken());
        }
    }
}

TEST(WriteBehind, WritesAheadAtTheirOffsetsInTheOrderTaken) {
    // Bytes taken to be written ahead land at their offset and leave the
    // stream's place as it was; the stream's own bytes, taken later, are
    // written over them where they meet.
    test::temp_dir dir;
    const bytes data = test::random_bytes(20000, 15);
    out_stream out = open_out_stream(dir / "out.bin", 4096);
    ASSERT_TRUE(out.file);
    write_behind behind(out.file.get(), 4096, 2);
    out.sink = &behind;
    EXPECT_TRUE(behind.takes_at());
    // Pieces shorter than the buffer: every byte goes through the thread.
    auto write = [&](std::size_t from, std::size_t to) {
        for (std::size_t at = from; at < to; at += 1000) out.write(data.data() + at, std::min<std::size_t>(1000, to - at));
    };
    write(0, 5000);
    byte_block ahead;
    ahead.resize(4096);
    std::fill(ahead.data(), ahead.data() + 4096, 0xAB);
    ASSERT_TRUE(behind.take_at(ahead, 3000, 9000));   // inside what comes later
    std::fill(ahead.data(), ahead.data() + 4096, 0xCD);
    ASSERT_TRUE(behind.take_at(ahead, 100, 25000));  // past the end
    byte_block other;
    other.resize(100);
    EXPECT_FALSE(behind.take_at(other, 10, 0)) << "a buffer of another size";
    write(5000, data.size());
    EXPECT_EQ(out.close(), 0);
    out.sink = nullptr;
    bytes expected = data;
    expected.resize(25100, 0);
    std::fill(expected.begin() + 25000, expected.end(), 0xCD);
    EXPECT_EQ(test::read_bytes(dir.path / "out.bin"), expected);
    EXPECT_FALSE(behind.failed_at());
    EXPECT_EQ(behind.written_end(), 20000);
    EXPECT_EQ(behind.bytes_written(), 20000);
    EXPECT_EQ(behind.written(), behind.taken());
}

#ifdef __linux__
TEST(WriteBehind, AFailedWriteAheadIsNotTheStreamsFailure) {
    out_stream out = open_out_stream("/dev/full", 16);
    ASSERT_TRUE(out.file);
    write_behind behind(out.file.get(), 16, 3);
    out.sink = &behind;
    byte_block ahead;
    ahead.resize(16);
    ASSERT_TRUE(behind.take_at(ahead, 16, 4096));
    EXPECT_EQ(behind.drain(), 0);
    EXPECT_TRUE(behind.failed_at());
    EXPECT_EQ(behind.error(), 0);
    EXPECT_EQ(behind.written_end(), 0);
    out.sink = nullptr;
}

TEST(WriteBehind, KeepsTheFirstFailureAndWhatReachedTheFile) {
    out_stream out = open_out_stream("/dev/full", 16);
    ASSERT_TRUE(out.file);
    write_behind behind(out.file.get(), 16, 3);
    out.sink = &behind;
    bytes data(10, 1);
    for (int i = 0; i < 10; ++i) out.write(data.data(), data.size());
    EXPECT_EQ(out.close(), ENOSPC);
    out.sink = nullptr;
    EXPECT_EQ(behind.failed_buffer(), 1u);
    EXPECT_EQ(behind.written(), 0u);
    EXPECT_EQ(behind.bytes_written(), 0);
    EXPECT_EQ(behind.error(), ENOSPC);
}

// The output may grow to `limit` bytes while it lives, as on a disk that
// fills up there: a write past it fails with EFBIG and writes the bytes
// up to it.
struct file_size_limit {
    rlimit before{};
    void (*old_handler)(int) = nullptr;
    explicit file_size_limit(rlim_t limit) {
        getrlimit(RLIMIT_FSIZE, &before);
        old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit now = before;
        now.rlim_cur = limit;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &now), 0);
    }
    ~file_size_limit() {
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, old_handler);
    }
};

// What a rebuild printed, returned and left on disk.
struct rebuild_seen {
    std::string printed;
    salvage_result result;
    bytes file;
};

rebuild_seen rebuild_with_limit(const test::temp_dir& dir, rlim_t limit, const pass_tuning& tuning) {
    rebuild_seen seen;
    in_stream in = open_in_stream(dir / "in.bin");
    EXPECT_TRUE(in.file);
    // A console in memory, which the limit does not reach.
    char* text = nullptr;
    std::size_t text_size = 0;
    std::FILE* console = open_memstream(&text, &text_size);
    EXPECT_NE(console, nullptr);
    progress_meter silent;
    {
        file_size_limit limited(limit);
        seen.result = fix_avi(in, dir / "out.avi", console, vavi_limits{}, silent, tuning);
    }
    std::fclose(console);
    seen.printed.assign(text, text_size);
    std::free(text);
    seen.file = test::read_bytes(dir.path / "out.avi");
    return seen;
}

TEST(ThreadedRebuild, AFailedWriteEndsItWhereTheSequentialPassEnds) {
    // Frames of many sizes with rejected sizes between them all along, so
    // that lines are due before and after any byte where the output stops.
    bytes input = test::text("RIFF-header");
    std::mt19937_64 rng(15);
    for (int i = 0; i < 500; ++i) {
        bytes data(1 + rng() % 30000, static_cast<unsigned char>('e' + i % 20));
        test::append(input, test::frame_chunk("00dc", data));
        if (i % 3 == 0) {
            test::append(input, test::text("00dc"));
            test::append_le32(input, i % 2 ? 0u : 200000u);
        }
    }
    test::temp_dir dir;
    test::write_bytes(dir.path / "in.bin", input);
    const rebuild_seen whole = rebuild_with_limit(dir, RLIM_INFINITY, pass_tuning{});
    ASSERT_EQ(whole.result.outcome, run_outcome::completed);
    const rlim_t size = whole.file.size();
    const rlim_t mib = 1 << 20;
    std::vector<rlim_t> limits = {0, 1, 4095, 4096, 4108, 4109, 100000, mib - 1, mib, mib + 1, 2 * mib,
                                  3 * mib + 17, size - 5000, size - 16, size - 1};
    for (int i = 0; i < 10; ++i) limits.push_back(rng() % size);
    for (rlim_t limit : limits) {
        const rebuild_seen one = rebuild_with_limit(dir, limit, pass_tuning{});
        ASSERT_EQ(one.result.outcome, run_outcome::write_failed) << limit;
        ASSERT_EQ(one.result.error, EFBIG);
        for (const pass_tuning tuning : {pass_tuning{2, 4096}, pass_tuning{3, 1 << 20}}) {
            const std::string how = "limit " + std::to_string(limit) + ", blocks of " + std::to_string(tuning.block_size);
            const rebuild_seen threaded = rebuild_with_limit(dir, limit, tuning);
            EXPECT_EQ(threaded.printed, one.printed) << how;
            EXPECT_EQ(threaded.result.outcome, one.result.outcome) << how;
            EXPECT_EQ(threaded.result.error, one.result.error) << how;
            EXPECT_EQ(threaded.result.markers, one.result.markers) << how;
            EXPECT_EQ(threaded.file, one.file) << how;
        }
    }
}
#endif

}  // namespace
