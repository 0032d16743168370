// The walker and the knowledge pass on real AVI files made by ffmpeg at
// test time, checked against ffprobe's own list of packets: intact, the
// chunk list is ffprobe's; damaged, every packet whose chunk the damage
// left whole is still found, and nothing that is no chunk. Skips when
// ffmpeg or ffprobe is missing.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>

#include "rebuild/avi_knowledge.h"
#include "test_support.h"
#include "tool_runner.h"

namespace {

using test::bytes;

// One line of ffprobe's list in the walker's terms. The size is the payload alone, without the 8
// header bytes or the pad byte that follows an odd payload.
struct packet {
    std::int64_t header = 0;  // ffprobe's pos, less the chunk header
    std::uint32_t size = 0;
    int stream = 0;  // the NN of the chunk id (ffprobe's stream index)
    bool key = false;
};

// The tests cut and damage copies of data, never data itself, because each case starts again from
// the intact bytes.
struct made_file {
    std::string name;
    bytes data;
    std::vector<packet> packets;
    int video_stream = 0;
};

// Shared by all tests of the suite. The directory has to last as long as the files, since one test
// opens them again from disk. An empty problem means that set-up went well.
struct media {
    test::temp_dir dir;
    bool have_tools = false;
    std::string problem;
    std::vector<made_file> files;
};

// Keeps ffprobe's own order, which the intact test relies on when it compares by position. On
// failure it fills problem and returns an empty list.
std::vector<packet> probe_packets(const test::temp_dir& dir, const std::string& file, std::string& problem) {
    test::run_result r = test::run_command(
        dir, "ffprobe -v error -show_entries packet=stream_index,pos,size,flags -of compact " + test::shell_quote(file));
    std::vector<packet> out;
    if (r.status != 0) {
        problem = "ffprobe failed on " + file + ": " + r.err;
        return out;
    }
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // A line looks like packet|stream_index=0|size=735|pos=5694|flags=K__ and is split into
        // fields by name, so their order doesn't matter. The leading word has no equals sign and
        // is passed over.
        std::map<std::string, std::string> f;
        std::istringstream parts(line);
        for (std::string part; std::getline(parts, part, '|');) {
            auto eq = part.find('=');
            if (eq != std::string::npos) f[part.substr(0, eq)] = part.substr(eq + 1);
        }
        // Without a position a packet can't be matched to a chunk. This also drops lines that hold
        // no packet.
        if (f.count("pos") == 0 || f["pos"] == "N/A") continue;
        // The 8 bytes are the chunk's id and its size field: pos 5694 gives a header at 5686.
        out.push_back({std::stoll(f["pos"]) - 8, static_cast<std::uint32_t>(std::stoul(f["size"])),
                       std::stoi(f["stream_index"]), f["flags"].find('K') != std::string::npos});
    }
    return out;
}

// The two recipes differ in stream order and in key frames: -g 12 gives the first file both key
// and delta frames, while each mjpeg frame stands alone. A recipe that fails is noted and passed
// over, so one run reports the trouble with both.
void make_media(media& m) {
    struct recipe {
        const char* name;
        const char* args;
        int video_stream;
    } recipes[] = {
        {"mpeg4_mp3.avi",
         "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=44100 -t 4 "
         "-c:v mpeg4 -g 12 -c:a libmp3lame -b:a 64k",
         0},
        // Audio first, so the video chunks are 01dc; PCM chunks of odd sizes.
        {"mjpeg_pcm.avi",
         "-f lavfi -i testsrc=size=160x120:rate=15 -f lavfi -i sine=sample_rate=11025 -t 3 "
         "-map 1:a -map 0:v -c:v mjpeg -c:a pcm_u8",
         1},
    };
    for (const recipe& r : recipes) {
        test::run_result made = test::run_command(
            m.dir, std::string("ffmpeg -nostdin -v error -y ") + r.args + " " + r.name);
        if (made.status != 0) {
            m.problem += std::string("ffmpeg could not make ") + r.name + ": " + made.err + "\n";
            continue;
        }
        made_file f;
        f.name = r.name;
        f.data = test::read_bytes(m.dir.path / r.name);
        f.video_stream = r.video_stream;
        f.packets = probe_packets(m.dir, r.name, m.problem);
        // A short or empty list would let the loops over packets pass with little checked. Three
        // seconds at 15 frames give only about 45 video packets, so the audio has to bring the
        // second file over the limit.
        if (f.packets.size() < 50) m.problem += std::string("too few packets in ") + r.name + "\n";
        m.files.push_back(std::move(f));
    }
}

