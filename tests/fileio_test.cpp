/*
 * Runs the stream layer, positioned reads, opening for update and the processor count against the
 * real system, mostly on files in temporary directories. Output tests pass a body to a helper that
 * opens, closes and reads back the file, while input tests get a stream already opened over known
 * data. Buffers of 16 and 64 bytes make small inputs cross flush and refill boundaries. Errors are
 * checked in two places: the stream's own error field and errno after calls that return a handle.
 */
#include "base/fileio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#ifdef __linux__
#include <sched.h>
#endif

#include "test_support.h"

namespace {

using test::bytes;

// Runs `body` on a fresh output stream and returns the file's bytes.
bytes written_by(const std::function<void(out_stream&)>& body) {
    test::temp_dir dir;
    std::string path = dir / "out.bin";
    out_stream out = open_out_stream(path, 16);
    // A fatal gtest assertion needs a function returning void, so this helper can only note the
    // failure and go on.
    EXPECT_TRUE(out.file);
    body(out);
    // Closing comes before the file is read back, because the last bytes may still sit in the
    // 16-byte buffer.
    EXPECT_EQ(out.close(), 0);
    return test::read_bytes(path);
}

TEST(Serialisers, WriteExactlyTheLittleEndianBytes) {
    const std::string long_text(300, 'a');
    const std::string text255(255, 'b');
    const unsigned char with_nul[] = {0x61, 0x62, 0x00, 0x63, 0x64};
    struct row {
        const char* name;
        std::function<int(out_stream&)> call;
        bytes expected;
    };
    // The low 16 bits of 0x10018 are 0x0018, hence 18 00. write_chars takes at most 255 characters
    // and adds neither length nor terminator; write_chars_bin goes by its count alone, so a NUL in
    // the middle is kept, and a zero or negative count writes nothing yet still returns 0.
    const std::vector<row> rows = {
        {"int", [](out_stream& o) { return write_int(o, 0x12345678); }, {0x78, 0x56, 0x34, 0x12}},
        {"int -1", [](out_stream& o) { return write_int(o, -1); }, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"short drops high bits", [](out_stream& o) { return write_short(o, 0x10018); }, {0x18, 0x00}},
        {"chars empty", [](out_stream& o) { return write_chars(o, ""); }, {}},
        {"chars 255", [&](out_stream& o) { return write_chars(o, text255.c_str()); }, test::text(text255)},
        {"chars cut at 255", [&](out_stream& o) { return write_chars(o, long_text.c_str()); },
         bytes(255, 'a')},
        {"bin fourcc", [](out_stream& o) { return write_chars_bin(o, "vids", 4); }, {0x76, 0x69, 0x64, 0x73}},
        {"bin keeps NUL", [&](out_stream& o) { return write_chars_bin(o, with_nul, 5); },
         bytes(with_nul, with_nul + 5)},
        {"bin count 0", [](out_stream& o) { return write_chars_bin(o, "vids", 0); }, {}},
        {"bin count -3", [](out_stream& o) { return write_chars_bin(o, "vids", -3); }, {}},
    };
    for (const auto& r : rows) {
        // Starts as a failure value, so a call that never ran cannot pass for success.
        int status = -1;
        bytes got = written_by([&](out_stream& o) { status = r.call(o); });
        EXPECT_EQ(status, 0) << r.name;
        EXPECT_EQ(got, r.expected) << r.name;
    }
}

TEST(OutStream, SeeksBackToPatchAndKeepsBlocksInOrder) {
    // A 16-byte buffer forces flushes, direct block writes and patches of
    // bytes already on disk.
    bytes big = test::random_bytes(100, 7);
    bytes got = written_by([&](out_stream& o) {
        write_int(o, 0);
        o.write(big.data(), big.size());
        o.put('x');
        // 4 bytes of int, 100 of the block and 1 from put: the position counts bytes whether or
        // not they have been flushed.
        EXPECT_EQ(o.tell(), 105);
        o.seek(0);
        write_int(o, 0x01020304);
        // Without this return to the end, "tail" would overwrite the block from offset 4, just
        // after the patched int.
        o.seek(105);
        o.write("tail", 4);
    });
    bytes expected = {4, 3, 2, 1};
    test::append(expected, big);
    test::append(expected, test::text("xtail"));
    EXPECT_EQ(got, expected);
}

#ifdef __linux__
TEST(OutStream, KeepsTheFirstWriteErrorUntilClose) {
    out_stream out = open_out_stream("/dev/full", 16);
    ASSERT_TRUE(out.file);
    // Every write to /dev/full fails with ENOSPC. 64 bytes do not fit the 16-byte buffer, so the
    // failure shows during the write and close must still report it.
    bytes data(64, 1);
    out.write(data.data(), data.size());
    EXPECT_NE(out.error, 0);
    EXPECT_EQ(out.close(), ENOSPC);
}
#endif

// A stream over a file of `data` in `dir`, read in blocks of 64 bytes.
in_stream stream_of(const test::temp_dir& dir, const bytes& data) {
    test::write_bytes(dir.path / "in.bin", data);
    in_stream in = open_in_stream(dir / "in.bin", 64);
    EXPECT_TRUE(in.file);
    return in;
}

TEST(InStream, ReadsAcrossBlocksAndSeeksBack) {
    test::temp_dir dir;
    bytes data = test::random_bytes(1000, 3);
    in_stream in = stream_of(dir, data);
    // The helper only notes a failed open, so each caller stops here before using the stream.
    ASSERT_TRUE(in.file);
    EXPECT_EQ(in.get(), data[0]);
    bytes block(500);
    // From offset 1, 500 bytes span several 64-byte blocks; the position becomes 501, which leaves
    // 499 of the 1000 for the next read.
    EXPECT_EQ(in.read(block.data(), block.size()), 500u);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), data.begin() + 1));
    EXPECT_EQ(in.tell(), 501);
    // Reading past the end delivers what is there, then the end marker.
    EXPECT_EQ(in.read(block.data(), block.size()), 499u);
    EXPECT_EQ(in.get(), -1);
    EXPECT_EQ(in.tell(), 1000);
    // A seek clears the end of input: the stream reads again.
    in.seek(0);
    EXPECT_EQ(in.get(), data[0]);
    in.seek(999);
    EXPECT_EQ(in.get(), data[999]);
    EXPECT_EQ(in.get(), -1);
    EXPECT_EQ(in.error, 0);
}

