// avirebuild on a real MJPEG + PCM file whose surviving header says what
// no player takes: 4294967295 Hz, 65535 channels, a picture of 65535 x
// 65535, a frame time of 1/2147483647 s, a format block of 100 KB, a
// start hours after the end. The frames are ffmpeg's own; the header list
// is written around them by hand, one absurd value set at a time. Every
// output must open in ffprobe with its video, and the summary must say
// what was set aside. Skips when ffmpeg or ffprobe is missing.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "riff_builder.h"
#include "test_support.h"
#include "tool_runner.h"

namespace {

using test::bytes;

void put_le16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// Writes the low half first through put_le16, so 0x0000FFFF becomes FF FF 00 00. The caller must
// make sure that four bytes are there to overwrite, as nothing here checks or grows the buffer.
void put_le32(unsigned char* p, std::uint32_t v) {
    put_le16(p, static_cast<std::uint16_t>(v));
    put_le16(p + 2, static_cast<std::uint16_t>(v >> 16));
}

// The stream chunks of an AVI's movi list, in order: id and payload.
struct stream_chunk {
    std::string id;
    // The payload alone, without the 8-byte chunk header and without the pad byte that follows an
    // odd size.
    bytes data;
};

// Takes the first four bytes that spell `movi` anywhere in the file as the list's type word, so
// the size field is read from the four bytes before them. A file without the word gives an empty
// vector, which the chunk count check in the test then catches.
std::vector<stream_chunk> movi_chunks(const bytes& file) {
    std::vector<stream_chunk> out;
    const std::string movi = "movi";
    auto at = std::search(file.begin(), file.end(), movi.begin(), movi.end());
    if (at == file.end()) return out;
    std::size_t pos = static_cast<std::size_t>(at - file.begin());
    const std::size_t end = pos - 4 + test::le32(file, pos - 4);
    pos += 4;
    while (pos + 8 <= end && pos + 8 <= file.size()) {
        const std::string id(file.begin() + static_cast<std::ptrdiff_t>(pos),
                             file.begin() + static_cast<std::ptrdiff_t>(pos + 4));
        const std::uint32_t size = test::le32(file, pos + 4);
        // A chunk whose stated size runs past the file ends the walk, and the chunks found before
        // it are kept. The copy below relies on this check to stay inside the file.
        if (pos + 8 + size > file.size()) break;
        if (id == "LIST") {
            // Steps over the id, size and type word only, so the chunks inside the nested list are
            // walked next as if they lay directly in movi.
            pos += 12;  // into a rec list
            continue;
        }
        if (id != "JUNK") {
            out.push_back({id, bytes(file.begin() + static_cast<std::ptrdiff_t>(pos + 8),
                                     file.begin() + static_cast<std::ptrdiff_t>(pos + 8 + size))});
        }
        // RIFF pads a chunk of odd size with one byte that its size doesn't count: a size of 5
        // moves on by 8 + 5 + 1 = 14, a size of 6 by 14 as well.
        pos += 8 + size + (size & 1);
    }
    return out;
}

// The header list of a file of 320x240 MJPEG at 25 fps and 44.1 kHz 16-bit
// stereo PCM, its fields as a row may set them.
struct header_values {
    // Microseconds a frame: 1000000 / 25 = 40000, the same rate as video_rate / video_scale. A row
    // that is to hide the frame rate has to change both.
    std::uint32_t frame_time = 40000;
    std::uint32_t width = 320, height = 240;            // avih and strf
    std::uint32_t video_scale = 1, video_rate = 25;
    std::size_t video_format_bytes = 40;
    std::uint16_t bits_per_pixel = 24;
    // Rate over scale gives sample frames a second: 176400 / 4 = 44100. The start is counted in
    // the same units, so it too is turned into seconds by scale / rate.
    std::uint32_t audio_scale = 4, audio_rate = 176400, audio_start = 0, audio_sample_size = 4;
    std::uint16_t channels = 2;
    // The PCM fields agree with each other by default: 2 channels of 16 bits make a block of 4
    // bytes, and 44100 blocks of 4 bytes make 176400 bytes a second.
    std::uint32_t sample_rate = 44100, byte_rate = 176400;
    std::uint16_t block_align = 4, bits = 16;
};

// Builds the whole file in order: the header list with one video and one audio stream, the movi
// list with the given chunks unchanged, then the index. Only the header fields come from `h`, so
// each row carries the same pictures and sound. Each begin needs its end, innermost first.
bytes avi_with(const header_values& h, const std::vector<stream_chunk>& chunks) {
    riff::builder f;
    f.begin("RIFF", "AVI ");
    f.begin("LIST", "hdrl");
    std::uint32_t frames = 0;
    // Only `00dc` chunks count as pictures; the sum goes into both the main header and the video
    // stream header.
    for (const stream_chunk& c : chunks) frames += c.id == "00dc" ? 1 : 0;
    f.add("avih", riff::le_fields({h.frame_time, 0, 0, 0x10, frames, 0, 2, 0, h.width, h.height, 0, 0, 0, 0}));
    f.begin("LIST", "strl");
    bytes strh = riff::strh("vids", "MJPG", h.video_scale, h.video_rate, frames, 0);
    // The right and bottom edges of the stream header's frame rectangle. They are 16 bits wide, so
    // 65535 is the largest size that gets here uncut.
    put_le16(strh.data() + 52, static_cast<std::uint16_t>(h.width));
    put_le16(strh.data() + 54, static_cast<std::uint16_t>(h.height));
    f.add("strh", strh);
    bytes strf = riff::bitmap_info(320, 240, "MJPG");
    // Width, height and bits a pixel are patched at their BITMAPINFOHEADER offsets, 4, 8 and 14,
    // over the ordinary values that bitmap_info was given.
    put_le32(strf.data() + 4, h.width);
    put_le32(strf.data() + 8, h.height);
    put_le16(strf.data() + 14, h.bits_per_pixel);
    // Done after the patches, so the 40-byte header stays in front and a longer block is filled up
    // with zeros.
    strf.resize(h.video_format_bytes, 0);
    f.add("strf", strf);
    f.end();
    f.begin("LIST", "strl");
    bytes audio = riff::strh("auds", "\0\0\0\0", h.audio_scale, h.audio_rate, 0, h.audio_sample_size);
    // Offset 28 of a stream header is its start field, which riff::strh takes no argument for.
    put_le32(audio.data() + 28, h.audio_start);
    f.add("strh", audio);
    f.add("strf", riff::wave_format(1, h.channels, h.sample_rate, h.byte_rate, h.block_align, h.bits));
    f.end();
    f.end();
    f.begin("LIST", "movi");
    // Taken straight after the list is begun, while its record is still the last one. The chunks
    // added below put their own records behind it.
    const std::size_t movi = f.chunks.size() - 1;
    std::vector<std::size_t> placed;
    for (const stream_chunk& c : chunks) placed.push_back(f.add(c.id, c.data));
    f.end();
    bytes entries;
    for (std::size_t i : placed) {
        // The reference stays good because nothing is added to the builder inside this loop;
        // `idx1` itself is added only once all entries are made.
        const riff::placed& c = f.chunks[i];
        test::append(entries, test::text(c.id));
        test::append_le32(entries, 0x10);
        // Index offsets count from the `movi` type word, which lies 8 bytes after the start of its
        // list. A chunk 12 bytes after the list's start, directly behind that word, gets 12 - 8 =
        // 4.
        test::append_le32(entries, static_cast<std::uint32_t>(c.offset - f.chunks[movi].offset - 8));
        test::append_le32(entries, c.size);
    }
    f.add("idx1", entries);
    f.end();
    return f.b;
}

// ffprobe's streams as key=value maps, in order; empty where it failed.
std::vector<std::map<std::string, std::string>> probe(const test::temp_dir& dir, const std::string& file,
                                                      std::string& error) {
    test::run_result r = test::run_command(
        dir, "ffprobe -v error -show_entries stream=codec_type,codec_name,width,height,r_frame_rate,sample_rate,"
             "channels,start_time -of default=nw=0 " + test::shell_quote(file));
    std::vector<std::map<std::string, std::string>> streams;
    // Set before the status is looked at, so the caller can print ffprobe's message when the
    // result is empty.
    error = r.err;
    if (r.status != 0) return {};
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        // Each `[STREAM]` line opens a new map, and the key=value lines after it go into the last
        // one opened. Lines before the first `[STREAM]` are dropped.
        if (line == "[STREAM]") streams.emplace_back();
        std::size_t eq = line.find('=');
        if (eq != std::string::npos && !streams.empty()) streams.back()[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return streams;
}

// Returns the first stream of the type, or null when there is none. The pointer leads into the
// caller's vector, which must outlive it.
const std::map<std::string, std::string>* of_type(const std::vector<std::map<std::string, std::string>>& streams,
                                                  const std::string& type) {
    for (const auto& s : streams) {
        auto t = s.find("codec_type");
        if (t != s.end() && t->second == type) return &s;
    }
    return nullptr;
}

TEST(RebuildHeaderBounds, AbsurdHeaderValuesGiveAFilePlayersOpen) {
    test::temp_dir dir;
    if (test::run_command(dir, "ffmpeg -version").status != 0 || test::run_command(dir, "ffprobe -version").status != 0) {
        GTEST_SKIP() << "ffmpeg or ffprobe not found, so the rebuilt files cannot be opened";
    }
    // 6 s of pictures and sound: enough sound for the rate to be read from it.
    test::run_result made = test::run_command(
        dir, "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x240:rate=25:duration=6 -f lavfi "
             "-i sine=frequency=440:sample_rate=44100:duration=6 -ac 2 -c:v mjpeg -q:v 5 -c:a pcm_s16le "
             "source.avi");
    ASSERT_EQ(made.status, 0) << made.err;
    const std::vector<stream_chunk> chunks = movi_chunks(test::read_bytes(dir.path / "source.avi"));
    // 6 s at 25 fps is 150 pictures, so more than 150 chunks means that sound was found as well.
    ASSERT_GT(chunks.size(), 150u);

    struct row {
        const char* name;
        header_values header;
        std::vector<std::string> options;
        std::string rate;             // ffprobe's r_frame_rate of the video
        std::string audio;            // "44100 2", or "" for no audio stream
        std::vector<std::string> says;  // in the summary
    };
    std::vector<row> rows;
    auto add = [&rows](const char* name, std::vector<std::string> options, std::string rate, std::string audio,
                       std::vector<std::string> says, auto change) {
        // Each row starts from the default header, and `change` alters only the fields it is
        // about.
        row r{name, {}, std::move(options), std::move(rate), std::move(audio), std::move(says)};
        change(r.header);
        rows.push_back(r);
    };
    add("as written", {}, "25/1", "44100 2", {}, [](header_values&) {});
    // The numbers that lead back to the format: 150 frames at 25 fps last 6 s, and 6 s of this
    // sound hold 1058400 bytes, thus 176400 a second, which is 44100 Hz x 2 channels x 2 bytes.
    add("PCM at 4294967295 Hz with 65535 channels: its bytes tell it", {}, "25/1", "44100 2",
        {"Audio 01: PCM, 44100 Hz, 2 channels, 16 bits inferred from its bytes against the video's rate",
         "Set aside as no player takes them: audio 01's 65535 channels and 4294967295 Hz."},
        [](header_values& h) {
            h.sample_rate = 0xFFFFFFFFu;
            h.channels = 65535;
        });
    // Both the stream header's rate and the main header's frame time are spoilt, so no length in
    // seconds is left to measure the sound's bytes against. The sound is then expected to be gone
    // and the video to come out at 30 fps.
    add("the same with no frame rate: nothing tells it", {}, "30/1", "",
        {"Audio 01: left out: its stream header gives a format no player takes",
         "audio 01's 65535 channels and 4294967295 Hz", "the stream header's frame rate 1/2147483647"},
        [](header_values& h) {
            h.sample_rate = 0xFFFFFFFFu;
            h.channels = 65535;
            h.video_scale = 2147483647;
            h.video_rate = 1;
            h.frame_time = 0xFFFFFFFFu;
        });
    add("the same with --audio-format", {"--audio-format", "2:16:44100"}, "25/1", "44100 2",
        {"PCM, 44100 Hz, 2 channels, 16 bits from --audio-format"}, [](header_values& h) {
            h.sample_rate = 0xFFFFFFFFu;
            h.channels = 65535;
        });
    add("a picture of 65535x65535: the JPEG SOF's 320x240", {}, "25/1", "44100 2",
        {"320x240 from the JPEG SOF", "the stream header's picture size 65535x65535",
         "the main header's picture size 65535x65535"},
        [](header_values& h) {
            h.width = 65535;
            h.height = 65535;
        });
    // The reverse of the PCM row: the sound's header is intact, so 1058400 bytes at 176400 a
    // second last 6 s, and 150 frames in 6 s are 25 fps.
    add("a rate of 1/2147483647 and a frame time of 0xFFFFFFFF us: the sound's", {}, "25/1", "44100 2",
        {"25 fps from the sound beside the frames", "the stream header's frame rate 1/2147483647",
         "the main header's frame time of 4294967295 us"},
        [](header_values& h) {
            h.video_scale = 2147483647;
            h.video_rate = 1;
            h.frame_time = 0xFFFFFFFFu;
        });
    add("a video format block of 100 KB", {}, "25/1", "44100 2",
        {"the video format block of 100040 bytes, cut to its first 40"},
        [](header_values& h) { h.video_format_bytes = 100040; });
    add("a picture of 65535 bits a pixel", {}, "25/1", "44100 2", {"the video format's 65535 bits a pixel"},
        [](header_values& h) { h.bits_per_pixel = 65535; });
    add("PCM of 65535 bits, no block align, no byte rate", {}, "25/1", "44100 2",
        {"audio 01's 65535 bits, a block align of 0 and 0 bytes a second"}, [](header_values& h) {
            h.bits = 65535;
            h.block_align = 0;
            h.byte_rate = 0;
        });
    add("PCM whose stream header has no rate", {}, "25/1", "44100 2", {"audio 01's a rate of 0/0"},
        [](header_values& h) {
            h.audio_scale = 0;
            h.audio_rate = 0;
        });
    // 0x7FFFFFFF units of 4/176400 s are 2147483647 / 44100 = 48695.8 s, about 13.5 hours; the
    // summary is expected to show whole seconds.
    add("sound starting 13 hours after the pictures end", {}, "25/1", "44100 2",
        {"audio 01's a start at 48695 s", "its start set from the video before it"},
        [](header_values& h) { h.audio_start = 0x7FFFFFFF; });

    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        test::write_bytes(dir.path / "in.avi", avi_with(r.header, chunks));
        std::vector<std::string> args = r.options;
        args.push_back("in.avi");
        args.push_back("out.avi");
        // Put in front of the row's own options, which gives for example `-f --audio-format
        // 2:16:44100 in.avi out.avi`. The rows share one directory, so out.avi is already there
        // from the second row on.
        args.insert(args.begin(), "-f");
        std::string cmd = test::shell_quote(test::env_or("AVIREBUILD_BIN", AVIREBUILD_BIN));
        for (const std::string& a : args) cmd += " " + test::shell_quote(a);
        const test::run_result run = test::run_command(dir, cmd);
        // An ASSERT here ends the test at the first row that fails, so ffprobe is not run on an
        // out.avi left by the row before.
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        for (const std::string& text : r.says) {
            EXPECT_NE(run.out.find(text), std::string::npos) << text << " in\n" << run.out;
        }
        // A row that expects no message also checks the opposite: a sound header must not be
        // reported as having values set aside.
        if (r.says.empty()) {
            EXPECT_EQ(run.out.find("Set aside"), std::string::npos) << run.out;
        }

        std::string error;
        const auto streams = probe(dir, "out.avi", error);
        const auto* video = of_type(streams, "video");
        ASSERT_NE(video, nullptr) << "ffprobe: " << error;
        EXPECT_EQ(video->at("codec_name"), "mjpeg");
        EXPECT_EQ(video->at("width") + "x" + video->at("height"), "320x240");
        EXPECT_EQ(video->at("r_frame_rate"), r.rate);
        const auto* audio = of_type(streams, "audio");
        if (r.audio.empty()) {
            EXPECT_EQ(audio, nullptr);
        } else {
            ASSERT_NE(audio, nullptr);
            EXPECT_EQ(audio->at("sample_rate") + " " + audio->at("channels"), r.audio);
            // Catches a start carried over from the header: the 48695 s of the last row would fail
            // here.
            EXPECT_LT(std::stod(audio->at("start_time")), 1.0);
        }
        // ffmpeg reads the whole file without a complaint.
        const test::run_result decode =
            test::run_command(dir, "ffmpeg -nostdin -v error -i out.avi -f null -");
        EXPECT_EQ(decode.status, 0) << decode.err;
    }
}

}  // namespace
