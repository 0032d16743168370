#include "avi/vesk_avi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "avi_check.h"
#include "base/write_behind.h"
#ifdef __linux__
#include "file_size_limit.h"
#endif
#include "test_support.h"

namespace {

using test::bytes;
using test::fourcc;
using test::le32;

vavi_writer_ptr open_standard(const std::string& path) {
    return vavi_open(path, 720, 480, "xvid", 30, nullptr);
}

// Reads a completed file, which must pass the structure checker.
bytes read_checked(const std::string& path) {
    bytes file = test::read_bytes(path);
    avi_check::report r = avi_check::check_avi(file);
    EXPECT_TRUE(r.ok()) << r.describe();
    return file;
}

// Writes the frames through the writer and returns the completed file.
bytes write_file(const std::vector<bytes>& frames) {
    test::temp_dir dir;
    std::string path = dir / "out.avi";
    auto w = open_standard(path);
    EXPECT_TRUE(w);
    for (const auto& f : frames) {
        EXPECT_EQ(vavi_add_frame(*w, f.data(), static_cast<std::int32_t>(f.size())),
                  vavi_add_result::added);
    }
    EXPECT_EQ(vavi_close(std::move(w)), 0);
    bytes file = read_checked(path);
    EXPECT_EQ(avi_check::check_avi(file).frames.size(), frames.size());
    return file;
}

TEST(AviLayout, WholeFileMatchesTheLayoutForManyFrameShapes) {
    const std::vector<std::vector<bytes>> cases = {
        {},
        {test::text("abcde")},
        {test::text("abcde"), test::text("12345678"), test::text("z")},
        {bytes{}, test::text("abcd"), bytes{}},
        {test::random_bytes(131072, 1), test::random_bytes(4097, 2)},
    };
    for (const auto& frames : cases) {
        EXPECT_EQ(write_file(frames), test::expected_avi(frames)) << frames.size() << " frames";
    }
}

TEST(AviLayout, EmptyFile) {
    bytes f = write_file({});
    ASSERT_EQ(f.size(), 4116u);
    EXPECT_EQ(le32(f, 4), 4108u);
    EXPECT_EQ(fourcc(f, 4096), "LIST");
    EXPECT_EQ(le32(f, 4100), 4u);
    EXPECT_EQ(le32(f, 48), 0u);
    EXPECT_EQ(fourcc(f, 4108), "idx1");
    EXPECT_EQ(le32(f, 4112), 0u);
}

TEST(AviLayout, OneFrameOfFiveBytesIsPaddedWithZeros) {
    bytes f = write_file({test::text("abcde")});
    ASSERT_EQ(f.size(), 4148u);
    EXPECT_EQ(le32(f, 4), 4140u);
    EXPECT_EQ(le32(f, 4100), 20u);
    EXPECT_EQ(fourcc(f, 4108), "00dc");
    EXPECT_EQ(le32(f, 4112), 8u);
    EXPECT_EQ(bytes(f.begin() + 4116, f.begin() + 4124), (bytes{'a', 'b', 'c', 'd', 'e', 0, 0, 0}));
    EXPECT_EQ(fourcc(f, 4124), "idx1");
    EXPECT_EQ(fourcc(f, 4132), "00dc");
    EXPECT_EQ(le32(f, 4136), 16u);
    EXPECT_EQ(le32(f, 4140), 4u);
    EXPECT_EQ(le32(f, 4144), 8u);
}

TEST(AviLayout, ThreeFramesOfFiveEightAndOneBytes) {
    bytes f = write_file({bytes(5, 'a'), bytes(8, 'b'), bytes(1, 'c')});
    ASSERT_EQ(f.size(), 4208u);
    EXPECT_EQ(le32(f, 4), 4200u);
    EXPECT_EQ(le32(f, 4100), 48u);
    for (std::size_t pos : {4108u, 4124u, 4140u}) EXPECT_EQ(fourcc(f, pos), "00dc") << pos;
    EXPECT_EQ(fourcc(f, 4152), "idx1");
    EXPECT_EQ(le32(f, 4156), 48u);
    const std::uint32_t offsets[] = {4, 20, 36};
    const std::uint32_t sizes[] = {8, 8, 4};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(le32(f, 4160 + 16 * i + 8), offsets[i]);
        EXPECT_EQ(le32(f, 4160 + 16 * i + 12), sizes[i]);
        // Each offset, counted from the "movi" type at 4104, lands on its chunk.
        EXPECT_EQ(fourcc(f, 4104 + offsets[i]), "00dc");
    }
    EXPECT_EQ(le32(f, 48), 3u);   // total_frames
    EXPECT_EQ(le32(f, 140), 3u);  // stream length
}

