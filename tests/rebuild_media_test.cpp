// Proves avirebuild on real media. ffmpeg makes a short AVI of each kind
// users have (MPEG-4 Part 2 rips with B-frames, H.264 720p with key frames
// far over 128 KiB, MJPEG, DV, raw RGB; MP3, AC-3, PCM and AAC sound), the
// tests damage copies of each the ways files break, rebuild them and check
// every output against the source as ffprobe and ffmpeg's own decoder see
// it: the stream properties, the frames byte for byte, the decoded
// pictures, seeking and the key flags. The same damaged files also go
// through `ffmpeg -c copy`, and a table of the correctly decoded pictures
// of both is printed at the end of the run.
//
// AVIREBUILD_BIN names another build of the program to try.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "avi_check.h"
#include "probe_text.h"
#include "test_support.h"
#include "tool_runner.h"

namespace {

using test::bytes;
using test::fields;
using test::lines_of;
using test::number;
using test::parse_compact;
using test::run_command;
using test::shell_quote;

std::string rebuild_program() { return test::env_or("AVIREBUILD_BIN", AVIREBUILD_BIN); }

// ---- The sources.

struct source_spec {
    const char* name;
    const char* picture;    // the lavfi source of the pictures
    const char* sound;      // the lavfi source of the sound, or "" for none
    int seconds;
    std::vector<const char*> encoders;  // the first one ffmpeg has makes the video
    const char* video_options;
    const char* audio_encoder;  // "" without sound
    const char* audio_options;
    // What ffprobe must report, for the source and every rebuilt file.
    const char* codec;
    int width;
    int height;
    const char* rate;
    const char* audio_codec;
    bool needs_header;     // nothing in the frames tells their size and rate
    bool big_key_frames;   // every key frame over 131072 bytes
    bool expect_audio;     // the rebuilt file must keep the sound
};

const source_spec sources[] = {
    {"Xvid640x272", "testsrc2=size=640x272:rate=24000/1001", "sine=frequency=440:sample_rate=44100", 6,
     {"mpeg4"}, "-vtag XVID -bf 2 -flags +cgop -sc_threshold 1000000000 -g 48 -q:v 4", "libmp3lame",
     "-b:a 128k", "mpeg4", 640, 272, "24000/1001", "mp3", false, false, true},
    {"Mpeg4_512x384", "testsrc2=size=512x384:rate=25", "sine=frequency=330:sample_rate=48000", 6,
     {"libxvid", "mpeg4"}, "-vtag FMP4 -g 50 -q:v 4", "ac3", "-b:a 384k -ac 6", "mpeg4", 512, 384, "25/1", "ac3",
     false, false, true},
    {"H264_1280x720", "testsrc2=size=1280x720:rate=25,noise=alls=6", "sine=frequency=550:sample_rate=48000", 4,
     {"libx264"}, "-preset ultrafast -crf 18 -g 50 -pix_fmt yuv420p", "pcm_s16le", "-ac 2", "h264", 1280, 720,
     "25/1", "pcm_s16le", false, true, true},
    {"Mjpeg640x480", "testsrc2=size=640x480:rate=30", "sine=frequency=660:sample_rate=44100", 4, {"mjpeg"},
     "-q:v 3", "aac", "-b:a 96k", "mjpeg", 640, 480, "30/1", "aac", false, false, true},
    {"DvPal720x576", "testsrc2=size=720x576:rate=25", "sine=frequency=770:sample_rate=48000", 4, {"dvvideo"},
     "-pix_fmt yuv420p", "pcm_s16le", "-ac 2", "dvvideo", 720, 576, "25/1", "pcm_s16le", false, true, true},
    {"Rgb160x120", "testsrc2=size=160x120:rate=25", "", 4, {"rawvideo"}, "-pix_fmt bgr24", "", "", "rawvideo",
     160, 120, "25/1", "", true, false, false},
};

// A stream chunk of the source, with what ffprobe says of it.
struct source_chunk {
    std::size_t pos = 0;   // of the data
    std::size_t size = 0;  // unpadded
    bool key = false;
    long picture = -1;     // its decoded picture in `pictures`, -1 for none (an empty drop frame)
    double time = 0;       // its stream time in seconds
};

struct source_media {
    const source_spec* source = nullptr;
    std::string skip;     // why this source cannot be made here, empty when it was
    std::string problem;  // why the source is unfit, empty when it is fine
    test::temp_dir dir;   // where it is made and probed
    std::string file;     // its name there
    bytes data;
    std::vector<source_chunk> video;  // in file order
    std::vector<source_chunk> audio;
    std::vector<std::string> pictures;  // MD5 of each decoded picture, in presentation order
    std::size_t idx1_pos = 0;
    int audio_rate = 0;
    int audio_channels = 0;
    double frame_seconds = 0;
};

// The source chunk of a stream holding exactly these bytes, by size and
// content.
using content_index = std::multimap<std::size_t, std::size_t>;  // size -> chunk

content_index index_of(const std::vector<source_chunk>& chunks) {
    content_index out;
    for (std::size_t j = 0; j < chunks.size(); ++j) out.emplace(chunks[j].size, j);
    return out;
}

// ---- Running ffmpeg and ffprobe.

// The MD5 of every decoded picture of the first video stream, in
// presentation order; `status` is ffmpeg's exit status and `errors` what it
// printed.
struct decoded {
    int status = -1;
    std::vector<std::string> pictures;
    std::string errors;
};

decoded decode_pictures(const test::temp_dir& dir, const std::string& file, const std::string& before_input = "",
                        const std::string& after_input = "") {
    test::run_result r = run_command(dir, "ffmpeg -nostdin -v error " + before_input + " -i " + shell_quote(file) +
                                              " -map 0:v:0 -fps_mode passthrough " + after_input + " -f framemd5 -");
    decoded d;
    d.status = r.status;
    d.errors = r.err;
    for (const std::string& line : lines_of(r.out)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> cols;
        std::istringstream in(line);
        for (std::string c; std::getline(in, c, ',');) cols.push_back(c.substr(std::min(c.size(), c.find_first_not_of(' '))));
        if (cols.size() == 6 && cols[0] == "0") d.pictures.push_back(cols[5]);
    }
    return d;
}

struct probed_stream {
    fields f;
    std::vector<fields> packets;
};

// ffprobe's streams of `file` with their packets; `problem` is set when
// ffprobe failed.
std::vector<probed_stream> probe(const test::temp_dir& dir, const std::string& file, std::string& problem) {
    test::run_result r = run_command(
        dir, "ffprobe -v error -show_entries stream=index,codec_type,codec_name,width,height,r_frame_rate,"
             "avg_frame_rate,duration,sample_rate,channels:packet=stream_index,pos,size,flags,dts_time -of compact " +
                 shell_quote(file));
    std::vector<probed_stream> out;
    if (r.status != 0) {
        problem = "ffprobe could not read " + file + ": " + r.err;
        return out;
    }
    std::vector<fields> packets;
    for (const std::string& line : lines_of(r.out)) {
        fields f = parse_compact(line);
        if (f["section"] == "stream") out.push_back({f, {}});
        if (f["section"] == "packet") packets.push_back(f);
    }
    for (const fields& p : packets) {
        std::size_t s = number(p, "stream_index");
        if (s < out.size()) out[s].packets.push_back(p);
    }
    return out;
}

const probed_stream* first_of(const std::vector<probed_stream>& streams, const std::string& type) {
    for (const auto& s : streams)
        if (s.f.at("codec_type") == type) return &s;
    return nullptr;
}

double seconds_of(const std::string& text) {
    try {
        return std::stod(text);
    } catch (const std::exception&) {
        return -1;
    }
}

// The frame rate "N/D" as seconds per frame.
double frame_seconds_of(const std::string& rate) {
    auto slash = rate.find('/');
    if (slash == std::string::npos) return 0;
    double n = seconds_of(rate.substr(0, slash));
    double d = seconds_of(rate.substr(slash + 1));
    return n > 0 ? d / n : 0;
}

bool tool_runs(const test::temp_dir& dir, const std::string& name) {
    return run_command(dir, name + " -version").status == 0;
}

// ---- Making a source and learning it.

void make_source(const std::string& encoders, source_media& m) {
    const source_spec& s = *m.source;
    const test::temp_dir& dir = m.dir;
    const char* encoder = nullptr;
    for (const char* e : s.encoders)
        if (encoder == nullptr && encoders.find(" " + std::string(e) + " ") != std::string::npos) encoder = e;
    if (encoder == nullptr) {
        m.skip = std::string("ffmpeg has no encoder for ") + s.codec;
        return;
    }
    if (*s.audio_encoder != '\0' && encoders.find(" " + std::string(s.audio_encoder) + " ") == std::string::npos) {
        m.skip = std::string("ffmpeg has no encoder ") + s.audio_encoder;
        return;
    }
    m.file = std::string(s.name) + ".avi";
    std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i " + shell_quote(s.picture);
    if (*s.sound != '\0') cmd += " -f lavfi -i " + shell_quote(s.sound);
    cmd += " -t " + std::to_string(s.seconds) + " -c:v " + encoder + " " + s.video_options;
    if (*s.audio_encoder != '\0') cmd += std::string(" -c:a ") + s.audio_encoder + " " + s.audio_options;
    test::run_result made = run_command(dir, cmd + " " + m.file);
    if (made.status != 0) {
        m.problem = "ffmpeg could not make the source: " + cmd + "\n" + made.err;
        return;
    }
    m.data = test::read_bytes(dir.path / m.file);
    m.frame_seconds = frame_seconds_of(s.rate);

    std::string problems;
    auto require = [&problems](bool ok, const std::string& what) {
        if (!ok) problems += what + "\n";
    };
    // The source's own chunks, from its RIFF structure.
    const avi_check::report layout = avi_check::check_avi(m.data, avi_check::layout::any);
    require(layout.ok(), "the structure checker rejects the source:\n" + layout.describe());
    for (const auto& c : layout.chunks) {
        const std::string& type = layout.streams.at(c.stream).type;
        source_chunk sc{static_cast<std::size_t>(c.offset), c.size, c.key, -1, 0};
        if (type == "vids" && c.stream == 0) m.video.push_back(sc);
        if (type == "auds") m.audio.push_back(sc);
    }
    if (!layout.chunks.empty()) {
        const auto& last = layout.chunks.back();
        m.idx1_pos = static_cast<std::size_t>(last.offset + last.size + (last.size & 1));
    }
    require(m.idx1_pos + 8 <= m.data.size() && test::fourcc(m.data, m.idx1_pos) == "idx1", "no idx1 behind the movi list");

    std::string probe_problem;
    std::vector<probed_stream> streams = probe(dir, m.file, probe_problem);
    require(probe_problem.empty(), probe_problem);
    const probed_stream* v = first_of(streams, "video");
    const probed_stream* a = first_of(streams, "audio");
    require(v != nullptr, "no video stream");
    require(*s.sound == '\0' || a != nullptr, "no audio stream");
    if (!problems.empty() || v == nullptr) {
        m.problem = "the source is unfit:\n" + problems;
        return;
    }
    require(v->f.at("codec_name") == s.codec, "video codec " + v->f.at("codec_name"));
    require(number(v->f, "width") == static_cast<std::size_t>(s.width) &&
                number(v->f, "height") == static_cast<std::size_t>(s.height),
            "picture size " + v->f.at("width") + "x" + v->f.at("height"));
    require(v->f.at("r_frame_rate") == s.rate && v->f.at("avg_frame_rate") == s.rate,
            "frame rate " + v->f.at("r_frame_rate") + ", average " + v->f.at("avg_frame_rate"));
    if (a != nullptr) {
        require(a->f.at("codec_name") == s.audio_codec, "audio codec " + a->f.at("codec_name"));
        m.audio_rate = static_cast<int>(number(a->f, "sample_rate"));
        m.audio_channels = static_cast<int>(number(a->f, "channels"));
    }

    // ffprobe's packets are the non-empty chunks the walk found.
    std::map<std::size_t, std::size_t> video_at;  // data position -> chunk
    for (std::size_t j = 0; j < m.video.size(); ++j) {
        m.video[j].time = static_cast<double>(j) * m.frame_seconds;
        if (m.video[j].size > 0) video_at[m.video[j].pos] = j;
    }
    require(v->packets.size() == video_at.size(), std::to_string(v->packets.size()) + " video packets for " +
                                                      std::to_string(video_at.size()) + " non-empty video chunks");
    for (const fields& p : v->packets) {
        auto it = video_at.find(number(p, "pos"));
        require(it != video_at.end() && m.video[it->second].size == number(p, "size") &&
                    m.video[it->second].key == (p.at("flags").find('K') != std::string::npos),
                "the video packet at " + p.at("pos") + " is no chunk of the walk, or flagged otherwise");
    }
    if (a != nullptr) {
        std::map<std::size_t, std::size_t> audio_at;
        for (std::size_t j = 0; j < m.audio.size(); ++j) audio_at[m.audio[j].pos] = j;
        for (const fields& p : a->packets) {
            auto it = audio_at.find(number(p, "pos"));
            if (it != audio_at.end()) m.audio[it->second].time = seconds_of(p.at("dts_time"));
            require(it != audio_at.end(), "the audio packet at " + p.at("pos") + " is no chunk of the walk");
        }
    }
    std::size_t keys = 0, big_keys = 0;
    for (const auto& c : m.video) {
        keys += c.key ? 1 : 0;
        big_keys += c.key && c.size > 131072 ? 1 : 0;
    }
    require(keys >= 2, std::to_string(keys) + " key frames");
    require(!s.big_key_frames || big_keys == keys, std::to_string(keys - big_keys) + " key frames of 131072 bytes or less");

    // Each picture with the chunk that made it.
    decoded pictures = decode_pictures(dir, m.file);
    test::run_result frames = run_command(dir, "ffprobe -v error -select_streams v:0 -show_entries frame=pkt_pos "
                                               "-of compact " + shell_quote(m.file));
    require(pictures.status == 0 && pictures.errors.empty(), "decoding the source: " + pictures.errors);
    std::vector<std::string> positions;
    for (const std::string& line : lines_of(frames.out)) {
        fields f = parse_compact(line);
        if (f["section"] == "frame") positions.push_back(f["pkt_pos"]);
    }
    require(frames.status == 0 && positions.size() == pictures.pictures.size() &&
                pictures.pictures.size() == video_at.size(),
            std::to_string(pictures.pictures.size()) + " pictures and " + std::to_string(positions.size()) +
                " frame positions for " + std::to_string(video_at.size()) + " packets");
    std::map<std::string, int> seen;
    for (std::size_t i = 0; i < positions.size() && i < pictures.pictures.size(); ++i) {
        auto it = video_at.find(seconds_of(positions[i]) < 0 ? 0 : std::stoul(positions[i]));
        require(it != video_at.end() && m.video[it->second].picture < 0,
                "picture " + std::to_string(i) + " is from no packet of its own");
        if (it != video_at.end()) m.video[it->second].picture = static_cast<long>(i);
        require(++seen[pictures.pictures[i]] == 1, "picture " + std::to_string(i) + " is the same as an earlier one");
    }
    m.pictures = pictures.pictures;
    if (!problems.empty()) m.problem = "the source is unfit:\n" + problems;
}

// ---- The ways files break. Each keeps bytes of the source; `origin` is
// where the kept bytes began in it.

struct damaged_file {
    bytes data;
    std::size_t origin = 0;
    // The data positions of chunks whose size field was made to lie but
    // whose bytes are all there: they must come out whole too.
    std::vector<std::size_t> lying = {};
};

// The video chunk whose data holds byte `at`, so that a cut there lies
// inside a frame; its middle when `at` is outside every frame.
std::size_t inside_a_frame(const source_media& m, std::size_t at) {
    for (const auto& c : m.video)
        if (c.size >= 2 && c.pos + c.size > at) return at > c.pos ? at : c.pos + c.size / 2;
    return at;
}

damaged_file whole_copy(const source_media& m) { return {m.data, 0}; }

damaged_file cut_at_60_percent(const source_media& m) {
    std::size_t cut = inside_a_frame(m, m.data.size() * 6 / 10);
    return {bytes(m.data.begin(), m.data.begin() + static_cast<std::ptrdiff_t>(cut)), 0};
}

bytes zero_range(bytes b, std::size_t at, std::size_t n) {
    std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(at), std::min(n, b.size() - at), 0);
    return b;
}