// Makes the files once for the suite, as running ffmpeg for each test would be slow. The tests
// only read them.
class WalkMedia : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        m = std::make_unique<media>();
        m->have_tools = test::run_command(m->dir, "ffmpeg -version").status == 0 &&
                        test::run_command(m->dir, "ffprobe -version").status == 0;
        if (m->have_tools) make_media(*m);
    }
    static void TearDownTestSuite() { m.reset(); }
    void SetUp() override {
        if (!m->have_tools) GTEST_SKIP() << "ffmpeg or ffprobe not found";
        // Failures while making the files are only gathered as text; here they fail each test
        // before its body runs and print that text.
        ASSERT_EQ(m->problem, "");
    }
    static std::unique_ptr<media> m;
};

std::unique_ptr<media> WalkMedia::m;

avi_knowledge know(const bytes& b) {
    byte_source s = memory_byte_source(b.data(), b.size());
    return gather_avi_knowledge(s);
}

TEST_F(WalkMedia, IntactFilesGiveFfprobesPackets) {
    for (const made_file& f : m->files) {
        SCOPED_TRACE(f.name);
        avi_knowledge k = know(f.data);
        std::vector<stream_chunk> nonempty;
        // ffprobe leaves out the empty chunks ffmpeg writes for dropped frames.
        for (const stream_chunk& c : k.chunks) {
            if (c.size > 0) nonempty.push_back(c);
        }
        // Has to stop the test on a mismatch, because the loop below uses one index for both
        // lists.
        ASSERT_EQ(nonempty.size(), f.packets.size());
        for (std::size_t i = 0; i < f.packets.size(); ++i) {
            const packet& p = f.packets[i];
            const stream_chunk& c = nonempty[i];
            SCOPED_TRACE(p.header);
            EXPECT_EQ(c.offset, p.header);
            EXPECT_EQ(c.size, p.size);
            EXPECT_EQ(c.stream, p.stream);
            EXPECT_EQ(c.kind, p.stream == f.video_stream ? chunk_class::video_frame : chunk_class::audio);
            EXPECT_EQ(c.key, p.key ? key_flag::key : key_flag::delta);
        }
        // The walk has to go from chunk to chunk through the whole file without losing its place.
        EXPECT_EQ(k.skipped_bytes, 0);
        EXPECT_EQ(k.resyncs, 0);
        ASSERT_EQ(k.headers.size(), 1u);
        const header_copy& h = k.headers[0];
        EXPECT_FALSE(h.damaged);
        ASSERT_EQ(h.streams.size(), 2u);
        const stream_description& v = h.streams[static_cast<std::size_t>(f.video_stream)];
        EXPECT_EQ(std::string(v.header.type, 4), "vids");
        bitmap_info_record bi = parse_bitmap_info(v.format.data(), v.format.size());
        EXPECT_EQ(bi.width, f.video_stream == 0 ? 320 : 160);
        // With two streams numbered 0 and 1, the audio is whichever the video is not.
        const stream_description& a = h.streams[static_cast<std::size_t>(1 - f.video_stream)];
        EXPECT_EQ(std::string(a.header.type, 4), "auds");
        wave_format_record w = parse_wave_format(a.format.data(), a.format.size());
        EXPECT_EQ(w.samples_per_sec, f.video_stream == 0 ? 44100u : 11025u);
    }
}

// Half open: end is the first offset past the range.
struct range {
    std::int64_t begin, end;
};