TEST(AviLayout, CloseRewritesOnlyTheFrameCountsOfTheHeaderArea) {
    test::temp_dir dir;
    std::string path = dir / "out.avi";
    auto w = open_standard(path);
    ASSERT_TRUE(w);
    vavi_flush(*w);
    bytes provisional = test::read_bytes(path);
    ASSERT_EQ(provisional.size(), 4108u);
    bytes frame(10, 'q');
    vavi_add_frame(*w, frame.data(), 10);
    vavi_add_frame(*w, frame.data(), 10);
    ASSERT_EQ(vavi_close(std::move(w)), 0);
    bytes final_file = read_checked(path);
    for (std::size_t i = 12; i < 4096; ++i) {
        if ((i >= 48 && i < 52) || (i >= 140 && i < 144)) continue;
        ASSERT_EQ(provisional[i], final_file[i]) << "offset " << i;
    }
    EXPECT_EQ(le32(provisional, 48), 0u);
    EXPECT_EQ(le32(provisional, 140), 0u);
    EXPECT_EQ(le32(final_file, 48), 2u);
    EXPECT_EQ(le32(final_file, 140), 2u);
}

TEST(ChunkWriters, JunkFillsUpToOffset4096) {
    for (auto [start, size] : {std::pair<int, std::uint32_t>{3992, 96}, {4088, 0}, {4100, 0}}) {
        test::temp_dir dir;
        std::string path = dir / "junk.bin";
        out_stream out = open_out_stream(path);
        bytes lead(static_cast<std::size_t>(start), 0);
        out.write(lead.data(), lead.size());
        EXPECT_EQ(write_junk_chunk(out), 0);
        ASSERT_EQ(out.close(), 0);
        bytes f = test::read_bytes(path);
        ASSERT_EQ(f.size(), static_cast<std::size_t>(start) + 8 + size) << start;
        EXPECT_EQ(fourcc(f, start), "JUNK");
        EXPECT_EQ(le32(f, start + 4), size);
        const std::string filler = "JUNK IN THE CHUNK! ";
        for (std::uint32_t i = 0; i < size; ++i) ASSERT_EQ(f[start + 8 + i], filler[i % 19]) << i;
    }
}

TEST(ChunkWriters, IndexWithNoEntriesOrNoArray) {
    test::temp_dir dir;
    std::string path = dir / "idx.bin";
    out_stream out = open_out_stream(path);
    std::int32_t sizes[] = {8};
    EXPECT_EQ(write_index(out, 0, sizes), 0);
    EXPECT_EQ(write_index(out, -5, sizes), 0);
    EXPECT_EQ(write_index(out, 1, nullptr), -1);
    ASSERT_EQ(out.close(), 0);
    bytes expected = test::text("idx1");
    test::append_le32(expected, 0);
    test::append(expected, expected);
    EXPECT_EQ(test::read_bytes(path), expected);
}

TEST(Writer, IndexGrowsPastItsFirstBlocks) {
    // The index grows a block of entries at a time; frames on both sides of
    // the block boundaries keep their own sizes in it.
    test::temp_dir dir;
    std::string path = dir / "out.avi";
    auto w = open_standard(path);
    ASSERT_TRUE(w);
    bytes frame(3, 'x');
    for (int i = 0; i < 3000; ++i) {
        ASSERT_EQ(vavi_add_frame(*w, frame.data(), i % 4), vavi_add_result::added);
        ASSERT_EQ(vavi_chunk_count(*w), i + 1);
    }
    EXPECT_EQ(vavi_close(std::move(w)), 0);
    avi_check::report r = avi_check::check_avi(read_checked(path));
    ASSERT_EQ(r.frames.size(), 3000u);
    for (std::size_t i = 0; i < 3000; ++i) ASSERT_EQ(r.frames[i].size, i % 4 == 0 ? 0u : 4u) << i;
}