TEST(InStream, WindowIsTheUnreadPartOfTheBlockInHand) {
    test::temp_dir dir;
    bytes data = test::random_bytes(100, 4);
    in_stream in = stream_of(dir, data);
    ASSERT_TRUE(in.file);
    // Opening loads no block: the window stays empty until next_block is called.
    EXPECT_EQ(in.window_size(), 0u);
    EXPECT_EQ(in.block_end_offset(), 0);

    ASSERT_TRUE(in.next_block());
    ASSERT_EQ(in.window_size(), 64u);
    EXPECT_EQ(in.block_end_offset(), 64);
    EXPECT_TRUE(std::equal(in.window(), in.window() + 64, data.begin()));
    // Consuming shrinks the window but leaves the block's end where it is, so tell is
    // block_end_offset less window_size: 64 - 54 = 10.
    in.consume(10);
    EXPECT_EQ(in.tell(), 10);
    // A window with bytes left is not replaced.
    ASSERT_TRUE(in.next_block());
    EXPECT_EQ(in.window_size(), 54u);
    EXPECT_EQ(in.window()[0], data[10]);
    EXPECT_EQ(in.block_end_offset(), 64);

    // Used up, it moves on to the next block, the last one here.
    in.consume(54);
    ASSERT_TRUE(in.next_block());
    ASSERT_EQ(in.window_size(), 36u);
    EXPECT_EQ(in.block_end_offset(), 100);
    EXPECT_TRUE(std::equal(in.window(), in.window() + 36, data.begin() + 64));
    in.consume(36);
    EXPECT_FALSE(in.next_block());
    EXPECT_EQ(in.tell(), 100);

    // A seek inside the block in hand moves the window back over it; one
    // outside it starts a new block there.
    in.seek(70);
    // Offset 70 lies in the block covering 64 to 100, so 30 bytes remain.
    ASSERT_TRUE(in.next_block());
    EXPECT_EQ(in.window_size(), 30u);
    EXPECT_EQ(in.window()[0], data[70]);
    in.seek(5);
    ASSERT_TRUE(in.next_block());
    EXPECT_EQ(in.window_size(), 64u);
    // The new block starts at the sought offset, not at a multiple of 64: 5 + 64 = 69.
    EXPECT_EQ(in.block_end_offset(), 69);
    EXPECT_EQ(in.window()[0], data[5]);
    EXPECT_EQ(in.error, 0);
}

#ifdef __linux__
TEST(InStream, ReportsADirectoryAsAReadError) {
    test::temp_dir dir;
    in_stream in = open_in_stream(dir.path.string());
    ASSERT_TRUE(in.file);
    // get gives -1 both at the end of input and on failure; only the error field tells them apart.
    EXPECT_EQ(in.get(), -1);
    EXPECT_EQ(in.error, EISDIR);
}
#endif

