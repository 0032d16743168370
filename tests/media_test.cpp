// Proves the rescued files on real media. ffmpeg makes an MPEG-4 Part 2
// AVI with interleaved MP3 audio; the tests damage copies of it the ways
// downloads break, run the built tool on each and check the result with
// ffprobe and ffmpeg's own decoder. What the tool should have found comes
// from a model of its rules applied to the damaged bytes, and what the
// frames should hold comes from the original file as ffprobe describes it,
// never from the tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>

#include "avi_check.h"
#include "probe_text.h"
#include "rule_model.h"
#include "test_support.h"
#include "tool_runner.h"

namespace {

using test::bytes;
using test::run_command;
using test::fields;
using test::lines_of;
using test::number;
using test::parse_compact;

// The MD5 of every decoded picture of the first video stream by its
// presentation time, which in a 30 fps file of one frame per chunk is the
// chunk's number. Empty (with the reason in `problem`) when ffmpeg failed.
std::map<std::size_t, std::string> decode_pictures(const test::temp_dir& dir, const std::string& file,
                                                   std::string& problem) {
    test::run_result r = run_command(dir, "ffmpeg -nostdin -v error -i " + test::shell_quote(file) +
                                              " -map 0:v:0 -fps_mode passthrough -f framemd5 -");
    std::map<std::size_t, std::string> out;
    if (r.status != 0) {
        problem = "ffmpeg could not decode " + file + ": " + r.err;
        return out;
    }
    problem = r.err;  // decoder errors, if any
    bool time_base_ok = false;
    for (const std::string& line : lines_of(r.out)) {
        if (line.rfind("#tb 0:", 0) == 0) time_base_ok = line == "#tb 0: 1/30";
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> cols;
        std::istringstream in(line);
        for (std::string c; std::getline(in, c, ',');) cols.push_back(c.substr(c.find_first_not_of(' ')));
        if (cols.size() == 6 && cols[0] == "0") out[std::stoul(cols[2])] = cols[5];
    }
    if (!time_base_ok) {
        problem = "ffmpeg decoded " + file + " with another time base than 1/30";
        out.clear();
    }
    return out;
}

// ---- The original file.

struct video_packet {
    std::size_t pos = 0;   // of the data, as ffprobe gives it
    std::size_t size = 0;  // unpadded
    std::size_t pts = 0;   // ffmpeg's AVI writer leaves an empty chunk where it drops a frame
    bool key = false;
};

struct real_media {
    test::temp_dir dir;
    bool have_ffmpeg = false;
    bool have_ffprobe = false;
    std::string problem;  // why the original is unusable, empty when it is fine
    bytes original;
    std::vector<video_packet> packets;
    std::vector<std::string> pictures;  // MD5 of each packet's decoded picture
};

// Makes the original: 13 s of test pattern at 720 x 480, 30 fps, xvid
// MPEG-4 Part 2 with a key frame every 30 frames, no B-frames (so packet
// order is picture order), and MP3 audio (AC3 where ffmpeg lacks LAME).
void make_original(real_media& m) {
    std::string made_with;
    for (const char* audio : {"-c:a libmp3lame -b:a 64k", "-c:a ac3 -b:a 96k"}) {
        test::run_result r = run_command(
            m.dir,
            std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x480:rate=30 "
                        "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 13 "
                        "-c:v mpeg4 -vtag xvid -g 30 -bf 0 -q:v 6 ") +
                audio + " original.avi");
        made_with += r.err;
        if (r.status == 0) {
            made_with.clear();
            break;
        }
    }
    if (!made_with.empty()) {
        m.problem = "ffmpeg could not make the test media: " + made_with;
        return;
    }
    m.original = test::read_bytes(m.dir.path / "original.avi");

