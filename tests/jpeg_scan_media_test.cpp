// The JPEG scan reading on pictures ffmpeg makes: every intact picture
// (ordinary, black, fading from black, 4:2:0 and 4:2:2, with its DHT and
// with the typical tables left out as MJPEG in AVI does, with restart
// intervals, two fields in one frame) reads whole and is kept; the same
// pictures with a 512-byte or 4 KiB piece zeroed inside the scan, at
// offsets a sector of the file would start at, are caught. And a real
// MJPEG + PCM file with 4 KiB sectors zeroed inside its frames: the output
// keeps every intact frame byte for byte and ffmpeg decodes it without an
// error. Skips without ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "avi_check.h"
#include "probe_support.h"
#include "rebuild/frame_check.h"
#include "rebuild/jpeg_scan.h"
#include "rebuild_in_memory.h"
#include "test_support.h"

namespace {

using test::bytes;

unsigned be16(const bytes& b, std::size_t at) { return static_cast<unsigned>(b[at]) << 8 | b[at + 1]; }

// The offset of the first scan's entropy-coded data.
std::size_t scan_start(const bytes& jpeg) {
    for (std::size_t at = 2; at + 4 <= jpeg.size();) {
        const unsigned char m = jpeg[at + 1];
        at += 2 + be16(jpeg, at + 2);
        if (m == 0xDA) return at;
    }
    return jpeg.size();
}

// The picture without its DHT segments.
bytes without_dht(const bytes& jpeg) {
    bytes out(jpeg.begin(), jpeg.begin() + 2);
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at + 1] != 0xDA) {
        const std::size_t end = at + 2 + be16(jpeg, at + 2);
        if (jpeg[at + 1] != 0xC4) out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at),
                                             jpeg.begin() + static_cast<std::ptrdiff_t>(end));
        at = end;
    }
    out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at), jpeg.end());
    return out;
}

// The pictures ffmpeg makes of `args` (input and encoder), one a file.
std::vector<bytes> pictures(const test::temp_dir& dir, const std::string& args) {
    for (int i = 1;; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "p%03d.jpg", i);
        if (std::remove((dir / name).c_str()) != 0) break;
    }
    const test::run_result run =
        test::run_command(dir, "ffmpeg -nostdin -v error -y " + args + " -f image2 " + test::shell_quote(dir / "p%03d.jpg"));
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<bytes> out;
    for (int i = 1;; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "p%03d.jpg", i);
        const bytes b = test::read_bytes(dir / name);
        if (b.empty()) break;
        out.push_back(b);
    }
    return out;
}

frame_verdict verdict(const bytes& b) {
    return check_video_frame(video_codec::mjpeg, b.data(), b.size(), key_flag::unknown, false).verdict;
}

