// The sound of files ffmpeg makes where it had not been tried: an OpenDML
// file over 2 GiB (RIFF AVIX extensions, an indx super index and ixNN
// standard indexes for each stream) with PCM and MP3, E-AC-3 from ffmpeg's
// own encoder, and two sound tracks of different formats. Each is rebuilt
// intact and with its header list zeroed, and held to the source as
// ffprobe and ffmpeg see it: every audio packet, in order, with its time,
// its size and its bytes (by MD5); the codecs, rates and channels; the
// sound's end against the pictures' end; and ffmpeg decodes the sound
// without a message. Skips, saying why, where ffmpeg, ffprobe, an encoder
// or the disk space is missing.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "probe_text.h"
#include "test_support.h"
#include "tool_runner.h"

namespace {

using test::run_command;
using test::shell_quote;

bool tools_found(const test::temp_dir& dir) {
    return run_command(dir, "(ffmpeg -version && ffprobe -version)").status == 0;
}

bool has_encoder(const test::temp_dir& dir, const std::string& name) {
    const std::string list = run_command(dir, "ffmpeg -hide_banner -encoders").out;
    return list.find(" " + name + " ") != std::string::npos;
}

// One packet of a stream as ffprobe reads it.
struct packet {
    std::string timing;  // "pts_time,duration_time,size,MD5:hash": what must survive
    std::uint64_t pos = 0;
};

// The packets of stream `selector` ("a:0", "v") of `file`, in file order.
std::vector<packet> packets_of(const test::temp_dir& dir, const std::string& file, const std::string& selector) {
    const test::run_result r =
        run_command(dir, "ffprobe -v error -select_streams " + selector +
                             " -show_entries packet=pts_time,duration_time,size,pos,data_hash -show_data_hash MD5"
                             " -of csv=p=0 " + shell_quote(file));
    EXPECT_EQ(r.status, 0) << file << ": " << r.err;
    std::vector<packet> out;
    for (const std::string& line : test::lines_of(r.out)) {
        // pts_time,duration_time,size,pos,hash
        std::size_t comma = 0;
        for (int i = 0; i < 3 && comma != std::string::npos; ++i) comma = line.find(',', comma + (i > 0 ? 1 : 0));
        const std::size_t next = comma == std::string::npos ? comma : line.find(',', comma + 1);
        if (next == std::string::npos) {
            ADD_FAILURE() << "unreadable packet line of " << file << ": " << line;
            continue;
        }
        packet p;
        p.timing = line.substr(0, comma) + line.substr(next);
        p.pos = std::stoull(line.substr(comma + 1, next - comma - 1));
        out.push_back(p);
    }
    return out;
}

// "codec_name sample_rate channels" of each audio stream, in order.
std::vector<std::string> audio_streams(const test::temp_dir& dir, const std::string& file) {
    const test::run_result r = run_command(dir, "ffprobe -v error -select_streams a -show_entries "
                                                "stream=codec_name,sample_rate,channels -of compact " +
                                                    shell_quote(file));
    std::vector<std::string> out;
    for (const std::string& line : test::lines_of(r.out)) {
        test::fields f = test::parse_compact(line);
        if (f["section"] != "stream") continue;
        out.push_back(f["codec_name"] + " " + f["sample_rate"] + " " + f["channels"]);
    }
    return out;
}

// Where the last packet of the list ends, in seconds.
double end_of(const std::vector<packet>& packets) {
    if (packets.empty()) return 0;
    double pts = 0, duration = 0;
    if (std::sscanf(packets.back().timing.c_str(), "%lf,%lf", &pts, &duration) != 2) return 0;
    return pts + duration;
}

// What ffmpeg says while it decodes audio stream `n`, or why it failed.
std::string decoder_messages(const test::temp_dir& dir, const std::string& file, int n) {
    const test::run_result r = run_command(dir, "ffmpeg -nostdin -v error -i " + shell_quote(file) + " -map 0:a:" +
                                                    std::to_string(n) + " -f null -");
    return r.status == 0 ? r.err : "ffmpeg failed (" + std::to_string(r.status) + "): " + r.err;
}

// What the source holds of its sound, taken once.
struct sound_of_file {
    std::vector<std::string> streams;
    std::vector<std::vector<packet>> audio;  // each stream's packets
    double video_end = 0;
    std::size_t video_packets = 0;
};

sound_of_file sound_of(const test::temp_dir& dir, const std::string& file) {
    sound_of_file s;
    s.streams = audio_streams(dir, file);
    for (std::size_t n = 0; n < s.streams.size(); ++n) s.audio.push_back(packets_of(dir, file, "a:" + std::to_string(n)));
    const std::vector<packet> video = packets_of(dir, file, "v");
    s.video_end = end_of(video);
    s.video_packets = video.size();
    return s;
}

// The rebuilt file against its source: the same audio streams in the
// same order, every packet of each with its time, size and bytes, the
// same number of pictures, the sound ending as far from the pictures as
// in the source, and a decode without a message. Returns how many audio
// packets of each stream lie past `past` bytes in the rebuilt file.
std::vector<std::size_t> expect_same_sound(const test::temp_dir& dir, const sound_of_file& source,
                                           const std::string& rebuilt, std::uint64_t past = 0) {
    const sound_of_file out = sound_of(dir, rebuilt);
    EXPECT_EQ(out.streams, source.streams);
    EXPECT_EQ(out.video_packets, source.video_packets);
    std::vector<std::size_t> beyond;
    for (std::size_t n = 0; n < source.audio.size() && n < out.audio.size(); ++n) {
        SCOPED_TRACE("audio stream " + std::to_string(n) + " (" + source.streams[n] + ")");
        const std::vector<packet>& want = source.audio[n];
        const std::vector<packet>& got = out.audio[n];
        EXPECT_EQ(got.size(), want.size());
        std::size_t differ = 0;
        for (std::size_t i = 0; i < want.size() && i < got.size(); ++i) {
            if (got[i].timing == want[i].timing) continue;
            if (differ++ < 3) ADD_FAILURE() << "packet " << i << ": " << got[i].timing << ", the source's " << want[i].timing;
        }
        EXPECT_EQ(differ, 0u) << "packets unlike the source's";
        EXPECT_NEAR(end_of(got) - out.video_end, end_of(want) - source.video_end, 0.1)
            << "the sound's end against the pictures'";
        EXPECT_EQ(decoder_messages(dir, rebuilt, static_cast<int>(n)), "");
        std::size_t count = 0;
        for (const packet& p : got) count += p.pos > past ? 1 : 0;
        beyond.push_back(count);
    }
    return beyond;
}

// Everything from the end of the RIFF header to the first movi list
// zeroed in place: the header list with every stream header, and the
// OpenDML super indexes and dmlh that it holds.
bool zero_header(const std::string& path) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string head(1 << 20, '\0');
    f.read(&head[0], static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(f.gcount()));
    f.clear();
    const std::size_t movi = head.find("movi");
    if (movi == std::string::npos || movi < 20) return false;
    f.seekp(12);
    const std::string zeros(movi - 8 - 12, '\0');
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    return static_cast<bool>(f);
}