damaged_file header_zeroed(const source_media& m) { return {zero_range(m.data, 0, 65536), 0}; }

// Three blocks that never arrived, as a partial download leaves them.
damaged_file holes_zeroed(const source_media& m) {
    bytes b = m.data;
    for (int quarter = 1; quarter <= 3; ++quarter) b = zero_range(b, b.size() * quarter / 4, 65536);
    return {b, 0};
}

// The bytes from 30 % to 70 %: no header, no index, a frame cut at each end.
damaged_file middle_only(const source_media& m) {
    std::size_t begin = inside_a_frame(m, m.data.size() * 3 / 10);
    std::size_t end = m.data.size() * 7 / 10;
    return {bytes(m.data.begin() + static_cast<std::ptrdiff_t>(begin), m.data.begin() + static_cast<std::ptrdiff_t>(end)),
            begin};
}

damaged_file index_cut_off(const source_media& m) {
    return {bytes(m.data.begin(), m.data.begin() + static_cast<std::ptrdiff_t>(m.idx1_pos)), 0};
}

// Flips bit `bit` of the size field of the first non-empty chunk of
// `chunks` from `fraction` of them on.
void flip_size_bit(damaged_file& d, const std::vector<source_chunk>& chunks, double fraction, int bit) {
    std::size_t j = static_cast<std::size_t>(static_cast<double>(chunks.size()) * fraction);
    while (j < chunks.size() && chunks[j].size == 0) ++j;
    if (j >= chunks.size()) return;
    d.data[chunks[j].pos - 4 + static_cast<std::size_t>(bit / 8)] ^= static_cast<unsigned char>(1u << (bit % 8));
    d.lying.push_back(chunks[j].pos);
}