TEST(Writer, RefusesUnusableArgumentsWithoutCreatingAFile) {
    test::temp_dir dir;
    std::string path = dir / "out.avi";
    vavi_audio audio{2, 16, 44100};
    EXPECT_FALSE(vavi_open(path, 720, 480, "xvid", 0, nullptr));
    EXPECT_FALSE(vavi_open(path, 720, 480, "xvid", -30, nullptr));
    EXPECT_FALSE(vavi_open(path, 720, 480, "xv", 30, nullptr));
    EXPECT_FALSE(vavi_open(path, 720, 480, nullptr, 30, nullptr));
    EXPECT_FALSE(vavi_open(path, 720, 480, "xvid", 30, &audio));
    EXPECT_FALSE(test::fs::exists(path));
    EXPECT_FALSE(vavi_open(dir / "no-such-dir/out.avi", 720, 480, "xvid", 30, nullptr));
}

TEST(Writer, NegativeLengthWritesNothing) {
    test::temp_dir dir;
    std::string path = dir / "out.avi";
    auto w = open_standard(path);
    ASSERT_TRUE(w);
    bytes frame(8, 'x');
    EXPECT_EQ(vavi_add_frame(*w, frame.data(), -1), vavi_add_result::invalid);
    EXPECT_EQ(vavi_add_frame(*w, nullptr, 4), vavi_add_result::invalid);
    // Its padded size would not fit the chunk's size field.
    EXPECT_EQ(vavi_add_frame(*w, frame.data(), 0x7FFFFFFF), vavi_add_result::invalid);
    EXPECT_EQ(vavi_add_frame(*w, nullptr, 0), vavi_add_result::added);
    ASSERT_EQ(vavi_close(std::move(w)), 0);
    EXPECT_EQ(read_checked(path), test::expected_avi({bytes{}}));
}

}  // namespace