// The sound as it is timed where each packet is one frame of `seconds`:
// the bytes of the source, the times its frames give.
sound_of_file frame_timed(sound_of_file s, double seconds) {
    for (std::vector<packet>& stream : s.audio) {
        for (std::size_t i = 0; i < stream.size(); ++i) {
            char times[64];
            std::snprintf(times, sizeof times, "%.6f,%.6f", static_cast<double>(i) * seconds, seconds);
            std::string& t = stream[i].timing;
            t = times + t.substr(t.find(',', t.find(',') + 1));
        }
    }
    return s;
}

std::string rebuild(const test::temp_dir& dir, const std::string& args) {
    const test::run_result r = run_command(dir, shell_quote(AVIREBUILD_BIN) + " " + args);
    EXPECT_EQ(r.status, 0) << args << ": " << r.err;
    return r.out;
}

std::uint64_t le(const std::string& b, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

// The OpenDML layout of a file: its RIFF chunks' types, and for each
// stream of its header list the ids of the chunks its indx super index
// points at.
struct odml_layout {
    std::vector<std::string> riff_types;
    std::vector<std::vector<std::string>> index_chunks;  // per stream
};

odml_layout layout_of(const std::string& path) {
    odml_layout l;
    std::ifstream f(path, std::ios::binary);
    auto read_at = [&f](std::uint64_t at, std::size_t n) {
        std::string b(n, '\0');
        f.clear();
        f.seekg(static_cast<std::streamoff>(at));
        f.read(&b[0], static_cast<std::streamsize>(n));
        b.resize(static_cast<std::size_t>(f.gcount()));
        return b;
    };
    for (std::uint64_t at = 0;;) {
        const std::string h = read_at(at, 12);
        if (h.size() < 12 || h.compare(0, 4, "RIFF") != 0) break;
        l.riff_types.push_back(h.substr(8, 4));
        const std::uint64_t size = le(h, 4, 4);
        at += 8 + size + size % 2;
    }
    const std::string head = read_at(0, 1 << 20);
    for (std::size_t at = head.find("indx"); at != std::string::npos && at + 32 <= head.size();
         at = head.find("indx", at + 4)) {
        std::vector<std::string> ids;
        const std::uint64_t entries = le(head, at + 12, 4);
        for (std::uint64_t e = 0; e < entries && at + 32 + 16 * (e + 1) <= head.size(); ++e) {
            ids.push_back(read_at(le(head, at + 32 + 16 * static_cast<std::size_t>(e), 8), 4));
        }
        l.index_chunks.push_back(ids);
    }
    return l;
}

const char speech[] =
    "aevalsrc=(0.3*sin(2*PI*180*t)+0.2*sin(2*PI*360*t)+0.08*sin(2*PI*900*t))*abs(sin(2*PI*1.5*t))"
    "+0.003*(random(0)-0.5)|(0.2*sin(2*PI*180*t+1)+0.25*sin(2*PI*540*t))*abs(sin(2*PI*1.5*t+0.4))"
    "+0.003*(random(1)-0.5):s=44100";

}  // namespace

