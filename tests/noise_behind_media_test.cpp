// A frame between two stretches of noise in a file without an index, on
// frames made by ffmpeg: nothing but the frame's own size field says where
// it ends, as no header and no hole follows it. It is kept, byte for byte,
// where its codec's syntax shows it whole (JPEG to its EOI, DV by its DIF
// blocks, MPEG-4 Part 2 and H.264 read strictly), and left out where the
// noise cut into it so that the syntax breaks. (Noise over the tail of an
// MPEG-4 or H.264 frame's picture data reads as that data does, so no row
// cuts those there.) Skips without ffmpeg; the H.264 row without libx264.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "avi_check.h"
#include "probe_support.h"
#include "rebuild_in_memory.h"
#include "test_support.h"

namespace {

using test::bytes;

struct movi_chunk {
    std::size_t offset = 0;  // of the header
    std::size_t size = 0;
};

// The chunks of the movi list of an intact file as ffmpeg writes it.
std::vector<movi_chunk> movi_chunks(const bytes& file) {
    std::vector<movi_chunk> out;
    for (std::size_t at = 12; at + 12 <= file.size();) {
        const std::size_t size = test::le32(file, at + 4);
        if (test::fourcc(file, at) == "LIST" && test::fourcc(file, at + 8) == "movi") {
            for (std::size_t c = at + 12; c + 8 <= at + 8 + size;) {
                const std::size_t n = test::le32(file, c + 4);
                if (test::fourcc(file, c) != "LIST") out.push_back({c, n});
                c += 8 + n + (n & 1);
            }
            break;
        }
        at += 8 + size + (size & 1);
    }
    return out;
}

// Bytes from 0x80 up: no chunk id, no start code, no JPEG marker start
// that a header could precede.
void noise(bytes& b, std::size_t from, std::size_t to, std::mt19937_64& rng) {
    for (std::size_t i = from; i < to; ++i) b[i] = static_cast<unsigned char>(0x80 | rng());
}

TEST(NoiseBehindAFrame, KeptWhereItsCodecShowsItWhole) {
    test::temp_dir dir;
    if (!test::have_tool(dir, "ffmpeg")) GTEST_SKIP() << "ffmpeg not found";
    // Where the noise starts in the frame's payload of `size` bytes, or
    // none: behind it.
    using start = std::function<std::size_t(std::size_t size)>;
    auto at = [](std::size_t from) { return start([from](std::size_t) { return from; }); };
    auto half = start([](std::size_t size) { return size / 2; });
    auto last = [](std::size_t bytes) { return start([bytes](std::size_t size) { return size - bytes; }); };
    struct row {
        const char* name;
        const char* encoder;
        std::string args;
        start noise_from;
        bool kept;
    };
    const std::string clip = "-f lavfi -i testsrc=size=320x240:rate=25 -t 2 -an ";
    const std::string dv = "-f lavfi -i testsrc=size=720x576:rate=25 -t 1 -an -pix_fmt yuv420p -c:v dvvideo";
    const std::string mpeg4 = clip + "-c:v mpeg4 -g 12";
    const std::string mjpeg = clip + "-c:v mjpeg";
    const std::string h264 = clip + "-c:v libx264 -g 12 -bf 0 -pix_fmt yuv420p";
    const std::vector<row> rows = {
        {"MPEG-4, whole", "mpeg4", mpeg4, nullptr, true},
        {"MPEG-4, noise from inside its VOL", "mpeg4", mpeg4, at(8), false},
        {"MJPEG, whole", "mjpeg", mjpeg, nullptr, true},
        {"MJPEG, noise from inside its headers", "mjpeg", mjpeg, at(8), false},
        {"MJPEG, noise over the second half", "mjpeg", mjpeg, half, false},
        {"MJPEG, noise over its EOI", "mjpeg", mjpeg, last(2), false},
        {"H.264, whole", "libx264", h264, nullptr, true},
        {"H.264, noise from inside its SPS", "libx264", h264, at(8), false},
        {"DV, whole", "dvvideo", dv, nullptr, true},
        {"DV, noise over the second half", "dvvideo", dv, half, false},
        {"DV, noise over the last DIF block", "dvvideo", dv, last(80), false},
    };
    std::mt19937_64 rng(9);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        if (!test::ffmpeg_has_encoder(dir, r.encoder)) {
            std::printf("[  SKIPPED ] %s: ffmpeg has no %s\n", r.name, r.encoder);
            continue;
        }
        const std::string made = dir / "made.avi";
        const test::run_result run =
            test::run_command(dir, "ffmpeg -nostdin -v error -y " + r.args + " " + test::shell_quote(made));
        ASSERT_EQ(run.status, 0) << run.err;
        const bytes source = test::read_bytes(made);
        const std::vector<movi_chunk> chunks = movi_chunks(source);
        ASSERT_GE(chunks.size(), 20u);
        // Frame 12, a key frame; no index: the file ends where idx1 began.
        const std::size_t n = 12;
        const movi_chunk& frame = chunks[n];
        bytes b = source;
        const movi_chunk& last = chunks.back();
        b.resize(last.offset + 8 + last.size + (last.size & 1));
        for (std::size_t k : {n - 1, n + 1}) {
            noise(b, chunks[k].offset, chunks[k].offset + 8 + chunks[k].size + (chunks[k].size & 1), rng);
        }
        if (r.noise_from) noise(b, frame.offset + 8 + r.noise_from(frame.size), frame.offset + 8 + frame.size, rng);

        const std::string out_path = dir / "out.avi";
        const test::rebuilt rebuild = test::rebuild_in_memory(b, out_path);
        ASSERT_TRUE(rebuild.written);
        const copy_result& copy = rebuild.copy;
        EXPECT_EQ(copy.outcome, run_outcome::completed);
        const bytes out = test::read_bytes(out_path);
        const avi_check::report check = avi_check::check_avi(out, avi_check::layout::any);
        ASSERT_TRUE(check.ok()) << check.describe();

        // Every frame but the two the noise took, and the one between them
        // where the noise cut it.
        std::vector<bytes> expected;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            if (i == n - 1 || i == n + 1 || (i == n && !r.kept)) continue;
            const auto at = static_cast<std::ptrdiff_t>(chunks[i].offset + 8);
            expected.emplace_back(source.begin() + at, source.begin() + at + static_cast<std::ptrdiff_t>(chunks[i].size));
        }
        std::vector<bytes> got;
        for (const avi_check::frame_ref& f : check.frames) got.push_back(avi_check::frame_bytes(out, f));
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == expected[i]) << "frame " << i;
        EXPECT_EQ(copy.damaged + copy.no_frame, r.kept ? 0 : 1);
    }
}

}  // namespace