namespace {

TEST(VaviWriter, WritesIntoAFileOpenedBeforehand) {
    test::temp_dir dir;
    test::write_bytes(dir.path / "out.avi", bytes(10000, 'o'));
    bool created = true;
    platform::file_handle file = open_for_update(dir / "out.avi", created);
    ASSERT_TRUE(file);
    ASSERT_EQ(empty_for_writing(file.get()), 0);
    auto w = vavi_open(out_stream_on(std::move(file)), 720, 480, "xvid", 30, nullptr);
    ASSERT_TRUE(w);
    const std::vector<bytes> frames = {test::text("one"), test::text("frame two")};
    for (const auto& f : frames) EXPECT_EQ(vavi_add_frame(*w, f.data(), static_cast<std::int32_t>(f.size())), vavi_add_result::added);
    EXPECT_EQ(vavi_close(std::move(w)), 0);
    EXPECT_EQ(read_checked(dir / "out.avi"), test::expected_avi(frames));

    // Without a file, or with unusable arguments, there is no writer.
    errno = 0;
    EXPECT_FALSE(vavi_open(out_stream{}, 720, 480, "xvid", 30, nullptr));
    EXPECT_EQ(errno, EINVAL);
    platform::file_handle other = open_for_update(dir / "other.avi", created);
    EXPECT_FALSE(vavi_open(out_stream_on(std::move(other)), 720, 480, "xvid", 0, nullptr));
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace

// The writer assembles idx1 and ixNN entries straight in its stream's
// buffer, as many at a time as the buffer has room for, and small chunks
// (up to 16 bytes of data) whole in it, while what it keeps of the open
// RIFF chunk and the index tells it that they fit. These tables move the
// buffer's end across every offset of an entry and a chunk, and the RIFF
// limits across every offset of a chunk.
namespace {

// A writer on a new file whose stream buffers `buffer_size` bytes.
vavi_writer_ptr open_buffered(const std::string& path, std::size_t buffer_size, const vavi_limits& limits = {}) {
    bool created = false;
    platform::file_handle file = open_for_update(path, created);
    EXPECT_TRUE(file);
    return vavi_open(out_stream_on(std::move(file), buffer_size), 720, 480, "xvid", 30, nullptr, limits);
}

// `n` frames of 0 to 20 bytes: those of up to 16 take the writer's path
// for small chunks, the others its general one.
std::vector<bytes> tiny_frames(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<bytes> frames;
    for (std::size_t i = 0; i < n; ++i) frames.push_back(test::random_bytes(rng() % 21, seed + i));
    return frames;
}

bytes write_buffered(const std::vector<bytes>& frames, std::size_t buffer_size, const vavi_limits& limits = {}) {
    test::temp_dir dir;
    std::string path = dir / "out.avi";
    auto w = open_buffered(path, buffer_size, limits);
    EXPECT_TRUE(w);
    if (!w) return {};
    for (const auto& f : frames) {
        EXPECT_EQ(vavi_add_frame(*w, f.data(), static_cast<std::int32_t>(f.size())), vavi_add_result::added);
    }
    EXPECT_EQ(vavi_close(std::move(w)), 0);
    return test::read_bytes(path);
}

TEST(WriterBuffer, TheFileIsTheLayoutWhereverTheBufferEnds) {
    for (std::size_t buffer : {1, 8, 15, 16, 17, 23, 24, 25, 40, 100, 1000, 4099}) {
        // Frame counts around what an index run fills of one buffer and of
        // two, and around the blocks of the index in memory.
        const std::size_t run = buffer / 16;
        for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, run, run + 1,
                              run + 2, 2 * run + 1, std::size_t{1023}, std::size_t{1024}, std::size_t{1025},
                              std::size_t{2049}}) {
            const std::vector<bytes> frames = tiny_frames(n, buffer * 7919 + n);
            EXPECT_EQ(write_buffered(frames, buffer), test::expected_avi(frames)) << buffer << "-byte buffer, "
                                                                                  << n << " frames";
        }
    }
}

// Writes the buffers it is handed to the file itself, as a writer thread
// would, and keeps how full each was.
struct recording_sink final : block_sink {
    std::FILE* file = nullptr;
    std::vector<std::size_t> used;
    std::vector<std::int64_t> offsets;
    std::int64_t end = 0;
    void take(byte_block& buffer, std::size_t n, std::int64_t offset) override {
        used.push_back(n);
        offsets.push_back(offset);
        EXPECT_EQ(std::fwrite(buffer.data(), 1, n, file), n);
        end = std::max(end, offset + static_cast<std::int64_t>(n));
    }
    int error() const override { return 0; }
    int drain() override { return 0; }
    std::int64_t written_end() const override { return end; }
};

TEST(WriterBuffer, ABufferIsHandedOnOnlyWhenTheNextPieceDoesNotFit) {
    // As when every entry and every part of a chunk is written by itself:
    // the buffer goes on when what comes next would fill it, so it is full
    // but for at most that piece (at most 20 bytes of a frame, 16 of an
    // entry), except before a seek to a size field.
    for (std::size_t buffer : {64, 100, 1000}) {
        const std::vector<bytes> frames = tiny_frames(700, buffer);
        test::temp_dir dir;
        std::string path = dir / "out.avi";
        auto w = open_buffered(path, buffer);
        ASSERT_TRUE(w);
        recording_sink sink;
        sink.file = vavi_output_of(*w).file;
        // The header area is written and a seek is due at closing only.
        vavi_flush(*w);
        vavi_attach_sink(*w, sink);
        for (const auto& f : frames) {
            ASSERT_EQ(vavi_add_frame(*w, f.data(), static_cast<std::int32_t>(f.size())), vavi_add_result::added);
        }
        ASSERT_EQ(vavi_close(std::move(w)), 0);
        EXPECT_EQ(test::read_bytes(path), test::expected_avi(frames)) << buffer;
        ASSERT_GT(sink.used.size(), 20u);
        // A buffer that the next one continues was handed on with no seek
        // in between.
        std::size_t continued = 0;
        for (std::size_t i = 0; i + 1 < sink.used.size(); ++i) {
            if (sink.offsets[i + 1] != sink.offsets[i] + static_cast<std::int64_t>(sink.used[i])) continue;
            ++continued;
            EXPECT_GE(sink.used[i] + 20, buffer) << buffer << "-byte buffer " << i;
        }
        EXPECT_GT(continued, 20u);
    }
}

TEST(WriterBuffer, SmallChunksFillEachRiffChunkAsFarAsItsLimit) {
    const std::vector<bytes> frames = tiny_frames(3000, 77);
    for (std::int64_t k = 0; k < 48; ++k) {
        vavi_limits limits;
        limits.first_riff = 8192 + k;
        limits.avix = 2048 + 3 * k;
        const bytes file = write_buffered(frames, 1 << 20, limits);
        // Where the buffer ends does not change where the RIFF chunks end.
        EXPECT_EQ(write_buffered(frames, 25, limits), file) << k;
        const avi_check::report r = avi_check::check_avi(file);
        ASSERT_TRUE(r.ok()) << r.describe();
        ASSERT_EQ(r.frames.size(), frames.size());
        EXPECT_GT(r.riff_count, 10u);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            ASSERT_EQ(avi_check::frame_bytes(file, r.frames[i]), test::padded(frames[i])) << i;
        }
        // Each RIFF chunk stays within its limit and has no room for the
        // chunk that follows it, with that chunk's index entry: 16 bytes
        // in idx1, 8 in an ix00.
        std::size_t next = 0;
        std::uint32_t part = 0;
        for (std::uint64_t pos = 0; pos + 8 <= file.size(); ++part) {
            const std::uint64_t total = 8 + static_cast<std::uint64_t>(le32(file, pos + 4));
            const std::uint64_t end = pos + total;
            const std::int64_t limit = part == 0 ? limits.first_riff : limits.avix;
            EXPECT_LE(total, static_cast<std::uint64_t>(limit)) << k << ", RIFF chunk " << part;
            while (next < r.frames.size() && r.frames[next].offset < end) ++next;
            if (next < r.frames.size()) {
                const std::uint64_t entry = part == 0 ? 16 : 8;
                EXPECT_GT(total + 8 + r.frames[next].size + entry, static_cast<std::uint64_t>(limit))
                    << k << ", RIFF chunk " << part;
            }
            pos = end;
        }
        EXPECT_EQ(part, r.riff_count);
    }
}

