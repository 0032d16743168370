// avirebuild's report adds up, on files ffmpeg makes with a known number of
// frames and sound chunks (MPEG-4 with MP3, MJPEG with PCM, DV with PCM),
// each damaged the ways users' files are: cut inside a chunk header, inside
// a payload and between chunks; runs zeroed across frames; size fields
// flipped. The source's chunk layout tells which stream chunks the damaged
// file still holds (those whose 8-byte header is in it), and the JSON
// report (--json) must account for each of them exactly once: written, or
// left out for one reason. The skipped bytes it lists must lie outside
// every one of those chunks, so that no byte is told both as a chunk's and
// as one that held none. Skips, saying why, without ffmpeg, ffprobe or
// python3.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "probe_text.h"
#include "test_support.h"
#include "tool_runner.h"

namespace {

using test::bytes;
using test::run_command;
using test::shell_quote;

// A stream chunk of the source: where it is, its payload size and stream.
struct source_chunk {
    std::size_t offset = 0;
    std::uint32_t size = 0;
    int stream = -1;
    bool video = false;
};

std::uint32_t le32(const bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The stream chunks of the movi list of an intact file, in file order.
std::vector<source_chunk> chunks_of(const bytes& b) {
    std::vector<source_chunk> out;
    std::size_t at = 12;
    std::size_t movi_end = 0;
    while (at + 12 <= b.size()) {
        const std::string id(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + 4));
        const std::uint32_t size = le32(b, at + 4);
        if (id == "LIST" && std::string(b.begin() + static_cast<std::ptrdiff_t>(at + 8),
                                        b.begin() + static_cast<std::ptrdiff_t>(at + 12)) == "movi") {
            movi_end = at + 8 + size;
            at += 12;
            break;
        }
        at += 8 + size + (size & 1);
    }
    while (at + 8 <= movi_end) {
        const std::uint32_t size = le32(b, at + 4);
        if (b[at] >= '0' && b[at] <= '9' && b[at + 1] >= '0' && b[at + 1] <= '9') {
            source_chunk c;
            c.offset = at;
            c.size = size;
            c.stream = (b[at] - '0') * 10 + (b[at + 1] - '0');
            c.video = b[at + 2] == 'd';
            out.push_back(c);
        }
        at += 8 + size + (size & 1);
    }
    return out;
}

struct source_file {
    const char* name;
    std::string ffmpeg_args;  // after the inputs
    const char* video_encoder;
    const char* audio_encoder;
    std::string picture;
};

constexpr int source_frames = 100;

const std::vector<source_file>& sources() {
    static const std::vector<source_file> list = {
        {"Mpeg4Mp3", "-c:v mpeg4 -g 12 -c:a libmp3lame -b:a 64k", "mpeg4", "libmp3lame", "testsrc=size=320x240:rate=25"},
        {"MjpegPcm", "-c:v mjpeg -q:v 5 -c:a pcm_s16le", "mjpeg", "pcm_s16le", "testsrc=size=320x240:rate=25"},
        {"DvPcm", "-c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le -ar 48000", "dvvideo", "pcm_s16le",
         "testsrc=size=720x576:rate=25"},
    };
    return list;
}

// A damage done to the source: the damaged bytes from the intact ones and
// their chunk layout.
struct damage {
    const char* name;
    bytes (*apply)(const bytes& b, const std::vector<source_chunk>& c);
};

// The chunk of the video stream at about `percent` of them.
const source_chunk& video_chunk_at(const std::vector<source_chunk>& c, int percent) {
    std::vector<const source_chunk*> video;
    for (const source_chunk& x : c) {
        if (x.video) video.push_back(&x);
    }
    return *video[video.size() * static_cast<std::size_t>(percent) / 100];
}

bytes cut_at(const bytes& b, std::size_t length) { return bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(length)); }

bytes zero(bytes b, std::size_t from, std::size_t length) {
    for (std::size_t i = from; i < from + length && i < b.size(); ++i) b[i] = 0;
    return b;
}