    test::run_result probe = run_command(m.dir, "ffprobe -v error -show_entries stream=codec_type,codec_name:"
                                                "packet=stream_index,pts,pos,size,flags -of compact original.avi");
    if (probe.status != 0) {
        m.problem = "ffprobe could not read the test media: " + probe.err;
        return;
    }
    int audio_streams = 0;
    std::string video_codec;
    for (const std::string& line : lines_of(probe.out)) {
        fields f = parse_compact(line);
        if (f["section"] == "stream" && f["codec_type"] == "audio") ++audio_streams;
        if (f["section"] == "stream" && f["codec_type"] == "video") video_codec = f["codec_name"];
        if (f["section"] == "packet" && f["stream_index"] == "0") {
            m.packets.push_back({number(f, "pos"), number(f, "size"), number(f, "pts"), f["flags"].find('K') != std::string::npos});
        }
    }

    std::string problems;
    auto require = [&problems](bool ok, const std::string& what) {
        if (!ok) problems += what + "\n";
    };
    require(video_codec == "mpeg4" && audio_streams == 1, "not one mpeg4 video and one audio stream");
    require(m.packets.size() >= 300, std::to_string(m.packets.size()) + " video packets, fewer than 300");
    std::size_t keys = 0;
    for (const auto& p : m.packets) {
        keys += p.key ? 1 : 0;
        // ffprobe's positions must agree with the file's own chunks.
        bool chunk = p.pos >= 8 && p.pos + p.size <= m.original.size() && test::fourcc(m.original, p.pos - 8) == "00dc" &&
                     test::le32(m.original, p.pos - 4) == p.size;
        require(chunk, "no 00dc chunk of " + std::to_string(p.size) + " bytes at " + std::to_string(p.pos));
        require(p.size >= 1 && p.size <= 131072, "a frame of " + std::to_string(p.size) + " bytes");
    }
    require(keys >= 2 && keys < m.packets.size(), "not both key frames and predicted frames");
    const std::string audio_chunk = "01wb";
    require(std::search(m.original.begin(), m.original.end(), audio_chunk.begin(), audio_chunk.end()) !=
                m.original.end(),
            "no 01wb audio chunks");

    std::string decode_problem;
    std::map<std::size_t, std::string> pictures = decode_pictures(m.dir, "original.avi", decode_problem);
    require(decode_problem.empty(), "decoding the original: " + decode_problem);
    require(pictures.size() == m.packets.size(), std::to_string(pictures.size()) + " pictures decoded from " +
                                                     std::to_string(m.packets.size()) + " packets");
    for (const auto& p : m.packets) m.pictures.push_back(pictures[p.pts]);
    if (!problems.empty()) m.problem = "the test media is unfit:\n" + problems;
}

bool tool_runs(const test::temp_dir& dir, const std::string& name) {
    return run_command(dir, name + " -version").status == 0;
}

class RealMedia : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        media = std::make_unique<real_media>();
        media->have_ffmpeg = tool_runs(media->dir, "ffmpeg");
        media->have_ffprobe = tool_runs(media->dir, "ffprobe");
        if (media->have_ffmpeg && media->have_ffprobe) make_original(*media);
    }
    static void TearDownTestSuite() { media.reset(); }
    void SetUp() override {
        if (!media->have_ffmpeg) GTEST_SKIP() << "ffmpeg not found";
        if (!media->have_ffprobe) GTEST_SKIP() << "ffprobe not found";
        ASSERT_EQ(media->problem, "");
    }

    // The made media, shared by every test of the run.
    static std::unique_ptr<real_media> media;
};

std::unique_ptr<real_media> RealMedia::media;

// ---- The ways downloads break.

bytes whole_copy(const real_media& m) { return m.original; }

// Stops at about 60 %, inside a frame's data, long before the index.
bytes cut_at_60_percent(const real_media& m) {
    std::size_t target = m.original.size() * 6 / 10;
    auto p = std::find_if(m.packets.begin(), m.packets.end(),
                          [target](const video_packet& v) { return v.pos + v.size > target; });
    std::size_t cut = target > p->pos ? target : p->pos + p->size / 2;
    return bytes(m.original.begin(), m.original.begin() + static_cast<std::ptrdiff_t>(cut));
}

bytes zero_range(bytes b, std::size_t at, std::size_t n) {
    std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(at), std::min(n, b.size() - at), 0);
    return b;
}

// The header, the first frames and their audio gone.
bytes header_zeroed(const real_media& m) { return zero_range(m.original, 0, 65536); }

