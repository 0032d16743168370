// frame_evidence.h: what the frames of a damaged AVI file say about their
// streams, read from the input once, before anything is decided.
//
//     avi_knowledge k = gather_avi_knowledge(source);
//     frame_evidence e = gather_frame_evidence(k, source);  // all the reading
//     rebuild_plan plan = plan_rebuild(k, e, overrides);    // none at all
//
// The gathering reads, for the video stream the plan keeps (the stream
// number with the most video chunks, kept_video_stream):
//   - a sample of its first sample_frames frames: how many of them read as
//     frames of each codec whose syntax is known (video_frame_kind), so that
//     whichever codec the plan settles on, the command line's included, it
//     can tell whether the frames follow it; and how many follow each
//     codec's syntax read strictly (frame_syntax_fit), first as built, then
//     (their heads again, once the setup headers are found) with their
//     picture headers;
//   - the bitstream: its first frames, up to probe_frames of them, for the
//     properties they state (probe_video_frame, told the codec that a
//     surviving header names, or where none does the codec most of the
//     sample is built as, so that only its syntax is tried; where the
//     sample follows no codec, nothing is read) and the
//     setup headers of the first of them that carries any; where none of
//     them tells the picture size (its header was lost with the start of
//     the file), the heads of up to search_frames frames more, for a later
//     key frame that carries the setup headers again; it stops once size
//     and rate are known, but where an MPEG-4 layer header leaves the
//     rate open it goes on to feed up to clock_frames frames' VOP time
//     stamps to an mpeg4_clock;
// and for every other stream number with audio chunks that no surviving
// header describes whole (describes_audio_whole), the frame header
// search (probe_audio_payload) in each of its first audio_probe_chunks
// chunks, up to the first whose format differs from the first found: after
// that one no chunk can change the answer; and, for PCM, which states
// nothing of itself (and in whose bytes frame headers are found by
// chance, even chunk after chunk where the sound repeats), the samples of
// up to pcm_probe_chunks of its chunks, spread evenly over the stream,
// summed (add_pcm_chunk), the first pcm_probe_head bytes of each. Where the video
// is DV and such a stream exists, the first of its first dv_probe_frames
// frames whose audio auxiliary data parses says what sound the camera
// recorded (parse_dv_audio), its frames read whole.
//
// Zero-length chunks are no frames and are passed over; of each chunk only
// its first probe_bytes bytes are read. Everything is read through the
// byte_source, each part in file order and the parts in the order above.
// The records below are plain values; a default-made frame_evidence is the
// evidence of an input whose frames say nothing (for a file without video
// chunks it is all there is).
//
// The functions of the first part read nothing but the knowledge; the plan
// calls them too, so both steps agree on the stream and its header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rebuild/audio_probe.h"
#include "rebuild/avi_knowledge.h"
#include "rebuild/byte_source.h"
#include "rebuild/video_probe.h"

// ---- What the knowledge alone says.

// A four-character code of printable ASCII, as a codec's code is.
bool printable_code(const char code[4]);

// The header copy that describes input stream `stream` as `type` ("vids",
// "auds"), preferring an undamaged one; null when none does.
const stream_description* surviving_stream(const avi_knowledge& k, int stream, const char* type);

// The stream number with the most video chunks (the lowest of a tie), and
// in `chunks` how many it has; -1 and 0 where the input has none.
int kept_video_stream(const avi_knowledge& k, std::int64_t& chunks);

// What the surviving header lists say of a video stream.
struct header_evidence {
    const stream_description* stream = nullptr;  // its strl, where one survived
    const main_header_record* main = nullptr;    // the most complete avih
    bitmap_info_record bitmap;                    // its strf, as far as it goes
    char code[5] = {};                            // the codec's code it names, or ""
    video_codec codec = video_codec::unknown;     // raw for BI_RGB
};

// Points into `k`, which must outlive it. strf's compression names the
// codec, else strh's handler where it names a known one.
header_evidence video_header_evidence(const avi_knowledge& k, int stream);
// The same of one stream description and main header (either may be
// null), which must outlive it.
header_evidence header_evidence_of(const stream_description* stream, const main_header_record* main);

// Whether a surviving audio stream description is whole enough to plan the
// stream from: a stream header with its rate and a WAVEFORMATEX with a
// format, channels and a sample rate, neither cut, and values players take
// or that can be made so (check_audio_header).
bool describes_audio_whole(const stream_description* description);

// ---- What the frames say.