// The frames through runs of vavi_run_frame, each read from a copy with
// bytes behind it that must not reach the file, the general path taking
// what a run refuses. With `by_room`, as many as vavi_run_room promises go
// through vavi_run_put, with no test each.
bytes write_in_runs(const std::vector<bytes>& frames, std::size_t buffer_size, const vavi_limits& limits = {},
                    bool by_room = false) {
    test::temp_dir dir;
    std::string path = dir / "out.avi";
    auto w = open_buffered(path, buffer_size, limits);
    EXPECT_TRUE(w);
    if (!w) return {};
    vavi_frame_run run = vavi_begin_frame_run(*w);
    std::int64_t room = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        bytes readable = frames[i];
        readable.resize(frames[i].size() + vavi_run_frame_max, static_cast<unsigned char>(0xA5 + i));
        const auto length = static_cast<std::int32_t>(frames[i].size());
        if (by_room && length >= 1 && length <= vavi_run_frame_max) {
            if (room == 0) room = vavi_run_room(run);
            if (room > 0) {
                vavi_run_put(run, readable.data(), length, true);
                --room;
                continue;
            }
        }
        // Now and then a frame that the caller sends the general way.
        if (i % 97 != 5 && vavi_run_frame(run, readable.data(), length)) continue;
        room = 0;
        vavi_end_frame_run(*w, run);
        EXPECT_EQ(vavi_add_frame(*w, readable.data(), length), vavi_add_result::added);
        run = vavi_begin_frame_run(*w);
    }
    vavi_end_frame_run(*w, run);
    EXPECT_EQ(vavi_close(std::move(w)), 0);
    return test::read_bytes(path);
}

TEST(WriterBuffer, RunsOfFramesWriteWhatOneFrameAtATimeWrites) {
    for (std::size_t buffer : {1, 8, 24, 25, 26, 40, 100, 1000, 4099}) {
        for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{100}, std::size_t{1023},
                              std::size_t{1024}, std::size_t{1025}, std::size_t{3000}}) {
            const std::vector<bytes> frames = tiny_frames(n, buffer * 31 + n);
            EXPECT_EQ(write_in_runs(frames, buffer), test::expected_avi(frames)) << buffer << "-byte buffer, " << n
                                                                                 << " frames";
            EXPECT_EQ(write_in_runs(frames, buffer, {}, true), test::expected_avi(frames))
                << buffer << "-byte buffer, " << n << " frames, by room";
        }
    }
    // The ends of the RIFF chunks, at every offset of a chunk.
    const std::vector<bytes> frames = tiny_frames(3000, 78);
    for (std::int64_t k = 0; k < 24; ++k) {
        vavi_limits limits;
        limits.first_riff = 8192 + k;
        limits.avix = 2048 + 3 * k;
        EXPECT_EQ(write_in_runs(frames, 100 + k, limits), write_buffered(frames, 100 + k, limits)) << k;
        EXPECT_EQ(write_in_runs(frames, 100 + k, limits, true), write_buffered(frames, 100 + k, limits)) << k;
        // Every chunk as long as a run takes: the room promised is exact.
        std::vector<bytes> longest;
        for (std::size_t i = 0; i < 1500; ++i) longest.push_back(test::random_bytes(vavi_run_frame_max, i + 7 * k));
        EXPECT_EQ(write_in_runs(longest, 100 + k, limits, true), write_buffered(longest, 100 + k, limits)) << k;
        EXPECT_EQ(write_in_runs(longest, 48 + k, {}, true), test::expected_avi(longest)) << k;
    }
}