// 115 s of 1280x720 MJPEG of about 800 KB a frame (a 2 s clip copied
// over and over, so that nothing is encoded twice) with 44.1 kHz stereo
// PCM and 128 kbit/s MP3: 2.3 GB, three RIFF chunks, each stream indexed
// by its own ixNN chunks. Rebuilt intact, then with its header zeroed,
// when the MP3 is known from its frames, the frame rate from the MP3, and
// the PCM from its bytes against that rate: every audio packet, those
// past 2 GiB too, in order with its time.
TEST(AudioMedia, PastTwoGibEveryAudioChunkKeptInOrderWithItsTime) {
    test::temp_dir dir;
    if (!tools_found(dir)) GTEST_SKIP() << "ffmpeg or ffprobe not found";
    if (!has_encoder(dir, "libmp3lame")) GTEST_SKIP() << "ffmpeg has no encoder libmp3lame";
    const std::uintmax_t needed = 6ull << 30;
    const std::uintmax_t free_space = test::fs::space(dir.path).available;
    if (free_space < needed) {
        GTEST_SKIP() << "needs 6 GiB of free disk in " << dir.path << ", has " << (free_space >> 20) << " MiB";
    }
    const std::uint64_t two_gib = 1ull << 31;
    test::run_result made = run_command(
        dir, "ffmpeg -nostdin -v error -y -f lavfi -i 'testsrc2=size=1280x720:rate=25,noise=alls=60:allf=t' -t 2 "
             "-c:v mjpeg -q:v 1 -an clip.avi && ffmpeg -nostdin -v error -y -stream_loop -1 -i clip.avi -f lavfi -i " +
                 shell_quote(speech) +
                 " -f lavfi -i sine=frequency=440:sample_rate=44100 -map 0:v -map 1 -map 2 -t 115 -c:v copy "
                 "-c:a:0 pcm_s16le -c:a:1 libmp3lame -b:a:1 128k big.avi && rm clip.avi");
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_GT(test::fs::file_size(dir / "big.avi"), two_gib + (100u << 20));

    // The source is what it is meant to be: RIFF AVI and AVIX chunks, and
    // a super index per stream whose entries are that stream's ixNN.
    const odml_layout l = layout_of(dir / "big.avi");
    ASSERT_GE(l.riff_types.size(), 3u);
    EXPECT_EQ(l.riff_types[0], "AVI ");
    for (std::size_t i = 1; i < l.riff_types.size(); ++i) EXPECT_EQ(l.riff_types[i], "AVIX");
    ASSERT_EQ(l.index_chunks.size(), 3u);
    const char* const ids[] = {"ix00", "ix01", "ix02"};
    for (std::size_t s = 0; s < 3; ++s) {
        EXPECT_EQ(l.index_chunks[s].size(), l.riff_types.size()) << ids[s];
        for (const std::string& id : l.index_chunks[s]) EXPECT_EQ(id, ids[s]);
    }
    const sound_of_file source = sound_of(dir, dir / "big.avi");
    ASSERT_EQ(source.streams, (std::vector<std::string>{"pcm_s16le 44100 2", "mp3 44100 1"}));
    std::vector<std::size_t> source_beyond;
    for (const std::vector<packet>& a : source.audio) {
        std::size_t count = 0;
        for (const packet& p : a) count += p.pos > two_gib ? 1 : 0;
        source_beyond.push_back(count);
    }
    ASSERT_GT(source_beyond[0], 100u);
    ASSERT_GT(source_beyond[1], 100u);

    {
        SCOPED_TRACE("intact");
        rebuild(dir, "big.avi out.avi");
        const std::vector<std::size_t> beyond = expect_same_sound(dir, source, dir / "out.avi", two_gib);
        for (std::size_t n = 0; n < beyond.size(); ++n) EXPECT_GT(beyond[n], 100u) << "audio stream " << n;
        std::remove((dir / "out.avi").c_str());
    }
    {
        SCOPED_TRACE("the header zeroed");
        ASSERT_TRUE(zero_header(dir / "big.avi"));
        const std::string said = rebuild(dir, "big.avi out.avi");
        EXPECT_NE(said.find("25 fps from the sound beside the frames"), std::string::npos) << said;
        EXPECT_NE(said.find("Audio 01: PCM, 44100 Hz, 2 channels, 16 bits inferred from its bytes against the video's rate"),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("Audio 02: MP3, 44100 Hz, 1 channel, 128 kbit/s from the MPEG audio frame headers"),
                  std::string::npos)
            << said;
        const std::vector<std::size_t> beyond = expect_same_sound(dir, source, dir / "out.avi", two_gib);
        for (std::size_t n = 0; n < beyond.size(); ++n) EXPECT_GT(beyond[n], 100u) << "audio stream " << n;
    }
    std::remove((dir / "out.avi").c_str());
    std::remove((dir / "big.avi").c_str());
}