// Checks both directions: each chunk found must be a real one at its true place, and each packet
// the damage missed must be among those found.
TEST_F(WalkMedia, DamagedFilesKeepEveryWholeChunk) {
    for (const made_file& f : m->files) {
        // Every chunk of the original, empty ones too, from its intact walk.
        avi_knowledge whole = know(f.data);
        std::map<std::int64_t, stream_chunk> real;
        for (const stream_chunk& c : whole.chunks) real[c.offset] = c;
        const auto n = static_cast<std::int64_t>(f.data.size());

        // keep is an end offset in the original, not a length. With n = 1000000, the mid-stream
        // case drops 400005 bytes and leaves 599995. Zeroed ranges are applied to the cut copy but
        // compared with original offsets, which agree only because the cases that have ranges drop
        // nothing from the front.
        struct damage {
            const char* name;
            std::vector<range> zeroed;
            std::int64_t drop_front;
            std::int64_t keep;  // bytes of the original kept
        } damages[] = {
            {"header zeroed", {{0, 16384}}, 0, n},
            {"holes", {{n * 3 / 10, n * 3 / 10 + 4096}, {n / 2 + 1, n / 2 + 4097}, {n * 7 / 10 + 3, n * 7 / 10 + 4099}}, 0, n},
            {"truncated", {}, 0, n * 8 / 10},
            {"starts mid-stream", {}, n * 4 / 10 + 5, n},
            {"header zeroed, middle only", {{0, n / 5}}, 0, n * 3 / 4},
        };
        for (const damage& d : damages) {
            SCOPED_TRACE(f.name + ": " + d.name);
            bytes b(f.data.begin() + d.drop_front, f.data.begin() + d.keep);
            for (const range& r : d.zeroed) {
                std::fill(b.begin() + r.begin, b.begin() + std::min(r.end, static_cast<std::int64_t>(b.size())), 0);
            }
            avi_knowledge k = know(b);
            std::map<std::int64_t, stream_chunk> found;
            for (const stream_chunk& c : k.chunks) {
                // Turns an offset in the copy back into one in the original: with 400005 bytes
                // dropped, a chunk found at 95 is the one at 400100.
                auto it = real.find(c.offset + d.drop_front);
                ASSERT_TRUE(it != real.end()) << "no chunk at " << c.offset;
                EXPECT_EQ(c.size, it->second.size);
                EXPECT_EQ(c.stream, it->second.stream);
                found[c.offset + d.drop_front] = c;
            }
            std::size_t survivors = 0;
            for (const packet& p : f.packets) {
                // An odd payload is followed by a pad byte: a header at 5686 with size 735 ends at
                // 5686 + 8 + 735 + 1 = 6430. A chunk that lost only its pad byte counts as hit.
                std::int64_t end = p.header + 8 + p.size + (p.size & 1);
                bool hit = p.header < d.drop_front || end > d.keep;
                // Two half-open ranges overlap when each begins before the other ends, so a hole
                // that starts exactly at the chunk's end doesn't hit it.
                for (const range& r : d.zeroed) hit = hit || (p.header < r.end && r.begin < end);
                if (hit) continue;
                ++survivors;
                auto it = found.find(p.header);
                ASSERT_TRUE(it != found.end()) << "lost the packet at " << p.header;
                EXPECT_EQ(it->second.size, p.size);
                // Key flags survive wherever the index does.
                if (d.keep == n) {
                    // The index lies after the chunks at the end of the file, so a case that cuts
                    // the tail loses it.
                    EXPECT_EQ(it->second.key, p.key ? key_flag::key : key_flag::delta) << p.header;
                }
            }
            // Keeps the test from passing because the damage hit nearly everything: of 100
            // packets, more than 25 must have been checked.
            EXPECT_GT(survivors, f.packets.size() / 4);
        }
    }
}

TEST_F(WalkMedia, AFileReadsAsItsBytesDo) {
    // Small windows put headers and look-aheads across window edges.
    for (const made_file& f : m->files) {
        SCOPED_TRACE(f.name);
        avi_knowledge from_memory = know(f.data);
        for (std::size_t window : {std::size_t{16384}, default_window_size}) {
            // A new source for each window size, so that bytes_read counts one pass only.
            byte_source s = open_byte_source((m->dir.path / f.name).string(), window);
            ASSERT_EQ(s.error, 0);
            avi_knowledge from_file = gather_avi_knowledge(s);
            EXPECT_EQ(from_file.read_error, 0);
            // The loop below watches only the end of the first list, so the lengths must agree
            // before it starts.
            ASSERT_EQ(from_file.chunks.size(), from_memory.chunks.size());
            for (auto a = from_file.chunks.begin(), b = from_memory.chunks.begin(); a != from_file.chunks.end(); ++a, ++b) {
                EXPECT_EQ(a->offset, b->offset);
                EXPECT_EQ(a->key, b->key);
            }
            // One pass reads little more than the file.
            EXPECT_LT(s.bytes_read, static_cast<std::int64_t>(f.data.size()) * 3 / 2 + 65536) << window;
        }
    }
}

}  // namespace