TEST(JpegScan, IntactPicturesKeptAndZeroedPiecesCaught) {
    test::temp_dir dir;
    if (!test::have_tool(dir, "ffmpeg")) GTEST_SKIP() << "ffmpeg not found";
    struct row {
        const char* name;
        std::string args;
        bool strip_dht;   // the typical tables, left out
        bool two_fields;  // two pictures of half the height in one frame
        // Of the zeroed pieces that changed a byte, how many are caught at
        // least: where the zeros read as codes and the data behind them
        // falls back into step on the same block, the picture reads whole.
        int caught_percent;
    };
    const std::string fade = "-vf fade=in:0:20 -t 1.4 -c:v mjpeg ";
    const std::vector<row> rows = {
        {"ordinary, 640x480", "-f lavfi -i testsrc2=size=640x480:rate=15 -t 0.4 -c:v mjpeg", false, false, 99},
        {"ordinary, 1280x720 at -q:v 2", "-f lavfi -i testsrc2=size=1280x720:rate=15 -t 0.4 -c:v mjpeg -q:v 2", false,
         false, 99},
        {"black, 1280x720", "-f lavfi -i color=black:size=1280x720:rate=15 -t 0.4 -c:v mjpeg", false, false, 100},
        {"4:2:2, no DHT", "-f lavfi -i testsrc2=size=1280x720:rate=15 -t 0.4 -c:v mjpeg -pix_fmt yuvj422p -huffman default",
         true, false, 99},
        {"odd size, no DHT", "-f lavfi -i testsrc2=size=321x243:rate=15 -t 0.4 -c:v mjpeg -huffman default", true, false,
         99},
        {"two fields", "-f lavfi -i testsrc2=size=640x240:rate=15 -t 0.4 -c:v mjpeg", false, true, 99},
        // A fade from black: most of the dark pictures' data is the
        // all-zero code, and a few pieces read as data that fits.
        {"fade from black, 640x480", "-f lavfi -i testsrc2=size=640x480:rate=15 " + fade, false, false, 97},
        {"fade from black, restart intervals",
         "-f lavfi -i testsrc2=size=640x480:rate=15 " + fade + "-threads 4 -slices 4", false, false, 97},
        {"fade from black, 4:2:2, no DHT",
         "-f lavfi -i testsrc2=size=640x480:rate=15 " + fade + "-pix_fmt yuvj422p -huffman default", true, false, 97},
    };
    std::size_t all_tried = 0;  // a black picture's scan is too short for one
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<bytes> pics = pictures(dir, r.args);
        ASSERT_GE(pics.size(), 6u);
        if (r.strip_dht) {
            for (bytes& p : pics) p = without_dht(p);
        }
        if (r.two_fields) {
            for (std::size_t i = 0; i + 1 < pics.size(); i += 2) test::append(pics[i], pics[i + 1]);
            for (std::size_t i = 1; i < pics.size(); ++i) pics.erase(pics.begin() + static_cast<std::ptrdiff_t>(i));
        }
        std::size_t tried = 0;
        std::size_t caught = 0;
        for (std::size_t i = 0; i < pics.size(); ++i) {
            const bytes& pic = pics[i];
            ASSERT_EQ(read_jpeg_scans(pic.data(), pic.size()), jpeg_scan_verdict::whole) << "picture " << i;
            ASSERT_EQ(verdict(pic), frame_verdict::frame) << "picture " << i;
            for (std::size_t piece : {std::size_t{512}, std::size_t{4096}}) {
                // Every piece of this size at a multiple of it, inside the
                // scan data (in the second field too).
                for (std::size_t at = (scan_start(pic) + piece - 1) / piece * piece; at + piece + 2 <= pic.size();
                     at += piece) {
                    bytes holed = pic;
                    std::fill(holed.begin() + static_cast<std::ptrdiff_t>(at),
                              holed.begin() + static_cast<std::ptrdiff_t>(at + piece), 0);
                    if (holed == pic) continue;  // zeros over zeros: still intact
                    ++tried;
                    const bool damaged = verdict(holed) == frame_verdict::damaged;
                    caught += damaged ? 1 : 0;
                    if (r.caught_percent == 100) {
                        EXPECT_TRUE(damaged) << "picture " << i << ", " << piece << " at " << at;
                    }
                }
            }
        }
        std::printf("[          ] %s: %zu of %zu zeroed pieces caught\n", r.name, caught, tried);
        all_tried += tried;
        EXPECT_GE(caught * 100, tried * static_cast<std::size_t>(r.caught_percent));
    }
    EXPECT_GT(all_tried, 1000u);
}

// The frame chunks of an intact AVI as ffmpeg writes it: the offset of
// each 00dc payload, its size.
struct frame_place {
    std::size_t offset;
    std::size_t size;
};

std::vector<frame_place> frame_places(const bytes& file) {
    std::vector<frame_place> out;
    const std::string movi = "movi";
    const auto it = std::search(file.begin(), file.end(), movi.begin(), movi.end());
    std::size_t at = static_cast<std::size_t>(it - file.begin()) + 4;
    while (at + 8 <= file.size() && test::fourcc(file, at) != "idx1") {
        const std::size_t size = test::le32(file, at + 4);
        if (test::fourcc(file, at) == "00dc") out.push_back({at + 8, size});
        at += 8 + size + (size & 1);
    }
    return out;
}