// Frames read from the start of the stream for what their bitstream says,
// and how much of each: the headers that state the properties sit at the
// start of a frame.
constexpr int probe_frames = 64;
constexpr int clock_frames = 256;
// Where the first frames tell no picture size, the heads of this many
// frames more are looked at for the setup headers (a key frame a few
// hundred frames on carries them again), this much of each.
constexpr int search_frames = 2048;
constexpr std::size_t search_head_bytes = 256;
constexpr std::size_t probe_bytes = 64 * 1024;
// Frames read for whether they follow a codec's syntax, and the head of
// each that is read again against the setup headers found.
constexpr int sample_frames = 32;
constexpr std::size_t sample_head_bytes = 4096;
// Audio chunks read for their frame headers.
constexpr int audio_probe_chunks = 16;
// Audio chunks read for their samples, and the head of each: a look of a
// page, which the byte source makes through its small block, leaving its
// window where it is (a chunk read whole would move the window, and the
// chunks spread over the input would then cost a window each).
constexpr int pcm_probe_chunks = 64;
constexpr std::size_t pcm_probe_head = 4096;
// DV frames read for their audio auxiliary data, and the largest read
// (a frame of 50 Mbit/s at 625 lines).
constexpr int dv_probe_frames = 4;
constexpr std::size_t dv_probe_bytes = 288000;

// What the first frames' bitstream says.
struct bitstream_evidence {
    // As probe_video_frame collected it over the frames, starting from the
    // codec the header names (props.codec stays that codec where the
    // header names one).
    video_props props;
    bool found = false;  // some frame was in the codec's syntax
    // The codec's setup headers as the first frame that carries them has
    // them, for props.codec only: a decoder that starts at a later key
    // frame needs them.
    std::vector<unsigned char> setup;
    // The frame rate the MPEG-4 time stamps show, reduced; 0 / 0 where they
    // were not read or show none.
    std::uint32_t clock_num = 0;
    std::uint32_t clock_den = 0;
};

// The codecs whose frames the sample is read as, in the order of
// frame_sample::fitting.
constexpr video_codec sampled_codecs[] = {video_codec::mpeg4_part2, video_codec::h264, video_codec::mjpeg,
                                          video_codec::dv};
constexpr std::size_t sampled_codec_count = sizeof sampled_codecs / sizeof sampled_codecs[0];

struct frame_sample {
    int frames = 0;  // frames read, at most sample_frames
    // Of them, those video_frame_kind reads as a frame (not unknown) of
    // each codec of sampled_codecs.
    int fitting[sampled_codec_count] = {};
    // Of them, read strictly (frame_syntax_fit): those built as frames of
    // each codec, and those whose picture headers also read as the setup
    // headers say (the frame's own, or those the bitstream evidence found
    // for that codec). These name a codec that no header names.
    int structure[sampled_codec_count] = {};
    int pictures[sampled_codec_count] = {};
};

// The codec most frames of the sample are built as (structure), the first
// of sampled_codecs of a tie; unknown where none is.
video_codec most_followed_codec(const frame_sample& s);

// The frames of `codec` the sample holds, -1 where it was not read as that
// codec's.
int fitting_frames(const frame_sample& s, video_codec codec);

// One audio chunk's frame header search.
struct audio_chunk_probe {
    std::uint32_t size = 0;  // the chunk's payload length, as stored
    bool found = false;      // probe_audio_payload found a frame header
    audio_props props;       // that header, where found
    std::size_t offset = 0;  // where in the chunk it starts
};

// Whether two frame headers are of one stream's format: the same format
// tag, sample rate and channels. Frames of two formats in one stream are
// chance look-alikes, no stream of one.
bool same_audio_format(const audio_props& a, const audio_props& b);

struct audio_frames_evidence {
    int stream = 0;  // the NN of the NNwb chunks
    // Its first non-empty chunks, in file order, as described above.
    std::vector<audio_chunk_probe> chunks;
    // Its samples, where its chunks hold too few frame headers; pcm.words.n
    // and pcm.bytes.n 0 where they were not read.
    pcm_statistics pcm = {};
};

struct frame_evidence {
    // The video stream it was read from, -1 for none; evidence of another
    // stream says nothing of the one the plan keeps.
    int video_stream = -1;
    bitstream_evidence bitstream;
    frame_sample sample;
    std::vector<audio_frames_evidence> audio;  // by ascending stream number
    // The audio auxiliary data of the DV video's frames, where the video
    // is DV, some audio stream needs it and a frame states it.
    bool dv_audio_found = false;
    dv_audio_props dv_audio;
};

// `with_audio` false (the audio left out as asked) reads no audio chunk.
frame_evidence gather_frame_evidence(const avi_knowledge& k, byte_source& source, bool with_audio = true);

// The frame header search of audio stream `stream`, or null where the
// evidence holds none.
const audio_frames_evidence* audio_evidence_of(const frame_evidence& e, int stream);