// One flipped bit in a frame's size: without a check it swallows the
// hundreds of chunks behind it.
damaged_file size_bit_flipped(const source_media& m) {
    damaged_file d = whole_copy(m);
    flip_size_bit(d, m.video, 0.4, 16);
    return d;
}

// Bit 18 of a frame's size and bit 16 of a sound chunk's, with no index to
// tell their true sizes.
damaged_file size_bits_flipped_index_cut_off(const source_media& m) {
    damaged_file d = index_cut_off(m);
    flip_size_bit(d, m.video, 0.4, 18);
    flip_size_bit(d, m.audio, 0.6, 16);
    return d;
}

// Bit 17 of a frame's size in a download cut at 60 %.
damaged_file size_bit_flipped_cut(const source_media& m) {
    damaged_file d = cut_at_60_percent(m);
    flip_size_bit(d, m.video, 0.3, 17);
    return d;
}

struct damage {
    const char* name;
    damaged_file (*make)(const source_media&);
    bool keeps_header;
};

const damage damages[] = {
    {"Undamaged", whole_copy, true},
    {"CutAt60PercentInsideAFrame", cut_at_60_percent, true},
    {"First64KiBZeroed", header_zeroed, false},
    {"Three64KiBHolesZeroed", holes_zeroed, true},
    {"Only30To70Percent", middle_only, false},
    {"IndexCutOff", index_cut_off, true},
    {"SizeBitFlipped", size_bit_flipped, true},
    {"SizeBitsFlippedIndexCutOff", size_bits_flipped_index_cut_off, true},
    {"SizeBitFlippedCutAt60Percent", size_bit_flipped_cut, true},
};

// True when the source's chunk (header and data) came through the damage
// unchanged.
bool whole(const damaged_file& d, const source_media& m, const source_chunk& c) {
    std::size_t begin = c.pos - 8;
    std::size_t end = c.pos + c.size;
    return begin >= d.origin && end - d.origin <= d.data.size() &&
           std::equal(m.data.begin() + static_cast<std::ptrdiff_t>(begin),
                      m.data.begin() + static_cast<std::ptrdiff_t>(end),
                      d.data.begin() + static_cast<std::ptrdiff_t>(begin - d.origin));
}

// ---- A rebuilt file against its source.

// What an output chunk is.
enum class origin_kind {
    drop,      // an empty chunk: a frame repeated
    whole,     // a source chunk, byte for byte
    as_found,  // the damaged input's bytes where a source chunk of that size lay
    cut_off,   // the first bytes of a source chunk only
    silence,   // sound the rebuild added where damage took it (see mark_silence)
    junk,      // none of these
};

struct output_chunk {
    origin_kind kind = origin_kind::junk;
    long source = -1;  // the source chunk, for whole and as_found
    avi_check::chunk_ref at;
};

// Matches each chunk of an output stream with the source chunk it is.
// Chunks of equal bytes (a steady tone in PCM) are taken in order.
std::vector<output_chunk> trace(const bytes& out, const std::vector<avi_check::chunk_ref>& chunks, const damaged_file& d,
                                const source_media& m, const std::vector<source_chunk>& from) {
    const content_index sizes = index_of(from);
    std::vector<output_chunk> traced;
    long last = -1;
    for (const auto& c : chunks) {
        output_chunk o;
        o.at = c;
        if (c.size == 0) o.kind = origin_kind::drop;
        const auto data = out.begin() + static_cast<std::ptrdiff_t>(c.offset);
        auto same = [&](std::size_t j) {
            return std::equal(data, data + c.size, m.data.begin() + static_cast<std::ptrdiff_t>(from[j].pos));
        };
        auto as_found = [&](std::size_t j) {
            const source_chunk& s = from[j];
            return s.pos >= d.origin && s.pos + s.size - d.origin <= d.data.size() &&
                   std::equal(data, data + c.size, d.data.begin() + static_cast<std::ptrdiff_t>(s.pos - d.origin));
        };
        auto range = sizes.equal_range(c.size);
        // The next one in order, else any.
        for (int pass = 0; pass < 2 && c.size > 0 && o.kind == origin_kind::junk; ++pass) {
            for (auto it = range.first; it != range.second && o.kind == origin_kind::junk; ++it) {
                const long j = static_cast<long>(it->second);
                if (pass == 0 && j <= last) continue;
                if (same(it->second)) o = {origin_kind::whole, j, c};
                else if (as_found(it->second)) o = {origin_kind::as_found, j, c};
            }
        }
        for (std::size_t j = 0; j < from.size() && c.size > 0 && o.kind == origin_kind::junk; ++j) {
            if (from[j].size > c.size && same(j)) o = {origin_kind::cut_off, static_cast<long>(j), c};
        }
        if (o.kind != origin_kind::junk && o.kind != origin_kind::drop) last = std::max(last, o.source);
        traced.push_back(o);
    }
    return traced;
}