// Three blocks that never arrived, in the middle of the stream.
bytes holes_zeroed(const real_media& m) {
    bytes b = m.original;
    for (int quarter = 1; quarter <= 3; ++quarter) b = zero_range(b, b.size() * quarter / 4, 65536);
    return b;
}

struct damage {
    const char* name;
    bytes (*make)(const real_media&);
};

class RescueOfRealMedia : public RealMedia, public testing::WithParamInterface<damage> {};

// True when the bytes [begin, end) of `damaged` are those of the original.
bool untouched(const bytes& damaged, const bytes& original, std::size_t begin, std::size_t end) {
    return end <= damaged.size() &&
           std::equal(damaged.begin() + static_cast<std::ptrdiff_t>(begin),
                      damaged.begin() + static_cast<std::ptrdiff_t>(end),
                      original.begin() + static_cast<std::ptrdiff_t>(begin));
}

// Which original packets the damage left whole, and which of those the
// marker rule must find. It misses a chunk behind a scanned '0' (audio
// data that ends in one, say), where the run of zeros has the wrong
// length, and behind "00d", whose partial match drops the chunk's first
// '0'. Every other whole frame must be found.
struct survivors {
    std::vector<bool> whole;
    std::vector<bool> must_find;
};

survivors surviving_packets(const real_media& m, const bytes& damaged) {
    survivors s{std::vector<bool>(m.packets.size()), std::vector<bool>(m.packets.size())};
    const std::string partial = "00d";
    for (std::size_t j = 0; j < m.packets.size(); ++j) {
        std::size_t chunk = m.packets[j].pos - 8;
        s.whole[j] = untouched(damaged, m.original, chunk, m.packets[j].pos + m.packets[j].size);
        if (!s.whole[j]) continue;
        bool behind_zero = chunk >= 1 && damaged[chunk - 1] == '0';
        bool behind_partial = chunk >= 3 && std::equal(partial.begin(), partial.end(),
                                                       damaged.begin() + static_cast<std::ptrdiff_t>(chunk - 3));
        s.must_find[j] = !behind_zero && !behind_partial;
    }
    return s;
}

// Every frame written is the model's frame, byte for byte, and every
// original frame the damage left whole and the rule can find is among
// them, unchanged. Gives for each rescued frame the whole original packet
// it is, or -1.
std::vector<long> match_frames(const real_media& m, const bytes& damaged, const rule_model::run& model,
                               const bytes& rescued, const avi_check::report& report, const survivors& s) {
    std::map<std::size_t, std::size_t> packet_at;  // data position -> packet number
    for (std::size_t j = 0; j < m.packets.size(); ++j) packet_at[m.packets[j].pos] = j;
    std::vector<long> origin(model.frames.size(), -1);
    std::vector<bool> rescued_packet(m.packets.size());
    int mismatches = 0;
    for (std::size_t k = 0; k < model.frames.size() && mismatches < 5; ++k) {
        bytes got = avi_check::frame_bytes(rescued, report.frames[k]);
        if (got != rule_model::chunk_data(damaged, model.frames[k])) {
            ADD_FAILURE() << "frame " << k << " is not the input's bytes at " << model.frames[k].offset;
            ++mismatches;
        }
        auto it = packet_at.find(model.frames[k].offset);
        if (it == packet_at.end() || m.packets[it->second].size != static_cast<std::size_t>(model.frames[k].length) ||
            !s.whole[it->second]) {
            continue;
        }
        const video_packet& p = m.packets[it->second];
        bytes from_original(m.original.begin() + static_cast<std::ptrdiff_t>(p.pos),
                            m.original.begin() + static_cast<std::ptrdiff_t>(p.pos + p.size));
        EXPECT_EQ(got, test::padded(from_original)) << "frame " << k << " differs from the original's frame " << it->second;
        origin[k] = static_cast<long>(it->second);
        rescued_packet[it->second] = true;
    }
    std::size_t whole_count = 0;
    for (std::size_t j = 0; j < m.packets.size(); ++j) {
        whole_count += s.whole[j] ? 1 : 0;
        EXPECT_TRUE(!s.must_find[j] || rescued_packet[j]) << "the whole original frame " << j << " was not rescued";
    }
    EXPECT_GT(whole_count, 0u);
    return origin;
}

