// PCM that nothing describes: what its samples and the byte rate decide
// (infer_pcm), what DV frames' audio auxiliary data says (parse_dv_audio,
// pcm_from_dv), and how the plan takes them.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "rebuild/audio_probe.h"
#include "rebuild/avi_knowledge.h"
#include "rebuild/byte_source.h"
#include "rebuild/first_pass.h"
#include "rebuild/frame_evidence.h"
#include "rebuild/rebuild_plan.h"
#include "rebuild/rebuild_summary.h"
#include "riff_builder.h"

namespace {

using bytes = std::vector<unsigned char>;

constexpr double pi = 3.14159265358979323846;

enum class made_signal { sine, noise, speech, silence };

// One channel of a made signal at `rate`, `seconds` long, between -1 and 1.
// Speech-like: syllables of voiced sound (harmonics of a gliding pitch
// shaped by three formants, rising and falling), a hiss between some of
// them and short pauses with a faint floor of noise.
std::vector<double> made(made_signal kind, int rate, double seconds, std::uint32_t seed, double shift = 0) {
    const std::size_t n = static_cast<std::size_t>(rate * seconds);
    std::vector<double> x(n, 0.0);
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    switch (kind) {
        case made_signal::sine:
            for (std::size_t i = 0; i < n; ++i) x[i] = 0.6 * std::sin(2 * pi * (440 + shift) * i / rate + shift);
            break;
        case made_signal::noise:
            for (double& v : x) v = 0.5 * uniform(random);
            break;
        case made_signal::silence:
            break;
        case made_signal::speech: {
            const double syllable = 0.25;
            double phase = 0;  // of the pitch, which glides
            for (std::size_t i = 0; i < n; ++i) {
                const double t = static_cast<double>(i) / rate;
                const double in = std::fmod(t, syllable) / syllable;
                const int which = static_cast<int>(t / syllable);
                double v = 0;
                const double f0 = 110 + 70 * in + 15 * (which % 3) + shift;
                phase += 2 * pi * f0 / rate;
                if (in < 0.7) {
                    const double envelope = std::sin(pi * in / 0.7);
                    for (int h = 1; f0 * h < std::min(rate / 2.0, 4000.0); ++h) {
                        const double f = f0 * h;
                        const double shape = std::exp(-std::pow((f - 500) / 200, 2)) +
                                             0.5 * std::exp(-std::pow((f - 1500 - 100 * (which % 4)) / 250, 2)) +
                                             0.2 * std::exp(-std::pow((f - 2500) / 300, 2));
                        v += 0.25 * shape * std::sin(h * phase + h) * envelope;
                    }
                } else if (in < 0.8 && which % 2 == 1) {
                    v = 0.05 * uniform(random);  // a hiss
                } else {
                    v = 0.002 * uniform(random);  // a pause
                }
                x[i] = v;
            }
            break;
        }
    }
    return x;
}

struct format {
    int rate;
    int channels;
    int bits;
};

// The signal as interleaved PCM bytes: 16-bit little-endian signed or 8-bit
// unsigned. A second channel is the first a little shifted (`alike`) or
// a sound of its own.
bytes pcm_bytes(made_signal kind, const format& f, double seconds, bool alike) {
    std::vector<std::vector<double>> channels;
    channels.push_back(made(kind, f.rate, seconds, 1));
    if (f.channels == 2) channels.push_back(made(kind, f.rate, seconds, alike ? 1 : 2, alike ? 0.0 : 57.0));
    if (f.channels == 2 && alike) {
        // The second channel: the first, quieter and with its own faint noise.
        std::mt19937 random(7);
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        for (double& v : channels[1]) v = 0.8 * v + 0.01 * uniform(random);
    }
    bytes out;
    for (std::size_t i = 0; i < channels[0].size(); ++i) {
        for (const std::vector<double>& c : channels) {
            const double v = std::max(-1.0, std::min(1.0, c[i]));
            if (f.bits == 16) {
                const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767)));
                out.push_back(static_cast<unsigned char>(s & 0xFF));
                out.push_back(static_cast<unsigned char>(s >> 8));
            } else {
                out.push_back(static_cast<unsigned char>(std::lround(128 + v * 127)));
            }
        }
    }
    return out;
}