// A write_behind that counts what it takes to write ahead.
struct counting_sink final : block_sink {
    write_behind& behind;
    int ahead = 0;
    explicit counting_sink(write_behind& b) : behind(b) {}
    void take(byte_block& buffer, std::size_t used, std::int64_t offset) override { behind.take(buffer, used, offset); }
    int error() const override { return behind.error(); }
    int drain() override { return behind.drain(); }
    std::int64_t written_end() const override { return behind.written_end(); }
    bool takes_at() const override { return true; }
    bool take_at(byte_block& buffer, std::size_t used, std::int64_t offset) override {
        ++ahead;
        return behind.take_at(buffer, used, offset);
    }
    bool failed_at() const override { return behind.failed_at(); }
};

// One video stream of codec `handler`, sizes padded as RIFF pads them.
vavi_layout one_stream_layout(const vavi_limits& limits, const char* handler = "XVID") {
    vavi_layout layout;
    layout.main_header.micro_sec_per_frame = 40000;
    layout.main_header.flags = 0x10;
    vavi_stream video;
    std::memcpy(video.header.type, "vids", 4);
    std::memcpy(video.header.handler, handler, 4);
    video.header.scale = 1;
    video.header.rate = 25;
    avi_video_format vf{};
    vf.header_size = 40;
    vf.width = 64;
    vf.height = 48;
    vf.planes = 1;
    vf.bit_count = 24;
    video.format = video_format_bytes(vf);
    layout.streams = {video};
    layout.padding = vavi_padding::riff;
    layout.limits = limits;
    return layout;
}

struct keyed_frame {
    bytes data;
    bool key;
};

// The frames through a writer on a file, one call each; with `foresee`
// told first what is to come (chunks, bytes, odd ones) and a writer thread
// behind it; `ahead` counts the buffers written ahead.
bytes write_foreseen(const std::vector<keyed_frame>& frames, std::size_t buffer, const vavi_limits& limits,
                     const std::int64_t* foresee, int& ahead, int* closed = nullptr) {
    test::temp_dir dir;
    const std::string path = dir / "out.avi";
    bool created = false;
    platform::file_handle file = open_for_update(path, created);
    EXPECT_TRUE(file);
    auto w = vavi_open_streams(out_stream_on(std::move(file), buffer), one_stream_layout(limits));
    EXPECT_TRUE(w);
    if (!w) return {};
    ahead = 0;
    {
        write_behind behind(vavi_output_of(*w).file, buffer, 3);
        counting_sink counted(behind);
        if (foresee != nullptr) {
            vavi_attach_sink(*w, counted);
            vavi_foresee_chunks(*w, foresee[0], foresee[1], foresee[2]);
        }
        // Small ones also through runs, as the copy puts them.
        vavi_frame_run run = vavi_begin_frame_run(*w);
        for (const keyed_frame& f : frames) {
            bytes readable = f.data;
            readable.resize(f.data.size() + vavi_run_frame_max);
            if (vavi_run_chunk(run, readable.data(), static_cast<std::int32_t>(f.data.size()), f.key)) continue;
            vavi_end_frame_run(*w, run);
            EXPECT_EQ(vavi_add_chunk(*w, 0, f.data.data(), static_cast<std::int32_t>(f.data.size()), f.key),
                      vavi_add_result::added);
            run = vavi_begin_frame_run(*w);
        }
        vavi_end_frame_run(*w, run);
        const int status = vavi_close(std::move(w));
        if (closed != nullptr) {
            *closed = status;
        } else {
            EXPECT_EQ(status, 0);
        }
        ahead = counted.ahead;
    }
    return test::read_bytes(path);
}

