/*
 * Checks the marker counter, the pass that rebuilds an AVI from "00dc" and "00db" chunks found in
 * raw bytes, its reporting and its thread tuning. Inputs are built in memory, written to a
 * temporary directory and read back through an in_stream, often with a tiny buffer so that data
 * crosses block boundaries. count_bytewise feeds the matcher directly and serves as the reference
 * for the block scan in count_00dc. The salvage helper runs fix_avi, collects result, console text
 * and output, and has avi_check validate the structure, so its callers only compare contents.
 */
#include "salvage/salvage_tool.h"
#include "salvage/marker_scan.h"

#include <gtest/gtest.h>

#include <cstring>

#include "avi_check.h"
#include "test_support.h"

namespace {

using test::bytes;

// The matcher rule one byte at a time, the way it is defined.
std::int64_t count_bytewise(const bytes& data) {
    // One matcher lives through the whole input, because a partial match has to carry over from
    // byte to byte.
    marker_matcher m;
    std::int64_t n = 0;
    for (unsigned char x : data) n += match_step(m, x) ? 1 : 0;
    return n;
}

// Runs the block scan on a real file. Besides returning the count it requires that the scan leaves
// the stream at offset 0 with no error, since the same stream may be read again afterwards.
std::int64_t count_file(const bytes& data, std::size_t buffer_size = 1 << 20) {
    test::temp_dir dir;
    test::write_bytes(dir.path / "in.bin", data);
    in_stream in = open_in_stream(dir / "in.bin", buffer_size);
    EXPECT_TRUE(in.file);
    std::int64_t n = count_00dc(in);
    EXPECT_EQ(in.tell(), 0);
    EXPECT_EQ(in.error, 0);
    return n;
}

TEST(Matcher, CountsMarkersByTheDroppedByteRule) {
    // A byte that breaks a partial match is dropped and not tried as the start of a new one. In
    // "000dc" the third '0' arrives where 'd' or similar is due, so it is lost and "dc" matches
    // nothing. In "00000dc" the third '0' is lost too, but the last two start afresh and the
    // marker counts.
    const std::vector<std::pair<bytes, std::int64_t>> rows = {
        {test::text(""), 0},
        {test::text("00dc"), 1},
        {test::text("00db"), 1},
        {test::text("00dc00db"), 2},
        {test::text("00dC"), 0},
        {test::text("00Dc"), 0},
        {test::text("00bc"), 0},
        {test::text("0bdc"), 0},
        {test::text("000dc"), 0},
        {test::text("0000dc"), 0},
        {test::text("00d00dc"), 0},
        {test::text("00000dc"), 1},
        {test::text("z00dc"), 1},
        {test::text("00dcb"), 1},
        {test::text("xyz00dc"), 1},
        {bytes{'0', '0', 0xFF, 'd', 'c'}, 0},
        {bytes{0xFF, '0', '0', 'd', 'c', 0xFF}, 1},
    };
    for (const auto& [input, expected] : rows) {
        std::string shown(input.begin(), input.end());
        EXPECT_EQ(count_bytewise(input), expected) << shown;
        EXPECT_EQ(count_file(input), expected) << shown;
    }
}

TEST(Matcher, BlockScanEqualsTheByteRuleAcrossBufferBoundaries) {
    // Inputs dense in the pattern's characters, read through buffers so
    // small that markers straddle every boundary.
    const char alphabet[] = {'0', '0', '0', 'd', 'c', 'b', 'x', '\xFF'};
    // The fixed seed makes a failing round reproducible from its number. Data runs from 0 to 2999
    // bytes and the buffer from 1 to 17, so empty input and one-byte blocks are within range.
    std::mt19937_64 rng(42);
    for (int round = 0; round < 200; ++round) {
        bytes data(static_cast<std::size_t>(rng() % 3000));
        for (auto& b : data) b = static_cast<unsigned char>(alphabet[rng() % sizeof alphabet]);
        std::size_t buffer = 1 + rng() % 17;
        ASSERT_EQ(count_file(data, buffer), count_bytewise(data)) << "round " << round;
    }
}

TEST(Matcher, CountLeavesTheStreamReadyToReadAgain) {
    test::temp_dir dir;
    test::write_bytes(dir.path / "in.bin", test::text("A00dc00db"));
    // Nine bytes through a four-byte buffer take three blocks, so the start is no longer in the
    // window when counting ends. Getting 'A' back needs a real return to the start of the file.
    in_stream in = open_in_stream(dir / "in.bin", 4);
    EXPECT_EQ(count_00dc(in), 2);
    EXPECT_EQ(in.get(), 'A');
}

struct salvage_run {
    salvage_result result;
    std::string console;
    bytes output;
};

// Runs one complete salvage pass. The 64-byte buffer makes larger frames span several blocks. The
// output is read while the temporary directory still exists and straight after fix_avi returns, so
// fix_avi must have finished writing the file by then.
salvage_run salvage(const bytes& input, const vavi_limits& limits = {}) {
    test::temp_dir dir;
    test::write_bytes(dir.path / "in.bin", input);
    in_stream in = open_in_stream(dir / "in.bin", 64);
    EXPECT_TRUE(in.file);
    test::temp_console console;
    salvage_run run;
    run.result = fix_avi(in, dir / "out.avi", console.file, limits);
    run.console = console.text();
    run.output = test::read_bytes(dir.path / "out.avi");
    // The structure check applies to every run made here, including those with rejected sizes or
    // an early stop: the output must be a valid AVI in these cases too.
    avi_check::report r = avi_check::check_avi(run.output);
    EXPECT_TRUE(r.ok()) << r.describe();
    return run;
}

// Encodes a chunk size as four little-endian bytes, the form that follows a marker.
bytes size_field(std::uint32_t v) {
    bytes b;
    test::append_le32(b, v);
    return b;
}

TEST(Salvage, RejectsBadSizesAndGoesOnBehindTheSizeField) {
    struct row {
        bytes size;
        const char* message;
    };
    // Both ends of the valid range are covered: 0 is too small and 131073 is one above the largest
    // accepted size. The field is reported as a signed 32-bit number, so bytes 01 00 00 80, which
    // are 0x80000001, print as -2147483647.
    const std::vector<row> rows = {
        {size_field(0), "Bad frame size of 0 on 0.\n"},
        {size_field(131073), "Bad frame size of 131073 on 0.\n"},
        {bytes{0x01, 0x00, 0x00, 0x80}, "Bad frame size of -2147483647 on 0.\n"},
        {size_field(0xFFFFFFFF), "Bad frame size of -1 on 0.\n"},
    };
    for (const auto& r : rows) {
        // The rejected marker, then a good frame right behind its size field.
        bytes input = test::text("00dc");
        test::append(input, r.size);
        test::append(input, test::frame_chunk("00dc", test::text("abc")));
        salvage_run run = salvage(input);
        EXPECT_EQ(run.console, r.message);
        // A marker with a rejected size still counts as handled, although it adds no frame to the
        // output.
        EXPECT_EQ(run.result.markers, 2);
        EXPECT_EQ(run.result.outcome, run_outcome::completed);
        EXPECT_EQ(run.output, test::expected_avi({test::text("abc")}));
    }
}

TEST(Salvage, SizeFieldCutOffByTheEndOfInput) {
    // Size bytes missing at the end of input read as 0xFF. With none present the value is
    // 0xFFFFFFFF, or -1; with 10 00 present it is 0xFFFF0010, or -65520. Either way the size is
    // negative and the frame is rejected.
    const std::vector<std::pair<bytes, const char*>> rows = {
        {test::text("00dc"), "Bad frame size of -1 on 0.\n"},
        {bytes{'0', '0', 'd', 'c', 0x10, 0x00}, "Bad frame size of -65520 on 0.\n"},
    };
    for (const auto& [input, message] : rows) {
        salvage_run run = salvage(input);
        EXPECT_EQ(run.console, message);
        EXPECT_EQ(run.result.markers, 1);
        EXPECT_EQ(run.output, test::expected_avi({}));
    }
}

TEST(Salvage, AcceptsTheLargestFrameAndWritesDbMarkersAsDc) {
    // 131072 is the upper bound itself, the counterpart to the rejected 131073. The short frame
    // behind it shows that the pass resumes at the right offset after 2048 buffers of data.
    bytes big = test::random_bytes(131072, 5);
    bytes input = test::frame_chunk("00db", big);
    test::append(input, test::frame_chunk("00dc", test::text("tail!")));
    salvage_run run = salvage(input);
    EXPECT_EQ(run.console, "");
    EXPECT_EQ(run.result.markers, 2);
    EXPECT_EQ(run.output, test::expected_avi({big, test::text("tail!")}));
}

TEST(Salvage, FrameCutOffByTheEndOfInputGetsAZeroTail) {
    // The first frame fills the scratch buffer with 'A's; the cut-off second
    // frame must not show them.
    bytes input = test::frame_chunk("00dc", bytes(100, 'A'));
    bytes cut = test::text("00dc");
    test::append(cut, size_field(50));
    test::append(cut, bytes(10, 'B'));
    test::append(input, cut);
    salvage_run run = salvage(input);
    // The frame keeps its declared length of 50: the 10 bytes that were present, then 40 zeros.
    bytes second(10, 'B');
    second.resize(50, 0);
    EXPECT_EQ(run.result.outcome, run_outcome::completed);
    EXPECT_EQ(run.output, test::expected_avi({bytes(100, 'A'), second}));
}

TEST(Salvage, MarkersInsideFrameDataAreFrameData) {
    bytes inner = test::frame_chunk("00dc", test::text("inner"));
    bytes input = test::frame_chunk("00dc", inner);
    salvage_run run = salvage(input);
    // The plain matcher sees both markers, but the pass consumes a frame's data without matching
    // in it. The number of markers handled can therefore be lower than the count.
    EXPECT_EQ(count_bytewise(input), 2);
    EXPECT_EQ(run.result.markers, 1);
    EXPECT_EQ(run.output, test::expected_avi({inner}));
}

TEST(Salvage, MatcherRestartsBehindEverySizeField) {
    // Counted once (the size field's "00" joins the next marker's zeros),
    // handled twice.
    bytes input = test::text("00dc");
    test::append(input, bytes{0x01, 0x02, 0x30, 0x30});
    test::append(input, test::frame_chunk("00dc", test::text("ABC")));
    // The plain matcher takes "00" from the size field, drops the first '0' of the next marker,
    // then loses the second when 'd' follows it. The pass reads the size field outside the
    // matcher, so it meets "00dc" whole. The size is 0x30300201, which is 808452609 and far too
    // large.
    EXPECT_EQ(count_bytewise(input), 1);
    salvage_run run = salvage(input);
    EXPECT_EQ(run.result.markers, 2);
    EXPECT_EQ(run.console, "Bad frame size of 808452609 on 0.\n");
    EXPECT_EQ(run.output, test::expected_avi({test::text("ABC")}));
}

TEST(Salvage, GoesOnInFurtherRiffChunksAndStopsOnlyWhenTheHeaderIsFull) {
    std::vector<bytes> frames;
    bytes input;
    for (int i = 0; i < 40; ++i) {
        frames.push_back(test::random_bytes(static_cast<std::size_t>(500 + 37 * i), static_cast<std::uint64_t>(i)));
        test::append(input, test::frame_chunk("00dc", frames.back()));
    }
    // Small limits force many RIFF chunks from little data. The frames hold 48860 bytes in total,
    // while five chunks at 8192 plus four times 4096 offer only 24576, so more than five are
    // needed.
    vavi_limits limits;
    limits.first_riff = 8192;
    limits.avix = 4096;
    salvage_run all = salvage(input, limits);
    EXPECT_EQ(all.result.outcome, run_outcome::completed);
    EXPECT_EQ(all.result.markers, 40);
    avi_check::report r = avi_check::check_avi(all.output);
    // Must stop the test on a mismatch, because the loop below indexes r.frames by the input's
    // frame numbers.
    ASSERT_EQ(r.frames.size(), frames.size());
    EXPECT_GT(r.riff_count, 5u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        bytes got = avi_check::frame_bytes(all.output, r.frames[i]);
        // The stored frame may be longer than the input frame; only the original length is
        // compared.
        got.resize(frames[i].size());
        EXPECT_EQ(got, frames[i]) << "frame " << i;
    }

    // With room for three RIFF chunks only, the rest is refused and the file
    // is still complete.
    limits.max_parts = 3;
    salvage_run cut = salvage(input, limits);
    EXPECT_EQ(cut.result.outcome, run_outcome::size_limit);
    avi_check::report rc = avi_check::check_avi(cut.output);
    EXPECT_EQ(rc.riff_count, 3u);
    // The frame refused for lack of room is not counted, so the marker count equals the frames
    // written. This differs from a bad size, which does count.
    EXPECT_EQ(static_cast<std::int64_t>(rc.frames.size()), cut.result.markers);
    EXPECT_LT(cut.result.markers, 40);
}

#ifdef __linux__
TEST(Salvage, ReadErrorCompletesTheFileWithTheFramesBefore) {
    // The first block is in hand; the next read fails like a bad sector
    // (the first page of this process's memory is never mapped).
    bytes good = test::frame_chunk("00dc", test::text("first"));
    test::append(good, test::frame_chunk("00dc", test::text("second")));
    // A lone marker at the end makes the pass ask for a size field that lies beyond the first
    // block, so the failing read happens in the middle of a chunk.
    test::append(good, test::text("00dc"));
    test::temp_dir dir;
    test::write_bytes(dir.path / "in.bin", good);
    in_stream in = open_in_stream(dir / "in.bin", good.size());
    // The whole input must be in the window before the file handle is swapped, otherwise the two
    // good frames would be lost with the old file.
    ASSERT_TRUE(in.next_block());
    ASSERT_EQ(in.window_size(), good.size());
    in.file = platform::open_file("/proc/self/mem", "rb");
    ASSERT_TRUE(in.file);
    // Buffering has to be turned off before the first read on the new handle, as setvbuf requires.
    std::setvbuf(in.file.get(), nullptr, _IONBF, 0);
    salvage_result r = fix_avi(in, dir / "out.avi", stdout);
    EXPECT_EQ(r.outcome, run_outcome::read_failed);
    EXPECT_EQ(r.error, EIO);
    EXPECT_EQ(test::read_bytes(dir.path / "out.avi"),
              test::expected_avi({test::text("first"), test::text("second")}));
}
#endif

TEST(Salvage, EveryOutcomeHasItsMessageAndStatus) {
    struct row {
        run_outcome outcome;
        int error;
        std::string message;
        int status;
    };
    // System error texts come from strerror where an errno is reported, except that ENOMEM on
    // creation has its own wording. The marker number, 7 in every row, appears only in the
    // messages for a stop partway through.
    const std::vector<row> rows = {
        {run_outcome::completed, 0, "", 0},
        {run_outcome::create_failed, ENOENT, "Could not create outfile out.avi: No such file or directory\n", 1},
        {run_outcome::create_failed, ENOMEM, "Ran out of memory; nothing was written.\n", 1},
        {run_outcome::read_failed, EIO, std::string("Could not read infile in.avi: ") + std::strerror(EIO) + "\n", 1},
        {run_outcome::write_failed, ENOSPC,
         std::string("Could not write outfile out.avi: ") + std::strerror(ENOSPC) + "\n", 1},
        {run_outcome::size_limit, 0,
         "Output reached the 223 GiB limit at marker 7; later frames were not written.\n", 1},
        {run_outcome::out_of_memory, 0, "Ran out of memory at marker 7; later frames were not written.\n", 1},
        // Not a lack of memory: the writer refused a frame the pass took as valid.
        {run_outcome::refused, 0,
         "The AVI writer refused the frame at marker 7; later frames were not written.\n", 1},
    };
    for (const auto& r : rows) {
        test::temp_console console;
        salvage_result result{7, r.outcome, r.error};
        EXPECT_EQ(report_salvage(result, "in.avi", "out.avi", console.file), r.status) << r.message;
        EXPECT_EQ(console.text(), r.message);
    }
}

TEST(Salvage, OutputThatCannotBeCreated) {
    test::temp_dir dir;
    test::write_bytes(dir.path / "in.bin", test::frame_chunk("00dc", test::text("x")));
    in_stream in = open_in_stream(dir / "in.bin");
    // The directory "missing" does not exist, so creation fails. Zero markers, despite a good
    // frame in the input, means no frame was handled before the output could be opened.
    salvage_result r = fix_avi(in, dir / "missing/out.avi", stdout);
    EXPECT_EQ(r.outcome, run_outcome::create_failed);
    EXPECT_EQ(r.markers, 0);
}

}  // namespace

