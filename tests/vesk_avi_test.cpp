#include "avi/vesk_avi.h"

#include <gtest/gtest.h>

#include "avi_check.h"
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