// Marks the sound chunks of none of the source's kinds that are silence
// as the rebuild makes it: PCM of zero bytes, an MPEG audio frame header
// with zeros behind it, or a frame of a few bytes (AAC) or zero but for its
// first 64 and last two bytes (an AC-3 frame of no mantissa and its CRC).
// Their number must be what the summary says it added (count_silent).
void mark_silence(const bytes& out, std::vector<output_chunk>& sound) {
    for (output_chunk& o : sound) {
        if (o.kind != origin_kind::junk) continue;
        const auto data = out.begin() + static_cast<std::ptrdiff_t>(o.at.offset);
        const std::size_t n = o.at.size;
        auto zero_from = [&](std::size_t from, std::size_t to) {
            return std::all_of(data + static_cast<std::ptrdiff_t>(std::min(from, n)),
                               data + static_cast<std::ptrdiff_t>(std::min(to, n)), [](unsigned char b) { return b == 0; });
        };
        const bool mpeg = n >= 4 && data[0] == 0xFF && (data[1] & 0xE0) == 0xE0 && zero_from(4, n);
        const bool ac3 = n > 66 && data[0] == 0x0B && data[1] == 0x77 && zero_from(64, n - 2);
        if (zero_from(0, n) || mpeg || ac3 || (n > 0 && n <= 64)) o.kind = origin_kind::silence;
    }
}

// The silent chunks the summary in `out` says were added, over all streams.
std::size_t count_silent(const std::string& out) {
    std::size_t total = 0;
    for (const std::string& line : lines_of(out)) {
        const std::size_t at = line.find(" silent chunk");
        if (at == std::string::npos) continue;
        const std::size_t from = line.rfind(' ', at - 1);
        total += static_cast<std::size_t>(std::atol(line.substr(from + 1, at - from - 1).c_str()));
    }
    return total;
}

// The length of the longest sequence of pictures found in both lists in the
// same order: the pictures a file decodes correctly.
std::size_t pictures_in_order(const std::vector<std::string>& got, const std::vector<std::string>& source) {
    std::vector<std::size_t> row(source.size() + 1), next(source.size() + 1);
    for (const auto& g : got) {
        for (std::size_t j = 0; j < source.size(); ++j)
            next[j + 1] = g == source[j] ? row[j] + 1 : std::max(next[j], row[j + 1]);
        std::swap(row, next);
    }
    return row[source.size()];
}

struct table_row {
    std::string source, damage, ffmpeg, avirebuild;
    std::size_t whole = 0, decodable = 0;
    std::string ffmpeg_audio, avirebuild_audio;  // whole audio chunks kept, empty without sound
};

class RebuildMedia : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        test::temp_dir scratch;
        have_tools = tool_runs(scratch, "ffmpeg") && tool_runs(scratch, "ffprobe");
        if (!have_tools) return;
        const std::string encoders = run_command(scratch, "ffmpeg -hide_banner -encoders").out;
        // Each source in a directory of its own, all at once.
        std::vector<std::future<void>> making;
        for (const source_spec& s : sources) {
            auto m = std::make_unique<source_media>();
            m->source = &s;
            making.push_back(std::async(std::launch::async, make_source, std::cref(encoders), std::ref(*m)));
            made[s.name] = std::move(m);
        }
        for (auto& f : making) f.get();
    }
    static void TearDownTestSuite() {
        if (!table.empty()) {
            std::printf("\nCorrectly decoded pictures (whole: source frames the damage left whole; decodable: those "
                        "whose chain back to their key frame is whole)\n\n");
            std::printf("| source | damage | whole | decodable | ffmpeg -c copy | avirebuild | audio chunks: "
                        "ffmpeg | avirebuild |\n");
            std::printf("|---|---|---:|---:|---:|---:|---:|---:|\n");
            for (const auto& r : table) {
                std::printf("| %s | %s | %zu | %zu | %s | %s | %s | %s |\n", r.source.c_str(), r.damage.c_str(),
                            r.whole, r.decodable, r.ffmpeg.c_str(), r.avirebuild.c_str(), r.ffmpeg_audio.c_str(),
                            r.avirebuild_audio.c_str());
            }
            std::fflush(stdout);
        }
        table.clear();
        made.clear();
    }
    void SetUp() override {
        if (!have_tools) GTEST_SKIP() << "ffmpeg or ffprobe not found, so avirebuild is not tried on real media";
    }

    static bool have_tools;
    static std::map<std::string, std::unique_ptr<source_media>> made;
    static std::vector<table_row> table;
};

bool RebuildMedia::have_tools = false;
std::map<std::string, std::unique_ptr<source_media>> RebuildMedia::made;
std::vector<table_row> RebuildMedia::table;

// One rebuilt file and what is known of it.
struct rebuilt {
    std::string name;
    bytes data;
    avi_check::report layout;
    std::vector<probed_stream> streams;
    std::vector<output_chunk> video;
    std::vector<output_chunk> audio;
    decoded pictures;
    std::size_t pictures_ok = 0;
};

rebuilt read_rebuilt(const test::temp_dir& dir, const std::string& name, const damaged_file& d, const source_media& m,
                     std::string& problem) {
    rebuilt r;
    r.name = name;
    r.data = test::read_bytes(dir.path / name);
    r.layout = avi_check::check_avi(r.data, avi_check::layout::any);
    r.streams = probe(dir, name, problem);
    std::vector<avi_check::chunk_ref> video, audio;
    std::size_t first_video = r.layout.streams.size();
    for (std::size_t s = 0; s < r.layout.streams.size() && first_video == r.layout.streams.size(); ++s)
        if (r.layout.streams[s].type == "vids") first_video = s;
    for (const auto& c : r.layout.chunks) {
        if (c.stream == first_video) video.push_back(c);
        if (c.stream < r.layout.streams.size() && r.layout.streams[c.stream].type == "auds") audio.push_back(c);
    }
    if (r.layout.ok()) {
        r.video = trace(r.data, video, d, m, m.video);
        r.audio = trace(r.data, audio, d, m, m.audio);
        mark_silence(r.data, r.audio);
    }
    r.pictures = decode_pictures(dir, name);
    r.pictures_ok = pictures_in_order(r.pictures.pictures, m.pictures);
    return r;
}

std::string describe(const source_chunk& c, std::size_t j) {
    return "source chunk " + std::to_string(j) + " (" + (c.key ? "key" : "not key") + ", " + std::to_string(c.size) +
           " bytes at " + std::to_string(c.pos) + ")";
}

