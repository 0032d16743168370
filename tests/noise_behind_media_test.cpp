// Frames that one piece of evidence alone bounds, on frames made by
// ffmpeg, kept byte for byte where their codec's syntax shows them whole
// (JPEG to its EOI, DV by its DIF blocks, MPEG-4 Part 2 and H.264 read
// strictly) and left out where the damage cut into them:
// - a frame between two stretches of noise in a file without an index:
//   nothing but its own size field says where it ends, as no header and no
//   hole follows it (noise over the tail of an MPEG-4 or H.264 frame's
//   picture data reads as that data does, so no row cuts those there);
// - a frame whose chunk header is zeros, in a file whose idx1 survives:
//   only the index entry says where it is and how large.
// Skips without ffmpeg; the rows of an encoder it lacks say so.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "avi_check.h"
#include "probe_support.h"
#include "rebuild/rebuild_summary.h"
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

// The payloads of `chunks` of `file`, but those of `left_out`.
std::vector<bytes> payloads_but(const bytes& file, const std::vector<movi_chunk>& chunks,
                                const std::vector<std::size_t>& left_out) {
    std::vector<bytes> out;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (std::find(left_out.begin(), left_out.end(), i) != left_out.end()) continue;
        const auto at = static_cast<std::ptrdiff_t>(chunks[i].offset + 8);
        out.emplace_back(file.begin() + at, file.begin() + at + static_cast<std::ptrdiff_t>(chunks[i].size));
    }
    return out;
}

// The frame both tests damage, a key frame (every 12th is one).
constexpr std::size_t n = 12;

struct made_file {
    bool made = false;
    bytes file;
    std::vector<movi_chunk> chunks;  // of its movi list, at least 20
};

// The file that ffmpeg makes with `args` for the row `row`; not made where
// ffmpeg has no `encoder`, which the row then says.
made_file make(const test::temp_dir& dir, const char* row, const char* encoder, const std::string& args) {
    made_file m;
    if (!test::ffmpeg_has_encoder(dir, encoder)) {
        std::printf("[  SKIPPED ] %s: ffmpeg has no %s\n", row, encoder);
        return m;
    }
    const std::string path = dir / "made.avi";
    const test::run_result run = test::run_command(dir, "ffmpeg -nostdin -v error -y " + args + " " + test::shell_quote(path));
    EXPECT_EQ(run.status, 0) << run.err;
    m.file = test::read_bytes(path);
    m.chunks = movi_chunks(m.file);
    EXPECT_GE(m.chunks.size(), 20u);
    m.made = run.status == 0 && m.chunks.size() >= 20;
    return m;
}

// The frames of the file at `path`.
std::vector<bytes> frames_written(const std::string& path) {
    const bytes out = test::read_bytes(path);
    const avi_check::report check = avi_check::check_avi(out, avi_check::layout::any);
    EXPECT_TRUE(check.ok()) << check.describe();
    std::vector<bytes> got;
    for (const avi_check::frame_ref& f : check.frames) got.push_back(avi_check::frame_bytes(out, f));
    return got;
}

const std::string clip = "-f lavfi -i testsrc=size=320x240:rate=25 -t 2 -an ";
const std::string dv_clip = "-f lavfi -i testsrc=size=720x576:rate=25 -t 1 -an -pix_fmt yuv420p -c:v dvvideo";

TEST(HeaderLost, KeptFromItsIndexEntryWhereItsCodecShowsItWhole) {
    test::temp_dir dir;
    if (!test::have_tool(dir, "ffmpeg")) GTEST_SKIP() << "ffmpeg not found";
    struct row {
        const char* name;
        const char* encoder;
        std::string args;
        std::size_t zeroed;  // bytes from the chunk's header on
        bool kept;
    };
    const std::string mpeg4 = clip + "-c:v mpeg4 -g 12";
    const std::string h264 = clip + "-c:v libx264 -g 12 -bf 0 -pix_fmt yuv420p";
    const std::vector<row> rows = {
        {"MPEG-4, the header", "mpeg4", mpeg4, 8, true},
        {"MPEG-4, the header and the start code", "mpeg4", mpeg4, 8 + 3, false},
        {"MJPEG, the header", "mjpeg", clip + "-c:v mjpeg", 8, true},
        {"MJPEG, the header and the SOI", "mjpeg", clip + "-c:v mjpeg", 8 + 2, false},
        {"H.264, the header", "libx264", h264, 8, true},
        {"H.264, the header and 16 bytes", "libx264", h264, 8 + 16, false},
        {"DV, the header", "dvvideo", dv_clip, 8, true},
        {"DV, the header and 80 bytes", "dvvideo", dv_clip, 8 + 80, false},
        // A codec whose frames show nothing: the payload cannot be told
        // to be the chunk's.
        {"FFV1, the header", "ffv1", clip + "-c:v ffv1", 8, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const made_file m = make(dir, r.name, r.encoder, r.args);
        if (!m.made) continue;
        bytes b = m.file;
        const auto header = b.begin() + static_cast<std::ptrdiff_t>(m.chunks[n].offset);
        std::fill(header, header + static_cast<std::ptrdiff_t>(r.zeroed), 0);
        const std::string out_path = dir / "out.avi";
        const test::rebuilt rebuild = test::rebuild_in_memory(b, out_path);
        ASSERT_TRUE(rebuild.written);
        EXPECT_EQ(rebuild.copy.from_index, r.kept ? 1 : 0);
        EXPECT_EQ(frames_header_lost(rebuild.input, rebuild.copy), r.kept ? 0 : 1);
        const std::string summary = rebuild_summary(rebuild.input, rebuild.copy, "out.avi");
        EXPECT_EQ(summary.find("1 of them whose chunk header was lost, taken from the index") != std::string::npos, r.kept)
            << summary;
        EXPECT_EQ(summary.find("1 whose chunk header is lost") != std::string::npos, !r.kept) << summary;
        const std::vector<bytes> expected =
            payloads_but(m.file, m.chunks, r.kept ? std::vector<std::size_t>{} : std::vector<std::size_t>{n});
        const std::vector<bytes> got = frames_written(out_path);
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == expected[i]) << "frame " << i;
    }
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
    const std::string& dv = dv_clip;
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
        const made_file m = make(dir, r.name, r.encoder, r.args);
        if (!m.made) continue;
        const bytes& source = m.file;
        const std::vector<movi_chunk>& chunks = m.chunks;
        // No index: the file ends where idx1 began.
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
        // Every frame but the two the noise took, and the one between them
        // where the noise cut it.
        const std::vector<bytes> expected =
            payloads_but(source, chunks, r.kept ? std::vector<std::size_t>{n - 1, n + 1} : std::vector<std::size_t>{n - 1, n, n + 1});
        const std::vector<bytes> got = frames_written(out_path);
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == expected[i]) << "frame " << i;
        EXPECT_EQ(copy.damaged + copy.no_frame, r.kept ? 0 : 1);
    }
}

}  // namespace