TEST(WriterAhead, TheFileIsTheSameWhereverTheMoviListEnds) {
    std::mt19937_64 rng(31);
    std::vector<keyed_frame> frames;
    for (int i = 0; i < 5000; ++i) {
        frames.push_back({test::random_bytes(rng() % 7 == 0 ? 17 + rng() % 300 : rng() % 17, 100 + i), rng() % 5 == 0});
    }
    std::int64_t bytes_in_all = 0, odd = 0;
    for (const keyed_frame& f : frames) {
        bytes_in_all += static_cast<std::int64_t>(f.data.size());
        odd += static_cast<std::int64_t>(f.data.size() & 1);
    }
    const auto n = static_cast<std::int64_t>(frames.size());
    struct foresight {
        const char* name;
        std::int64_t told[3];
        bool written_ahead;
    };
    const foresight cases[] = {
        {"all of them, as they come", {n, bytes_in_all, odd}, true},
        {"one chunk more than come: the list ends short of the place", {n + 1, bytes_in_all + 5, odd + 1}, true},
        {"a byte less than come: the list runs into the entries", {n, bytes_in_all - 2, odd}, true},
        {"far fewer than come", {n / 3, bytes_in_all / 3, odd / 3}, true},
        {"more than the first RIFF chunk holds", {n, bytes_in_all + (1 << 20), odd}, false},
        {"none", {0, 0, 0}, false},
    };
    vavi_limits limits;
    limits.first_riff = 1 << 20;
    limits.avix = 1 << 16;
    // Only where skipped bytes cost nothing is anything written ahead.
    test::temp_dir here;
    test::write_bytes(here.path / "probe", {});
    const platform::file_handle probe = platform::open_file(here / "probe", "rb");
    ASSERT_TRUE(probe);
    const bool holes = platform::holes_cost_nothing(probe.get());
    for (std::size_t buffer : {std::size_t{256}, std::size_t{4096}}) {
        int ahead = 0;
        const bytes plain = write_foreseen(frames, buffer, limits, nullptr, ahead);
        ASSERT_FALSE(plain.empty());
        for (const foresight& c : cases) {
            const bytes got = write_foreseen(frames, buffer, limits, c.told, ahead);
            EXPECT_TRUE(got == plain) << c.name << ", " << buffer << "-byte buffers: " << got.size() << " bytes against "
                                      << plain.size();
            EXPECT_EQ(ahead > 0, c.written_ahead && holes) << c.name << ", " << buffer << "-byte buffers: " << ahead;
        }
    }
    // Chunks of a few thousand bytes: an idx1 too small a part of the file
    // to be worth writing ahead.
    std::vector<keyed_frame> large;
    std::int64_t large_bytes = 0;
    for (int i = 0; i < 300; ++i) {
        large.push_back({test::random_bytes(4000, 900 + i), i % 10 == 0});
        large_bytes += 4000;
    }
    int ahead = 0;
    const std::int64_t told_large[3] = {300, large_bytes, 0};
    EXPECT_TRUE(write_foreseen(large, 256, limits, told_large, ahead) == write_foreseen(large, 256, limits, nullptr, ahead));
    write_foreseen(large, 256, limits, told_large, ahead);
    EXPECT_EQ(ahead, 0);
    // Fewer frames than foreseen come (a copy stopped early): the same
    // file as those frames make.
    std::vector<keyed_frame> first(frames.begin(), frames.begin() + 3000);
    const std::int64_t told[3] = {n, bytes_in_all, odd};
    EXPECT_TRUE(write_foreseen(first, 256, limits, told, ahead) == write_foreseen(first, 256, limits, nullptr, ahead));
}