// Every chunk of `stream` the damage left whole is in `out`, byte for byte
// and in order, and every chunk of `out` is a source chunk or the damaged
// input's bytes where one lay.
void check_chunks(const std::string& what, const std::vector<output_chunk>& out, const std::vector<source_chunk>& from,
                  const std::vector<bool>& whole_in_input) {
    std::vector<bool> kept(from.size());
    long last = -1;
    int reported = 0;
    for (std::size_t k = 0; k < out.size(); ++k) {
        const output_chunk& o = out[k];
        if (o.kind == origin_kind::junk && reported++ < 5) {
            ADD_FAILURE() << what << " chunk " << k << " (" << o.at.size << " bytes at " << o.at.offset
                          << ") is neither a source chunk nor the input's bytes where one lay";
        }
        if (o.kind == origin_kind::cut_off && reported++ < 5) {
            ADD_FAILURE() << what << " chunk " << k << " is only the first " << o.at.size << " bytes of "
                          << describe(from[static_cast<std::size_t>(o.source)], static_cast<std::size_t>(o.source));
        }
        if (o.kind != origin_kind::whole && o.kind != origin_kind::as_found) continue;
        if (o.source <= last && reported++ < 5) {
            ADD_FAILURE() << what << " chunk " << k << " is source chunk " << o.source << ", which came before source chunk "
                          << last << " in the input";
        }
        last = std::max(last, o.source);
        if (o.kind == origin_kind::whole) kept[static_cast<std::size_t>(o.source)] = true;
    }
    std::size_t missing = 0;
    for (std::size_t j = 0; j < from.size(); ++j) {
        if (!whole_in_input[j] || from[j].size == 0 || kept[j]) continue;
        if (++missing <= 5) {
            ADD_FAILURE() << what << ": " << describe(from[j], j)
                          << " is whole in the damaged input but not in the output";
        }
    }
    EXPECT_EQ(missing, 0u) << what << " chunks the damage left whole, missing from the output";
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// What `ffmpeg -c copy` keeps of a damaged file: the pictures it decodes
// right from a copy of the video, and the whole audio chunks of a copy of
// both streams; "failed" where ffmpeg wrote no file it can read back.
struct ffmpeg_copies {
    std::string pictures = "failed";
    std::size_t pictures_ok = 0;
    std::string audio = "failed";
    std::size_t audio_kept = 0;
};

ffmpeg_copies copy_with_ffmpeg(const std::string& damaged, const damaged_file& d, const source_media& m) {
    test::temp_dir dir;
    ffmpeg_copies out;
    const std::string copy = "ffmpeg -nostdin -v error -y -i " + shell_quote(damaged) + " -c copy ";
    std::string problem;
    if (run_command(dir, copy + "-map 0:v video.avi").status == 0 && test::fs::is_regular_file(dir.path / "video.avi")) {
        rebuilt video = read_rebuilt(dir, "video.avi", d, m, problem);
        if (video.pictures.status == 0 && !video.pictures.pictures.empty()) {
            out.pictures_ok = video.pictures_ok;
            out.pictures = std::to_string(out.pictures_ok);
        }
    }
    if (!m.audio.empty() && run_command(dir, copy + "-map 0:v -map 0:a? both.avi").status == 0 &&
        test::fs::is_regular_file(dir.path / "both.avi")) {
        rebuilt both = read_rebuilt(dir, "both.avi", d, m, problem);
        if (first_of(both.streams, "audio") != nullptr) {
            for (const auto& o : both.audio) out.audio_kept += o.kind == origin_kind::whole ? 1 : 0;
            out.audio = std::to_string(out.audio_kept);
        }
    }
    return out;
}

// Runs `f` when it goes out of scope.
template <typename F>
struct scope_end {
    F f;
    ~scope_end() { f(); }
};

template <typename F>
scope_end<F> on_scope_end(F f) {
    return {std::move(f)};
}

struct rebuild_case {
    const source_spec* source;
    const damage* how;
};

void PrintTo(const rebuild_case& c, std::ostream* os) { *os << c.source->name << ", " << c.how->name; }

class RebuildOfRealMedia : public RebuildMedia, public testing::WithParamInterface<rebuild_case> {};

TEST_P(RebuildOfRealMedia, KeepsEveryWholeFrameAndTheSourcesProperties) {
    const source_spec& source = *GetParam().source;
    const damage& how = *GetParam().how;
    const source_media& m = *made.at(source.name);
    if (!m.skip.empty()) GTEST_SKIP() << m.skip;
    ASSERT_EQ(m.problem, "");
    const std::string where = std::string(source.name) + ", " + how.name + ": ";
    SCOPED_TRACE(where);

    test::temp_dir dir;
    const damaged_file d = how.make(m);
    test::write_bytes(dir.path / "damaged.avi", d.data);
    std::vector<bool> whole_video(m.video.size()), whole_audio(m.audio.size()), decodable(m.video.size());
    std::size_t whole_count = 0, decodable_count = 0;
    bool chain = false;
    auto lied = [&d](const source_chunk& c) { return std::find(d.lying.begin(), d.lying.end(), c.pos) != d.lying.end(); };
    for (std::size_t j = 0; j < m.video.size(); ++j) {
        whole_video[j] = whole(d, m, m.video[j]) || lied(m.video[j]);
        if (m.video[j].size == 0) continue;  // a drop frame neither breaks a chain nor adds to it
        chain = whole_video[j] && (m.video[j].key || chain);
        decodable[j] = chain;
        whole_count += whole_video[j] ? 1 : 0;
        decodable_count += chain ? 1 : 0;
    }
    for (std::size_t j = 0; j < m.audio.size(); ++j) whole_audio[j] = whole(d, m, m.audio[j]) || lied(m.audio[j]);
    ASSERT_GT(whole_count, 0u) << "the damage left no whole frame";
    // ffmpeg's copy of the same file, made meanwhile.
    std::future<ffmpeg_copies> ffmpeg_job = std::async(std::launch::async, copy_with_ffmpeg,
                                                       (dir.path / "damaged.avi").string(), std::cref(d), std::cref(m));
    // The case's row of the table, however the checks below end.
    table_row row{source.name, how.name, "", "unusable", whole_count, decodable_count, "", m.audio.empty() ? "" : "none"};
    std::optional<ffmpeg_copies> ffmpeg_result;
    auto theirs = [&]() -> const ffmpeg_copies& {
        if (!ffmpeg_result) ffmpeg_result = ffmpeg_job.get();
        return *ffmpeg_result;
    };
    const auto add_row = on_scope_end([&] {
        row.ffmpeg = theirs().pictures;
        if (!m.audio.empty()) row.ffmpeg_audio = theirs().audio;
        table.push_back(row);
    });

    // ---- avirebuild.
    test::run_result run =
        run_command(dir, shell_quote(rebuild_program()) + " damaged.avi rebuilt.avi");
    if (run.status != 0 || !test::fs::is_regular_file(dir.path / "rebuilt.avi")) {
        row.avirebuild = "exit " + std::to_string(run.status);
        FAIL() << where << "avirebuild exited with " << run.status << (run.status == 0 ? " but wrote no file" : "")
               << "\nstdout:\n" << run.out << "stderr:\n" << run.err;
    }
    EXPECT_NE(run.out, "") << "no summary printed";
    std::string probe_problem;
    const rebuilt r = read_rebuilt(dir, "rebuilt.avi", d, m, probe_problem);
    ASSERT_TRUE(r.layout.ok()) << where << "the structure checker rejects the output:\n" << r.layout.describe();
    ASSERT_EQ(probe_problem, "");
    const probed_stream* v = first_of(r.streams, "video");
    ASSERT_NE(v, nullptr) << where << "ffprobe finds no video stream";

    // The properties: the source's, or for raw frames without their header
    // a fallback the summary owns up to.
    const std::string size = v->f.at("width") + "x" + v->f.at("height");
    const bool same_properties = v->f.at("codec_name") == source.codec &&
                                 size == std::to_string(source.width) + "x" + std::to_string(source.height) &&
                                 v->f.at("r_frame_rate") == source.rate && v->f.at("avg_frame_rate") == source.rate;
    const bool fallback_allowed = source.needs_header && !how.keeps_header;
    if (!same_properties && fallback_allowed) {
        const std::string summary = lower(run.out);
        EXPECT_TRUE(summary.find("fall") != std::string::npos || summary.find("default") != std::string::npos)
            << where << "the output is " << v->f.at("codec_name") << " " << size << " at " << v->f.at("r_frame_rate")
            << " fps, the source " << source.codec << " " << source.width << "x" << source.height << " at " << source.rate
            << ", and the summary does not say it fell back:\n"
            << run.out;
    } else {
        EXPECT_EQ(v->f.at("codec_name"), source.codec);
        EXPECT_EQ(size, std::to_string(source.width) + "x" + std::to_string(source.height));
        EXPECT_EQ(v->f.at("r_frame_rate"), source.rate);
        EXPECT_EQ(v->f.at("avg_frame_rate"), source.rate);
    }
    EXPECT_NE(run.out.find(size), std::string::npos) << "the summary does not name the size " << size << ":\n" << run.out;

    // The length is the frames kept at the frame rate.
    const double frame = frame_seconds_of(v->f.at("r_frame_rate"));
    const double duration = seconds_of(v->f.count("duration") ? v->f.at("duration") : "");
    EXPECT_NEAR(duration, static_cast<double>(r.video.size()) * frame, frame)
        << where << "a stream of " << r.video.size() << " frames at " << v->f.at("r_frame_rate") << " fps";

    // The frames, byte for byte and in order, with their key flags; where
    // sizes were made to lie, ffprobe finds a packet for every whole frame.
    check_chunks(where + "video", r.video, m.video, whole_video);
    if (!d.lying.empty()) {
        EXPECT_GE(v->packets.size(), whole_count) << where << "ffprobe counts fewer packets than whole frames";
    }
    for (std::size_t k = 0; k < r.video.size(); ++k) {
        const output_chunk& o = r.video[k];
        if (o.kind != origin_kind::whole) continue;
        const source_chunk& s = m.video[static_cast<std::size_t>(o.source)];
        EXPECT_EQ(o.at.key, s.key) << where << "output frame " << k << " is " << describe(s, static_cast<std::size_t>(o.source))
                                   << " but is indexed as " << (o.at.key ? "a key frame" : "not a key frame");
    }
    std::map<std::uint64_t, bool> ffprobe_key;  // data position -> flagged K
    for (const fields& p : v->packets) ffprobe_key[number(p, "pos")] = p.at("flags").find('K') != std::string::npos;
    for (std::size_t k = 0; k < r.video.size(); ++k) {
        const output_chunk& o = r.video[k];
        if (o.kind != origin_kind::whole || !m.video[static_cast<std::size_t>(o.source)].key) continue;
        auto it = ffprobe_key.find(o.at.offset);
        EXPECT_TRUE(it != ffprobe_key.end() && it->second)
            << where << "ffprobe shows no K flag on output frame " << k << ", the source's key frame " << o.source;
    }

    // The pictures: every one whose chain back to its key frame is whole
    // decodes to the source's own, in order.
    const bool pictures_comparable = same_properties || !fallback_allowed;
    row.avirebuild = pictures_comparable ? std::to_string(r.pictures_ok) : "n/a (" + size + ")";
    if (pictures_comparable) {
        ASSERT_EQ(r.pictures.status, 0) << where << "ffmpeg cannot decode the output: " << r.pictures.errors;
        std::map<std::string, std::size_t> decoded_at;
        for (std::size_t i = 0; i < r.pictures.pictures.size(); ++i) decoded_at.emplace(r.pictures.pictures[i], i);
        std::size_t lost = 0;
        for (std::size_t j = 0; j < m.video.size(); ++j) {
            if (!decodable[j] || decoded_at.count(m.pictures[static_cast<std::size_t>(m.video[j].picture)]) != 0) continue;
            if (++lost <= 5) {
                ADD_FAILURE() << where << describe(m.video[j], j)
                              << " and its chain back to its key frame are whole, but its picture (source picture "
                              << m.video[j].picture << ") is not among the output's " << r.pictures.pictures.size()
                              << " decoded pictures";
            }
        }
        EXPECT_GE(r.pictures_ok, decodable_count)
            << where << "pictures decoded right in order, of the " << decodable_count << " with a whole chain";
    }

    // Seeking to the middle lands on a key frame, which decodes to its
    // source picture: the one at or before the middle, or the next one
    // where ffmpeg rounds the time up or there is none before.
    if (pictures_comparable && !r.video.empty()) {
        std::size_t middle = r.video.size() / 2;
        // B-frames show a key frame a few frames after its place in the
        // file, so a time just past the first key frame's place may still
        // come before anything a seek can land on: where the middle is that
        // close to the first key frame, seek to the middle of what follows it.
        std::size_t first_key = 0;
        while (first_key < r.video.size() && !r.video[first_key].at.key) ++first_key;
        if (first_key < r.video.size() && middle < first_key + 3) middle = (first_key + r.video.size()) / 2;
        std::size_t before = r.video.size(), after = r.video.size();
        for (std::size_t k = 0; k < r.video.size(); ++k) {
            if (!r.video[k].at.key) continue;
            if (k <= middle) before = k;
            if (k > middle && after == r.video.size()) after = k;
        }
        std::map<std::string, std::size_t> key_pictures;  // of the whole key frames -> output frame
        for (std::size_t k = 0; k < r.video.size(); ++k) {
            const output_chunk& o = r.video[k];
            if (o.at.key && o.kind == origin_kind::whole) {
                key_pictures.emplace(m.pictures[static_cast<std::size_t>(m.video[static_cast<std::size_t>(o.source)].picture)], k);
            }
        }
        const double at = static_cast<double>(middle) * frame;
        const std::string from = "seeking to " + std::to_string(at) + " s (output frame " + std::to_string(middle) + ")";
        // Where the kept stretch has no key frame before the middle, a seek
        // can only land on the first one after it.
        const std::size_t target = before < r.video.size() ? before : after;
        EXPECT_LT(target, r.video.size()) << where << "no key frame to seek to";
        if (target < r.video.size() && r.video[target].kind == origin_kind::whole) {
            decoded seek = decode_pictures(dir, "rebuilt.avi", "-noaccurate_seek -ss " + std::to_string(at), "-frames:v 1");
            ASSERT_EQ(seek.pictures.size(), 1u) << where << from << " decodes nothing: " << seek.errors;
            auto it = key_pictures.find(seek.pictures[0]);
            EXPECT_TRUE(it != key_pictures.end() && (it->second == before || it->second == after))
                << where << from << " starts on "
                << (it == key_pictures.end() ? "a picture of no whole key frame" : "output frame " + std::to_string(it->second))
                << ", not on the key frame " << before << " before it or " << after << " after it";
            EXPECT_EQ(seek.errors, "") << where << from;
        }
    }

    // The sound, where the output has any.
    const probed_stream* a = first_of(r.streams, "audio");
    // PCM and AAC as ffmpeg writes it to AVI (raw, without ADTS headers)
    // state nothing about themselves: they are kept where their header is.
    const bool states_nothing =
        std::string(source.audio_codec).rfind("pcm_", 0) == 0 || std::string(source.audio_codec) == "aac";
    if (source.expect_audio && (how.keeps_header || !states_nothing)) {
        EXPECT_NE(a, nullptr) << where << "the output has no audio stream";
    }
    if (a != nullptr && !m.audio.empty()) {
        EXPECT_EQ(a->f.at("codec_name"), source.audio_codec);
        EXPECT_EQ(number(a->f, "sample_rate"), static_cast<std::size_t>(m.audio_rate));
        EXPECT_EQ(number(a->f, "channels"), static_cast<std::size_t>(m.audio_channels));
        check_chunks(where + "audio", r.audio, m.audio, whole_audio);
        EXPECT_EQ(static_cast<std::size_t>(std::count_if(r.audio.begin(), r.audio.end(),
                                                         [](const output_chunk& o) { return o.kind == origin_kind::silence; })),
                  count_silent(run.out))
            << where << "the chunks of silence are those the summary counts";
        // A decoder may stumble only where the kept sound is not one
        // unbroken run of whole source chunks.
        bool unbroken = true;
        for (std::size_t k = 0; k < r.audio.size(); ++k) {
            unbroken = unbroken && r.audio[k].kind == origin_kind::whole &&
                       (k == 0 || r.audio[k].source == r.audio[k - 1].source + 1);
        }
        test::run_result sound = run_command(dir, "ffmpeg -nostdin -v error -i rebuilt.avi -map 0:a -f null -");
        EXPECT_EQ(sound.status, 0) << where << "ffmpeg cannot decode the sound: " << sound.err;
        // The null muxer's complaints about time stamps are no decoding
        // errors.
        std::string decoder_errors;
        for (const std::string& line : lines_of(sound.err))
            if (line.rfind("[null @", 0) != 0 && line.find("Last message repeated") == std::string::npos)
                decoder_errors += line + "\n";
        if (unbroken) {
            EXPECT_EQ(decoder_errors, "") << where << "decoding the sound, which is one run of whole chunks";
        }

        // At the end, sound and pictures lie as far apart as in the source.
        long last_v = -1, last_a = -1;
        for (std::size_t k = 0; k < r.video.size(); ++k)
            if (r.video[k].kind == origin_kind::whole) last_v = static_cast<long>(k);
        for (std::size_t k = 0; k < r.audio.size(); ++k)
            if (r.audio[k].kind == origin_kind::whole) last_a = static_cast<long>(k);
        if (last_v >= 0 && last_a >= 0) {
            std::map<std::uint64_t, double> audio_time;
            for (const fields& p : a->packets) audio_time[number(p, "pos")] = seconds_of(p.at("dts_time"));
            const output_chunk& ov = r.video[static_cast<std::size_t>(last_v)];
            const output_chunk& oa = r.audio[static_cast<std::size_t>(last_a)];
            const double out_gap = static_cast<double>(last_v) * frame - audio_time[oa.at.offset];
            const double source_gap = m.video[static_cast<std::size_t>(ov.source)].time -
                                      m.audio[static_cast<std::size_t>(oa.source)].time;
            EXPECT_NEAR(out_gap, source_gap, m.frame_seconds)
                << where << "the last whole frame (source " << ov.source << ") and sound chunk (source " << oa.source
                << ") are " << out_gap << " s apart, in the source " << source_gap << " s";
        }
    }

    // ---- ffmpeg on the same damaged file.
    if (!m.audio.empty() && a != nullptr) {
        std::size_t our_audio = 0;
        for (const auto& o : r.audio) our_audio += o.kind == origin_kind::whole ? 1 : 0;
        row.avirebuild_audio = std::to_string(our_audio);
        if (source.expect_audio && theirs().audio != "failed") {
            EXPECT_GE(our_audio, theirs().audio_kept) << where << "ffmpeg -c copy keeps more whole audio chunks";
        }
    }
    if (pictures_comparable && theirs().pictures != "failed") {
        EXPECT_GE(r.pictures_ok, theirs().pictures_ok) << where << "ffmpeg -c copy decodes more pictures right";
    }
}

std::vector<rebuild_case> all_cases() {
    std::vector<rebuild_case> out;
    for (const source_spec& s : sources)
        for (const damage& d : damages) out.push_back({&s, &d});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, RebuildOfRealMedia, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<rebuild_case>& info) {
                             return std::string(info.param.source->name) + "_" + info.param.how->name;
                         });