// ffprobe sees one MPEG-4 video stream as declared, and exactly the
// frames the checker found.
void expect_probe_sees_the_frames(const test::temp_dir& dir, const avi_check::report& report) {
    test::run_result probe = run_command(dir, "ffprobe -v error -show_entries "
                                              "stream=codec_type,codec_name,width,height,r_frame_rate:"
                                              "packet=pos,size -of compact rescued.avi");
    EXPECT_EQ(probe.status, 0) << probe.err;
    // The container reads cleanly; only the decoder, which ffprobe runs on
    // the first frames, may complain about frames the damage broke.
    for (const std::string& line : lines_of(probe.err)) {
        EXPECT_TRUE(line.rfind("[mpeg4 @", 0) == 0 || line.find("Last message repeated") != std::string::npos)
            << line;
    }
    std::vector<fields> streams;
    std::vector<avi_check::frame_ref> probed;
    for (const std::string& line : lines_of(probe.out)) {
        fields f = parse_compact(line);
        if (f["section"] == "stream") streams.push_back(f);
        if (f["section"] == "packet") {
            probed.push_back({number(f, "pos"), static_cast<std::uint32_t>(number(f, "size"))});
        }
    }
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0]["codec_type"], "video");
    EXPECT_EQ(streams[0]["codec_name"], "mpeg4");
    EXPECT_EQ(streams[0]["width"], "720");
    EXPECT_EQ(streams[0]["height"], "480");
    EXPECT_EQ(streams[0]["r_frame_rate"], "30/1");
    ASSERT_EQ(probed.size(), report.frames.size());
    for (std::size_t k = 0; k < probed.size(); ++k) {
        EXPECT_EQ(probed[k].offset, report.frames[k].offset) << "packet " << k;
        EXPECT_EQ(probed[k].size, report.frames[k].size) << "packet " << k;
    }
}

// A rescued frame decodes to the original's picture when it and every
// frame back to its key frame are whole originals in their order; sets
// `clean` to the frames for which that holds.
void expect_clean_frames_decode(const test::temp_dir& dir, const real_media& m, const std::vector<long>& origin,
                                const survivors& s, std::vector<bool>& clean) {
    std::string decode_problem;
    std::map<std::size_t, std::string> pictures = decode_pictures(dir, "rescued.avi", decode_problem);
    ASSERT_FALSE(pictures.empty()) << decode_problem;
    clean.assign(origin.size(), false);
    std::size_t clean_count = 0;
    for (std::size_t k = 0; k < origin.size(); ++k) {
        clean[k] = origin[k] >= 0 && (m.packets[static_cast<std::size_t>(origin[k])].key ||
                                      (k > 0 && clean[k - 1] && origin[k - 1] == origin[k] - 1));
        if (!clean[k]) continue;
        ++clean_count;
        EXPECT_EQ(pictures[k], m.pictures[static_cast<std::size_t>(origin[k])])
            << "frame " << k << " (the original's " << origin[k] << ") decodes to another picture";
    }
    // As many as the original holds frames whose whole chain survived and
    // can be found.
    auto chains = [&m](const std::vector<bool>& present) {
        std::size_t n = 0;
        for (std::size_t j = 0, in_chain = 0; j < m.packets.size(); ++j) {
            in_chain = present[j] && (m.packets[j].key || in_chain != 0) ? 1 : 0;
            n += in_chain;
        }
        return n;
    };
    EXPECT_GE(clean_count, chains(s.must_find));
    EXPECT_LE(clean_count, chains(s.whole));
}