#ifdef __linux__
TEST(WriterAhead, AFailedWriteLeavesWhatItLeavesWithoutThem) {
    // The disk full anywhere, in the movi list, where entries were written
    // ahead or in the idx1's last part: the file is cut back exactly as
    // one written without entries ahead.
    std::vector<keyed_frame> frames;
    std::int64_t bytes_in_all = 0, odd = 0;
    for (int i = 0; i < 4000; ++i) {
        frames.push_back({test::random_bytes(1 + i % 13, 7000 + i), i % 9 == 0});
        bytes_in_all += 1 + i % 13;
        odd += (1 + i % 13) & 1;
    }
    const std::int64_t told[3] = {static_cast<std::int64_t>(frames.size()), bytes_in_all, odd};
    vavi_limits limits;
    limits.first_riff = 1 << 20;
    int ahead = 0;
    const auto full = static_cast<std::int64_t>(write_foreseen(frames, 256, limits, told, ahead).size());
    for (std::int64_t limit = 9000; limit < full + 100; limit += 4999) {
        int closed_ahead = 0, closed_plain = 0;
        bytes with, without;
        {
            test::file_size_limit lowered(limit);
            with = write_foreseen(frames, 256, limits, told, ahead, &closed_ahead);
            without = write_foreseen(frames, 256, limits, nullptr, ahead, &closed_plain);
        }
        EXPECT_EQ(closed_ahead, closed_plain) << "limit " << limit;
        EXPECT_EQ(closed_ahead, limit < full ? EFBIG : 0) << "limit " << limit;
        EXPECT_TRUE(with == without) << "limit " << limit << ": " << with.size() << " bytes against " << without.size();
    }
}
#endif

TEST(WriterBuffer, SmallChunksOfSeveralStreamsWhereverTheBufferEnds) {
    // A video and an audio stream, the RIFF padding, key flags: the chunk
    // identifiers, the stream numbers and the flags of the small-chunk
    // path, in idx1 and in every ix00 and ix01.
    vavi_limits limits;
    limits.first_riff = 40000;
    limits.avix = 6000;
    vavi_layout layout = one_stream_layout(limits, "H264");
    vavi_stream audio;
    std::memcpy(audio.header.type, "auds", 4);
    audio.header.scale = 1;
    audio.header.rate = 8000;
    audio.header.sample_size = 1;
    audio.format = audio_format_bytes(avi_audio_format{1, 1, 8000, 8000, 1, 8, 0});
    audio.format.resize(16);
    layout.streams.push_back(audio);

    struct piece {
        std::int32_t stream;
        bytes data;
        bool key;
    };
    std::mt19937_64 rng(3);
    std::vector<piece> pieces;
    for (std::uint64_t i = 0; i < 4000; ++i) {
        pieces.push_back({static_cast<std::int32_t>(rng() % 2), test::random_bytes(rng() % 21, i), rng() % 3 != 0});
    }
    auto write = [&](std::size_t buffer) {
        test::temp_dir dir;
        bool created = false;
        platform::file_handle file = open_for_update(dir / "out.avi", created);
        EXPECT_TRUE(file);
        auto w = vavi_open_streams(out_stream_on(std::move(file), buffer), layout);
        EXPECT_TRUE(w);
        if (!w) return bytes{};
        for (const piece& p : pieces) {
            EXPECT_EQ(vavi_add_chunk(*w, p.stream, p.data.data(), static_cast<std::int32_t>(p.data.size()), p.key),
                      vavi_add_result::added);
        }
        EXPECT_EQ(vavi_close(std::move(w)), 0);
        return test::read_bytes(dir / "out.avi");
    };
    const bytes file = write(1 << 20);
    const avi_check::report r = avi_check::check_avi(file, avi_check::layout::any);
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_GT(r.riff_count, 5u);
    EXPECT_TRUE(r.has_odml_index);
    ASSERT_EQ(r.chunks.size(), pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_EQ(r.chunks[i].stream, static_cast<std::uint32_t>(pieces[i].stream)) << i;
        EXPECT_EQ(r.chunks[i].id, pieces[i].stream == 0 ? "00dc" : "01wb") << i;
        EXPECT_EQ(r.chunks[i].key, pieces[i].key) << i;
        ASSERT_EQ(r.chunks[i].size, pieces[i].data.size()) << i;
        EXPECT_TRUE(std::equal(pieces[i].data.begin(), pieces[i].data.end(),
                               file.begin() + static_cast<std::ptrdiff_t>(r.chunks[i].offset)))
            << i;
    }
    for (std::size_t buffer : {1, 8, 9, 16, 17, 24, 25, 26, 33, 100, 4099}) {
        EXPECT_EQ(write(buffer), file) << buffer << "-byte buffer";
    }
}

}  // namespace