// ---- Codecs with the header lost.
//
// Each codec ffmpeg writes to AVI, its header list lost (every byte up to
// the movi list zeroed) or only the middle of the file left: avirebuild
// names the codec where the frames show it for sure, and otherwise says the
// codec is unknown and that --fourcc gives it; it never names another.
// Given the code (and the size and rate, which these bitstreams do not
// state), the output is the codec again.

struct codec_case {
    const char* name;
    const char* encoder;
    const char* options;
    const char* size;
    const char* codec;   // as ffprobe names it
    bool shown;          // the frames show it: avirebuild must name it
    const char* fourcc;  // for the codec that is not shown, what --fourcc gives
};

const codec_case codec_cases[] = {
    {"Ffv1", "ffv1", "", "352x288", "ffv1", false, "FFV1"},
    {"Ffv1Level3", "ffv1", "-level 3 -slicecrc 1 -slices 4", "352x288", "ffv1", false, "FFV1"},
    {"MsMpeg4v2", "msmpeg4v2", "-g 25", "352x288", "msmpeg4v2", false, "MP42"},
    {"MsMpeg4v3", "msmpeg4", "-g 25", "352x288", "msmpeg4v3", false, "DIV3"},
    {"Huffyuv", "huffyuv", "", "352x288", "huffyuv", false, "HFYU"},
    {"FfvHuff", "ffvhuff", "", "352x288", "ffvhuff", false, "FFVH"},
    {"Mpeg2", "mpeg2video", "-g 25", "352x288", "mpeg2video", false, "mpg2"},
    {"Wmv2", "wmv2", "-g 25", "352x288", "wmv2", false, "WMV2"},
    {"H263", "h263", "-g 25", "352x288", "h263", false, "H263"},
    {"Rgb", "rawvideo", "-pix_fmt bgr24", "160x120", "rawvideo", false, ""},
    {"H264", "libx264", "-preset ultrafast -g 25 -pix_fmt yuv420p", "352x288", "h264", true, ""},
    {"H264Cabac", "libx264", "-preset medium -g 25 -bf 3 -pix_fmt yuv420p", "640x360", "h264", true, ""},
    {"Mpeg4", "mpeg4", "-g 25 -bf 2", "352x288", "mpeg4", true, ""},
    {"Xvid", "libxvid", "-g 25", "352x288", "mpeg4", true, ""},
    {"Mjpeg", "mjpeg", "-q:v 3", "352x288", "mjpeg", true, ""},
    {"DvPal", "dvvideo", "-pix_fmt yuv420p", "720x576", "dvvideo", true, ""},
    {"DvNtsc", "dvvideo", "-pix_fmt yuv411p -r 30000/1001", "720x480", "dvvideo", true, ""},
};