TEST(ReadBlockAt, ReadsTheRangeWhateverTheStreamsPosition) {
    test::temp_dir dir;
    bytes data = test::random_bytes(10000, 5);
    test::write_bytes(dir.path / "in.bin", data);
    platform::file_handle f = platform::open_file(dir / "in.bin", "rb");
    ASSERT_TRUE(f);
    std::fgetc(f.get());  // the stream's own position plays no part
    struct row {
        std::int64_t offset;
        std::size_t length;
        std::size_t expected;
    };
    const std::vector<row> rows = {
        {0, 10000, 10000}, {1, 4095, 4095}, {9000, 4096, 1000}, {10000, 10, 0}, {20000, 10, 0}, {5, 0, 0},
    };
    for (const row& r : rows) {
        // The extra byte gives even a full-length read a guard byte behind it; after a short read,
        // the first byte not delivered serves as the guard.
        bytes got(r.length + 1, 0xAA);
        read_damage damage;
        EXPECT_EQ(read_block_at(f.get(), r.offset, got.data(), r.length, damage), r.expected) << r.offset;
        // The offset is clamped to the data's size because an iterator 20000 into 10000 bytes
        // would be invalid, even for comparing nothing.
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(r.expected),
                               data.begin() + std::min<std::int64_t>(r.offset, 10000)))
            << r.offset;
        EXPECT_EQ(got[r.expected], 0xAA) << "wrote past what it read at " << r.offset;
        EXPECT_EQ(damage.first_offset, -1);
        EXPECT_EQ(damage.skipped_bytes, 0);
    }
}

#ifdef __linux__
TEST(Platform, UsableCoresFollowTheAffinityMask) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(platform::usable_cores(), static_cast<unsigned>(CPU_COUNT(&all)));
    if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one processor: no smaller mask to try";
    // The first two processors of the mask, as `taskset -c` would leave.
    cpu_set_t two;
    CPU_ZERO(&two);
    // Processor numbers in a mask may have gaps: from 4, 6 and 7 this takes 4 and 6.
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &two);
            ++taken;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    unsigned seen = platform::usable_cores();
    // The mask outlasts the test unless put back, and later tests on this thread would be held to
    // two processors.
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(seen, 2u);
}
#endif

}  // namespace

namespace {

TEST(OpenForUpdate, KeepsTheBytesUntilTheFileIsEmptied) {
    test::temp_dir dir;
    test::write_bytes(dir.path / "old.avi", test::text("older contents"));
    // Preset to the opposite of the expected answer, so the check proves that the call set it.
    bool created = true;
    platform::file_handle old = open_for_update(dir / "old.avi", created);
    ASSERT_TRUE(old);
    EXPECT_FALSE(created);
    // Opening alone must not truncate; the old contents go only with the separate call below.
    EXPECT_EQ(test::read_bytes(dir.path / "old.avi"), test::text("older contents"));
    EXPECT_EQ(empty_for_writing(old.get()), 0);
    EXPECT_EQ(test::fs::file_size(dir.path / "old.avi"), 0u);

    platform::file_handle fresh = open_for_update(dir / "new.avi", created);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(created);
    // A stream on it writes from its start.
    out_stream out = out_stream_on(std::move(fresh), 16);
    write_chars(out, "0123456789abcdefghij");
    out.seek(2);
    // The 20 characters overflowed the 16-byte buffer, so this patch goes back behind a flush;
    // only offsets 2 and 3 change and the length stays 20.
    write_chars(out, "XY");
    EXPECT_EQ(out.close(), 0);
    EXPECT_EQ(test::read_bytes(dir.path / "new.avi"), test::text("01XY456789abcdefghij"));

    // Cleared first so that ENOENT can only come from this open, which does not create the missing
    // directory.
    errno = 0;
    EXPECT_FALSE(open_for_update(dir / "missing/new.avi", created));
    EXPECT_EQ(errno, ENOENT);
    // A symbolic link to a file not made yet makes it.
    test::fs::create_symlink("target.avi", dir.path / "link.avi");
    EXPECT_TRUE(open_for_update(dir / "link.avi", created));
    EXPECT_TRUE(test::fs::exists(dir.path / "target.avi"));
}

#ifdef __linux__
TEST(OpenForUpdate, ADeviceIsLeftAsItIs) {
    bool created = true;
    platform::file_handle full = open_for_update("/dev/full", created);
    ASSERT_TRUE(full);
    EXPECT_FALSE(created);
    // A device has no contents to cut, and emptying it still counts as success.
    EXPECT_EQ(empty_for_writing(full.get()), 0);
}
#endif

}  // namespace
