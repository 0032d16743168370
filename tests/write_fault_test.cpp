// The writer when its writes fail: a real file size limit (RLIMIT_FSIZE,
// as `ulimit -f` sets it, with SIGXFSZ ignored as the program does) at
// every kind of place in the file, and the largest frame count. Whatever
// reached the disk must be completed into a sound file of the frames that
// are whole there.
#include <utility>
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/resource.h>
#include <type_traits>

#include "avi_check.h"
#include "file_size_limit.h"
#include "test_support.h"
#include "avi/vesk_avi.h"

namespace {

using test::bytes;

using test::file_size_limit;

std::vector<bytes> varied_frames(int n, int most) {
    std::vector<bytes> frames;
    for (int i = 0; i < n; ++i) {
        frames.push_back(test::random_bytes(static_cast<std::size_t>((i * 7919) % most + 1),
                                            static_cast<std::uint64_t>(500 + i)));
    }
    return frames;
}

struct outcome {
    int closed = 0;  // vavi_close's result
    bytes file;
    avi_check::report check;
};

// Writes `frames` as a rescue does (it stops adding at the first failed
// write) under a file size limit of `limit` bytes, or none for -1.
outcome write_limited(const std::vector<bytes>& frames, const vavi_limits& limits, std::int64_t limit) {
    test::temp_dir dir;
    std::string path = dir / "out.avi";
    outcome o;
    {
        std::unique_ptr<file_size_limit> lowered;
        if (limit >= 0) lowered = std::make_unique<file_size_limit>(limit);
        auto w = vavi_open(path, 720, 480, "xvid", 30, nullptr, limits);
        EXPECT_TRUE(w);
        if (!w) return o;
        for (const auto& f : frames) {
            EXPECT_EQ(vavi_add_frame(*w, f.data(), static_cast<std::int32_t>(f.size())), vavi_add_result::added);
            if (vavi_error(*w) != 0) break;
        }
        o.closed = vavi_close(std::move(w));
    }
    o.file = test::read_bytes(dir.path / "out.avi");
    o.check = avi_check::check_avi(o.file);
    return o;
}

// The frames of `o` are the first of `frames`, byte for byte.
void expect_prefix(const outcome& o, const std::vector<bytes>& frames, const std::string& at) {
    ASSERT_LE(o.check.frames.size(), frames.size()) << at;
    for (std::size_t i = 0; i < o.check.frames.size(); ++i) {
        ASSERT_EQ(avi_check::frame_bytes(o.file, o.check.frames[i]), test::padded(frames[i])) << at << ", frame " << i;
    }
}

TEST(WriteFaults, APlainFileIsCutBackToTheFramesThatReachedTheDisk) {
    const std::vector<bytes> frames = varied_frames(60, 3000);
    const outcome full = write_limited(frames, {}, -1);
    ASSERT_EQ(full.closed, 0);
    ASSERT_TRUE(full.check.ok());
    const auto size = static_cast<std::int64_t>(full.file.size());
    // Where each frame's chunk ends; the movi list ends with the last one.
    std::vector<std::int64_t> chunk_end;
    for (const auto& f : full.check.frames) chunk_end.push_back(static_cast<std::int64_t>(f.offset + f.size));

    std::vector<std::int64_t> limits = {0, 1, 100, 4095, 4096, 4107, 4108, 4109, 4116, 4119, 4120};
    for (std::int64_t l = 4200; l < size; l += 997) limits.push_back(l);
    // Every third byte (so every place within a 4-byte field) across the
    // end of the frames and the index behind them.
    for (std::int64_t l = chunk_end.back() - 40; l <= size; l += 3) limits.push_back(l);
    limits.push_back(size - 1);
    limits.push_back(size);
    for (std::int64_t limit : limits) {
        const std::string at = "limit " + std::to_string(limit);
        outcome o = write_limited(frames, {}, limit);
        if (limit >= size) {
            EXPECT_EQ(o.closed, 0) << at;
            EXPECT_EQ(o.file, full.file) << at;
            continue;
        }
        EXPECT_EQ(o.closed, EFBIG) << at;
        EXPECT_LE(static_cast<std::int64_t>(o.file.size()), limit) << at;
        if (limit < 4108) {
            // Not even the header area reached the disk.
            EXPECT_TRUE(o.file.empty()) << at;
            continue;
        }
        ASSERT_TRUE(o.check.ok()) << at << ":\n" << o.check.describe();
        std::size_t whole = 0;
        while (whole < chunk_end.size() && chunk_end[whole] <= limit) ++whole;
        EXPECT_EQ(o.check.frames.size(), whole) << at;
        expect_prefix(o, frames, at);
        // The index is there whenever it fits behind those frames.
        std::int64_t movi_end = whole == 0 ? 4108 : chunk_end[whole - 1];
        EXPECT_EQ(o.check.announces_index, movi_end + 8 + 16 * static_cast<std::int64_t>(whole) <= limit) << at;
    }
}

// The top-level RIFF chunks of a file: where each ends.
std::vector<std::int64_t> riff_ends(const bytes& file) {
    std::vector<std::int64_t> ends;
    for (std::size_t pos = 0; pos + 8 <= file.size();) {
        pos += 8 + test::le32(file, pos + 4);
        ends.push_back(static_cast<std::int64_t>(pos));
    }
    return ends;
}

TEST(WriteFaults, AFileOfSeveralRiffChunksKeepsItsWholeChunksAndWhatFitsOfTheLast) {
    vavi_limits small;
    small.first_riff = 64 * 1024;
    small.avix = 32 * 1024;
    const std::vector<bytes> frames = varied_frames(120, 9000);
    const outcome full = write_limited(frames, small, -1);
    ASSERT_EQ(full.closed, 0);
    ASSERT_TRUE(full.check.ok());
    ASSERT_GT(full.check.riff_count, 10u);
    const auto size = static_cast<std::int64_t>(full.file.size());
    const std::vector<std::int64_t> ends = riff_ends(full.file);

    std::vector<std::int64_t> limits;
    for (std::int64_t l = 4108; l < size; l += 2039) limits.push_back(l);
    // Every few bytes around the ends of the first RIFF chunks, where an
    // index and the next chunk's headers are written.
    for (std::size_t r = 0; r < 2; ++r)
        for (std::int64_t l = ends[r] - 200; l <= ends[r] + 120; l += 6) limits.push_back(l);
    for (std::int64_t limit : limits) {
        const std::string at = "limit " + std::to_string(limit);
        outcome o = write_limited(frames, small, limit);
        EXPECT_EQ(o.closed, EFBIG) << at;
        EXPECT_LE(static_cast<std::int64_t>(o.file.size()), limit) << at;
        ASSERT_TRUE(o.check.ok()) << at << ":\n" << o.check.describe();
        expect_prefix(o, frames, at);
        // At least the frames of every RIFF chunk that was whole on disk,
        // at most those whose chunks were.
        std::size_t in_whole_riffs = 0;
        std::size_t whole_chunks = 0;
        for (const auto& f : full.check.frames) {
            auto end = static_cast<std::int64_t>(f.offset + f.size);
            whole_chunks += end <= limit ? 1 : 0;
            for (std::int64_t riff_end : ends) {
                if (end <= riff_end) {
                    in_whole_riffs += riff_end <= limit ? 1 : 0;
                    break;
                }
            }
        }
        EXPECT_GE(o.check.frames.size(), in_whole_riffs) << at;
        EXPECT_LE(o.check.frames.size(), whole_chunks) << at;
        // Only the first RIFF chunk may go without its index.
        if (o.check.riff_count > 1) {
            EXPECT_TRUE(o.check.announces_index) << at;
        }
    }
}

TEST(WriteFaults, TheWriterStopsAtItsFrameLimitAndCompletesTheFile) {
    static_assert(std::is_same<decltype(vavi_chunk_count(std::declval<const vavi_writer&>())), std::int64_t>::value,
                  "frame counts are 64-bit inside the writer");
    for (bool several_riffs : {false, true}) {
        vavi_limits limits;
        limits.max_frames = 50;
        if (several_riffs) {
            limits.first_riff = 64 * 1024;
            limits.avix = 32 * 1024;
        }
        const std::vector<bytes> frames = varied_frames(60, 9000);
        test::temp_dir dir;
        auto w = vavi_open(dir / "out.avi", 720, 480, "xvid", 30, nullptr, limits);
        ASSERT_TRUE(w);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            vavi_add_result got = vavi_add_frame(*w, frames[i].data(), static_cast<std::int32_t>(frames[i].size()));
            EXPECT_EQ(got, i < 50 ? vavi_add_result::added : vavi_add_result::frame_limit) << i;
        }
        EXPECT_EQ(vavi_close(std::move(w)), 0);
        outcome o;
        o.file = test::read_bytes(dir.path / "out.avi");
        o.check = avi_check::check_avi(o.file);
        ASSERT_TRUE(o.check.ok()) << o.check.describe();
        EXPECT_EQ(o.check.frames.size(), 50u);
        EXPECT_EQ(o.check.stream_length, 50u);
        EXPECT_EQ(o.check.riff_count > 1, several_riffs);
        expect_prefix(o, frames, several_riffs ? "several RIFF chunks" : "one RIFF chunk");
    }
    // The default is the largest count the 32-bit fields hold, and a
    // larger one is taken as that.
    EXPECT_EQ(vavi_limits{}.max_frames, 0x7FFFFFFF);
}

}  // namespace