// Decoder errors only on frames the damage broke: those not whole, and
// those that need a frame before them that is lost or broken (a predicted
// frame, whose key frame also carried the stream's headers). ffprobe
// prints the messages of a packet with the next picture decoded, so a
// picture behind a packet that gave none may carry that packet's errors.
void expect_decoder_errors_only_on_broken_frames(const test::temp_dir& dir, const avi_check::report& report,
                                                 const std::vector<bool>& clean) {
    test::run_result frames = run_command(dir, "ffprobe -v error -show_log 16 -select_streams v:0 "
                                               "-show_entries frame=pkt_pos:log=level -of compact rescued.avi");
    EXPECT_EQ(frames.status, 0) << frames.err;
    std::map<std::size_t, std::size_t> frame_at;  // data offset in the output -> frame number
    for (std::size_t k = 0; k < report.frames.size(); ++k) frame_at[report.frames[k].offset] = k;
    std::vector<bool> pictured(report.frames.size());
    std::vector<int> errors(report.frames.size());
    long current = -1;
    int unplaced = 0;
    for (const std::string& line : lines_of(frames.out)) {
        fields f = parse_compact(line);
        if (f["section"] == "frame") {
            auto it = frame_at.find(number(f, "pkt_pos"));
            current = it == frame_at.end() ? -1 : static_cast<long>(it->second);
            if (current >= 0) pictured[static_cast<std::size_t>(current)] = true;
        }
        if (line.find("log|level=") == std::string::npos) continue;
        if (current < 0) {
            ++unplaced;
        } else {
            ++errors[static_cast<std::size_t>(current)];
        }
    }
    EXPECT_EQ(unplaced, 0) << "decoder errors outside any rescued frame";
    for (std::size_t k = 0; k < errors.size(); ++k) {
        bool broken = !clean[k] || (k > 0 && !pictured[k - 1]);
        EXPECT_TRUE(errors[k] == 0 || broken) << errors[k] << " decoder errors on the whole frame " << k;
    }
}

TEST_P(RescueOfRealMedia, RescuedFramesAreTheOriginalsAndDecode) {
    const real_media& m = *media;
    const bytes damaged = GetParam().make(m);
    test::temp_dir dir;
    test::write_bytes(dir.path / "damaged.avi", damaged);
    const rule_model::run model = rule_model::model(damaged);
    ASSERT_GT(model.counted, 200) << "the damage left too few markers for a rescue";

    // run_tool also passes the output through the structure checker.
    test::run_result run = test::run_tool(dir, {"damaged.avi", "rescued.avi"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, test::found_text(model.counted) + "Making a new avi...\n" + model.rejections);
    const bytes rescued = test::read_bytes(dir.path / "rescued.avi");
    const avi_check::report report = avi_check::check_avi(rescued);
    ASSERT_TRUE(report.ok()) << report.describe();
    ASSERT_EQ(report.frames.size(), model.frames.size());

    const survivors s = surviving_packets(m, damaged);
    const std::vector<long> origin = match_frames(m, damaged, model, rescued, report, s);
    ASSERT_NO_FATAL_FAILURE(expect_probe_sees_the_frames(dir, report));
    std::vector<bool> clean;
    ASSERT_NO_FATAL_FAILURE(expect_clean_frames_decode(dir, m, origin, s, clean));
    expect_decoder_errors_only_on_broken_frames(dir, report, clean);
}

const damage damages[] = {
    {"WholeFile", whole_copy},
    {"CutAt60PercentInsideAFrame", cut_at_60_percent},
    {"First64KiBZeroed", header_zeroed},
    {"Three64KiBHolesZeroed", holes_zeroed},
};

INSTANTIATE_TEST_SUITE_P(Damage, RescueOfRealMedia, testing::ValuesIn(damages),
                         [](const testing::TestParamInfo<damage>& info) { return std::string(info.param.name); });

TEST_F(RealMedia, TooFewFramesAreDeclined) {
    const real_media& m = *media;
    const video_packet& last = m.packets.at(149);
    bytes damaged(m.original.begin(), m.original.begin() + static_cast<std::ptrdiff_t>(last.pos + last.size));
    test::temp_dir dir;
    test::write_bytes(dir.path / "damaged.avi", damaged);
    std::int64_t counted = rule_model::model(damaged).counted;
    ASSERT_LE(counted, 200);
    ASSERT_GE(counted, 150);

    test::run_result run = test::run_tool(dir, {"damaged.avi", "rescued.avi"});
    EXPECT_EQ(run.out, test::found_text(counted) + test::not_enough_text(counted));
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(test::fs::exists(dir.path / "rescued.avi"));
}

}  // namespace