TEST(JpegScan, ZeroedSectorsInAnMjpegFileLeaveEveryIntactFrameAndNoDecodeError) {
    test::temp_dir dir;
    if (!test::have_tool(dir, "ffmpeg") || !test::have_tool(dir, "ffprobe")) GTEST_SKIP() << "ffmpeg not found";
    const std::string made = dir / "made.avi";
    const test::run_result run = test::run_command(
        dir, "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x480:rate=15 -f lavfi -i "
             "sine=frequency=440:sample_rate=44100 -t 8 -vf fade=in:0:30 -c:v mjpeg -c:a pcm_s16le " +
                 test::shell_quote(made));
    ASSERT_EQ(run.status, 0) << run.err;
    const bytes source = test::read_bytes(made);
    const std::vector<frame_place> frames = frame_places(source);
    ASSERT_EQ(frames.size(), 120u);

    // Twelve 4 KiB sectors, each inside the scan of a frame, before its
    // EOI, so that the frame's markers all stay as they were: one frame in
    // eight from the first dark ones on, or the next one that has room.
    constexpr std::size_t sector = 4096;
    bytes damaged = source;
    int zeroed = 0;
    for (std::size_t f = 3; f < frames.size() && zeroed < 12; ++f) {
        const bytes pic(source.begin() + static_cast<std::ptrdiff_t>(frames[f].offset),
                        source.begin() + static_cast<std::ptrdiff_t>(frames[f].offset + frames[f].size));
        const std::size_t from = (frames[f].offset + scan_start(pic) + sector - 1) / sector * sector;
        if (from + sector + 2 > frames[f].offset + frames[f].size) continue;
        std::fill(damaged.begin() + static_cast<std::ptrdiff_t>(from),
                  damaged.begin() + static_cast<std::ptrdiff_t>(from + sector), 0);
        ++zeroed;
        f += 7;
    }
    // A frame is intact where the zeros left its chunk, header and all, as
    // it was.
    std::vector<bool> hit(frames.size(), false);
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const auto from = static_cast<std::ptrdiff_t>(frames[f].offset - 8);
        const auto to = static_cast<std::ptrdiff_t>(frames[f].offset + frames[f].size);
        hit[f] = !std::equal(source.begin() + from, source.begin() + to, damaged.begin() + from);
    }
    ASSERT_EQ(zeroed, 12);

    const std::string out_path = dir / "out.avi";
    const test::rebuilt rebuild = test::rebuild_in_memory(damaged, out_path);
    ASSERT_TRUE(rebuild.written);
    const bytes out = test::read_bytes(out_path);
    const avi_check::report check = avi_check::check_avi(out, avi_check::layout::any);
    ASSERT_TRUE(check.ok()) << check.describe();
    std::vector<bytes> expected;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        if (hit[f]) continue;
        const auto at = static_cast<std::ptrdiff_t>(frames[f].offset);
        expected.emplace_back(source.begin() + at, source.begin() + at + static_cast<std::ptrdiff_t>(frames[f].size));
    }
    std::vector<bytes> got;
    // (Where the sound asks for one, an empty chunk stands for a frame left
    // out.)
    for (const avi_check::frame_ref& f : check.frames) {
        if (f.size > 0) got.push_back(avi_check::frame_bytes(out, f));
    }
    EXPECT_TRUE(got == expected) << got.size() << " frames written, " << expected.size() << " intact";

    const test::run_result decode = test::run_command(dir, "ffmpeg -nostdin -v error -i out.avi -f null -");
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.err, "");
    const test::run_result probe = test::run_command(
        dir, "ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 out.avi");
    EXPECT_EQ(probe.out, std::to_string(expected.size()) + "\n");
}

}  // namespace