// E-AC-3 as ffmpeg's encoder writes it into AVI (WAVE_FORMAT_EXTENSIBLE
// with the E-AC-3 subformat), stereo and 5.1, rebuilt with its header and
// without: codec, rate and channels right, each chunk one frame of 1536
// samples, and ffmpeg decodes it without a message. ffmpeg's own file sets
// nBlockAlign to that of 16-bit PCM of its channels, and ffmpeg's reader
// then counts each chunk as bytes / nBlockAlign frames: ffprobe puts the
// second frame of the 5.1 at 4.096 s. The rebuilt file is timed by its
// frames.
TEST(AudioMedia, EAc3FromItsEncoder) {
    test::temp_dir dir;
    if (!tools_found(dir)) GTEST_SKIP() << "ffmpeg or ffprobe not found";
    if (!has_encoder(dir, "eac3")) GTEST_SKIP() << "ffmpeg has no encoder eac3";
    struct row {
        const char* name;
        const char* audio;
        const char* stream;  // as audio_streams says it
    };
    const row rows[] = {
        {"stereo, 192 kbit/s", "-ac 2 -b:a 192k", "eac3 48000 2"},
        {"5.1, 384 kbit/s", "-ac 6 -b:a 384k", "eac3 48000 6"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const test::run_result made = run_command(
            dir, std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i ") +
                     shell_quote(speech) + " -t 6 -c:v mjpeg -q:v 5 -c:a eac3 -ar 48000 " + r.audio + " source.avi");
        ASSERT_EQ(made.status, 0) << made.err;
        const sound_of_file source = sound_of(dir, dir / "source.avi");
        ASSERT_EQ(source.streams, std::vector<std::string>{r.stream});
        EXPECT_EQ(decoder_messages(dir, dir / "source.avi", 0), "");
        const std::string intact = rebuild(dir, "--force source.avi out.avi");
        EXPECT_NE(intact.find("Audio 01: E-AC-3, 48000 Hz, "), std::string::npos) << intact;
        {
            SCOPED_TRACE("intact");
            expect_same_sound(dir, frame_timed(source, 1536.0 / 48000), dir / "out.avi");
        }
        ASSERT_TRUE(zero_header(dir / "source.avi"));
        const std::string said = rebuild(dir, "--force source.avi out.avi");
        EXPECT_NE(said.find("Audio 01: E-AC-3, 48000 Hz, "), std::string::npos) << said;
        SCOPED_TRACE("the header zeroed");
        expect_same_sound(dir, frame_timed(source, 1536.0 / 48000), dir / "out.avi");
    }
}

// Two sound tracks of different formats with the header lost: both kept,
// in their order, each with its codec, every packet and its time; beside
// MJPEG, whose frames state no rate, too.
TEST(AudioMedia, TwoTracksOfDifferentFormatsWithTheHeaderLost) {
    test::temp_dir dir;
    if (!tools_found(dir)) GTEST_SKIP() << "ffmpeg or ffprobe not found";
    struct row {
        const char* name;
        const char* needs;  // an encoder
        const char* first;  // how the first track is made: ffmpeg's options for "-i lavfi" sound, or an ADTS file
        bool first_from_adts;
        const char* second;
        const char* video;  // ffmpeg's options for the pictures
        std::vector<std::string> streams;
        std::vector<std::string> says;  // the summary's lines of the sound, or their beginnings
    };
    const char mpeg4[] = "-c:v mpeg4 -q:v 5 -g 25";
    const row rows[] = {
        {"MP3 and AC-3", "libmp3lame", "-c:a:0 libmp3lame -b:a:0 128k -ar:a:0 44100 -ac:a:0 1", false,
         "-c:a:1 ac3 -b:a:1 192k -ar:a:1 48000 -ac:a:1 2", mpeg4,
         {"mp3 44100 1", "ac3 48000 2"},
         {"Audio 01: MP3, 44100 Hz, 1 channel, 128 kbit/s from the MPEG audio frame headers",
          "Audio 02: AC-3, 48000 Hz, 2 channels, 192 kbit/s from the AC-3 frame headers"}},
        {"AAC in ADTS and PCM", "aac", "-c:a aac -b:a 96k -ar 44100 -ac 1 -f adts", true,
         "-c:a:1 pcm_s16le -ar:a:1 22050 -ac:a:1 1", mpeg4,
         {"aac 44100 1", "pcm_s16le 22050 1"},
         {"Audio 01: AAC, 44100 Hz, 1 channel, variable bit rate from the ADTS headers",
          "Audio 02: PCM, 22050 Hz, 1 channel, 16 bits inferred from its bytes against the video's rate"}},
        // MJPEG states no frame rate: the ADTS frames measure it, and the
        // PCM is weighed against that.
        {"AAC in ADTS and PCM beside MJPEG", "aac", "-c:a aac -b:a 96k -ar 44100 -ac 1 -f adts", true,
         "-c:a:1 pcm_s16le -ar:a:1 22050 -ac:a:1 1", "-c:v mjpeg -q:v 5",
         {"aac 44100 1", "pcm_s16le 22050 1"},
         {"25 fps from the sound beside the frames",
          "Audio 01: AAC, 44100 Hz, 1 channel, variable bit rate from the ADTS headers",
          "Audio 02: PCM, 22050 Hz, 1 channel, 16 bits inferred from its bytes against the video's rate"}},
    };
    const std::string picture = "-f lavfi -i testsrc=size=320x240:rate=25 ";
    const std::string tone = "-f lavfi -i " + shell_quote(speech) + " ";
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        if (!has_encoder(dir, r.needs)) {
            std::printf("SKIPPED: %s: ffmpeg has no encoder %s\n", r.name, r.needs);
            continue;
        }
        std::string make = "ffmpeg -nostdin -v error -y ";
        if (r.first_from_adts) {
            make += tone + "-t 6 " + r.first + " first.aac && ffmpeg -nostdin -v error -y " + picture +
                    "-i first.aac " + tone + "-t 6 -map 0 -map 1 -map 2:a -c:a:0 copy ";
        } else {
            make += picture + tone + tone + "-t 6 -map 0 -map 1 -map 2 " + r.first + " ";
        }
        make += std::string(r.video) + " " + r.second + " source.avi";
        const test::run_result made = run_command(dir, make);
        ASSERT_EQ(made.status, 0) << made.err;
        const sound_of_file source = sound_of(dir, dir / "source.avi");
        ASSERT_EQ(source.streams, r.streams);
        ASSERT_TRUE(zero_header(dir / "source.avi"));
        const std::string said = rebuild(dir, "--force source.avi out.avi");
        for (const std::string& line : r.says) EXPECT_NE(said.find(line), std::string::npos) << said;
        expect_same_sound(dir, source, dir / "out.avi");
    }
}