// The sums of the bytes cut into chunks of a twenty-fifth of a second,
// as the evidence reads them: the heads of up to pcm_probe_chunks chunks
// spread over the stream.
pcm_statistics sums_of(const bytes& b, const format& f) {
    const std::size_t block = static_cast<std::size_t>(f.channels * f.bits / 8);
    const std::size_t chunk = static_cast<std::size_t>(f.rate) / 25 * block;
    const std::size_t count = (b.size() + chunk - 1) / chunk;
    const std::size_t wanted = std::min<std::size_t>(count, pcm_probe_chunks);
    pcm_statistics s;
    for (std::size_t taken = 0; taken < wanted; ++taken) {
        const std::size_t at = taken * count / wanted * chunk;
        add_pcm_chunk(s, b.data() + at, std::min({chunk, b.size() - at, pcm_probe_head}));
    }
    return s;
}

std::string text_of(const pcm_format& f) {
    return std::to_string(f.rate) + " Hz, " + std::to_string(f.channels) + " ch, " + std::to_string(f.bits) + " bits";
}

const format made_formats[] = {
    {11025, 1, 8}, {22050, 1, 8}, {22050, 1, 16}, {44100, 1, 16}, {48000, 1, 16},
    {22050, 2, 16}, {44100, 2, 16}, {48000, 2, 16},
};

}  // namespace

TEST(PcmInference, MadeSignalsOfEachFormat) {
    struct kind_row {
        const char* name;
        made_signal kind;
        bool alike;    // the channels of stereo alike, or each a sound of its own
        bool decided;  // the format is found, else nothing is inferred
    };
    const kind_row kinds[] = {
        {"sine", made_signal::sine, false, true},
        {"sine, channels alike", made_signal::sine, true, true},
        {"speech-like", made_signal::speech, false, true},
        {"speech-like, channels alike", made_signal::speech, true, true},
        {"noise", made_signal::noise, false, false},
        {"silence", made_signal::silence, false, false},
    };
    for (const kind_row& k : kinds) {
        for (const format& f : made_formats) {
            if (k.alike && f.channels == 1) continue;
            const std::string where = std::string(k.name) + " as " + text_of({f.rate, f.channels, f.bits});
            SCOPED_TRACE(where);
            const pcm_statistics s = sums_of(pcm_bytes(k.kind, f, 2.0, k.alike), f);
            const double bytes_per_second = static_cast<double>(f.rate) * f.channels * f.bits / 8;
            // The bytes a second as a file measures them: a little off.
            for (double off : {1.0, 0.985, 1.02}) {
                pcm_format found;
                const bool decided = infer_pcm(s, bytes_per_second * off, 4, found);
                EXPECT_EQ(decided, k.decided) << "off by " << off;
                if (decided && k.decided) {
                    EXPECT_EQ(text_of(found), where.substr(where.find(" as ") + 4));
                }
            }
        }
    }
}