const std::vector<damage>& damages() {
    static const std::vector<damage> list = {
        {"CutInsideAChunkHeader",
         [](const bytes& b, const std::vector<source_chunk>& c) { return cut_at(b, video_chunk_at(c, 50).offset + 5); }},
        {"CutInsideAPayload",
         [](const bytes& b, const std::vector<source_chunk>& c) {
             const source_chunk& v = video_chunk_at(c, 60);
             return cut_at(b, v.offset + 8 + v.size / 3);
         }},
        {"CutBetweenChunks",
         [](const bytes& b, const std::vector<source_chunk>& c) { return cut_at(b, video_chunk_at(c, 40).offset); }},
        {"CutNearTheStart",
         [](const bytes& b, const std::vector<source_chunk>& c) {
             const source_chunk& v = video_chunk_at(c, 3);
             return cut_at(b, v.offset + 8 + v.size / 2);
         }},
        {"RunsZeroedAcrossFrames",
         [](const bytes& b, const std::vector<source_chunk>& c) {
             // Each run starts inside a frame and ends inside the next one
             // or further, taking the headers between.
             bytes d = b;
             for (int percent : {10, 35, 70}) {
                 const source_chunk& v = video_chunk_at(c, percent);
                 d = zero(d, v.offset + 8 + v.size / 2, v.size + 64);
             }
             return d;
         }},
        {"ALongRunZeroed",
         [](const bytes& b, const std::vector<source_chunk>& c) {
             const source_chunk& from = video_chunk_at(c, 20);
             const source_chunk& to = video_chunk_at(c, 30);
             return zero(b, from.offset + 3, to.offset + to.size / 2 - from.offset);
         }},
        {"ZeroedPayloadsOnly",
         [](const bytes& b, const std::vector<source_chunk>& c) {
             bytes d = b;
             for (int percent : {15, 45, 80}) {
                 const source_chunk& v = video_chunk_at(c, percent);
                 d = zero(d, v.offset + 8, v.size);
             }
             return d;
         }},
        {"SizesFlipped",
         [](const bytes& b, const std::vector<source_chunk>& c) {
             bytes d = b;
             for (int percent : {25, 55}) {
                 const source_chunk& v = video_chunk_at(c, percent);
                 d[v.offset + 7] ^= 0x40;  // far past the file
                 d[v.offset + 5] ^= 0x10;
             }
             // A sound chunk's size too.
             for (const source_chunk& x : c) {
                 if (!x.video && x.offset > video_chunk_at(c, 65).offset) {
                     d[x.offset + 4] ^= 0x01;
                     break;
                 }
             }
             return d;
         }},
        {"HeaderListZeroedAndCut",
         [](const bytes& b, const std::vector<source_chunk>& c) {
             const source_chunk& v = video_chunk_at(c, 75);
             return zero(cut_at(b, v.offset + 8 + v.size / 2), 12, c.front().offset - 12 - 12);
         }},
    };
    return list;
}

// The numbers of the JSON report, flattened to "path=value" lines by
// python3: "frames.written=88", "audio.0.cut_off=1", "damage.list.0.offset=5".
std::map<std::string, long long> report_numbers(const test::temp_dir& dir, const std::string& json) {
    test::write_bytes(dir.path / "report.json", bytes(json.begin(), json.end()));
    const test::run_result r = run_command(
        dir, "python3 -c \"import json\n"
             "def walk(p, v):\n"
             "    if isinstance(v, dict):\n"
             "        for k in v: walk(p + [k], v[k])\n"
             "    elif isinstance(v, list):\n"
             "        for i, x in enumerate(v): walk(p + [str(i)], x)\n"
             "    elif isinstance(v, bool): print('.'.join(p) + '=' + str(int(v)))\n"
             "    elif isinstance(v, int): print('.'.join(p) + '=' + str(v))\n"
             "walk([], json.load(open('report.json'))['inputs'][0])\"");
    EXPECT_EQ(r.status, 0) << r.err << json;
    std::map<std::string, long long> out;
    for (const std::string& line : test::lines_of(r.out)) {
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = std::stoll(line.substr(eq + 1));
    }
    return out;
}

struct media {
    std::string skip;
    bytes file;
    std::vector<source_chunk> chunks;
    std::string ffprobe_frames;  // the video stream's length as ffprobe reads it
};

// The source of `s`, made once per run.
const media& source_of(const test::temp_dir& dir, const source_file& s) {
    static std::map<std::string, media> made;
    auto it = made.find(s.name);
    if (it != made.end()) return it->second;
    media& m = made[s.name];
    if (run_command(dir, "ffmpeg -version && ffprobe -version && python3 -c 'import json'").status != 0) {
        m.skip = "ffmpeg, ffprobe or python3 not found";
        return m;
    }
    const std::string encoders = run_command(dir, "ffmpeg -hide_banner -encoders").out;
    for (const char* e : {s.video_encoder, s.audio_encoder}) {
        if (encoders.find(std::string(" ") + e + " ") == std::string::npos) {
            m.skip = std::string("ffmpeg has no encoder ") + e;
            return m;
        }
    }
    const std::string file = std::string(s.name) + ".avi";
    const test::run_result r = run_command(
        dir, "ffmpeg -nostdin -v error -y -f lavfi -i " + shell_quote(s.picture) +
                 " -f lavfi -i sine=frequency=440:sample_rate=48000 -frames:v " + std::to_string(source_frames) +
                 " -shortest " + s.ffmpeg_args + " " + file);
    EXPECT_EQ(r.status, 0) << r.err;
    m.file = test::read_bytes(dir.path / file);
    m.chunks = chunks_of(m.file);
    const test::run_result probe = run_command(
        dir, "ffprobe -v error -select_streams v -show_entries stream=nb_frames -of csv=p=0 " + file);
    m.ffprobe_frames = probe.out.substr(0, probe.out.find_first_of("\r\n,"));
    return m;
}