struct codec_damage {
    const char* name;
    bool middle;  // the bytes from 30 % to 70 %, else the header list zeroed
};

const codec_damage codec_damages[] = {{"HeaderZeroed", false}, {"MiddleOnly", true}};

struct codec_run {
    const codec_case* c;
    const codec_damage* how;
};

void PrintTo(const codec_run& r, std::ostream* os) { *os << r.c->name << ", " << r.how->name; }

class CodecWithTheHeaderLost : public testing::TestWithParam<codec_run> {};

TEST_P(CodecWithTheHeaderLost, IsNamedOnlyWhereTheFramesShowIt) {
    const codec_case& c = *GetParam().c;
    const codec_damage& how = *GetParam().how;
    test::temp_dir dir;
    if (!tool_runs(dir, "ffmpeg") || !tool_runs(dir, "ffprobe")) GTEST_SKIP() << "ffmpeg or ffprobe not found";
    const std::string encoders = run_command(dir, "ffmpeg -hide_banner -encoders").out;
    if (encoders.find(" " + std::string(c.encoder) + " ") == std::string::npos) {
        GTEST_SKIP() << "ffmpeg has no encoder " << c.encoder;
    }
    const std::string rate = std::string(c.options).find("-r 30000/1001") != std::string::npos ? "30000/1001" : "25";
    const std::string make = std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=") + c.size +
                             ":rate=" + rate + " -t 4 -c:v " + c.encoder + " " + c.options + " source.avi";
    test::run_result made = run_command(dir, make);
    ASSERT_EQ(made.status, 0) << make << "\n" << made.err;
    bytes data = test::read_bytes(dir.path / "source.avi");
    const std::string text(data.begin(), data.end());
    const std::size_t movi = text.find("movi");
    ASSERT_NE(movi, std::string::npos);
    if (how.middle) {
        data = bytes(data.begin() + static_cast<std::ptrdiff_t>(data.size() * 3 / 10),
                     data.begin() + static_cast<std::ptrdiff_t>(data.size() * 7 / 10));
    } else {
        std::fill_n(data.begin(), movi + 4, 0);
    }
    test::write_bytes(dir.path / "damaged.avi", data);

    const test::run_result run = run_command(dir, shell_quote(rebuild_program()) + " damaged.avi rebuilt.avi");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::string problem;
    const std::vector<probed_stream> streams = probe(dir, "rebuilt.avi", problem);
    ASSERT_EQ(problem, "");
    const probed_stream* v = first_of(streams, "video");
    ASSERT_NE(v, nullptr);
    const std::string named = v->f.at("codec_name");
    if (c.shown) {
        EXPECT_EQ(named, c.codec) << run.out;
        EXPECT_EQ(v->f.at("width") + "x" + v->f.at("height"), c.size) << run.out;
        EXPECT_EQ(run.out.find("unknown"), std::string::npos) << run.out;
    } else {
        // Unknown, never another codec, and the summary says what to do.
        EXPECT_EQ(named, "unknown") << run.out;
        EXPECT_NE(run.out.find("the codec is unknown"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("--fourcc"), std::string::npos) << run.out;
        if (*c.fourcc != '\0') {
            const std::string given = shell_quote(rebuild_program()) + " --fourcc " + c.fourcc + " --size " + c.size +
                                      " --fps 25 damaged.avi given.avi";
            ASSERT_EQ(run_command(dir, given).status, 0) << given;
            const std::vector<probed_stream> again = probe(dir, "given.avi", problem);
            ASSERT_EQ(problem, "");
            const probed_stream* gv = first_of(again, "video");
            ASSERT_NE(gv, nullptr);
            EXPECT_EQ(gv->f.at("codec_name"), c.codec) << "with --fourcc " << c.fourcc;
        }
    }
}

std::vector<codec_run> all_codec_runs() {
    std::vector<codec_run> out;
    for (const codec_case& c : codec_cases)
        for (const codec_damage& d : codec_damages) out.push_back({&c, &d});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecWithTheHeaderLost, testing::ValuesIn(all_codec_runs()),
                         [](const testing::TestParamInfo<codec_run>& info) {
                             return std::string(info.param.c->name) + "_" + info.param.how->name;
                         });

// ---- DV with zeroed pieces.
//
// A partial download of an ffmpeg-made DV file: pieces of 4 KiB (aligned
// to 4 KiB in the file, as a download's missing blocks are), single
// 512-byte sectors and runs of two DIF blocks zeroed inside some frames. The rebuild must lose
// exactly the frames those pieces touch: every other frame is kept byte for
// byte and in order, and the summary counts the touched ones as damaged.
TEST(DvWithZeroedPieces, LosesExactlyTheFramesTheyTouch) {
    test::temp_dir dir;
    if (!tool_runs(dir, "ffmpeg")) GTEST_SKIP() << "ffmpeg not found";
    for (const char* system : {"-s 720x576 -r 25 -pix_fmt yuv420p", "-s 720x480 -r 30000/1001 -pix_fmt yuv411p"}) {
        SCOPED_TRACE(system);
        const std::string make = std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2 -f lavfi -i "
                                             "sine=sample_rate=48000 -t 3 -c:v dvvideo ") +
                                 system + " -c:a pcm_s16le -ac 2 source.avi";
        ASSERT_EQ(run_command(dir, make).status, 0) << make;
        const bytes source = test::read_bytes(dir.path / "source.avi");
        const avi_check::report layout = avi_check::check_avi(source, avi_check::layout::any);
        ASSERT_TRUE(layout.ok()) << layout.describe();
        std::vector<avi_check::chunk_ref> frames;
        for (const auto& c : layout.chunks)
            if (layout.streams.at(c.stream).type == "vids") frames.push_back(c);
        ASSERT_GE(frames.size(), 60u);

        bytes damaged = source;
        std::vector<bool> touched(frames.size(), false);
        for (std::size_t j = 3; j < frames.size(); j += 7) {
            if (frames[j].size < 12000) continue;  // an empty frame, a repeat
            // 4 KiB and 512 bytes aligned in the file; two DIF blocks
            // aligned in the frame, fewer zeros than any run a zero-run rule
            // would take for damage.
            const std::size_t piece = j % 3 == 0 ? 4096 : j % 3 == 1 ? 512 : 160;
            const std::size_t begin = frames[j].offset, end = frames[j].offset + frames[j].size;
            std::size_t at = 0;
            if (piece == 160) {
                at = begin + frames[j].size * (j % 5 + 1) / 7 / 80 * 80;
            } else {
                // Inside the frame's data, clear of its chunk header.
                at = (begin + frames[j].size * (j % 5 + 1) / 7) / piece * piece;
                at = std::min(at, (end - piece) / piece * piece);
            }
            ASSERT_GE(at, begin);
            std::fill_n(damaged.begin() + static_cast<std::ptrdiff_t>(at), piece, 0);
            touched[j] = true;
        }
        test::write_bytes(dir.path / "damaged.avi", damaged);
        const test::run_result run = run_command(dir, shell_quote(rebuild_program()) + " -f damaged.avi rebuilt.avi");
        ASSERT_EQ(run.status, 0) << run.out << run.err;

        const bytes out = test::read_bytes(dir.path / "rebuilt.avi");
        const avi_check::report rebuilt = avi_check::check_avi(out, avi_check::layout::any);
        ASSERT_TRUE(rebuilt.ok()) << rebuilt.describe();
        std::vector<bytes> kept;
        for (const auto& c : rebuilt.chunks) {
            if (rebuilt.streams.at(c.stream).type != "vids" || c.size == 0) continue;
            kept.emplace_back(out.begin() + static_cast<std::ptrdiff_t>(c.offset),
                              out.begin() + static_cast<std::ptrdiff_t>(c.offset + c.size));
        }
        std::vector<bytes> intact;
        std::size_t lost = 0;
        for (std::size_t j = 0; j < frames.size(); ++j) {
            if (frames[j].size == 0) continue;
            if (touched[j]) {
                ++lost;
                continue;
            }
            intact.emplace_back(source.begin() + static_cast<std::ptrdiff_t>(frames[j].offset),
                                source.begin() + static_cast<std::ptrdiff_t>(frames[j].offset + frames[j].size));
        }
        EXPECT_EQ(kept.size(), intact.size()) << run.out;
        EXPECT_TRUE(kept == intact) << "the frames written are not exactly the untouched ones, in order";
        EXPECT_NE(run.out.find(std::to_string(lost) + " damaged"), std::string::npos) << run.out;
    }
}

}  // namespace