namespace {

TEST(Tuning, ThreadsOnlyForLargeRegularFilesAndSeveralCores) {
    struct row {
        unsigned cores;
        std::int64_t size;
        unsigned threads;
    };
    const std::int64_t mib = 1 << 20;
    // The expected count is the smaller of the core count and the number of whole 32 MiB ranges,
    // but at least 1. For 200 MiB on 15 cores that is 200 / 32, rounded down to 6; for 1024 MiB on
    // 64 cores the 32 ranges are the limit.
    const std::vector<row> rows = {
        {1, 1024 * mib, 1},   // one core: the sequential passes
        {15, -1, 1},          // not a regular file: read once, in order
        {15, 0, 1},
        {15, 63 * mib, 1},    // too small to share out
        {2, 64 * mib, 2},
        {15, 64 * mib, 2},    // ranges of at least 32 MiB
        {15, 200 * mib, 6},
        {2, 1024 * mib, 2},
        {15, 1024 * mib, 15},
        {64, 1024 * mib, 32},
    };
    for (const row& r : rows) {
        pass_tuning t = tuning_for(r.cores, r.size);
        EXPECT_EQ(t.threads, r.threads) << r.cores << " cores, " << r.size << " bytes";
        // The block size must be usable in the single-threaded cases as well, including empty and
        // non-regular input.
        EXPECT_GT(t.block_size, 0u);
    }
}

}  // namespace