TEST(PcmInference, TheByteRateAndTheChunksMustAgreeWithTheSamples) {
    const format f{22050, 1, 16};
    const pcm_statistics s = sums_of(pcm_bytes(made_signal::speech, f, 4.0, false), f);
    struct row {
        const char* name;
        double bytes_per_second;
        std::uint32_t chunk_multiple;
        bool decided;
    };
    const row rows[] = {
        {"the byte rate of the format", 44100, 4, true},
        {"chunks of whole words", 44100, 2, true},
        {"chunks of odd sizes hold no 16-bit samples", 44100, 1, false},
        {"a byte rate between two candidates", 46000, 4, false},
        {"a byte rate of no candidate", 60000, 4, false},
        {"no byte rate measured", 0, 4, false},
        {"the byte rate of 44100 Hz mono: the samples say 16-bit mono", 88200, 4, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        pcm_format found;
        EXPECT_EQ(infer_pcm(s, r.bytes_per_second, r.chunk_multiple, found), r.decided);
        if (r.decided) {
            EXPECT_EQ(found.channels, 1);
            EXPECT_EQ(found.bits, 16);
            EXPECT_EQ(found.rate * 2, static_cast<int>(r.bytes_per_second));
        }
    }
    // The samples alone: the layout, whatever the rate.
    const pcm_layout layout = pcm_layout_of(s);
    EXPECT_EQ(layout.bits, 16);
    EXPECT_EQ(layout.channels, 1);
    // Too few samples say nothing.
    pcm_statistics few;
    const bytes b = pcm_bytes(made_signal::sine, f, 0.05, false);
    add_pcm_chunk(few, b.data(), b.size());
    EXPECT_EQ(pcm_layout_of(few).bits, 0);
}

namespace {

// A DV frame of `sequences` DIF sequences (10 for 525 lines, 12 for 625)
// whose audio blocks carry the source pack `pack` (its four bytes after
// the header 0x50), `second` in the second half of the sequences; every
// other audio block and the video blocks hold 0xFF.
bytes dv_frame(int sequences, const unsigned char pack[4], const unsigned char second[4]) {
    bytes f(static_cast<std::size_t>(sequences) * 150 * 80, 0xFF);
    for (int seq = 0; seq < sequences; ++seq) {
        for (int block = 0; block < 150; ++block) {
            unsigned char* b = f.data() + (static_cast<std::size_t>(seq) * 150 + block) * 80;
            int type = block == 0 ? 0 : block < 3 ? 1 : block < 6 ? 2 : (block - 6) % 16 == 0 ? 3 : 4;
            b[0] = static_cast<unsigned char>(type << 5 | 0x1F);
            b[1] = static_cast<unsigned char>(seq << 4 | 0x07);
            b[2] = static_cast<unsigned char>(block);
            if (type == 0) b[3] = sequences == 12 ? 0xBF : 0x3F;
            // The source pack in the fourth audio block of each sequence.
            if (type == 3 && (block - 6) / 16 == 3) {
                const unsigned char* p = seq < sequences / 2 ? pack : second;
                b[3] = 0x50;
                for (int i = 0; i < 4; ++i) b[4 + i] = p[i];
            }
        }
    }
    return f;
}

}  // namespace

TEST(DvAudio, TheSourcePackOfBothAudioBlocks) {
    // PC1 to PC4 as cameras and ffmpeg write them: 48 kHz 16-bit with one
    // channel a block (audio modes 0 and 1), 32 kHz 12-bit with two in the
    // first block and none recorded in the second (mode 0xF).
    const unsigned char pal48[4] = {0xD8, 0x00, 0xE0, 0x80};
    const unsigned char pal48_right[4] = {0xD8, 0x01, 0xE0, 0x80};
    const unsigned char ntsc32[4] = {0xCF, 0x20, 0xC0, 0xD1};
    const unsigned char ntsc32_none[4] = {0xCF, 0x2F, 0xC0, 0xD1};
    const unsigned char ntsc32_both[4] = {0xCF, 0x20, 0xC0, 0xD1};
    const unsigned char pal441[4] = {0xD8, 0x00, 0xE0, 0x88};
    const unsigned char reserved_rate[4] = {0xD8, 0x00, 0xE0, 0x98};
    const unsigned char other_rate[4] = {0xD8, 0x00, 0xE0, 0x90};
    struct row {
        const char* name;
        int sequences;
        const unsigned char* first;
        const unsigned char* second;
        bool found;
        std::uint32_t rate;
        int channels;
        int quantization;
    };
    const row rows[] = {
        {"625 lines, 48 kHz 16-bit stereo", 12, pal48, pal48_right, true, 48000, 2, 16},
        {"525 lines, 32 kHz 12-bit, one pair", 10, ntsc32, ntsc32_none, true, 32000, 2, 12},
        {"525 lines, 32 kHz 12-bit, two pairs", 10, ntsc32, ntsc32_both, true, 32000, 4, 12},
        {"625 lines, 44.1 kHz", 12, pal441, pal441, true, 44100, 2, 16},
        {"a reserved rate", 12, reserved_rate, reserved_rate, false, 0, 0, 0},
        {"two halves that disagree", 12, pal48, other_rate, false, 0, 0, 0},
        {"a 50 Hz pack in a 525-line frame", 10, pal48, pal48_right, false, 0, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const bytes f = dv_frame(r.sequences, r.first, r.second);
        dv_audio_props p;
        ASSERT_EQ(parse_dv_audio(f.data(), f.size(), p), r.found);
        if (!r.found) continue;
        EXPECT_EQ(p.sample_rate, r.rate);
        EXPECT_EQ(p.channels, r.channels);
        EXPECT_EQ(p.quantization, r.quantization);
    }
    // A frame whose audio blocks hold no pack, and one cut before its first
    // sequence ends, say nothing.
    const unsigned char none[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    bytes empty = dv_frame(12, none, none);
    for (std::size_t at = 0; at < empty.size(); at += 80) {
        if (empty[at + 3] == 0x50) empty[at + 3] = 0xFF;
    }
    dv_audio_props p;
    EXPECT_FALSE(parse_dv_audio(empty.data(), empty.size(), p));
    const bytes whole = dv_frame(12, pal48, pal48_right);
    EXPECT_FALSE(parse_dv_audio(whole.data(), 150 * 80 - 1, p));
}

TEST(DvAudio, ThePcmStreamAsTheBytesASecondAgree) {
    dv_audio_props stereo48;
    stereo48.sample_rate = 48000;
    stereo48.channels = 2;
    stereo48.quantization = 16;
    dv_audio_props four32 = stereo48;
    four32.sample_rate = 32000;
    four32.channels = 4;
    four32.quantization = 12;
    struct row {
        const char* name;
        dv_audio_props dv;
        double bytes_per_second;
        bool found;
        int channels;
    };
    const row rows[] = {
        {"48 kHz stereo as stated", stereo48, 191500, true, 2},
        {"a stream of one channel of it", stereo48, 96000, true, 1},
        {"four channels recorded, the first pair in the stream", four32, 128000, true, 2},
        {"four channels in the stream", four32, 256000, true, 4},
        {"a stream resampled to 44.1 kHz agrees with nothing", stereo48, 176400, false, 0},
        {"no byte rate measured", stereo48, 0, false, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        pcm_format f;
        ASSERT_EQ(pcm_from_dv(r.dv, r.bytes_per_second, f), r.found);
        if (!r.found) continue;
        EXPECT_EQ(f.rate, static_cast<std::int32_t>(r.dv.sample_rate));
        EXPECT_EQ(f.channels, r.channels);
        EXPECT_EQ(f.bits, 16);
    }
}

namespace {

// A file of 100 frames at 25 a second (its video strl kept, or lost with
// the whole header list) and after each frame a 01wb chunk of the sound,
// whose strl is lost.
bytes file_with_pcm(const bytes& sound, const format& f, bool video_header) {
    riff::builder b;
    b.begin("RIFF", "AVI ");
    if (video_header) {
        b.begin("LIST", "hdrl");
        b.begin("LIST", "strl");
        b.add("strh", riff::strh("vids", "MJPG", 1, 25, 100, 0));
        b.add("strf", riff::bitmap_info(64, 48, "MJPG"));
        b.end();
        b.end();
    }
    b.begin("LIST", "movi");
    const std::size_t per_frame = static_cast<std::size_t>(f.rate * f.channels * f.bits / 8 / 25);
    for (std::size_t i = 0; i < 100; ++i) {
        b.add("00dc", bytes(300, static_cast<unsigned char>(i)));
        const std::size_t at = i * per_frame;
        b.add("01wb", bytes(sound.begin() + static_cast<std::ptrdiff_t>(at),
                            sound.begin() + static_cast<std::ptrdiff_t>(at + per_frame)));
    }
    b.end();
    b.end();
    return b.b;
}

}  // namespace

TEST(PcmInference, ThePlanKeepsWhatTheBytesDecide) {
    const format mono22{22050, 1, 16};
    const format mono11{11025, 1, 8};
    plan_overrides given;
    given.audio_format_given = true;
    given.audio_channels = 2;
    given.audio_bits = 16;
    given.audio_rate = 11025;
    struct row {
        const char* name;
        made_signal kind;
        format f;
        bool video_header;
        plan_overrides overrides;
        const char* kept;  // the format written, "" where the stream is left out
        const char* from;
    };
    const row rows[] = {
        {"16-bit mono at 22050 Hz", made_signal::speech, mono22, true, {}, "PCM, 22050 Hz, 1 channel, 16 bits",
         "its bytes against the video's rate"},
        {"8-bit mono at 11025 Hz", made_signal::speech, mono11, true, {}, "PCM, 11025 Hz, 1 channel, 8 bits",
         "its bytes against the video's rate"},
        {"no video rate stated: no bytes a second", made_signal::speech, mono22, false, {}, "", ""},
        {"noise", made_signal::noise, mono22, true, {}, "", ""},
        {"--audio-format over the bytes", made_signal::speech, mono22, true, given,
         "PCM, 11025 Hz, 2 channels, 16 bits", "--audio-format"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const bytes file = file_with_pcm(pcm_bytes(r.kind, r.f, 4.0, false), r.f, r.video_header);
        byte_source source = memory_byte_source(file.data(), file.size());
        const rebuild_input in = learn_input(source, r.overrides);
        ASSERT_EQ(in.plan.audio.size(), 1u);
        const audio_choice& a = in.plan.audio[0];
        EXPECT_EQ(a.format, r.kept);
        EXPECT_EQ(a.format_from, r.from);
        EXPECT_EQ(a.output_stream, *r.kept != '\0' ? 1 : -1);
        EXPECT_EQ(a.inferred, std::string(r.from) == "its bytes against the video's rate");
        copy_result copy;
        copy.frames = 100;
        copy.audio = {{a.output_stream < 0 ? 0 : 100, 0}};
        const std::string summary = rebuild_summary(in, copy, "out.avi");
        if (a.output_stream < 0) {
            // Samples that read as PCM, but no rate: the summary says what
            // would tell it.
            const std::string said =
                r.kind == made_signal::noise
                    ? "\nAudio 01: left out: nothing tells its format (100 chunks); for PCM give --audio-format.\n"
                    : "\nAudio 01: left out: its bytes read as 16-bit mono PCM, but nothing tells its sample rate, "
                      "nor the video's frame rate that would (100 chunks); --fps or --audio-format gives it.\n";
            EXPECT_NE(summary.find(said), std::string::npos) << summary;
            continue;
        }
        const avi_stream_header& h = in.plan.layout.streams[1].header;
        EXPECT_EQ(h.sample_size, h.scale);
        EXPECT_EQ(a.start_from_video, true);
        if (!a.inferred) continue;
        EXPECT_EQ(h.rate, r.f.rate * r.f.channels * r.f.bits / 8);
        EXPECT_NE(summary.find("\nAudio 01: " + std::string(r.kept) +
                               " inferred from its bytes against the video's rate, 100 chunks, its start set from "
                               "the video before it; --audio-format CHANNELS:BITS:RATE gives another where it is "
                               "wrong.\n"),
                  std::string::npos)
            << summary;
    }
}

TEST(PcmInference, SmoothSamplesOutweighLookAlikeFrameHeaders) {
    // PCM in which the frame header search found the same ADTS header in
    // every chunk probed, as a repeating tone can make it find: the
    // samples read as smooth 16-bit stereo, which no compressed stream
    // does, so the stream is PCM, or, where the video's rate is lost and
    // with it the bytes a second, left out. Bytes that read as no PCM
    // (noise) leave the frame headers their say.
    const format stereo48{48000, 2, 16};
    struct row {
        const char* name;
        made_signal kind;
        bool video_header;
        const char* format;
        const char* from;
    };
    const row rows[] = {
        {"smooth samples", made_signal::speech, true, "PCM, 48000 Hz, 2 channels, 16 bits",
         "its bytes against the video's rate"},
        {"smooth samples, no video rate", made_signal::speech, false, "", ""},
        {"noise", made_signal::noise, true, "AAC, 96000 Hz, 3 channels, variable bit rate", "the ADTS headers"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const bytes file = file_with_pcm(pcm_bytes(r.kind, stereo48, 4.0, true), stereo48, r.video_header);
        byte_source source = memory_byte_source(file.data(), file.size());
        const avi_knowledge k = gather_avi_knowledge(source);
        frame_evidence e = gather_frame_evidence(k, source);
        ASSERT_EQ(e.audio.size(), 1u);
        audio_props adts;
        adts.format_tag = 0x00FF;
        adts.channels = 3;
        adts.sample_rate = 96000;
        adts.samples_per_frame = 1024;
        adts.frame_bytes = 5215;
        adts.name = "AAC";
        for (audio_chunk_probe& c : e.audio[0].chunks) {
            c.found = true;
            c.props = adts;
            c.offset = 100;
        }
        const rebuild_plan plan = plan_rebuild(k, e, {});
        ASSERT_EQ(plan.audio.size(), 1u);
        EXPECT_EQ(plan.audio[0].format, r.format);
        EXPECT_EQ(plan.audio[0].format_from, r.from);
        EXPECT_EQ(plan.audio[0].output_stream, *r.format != '\0' ? 1 : -1);
    }
}

// The header list lost, so that no frame rate is stated: MP3 (one frame a
// chunk, 1152 samples at 44.1 kHz) as the first stream measures the
// video's rate, and the PCM of the second is weighed against that rate,
// kept in its place behind the MP3.
TEST(PcmInference, TheRateTheOtherSoundMeasuresWeighsThePcm) {
    const format mono22{22050, 1, 16};
    const bytes sound = pcm_bytes(made_signal::speech, mono22, 7.0, false);
    std::mt19937_64 rng(3);
    riff::builder b;
    b.begin("RIFF", "AVI ");
    b.begin("LIST", "movi");
    const double mp3_seconds = 1152.0 / 44100;
    const std::size_t per_frame = 22050 * 2 / 25;
    int mp3_written = 0;
    for (int i = 0; i < 150; ++i) {
        b.add("00dc", bytes(300, static_cast<unsigned char>(i)));
        for (; mp3_written < static_cast<int>((i + 1) / 25.0 / mp3_seconds); ++mp3_written) {
            bytes frame = {0xFF, 0xFB, 0x90, 0x64};  // MPEG-1 layer III, 128 kbit/s, 44.1 kHz
            test::append(frame, riff::payload(417 - 4, rng));
            b.add("01wb", frame);
        }
        const std::size_t at = static_cast<std::size_t>(i) * per_frame;
        b.add("02wb", bytes(sound.begin() + static_cast<std::ptrdiff_t>(at),
                            sound.begin() + static_cast<std::ptrdiff_t>(at + per_frame)));
    }
    b.end();
    b.end();
    byte_source source = memory_byte_source(b.b.data(), b.b.size());
    const rebuild_input in = learn_input(source, {});
    EXPECT_EQ(in.plan.video.rate_from, "the sound beside the frames");
    EXPECT_EQ(in.plan.video.rate.num, 25);
    EXPECT_EQ(in.plan.video.rate.den, 1);
    ASSERT_EQ(in.plan.audio.size(), 2u);
    EXPECT_EQ(in.plan.audio[0].format_from, "the MPEG audio frame headers");
    EXPECT_EQ(in.plan.audio[0].output_stream, 1);
    EXPECT_EQ(in.plan.audio[1].format, "PCM, 22050 Hz, 1 channel, 16 bits");
    EXPECT_EQ(in.plan.audio[1].format_from, "its bytes against the video's rate");
    EXPECT_TRUE(in.plan.audio[1].inferred);
    EXPECT_EQ(in.plan.audio[1].output_stream, 2);
    ASSERT_EQ(in.plan.layout.streams.size(), 3u);
    EXPECT_EQ(in.plan.layout.streams[2].header.rate, 44100);
    EXPECT_EQ(in.plan.output_of[1], 1);
    EXPECT_EQ(in.plan.output_of[2], 2);
    EXPECT_TRUE(in.plan.set_aside.empty());
}
