// Files past the first RIFF chunk: the AVIX chunks and the OpenDML index,
// made small by lowering the writer's limits.
#include <gtest/gtest.h>

#include <cstdlib>

#include "avi_check.h"
#include "test_support.h"
#include "avi/vesk_avi.h"

namespace {

using test::bytes;
using test::fourcc;
using test::le32;

struct written {
    bytes file;
    avi_check::report check;
};

written write_with_limits(const std::vector<bytes>& frames, const vavi_limits& limits,
                          const std::string& keep_as = "") {
    test::temp_dir dir;
    std::string path = dir / "out.avi";
    auto w = vavi_open(path, 720, 480, "xvid", 30, nullptr, limits);
    EXPECT_TRUE(w);
    for (const auto& f : frames) {
        EXPECT_EQ(vavi_add_frame(*w, f.data(), static_cast<std::int32_t>(f.size())), vavi_add_result::added);
    }
    EXPECT_EQ(vavi_close(std::move(w)), 0);
    written out{test::read_bytes(path), {}};
    out.check = avi_check::check_avi(out.file);
    EXPECT_TRUE(out.check.ok()) << out.check.describe();
    if (!keep_as.empty()) test::fs::copy_file(path, keep_as, test::fs::copy_options::overwrite_existing);
    return out;
}

std::vector<bytes> varied_frames(int n) {
    std::vector<bytes> frames;
    for (int i = 0; i < n; ++i) {
        frames.push_back(test::random_bytes(static_cast<std::size_t>((i * 7919) % 9000 + (i % 5 == 0 ? 0 : 1)),
                                            static_cast<std::uint64_t>(100 + i)));
    }
    return frames;
}

vavi_limits small_limits() {
    vavi_limits l;
    l.first_riff = 64 * 1024;
    l.avix = 32 * 1024;
    return l;
}

TEST(OpenDml, EveryFrameInOrderAcrossRiffChunks) {
    std::vector<bytes> frames = varied_frames(120);
    written w = write_with_limits(frames, small_limits());
    ASSERT_EQ(w.check.frames.size(), frames.size());
    EXPECT_GT(w.check.riff_count, 10u);
    EXPECT_TRUE(w.check.has_odml_index);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(avi_check::frame_bytes(w.file, w.check.frames[i]), test::padded(frames[i])) << "frame " << i;
    }
    EXPECT_EQ(w.check.stream_length, frames.size());
    EXPECT_LT(w.check.total_frames, frames.size());

    // Each RIFF chunk stays within its limit.
    std::size_t pos = 0;
    for (std::uint32_t part = 0; part < w.check.riff_count; ++part) {
        std::uint32_t size = le32(w.file, pos + 4);
        EXPECT_LE(size + 8, part == 0 ? 64u * 1024 : 32u * 1024) << "RIFF " << part;
        EXPECT_EQ(fourcc(w.file, pos + 8), part == 0 ? "AVI " : "AVIX");
        pos += 8 + size;
    }
    EXPECT_EQ(pos, w.file.size());
}

TEST(OpenDml, FirstRiffChunkIsThePlainFileOfItsFrames) {
    // Apart from the header area, which now also holds the OpenDML index,
    // the first RIFF chunk is byte for byte the file its frames alone make.
    std::vector<bytes> frames = varied_frames(60);
    written w = write_with_limits(frames, small_limits());
    std::uint32_t first = w.check.total_frames;
    ASSERT_GT(first, 0u);
    bytes plain = test::expected_avi(std::vector<bytes>(frames.begin(), frames.begin() + first));
    ASSERT_GE(w.file.size(), plain.size());
    EXPECT_EQ(le32(w.file, 4), le32(plain, 4));
    EXPECT_TRUE(std::equal(plain.begin() + 4096, plain.end(), w.file.begin() + 4096));
    EXPECT_EQ(fourcc(w.file, plain.size()), "RIFF");
    EXPECT_EQ(fourcc(w.file, plain.size() + 8), "AVIX");
    // The header area still ends at 4096 with a JUNK chunk.
    EXPECT_EQ(fourcc(w.file, 4096), "LIST");
    EXPECT_EQ(fourcc(w.file, 4104), "movi");
}

TEST(OpenDml, FilesBelowTheLimitStayPlain) {
    std::vector<bytes> frames = varied_frames(5);
    written w = write_with_limits(frames, small_limits());
    EXPECT_EQ(w.file, test::expected_avi(frames));
    EXPECT_FALSE(w.check.has_odml_index);
}

TEST(OpenDml, TheHeaderHasRoomFor223RiffChunks) {
    // Tiny limits: one small frame per AVIX chunk. The super index of 223
    // chunks fills the header area exactly up to a short JUNK chunk.
    vavi_limits l;
    l.first_riff = 4096 + 12 + 8 + 24 + 16;  // one 16-byte frame and its idx1
    l.avix = 1;
    test::temp_dir dir;
    std::string path = dir / "out.avi";
    auto w = vavi_open(path, 720, 480, "xvid", 30, nullptr, l);
    ASSERT_TRUE(w);
    bytes frame(16, 'k');
    int added = 0;
    while (vavi_add_frame(*w, frame.data(), 16) == vavi_add_result::added) ++added;
    EXPECT_EQ(added, 223);
    ASSERT_EQ(vavi_close(std::move(w)), 0);
    bytes f = test::read_bytes(path);
    avi_check::report r = avi_check::check_avi(f);
    EXPECT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.riff_count, 223u);
    // hdrl ends at 512 + 16 * 223 = 4080; the JUNK chunk keeps 8 bytes, too
    // few for another entry.
    EXPECT_EQ(le32(f, 16) + 20, 4080u);
    EXPECT_EQ(fourcc(f, 4080), "JUNK");
    EXPECT_EQ(le32(f, 4084), 8u);
}

bool have_ffmpeg() { return std::system("ffprobe -version > /dev/null 2>&1 && ffmpeg -version > /dev/null 2>&1") == 0; }

TEST(OpenDml, FfmpegReadsEveryFrameInOrder) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not found";
    test::temp_dir dir;
    // ffmpeg passes over empty packets, so every frame here has data.
    std::vector<bytes> frames = varied_frames(150);
    for (auto& f : frames) f.push_back('x');
    written w = write_with_limits(frames, small_limits(), dir / "multi.avi");
    ASSERT_GT(w.check.riff_count, 10u);
    std::string cmd = "cd '" + dir.path.string() +
                      "' && ffprobe -v fatal -select_streams v -count_packets -show_entries "
                      "stream=nb_read_packets -of csv=p=0 multi.avi > count.txt"
                      " && ffmpeg -v fatal -i multi.avi -map 0:v -c copy -f rawvideo raw.bin";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    bytes count = test::read_bytes(dir.path / "count.txt");
    EXPECT_EQ(std::string(count.begin(), count.end()), std::to_string(frames.size()) + "\n");
    bytes expected;
    for (const auto& f : frames) test::append(expected, test::padded(f));
    EXPECT_EQ(test::read_bytes(dir.path / "raw.bin"), expected);
}

}  // namespace