class SummaryCounts : public ::testing::TestWithParam<std::tuple<std::size_t, std::size_t>> {};

TEST_P(SummaryCounts, EveryChunkOfTheDamagedFileIsToldOnce) {
    static test::temp_dir sources_dir;
    const source_file& s = sources()[std::get<0>(GetParam())];
    const damage& d = damages()[std::get<1>(GetParam())];
    const media& m = source_of(sources_dir, s);
    if (!m.skip.empty()) GTEST_SKIP() << m.skip;
    ASSERT_FALSE(m.chunks.empty());
    std::size_t source_video = 0;
    for (const source_chunk& c : m.chunks) source_video += c.video ? 1 : 0;
    // ffmpeg writes an empty chunk where its timing drops a frame (the
    // MPEG-4 file has one), and counts it in the stream's length.
    EXPECT_GE(source_video, static_cast<std::size_t>(source_frames)) << "ffmpeg made fewer frames";
    EXPECT_EQ(std::to_string(source_video), m.ffprobe_frames) << "the stream's length is not its chunks";

    test::temp_dir dir;
    const bytes damaged = d.apply(m.file, m.chunks);
    test::write_bytes(dir.path / "damaged.avi", damaged);
    const test::run_result run =
        run_command(dir, shell_quote(AVIREBUILD_BIN) + " --json damaged.avi rebuilt.avi");
    ASSERT_TRUE(run.status == 0 || run.status == 1) << run.status << run.err;
    const std::string where = std::string(s.name) + ", " + d.name + ": ";
    std::map<std::string, long long> n = report_numbers(dir, run.out);
    ASSERT_TRUE(n.count("frames.written")) << where << run.out;

    // The stream chunks the damaged file still holds, by stream number.
    std::map<int, long long> held;
    std::vector<const source_chunk*> present;
    for (const source_chunk& c : m.chunks) {
        if (c.offset + 8 > damaged.size()) continue;
        ++held[c.stream];
        present.push_back(&c);
    }
    const int video = video_chunk_at(m.chunks, 0).stream;

    // Every frame once: written (less the empty ones the sound clock
    // added), or left out for one reason.
    const char* reasons[] = {"cut_off", "header_lost", "damaged", "not_a_frame", "unreadable", "too_large",
                             "input_shrank"};
    long long reasons_sum = 0;
    for (const char* r : reasons) reasons_sum += n["frames.skipped." + std::string(r)];
    EXPECT_EQ(n["frames.skipped.total"], reasons_sum) << where << run.out;
    EXPECT_EQ(n["frames.written"] - n["frames.filled"] + n["frames.skipped.total"], held[video])
        << where << "the frames written and skipped are not the source's " << held[video] << "\n" << run.out;

    // Every sound chunk once, for each stream kept.
    for (int i = 0; n.count("audio." + std::to_string(i) + ".stream") != 0; ++i) {
        const std::string a = "audio." + std::to_string(i) + ".";
        if (n[a + "kept"] == 0) continue;
        long long told = n[a + "written"] - n[a + "silent"];
        for (const char* r : {"unreadable", "too_large", "input_shrank", "cut_off", "header_lost"}) told += n[a + r];
        EXPECT_EQ(told, held[static_cast<int>(n[a + "stream"])])
            << where << "audio stream " << n[a + "stream"] << " is not told chunk by chunk\n" << run.out;
    }

    // No skipped byte lies in a chunk the counts above already tell.
    long long listed = 0;
    for (int i = 0; n.count("damage.list." + std::to_string(i) + ".offset") != 0; ++i) {
        const long long from = n["damage.list." + std::to_string(i) + ".offset"];
        const long long end = from + n["damage.list." + std::to_string(i) + ".length"];
        listed += end - from;
        for (const source_chunk* c : present) {
            const long long c_from = static_cast<long long>(c->offset);
            const long long c_end = std::min<long long>(c_from + 8 + c->size, static_cast<long long>(damaged.size()));
            EXPECT_FALSE(from < c_end && c_from < end)
                << where << "the skipped bytes at " << from << " to " << end << " lie in the chunk of stream "
                << c->stream << " at " << c_from << " to " << c_end;
        }
    }
    EXPECT_EQ(listed, n["damage.bytes"]) << where << "the listed places are not the skipped bytes";
}

std::string case_name(const ::testing::TestParamInfo<SummaryCounts::ParamType>& info) {
    return std::string(sources()[std::get<0>(info.param)].name) + "_" + damages()[std::get<1>(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(Cases, SummaryCounts,
                         ::testing::Combine(::testing::Range<std::size_t>(0, sources().size()),
                                            ::testing::Range<std::size_t>(0, damages().size())),
                         case_name);

}  // namespace
