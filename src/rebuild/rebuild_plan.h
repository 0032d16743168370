// rebuild_plan.h: what avirebuild writes, decided from the best evidence a
// damaged AVI file still holds.
//
//     avi_knowledge k = gather_avi_knowledge(source);
//     frame_evidence e = gather_frame_evidence(k, source);
//     rebuild_plan plan = plan_rebuild(k, e, overrides);
//     if (plan.video.input_stream < 0) { /* no frame at all */ }
//     auto writer = vavi_open_streams(path, plan.layout);
//
// plan_rebuild reads nothing: it decides from the structure the walk kept,
// what the frames said when they were read (frame_evidence.h) and the
// command line, so the same three always give the same plan, and a plan
// can be made from records written by hand. The evidence is that of the
// same knowledge; evidence gathered for another video stream counts as
// none for the one kept.
//
// The video stream kept is the stream number with the most video chunks.
// Only values players take count as evidence (header_bounds.h): a header's
// size or rate out of those bounds is passed over for the next source and
// named in set_aside, and so is a format block cut to its header.
// Each of its properties comes from the first that has it of: the command
// line; a surviving header list (its strh and strf, or avih for the size
// and rate), also a damaged one as far as its fields are whole; the first
// frames' own bitstream (the MPEG-4 VOL header or, where that leaves the
// rate open, the VOP time stamps; the H.264 SPS; the JPEG SOF; the DV
// header), taken where a header names the codec or the frames show it for
// sure (frames_show: several of the sampled frames agree, read strictly);
// then, with --like, the reference's header list (its first video
// stream's strh and strf, its avih); and last a fixed fallback, 720 x 480
// at 30 frames a second, and for the codec unknown_fourcc. Each property
// keeps the name of where it came from, for the summary. A surviving strf
// is kept with its extra bytes (codec setup data, a palette), its size and
// codec fields made to agree with what was chosen; where none survives
// whole, the reference's strf of the same codec stands in for it, and its
// extra bytes (the codec setup data) are taken where the frames carry none,
// else the setup headers of the reference's own first frames.
// The frames are later checked against the codec chosen only where at least
// half of the sampled first frames read as frames of it; otherwise the
// codec stays unknown (its code is written all the same).
//
// Every other stream number with audio chunks becomes an audio stream of
// the output, in the order of their numbers, described by the first that
// has it of: a surviving strl (strh and a whole WAVEFORMATEX, extra bytes
// and all); the frame headers in its first chunks (MPEG audio, AC-3,
// E-AC-3, AAC in ADTS frames), taken only where most chunks hold one and
// all agree and the samples do not read as PCM (smooth sound is no
// compressed stream: headers found in it are chance); --audio-format (PCM); the reference's strl of the same place
// among its audio streams (the n-th audio stream of the input takes the
// n-th of the reference), its start set from the video as for frame
// headers; beside DV video, the frames' audio auxiliary data (PCM at the
// rate and channels the camera recorded, where the stream's bytes a
// second agree); and last PCM inferred from the stream's bytes (infer_pcm
// below). A stream of none of these, or every stream under --no-audio, is
// left out (output_stream -1).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "avi/vesk_avi.h"
#include "rebuild/avi_knowledge.h"
#include "rebuild/frame_evidence.h"
#include "rebuild/video_probe.h"

// A frame rate as a fraction of whole numbers: num / den frames a second.
struct frame_rate {
    std::int32_t num = 0;
    std::int32_t den = 1;
};

// What an intact file made the same way holds (--like FILE), as the walk
// of that file parsed its header list: the plan takes from it what the
// damaged file lost, and only that. The records are those of
// avi_knowledge.h, copied out of the reference's knowledge.
struct plan_reference {
    std::string name;  // the file as the summary names it; empty where none is given
    bool has_main_header = false;
    main_header_record main;
    bool has_video = false;
    stream_description video;               // its first "vids" strl
    std::vector<stream_description> audio;  // its "auds" strls, in their order
    // The codec setup headers its first frames carry (an MPEG-4 VOL, an
    // H.264 SPS and PPS), of `frame_setup_codec`: for a strf without them.
    std::vector<unsigned char> frame_setup;
    video_codec frame_setup_codec = video_codec::unknown;
};

// What the command line says about the video, over anything the file says.
struct plan_overrides {
    bool fps_given = false;
    frame_rate fps;
    bool size_given = false;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::string fourcc;  // empty when not given
    // What the command line says about the sound.
    bool no_audio = false;  // --no-audio: every audio stream left out
    // --audio-format CHANNELS:BITS:RATE, PCM for an audio stream that no
    // surviving header and no frame header describes.
    bool audio_format_given = false;
    std::int32_t audio_channels = 0;
    std::int32_t audio_bits = 0;
    std::int32_t audio_rate = 0;
    // --like FILE: what the damaged file does not say itself.
    plan_reference like;
};

// The fallback where nothing in the file says otherwise.
constexpr std::int32_t fallback_width = 720;
constexpr std::int32_t fallback_height = 480;
constexpr frame_rate fallback_rate{30, 1};
// The code written where nothing names the codec and the frames do not
// show it for sure: one no decoder takes for its own, so that no player
// decodes the frames as a codec they are not of.
constexpr char unknown_fourcc[] = "????";

// Where a property came from, as the summary names it ("the stream
// header", "the H.264 SPS", "--size"); empty for the fallback.
using evidence = std::string;

struct video_choice {
    int input_stream = -1;    // the NN of the chunks kept; -1 when the input has none
    std::int64_t chunks = 0;  // of that stream in the input's chunk list
    // As the frames are read for key frames and wholeness; unknown where
    // no codec is known or the first frames do not follow its syntax.
    video_codec codec = video_codec::unknown;
    std::int32_t width = 0;
    std::int32_t height = 0;
    evidence size_from;
    frame_rate rate;
    evidence rate_from;
    char fourcc[5] = {};  // the codec's code as written to strf
    evidence fourcc_from;
    // Where the codec setup data behind the BITMAPINFOHEADER of the output
    // came from ("the stream header", "the MPEG-4 VOL header", the
    // reference's name); empty where it has none.
    evidence setup_from;
    // The input's index flags some frame of the stream as a key frame. An
    // index that flags none says nothing of them: the bitstream decides.
    bool index_flags_keys = false;
};

// One audio stream of the input and what is made of it.
struct audio_choice {
    int input_stream = 0;   // the NN of its NNwb chunks
    int output_stream = -1; // its stream in the output; -1 where it is left out
    std::int64_t chunks = 0;
    std::string format;     // "MP3, 44100 Hz, 2 channels, 128 kbit/s"; empty where unknown
    evidence format_from;   // "the stream header", "the MPEG audio frame headers", "--audio-format"
    // The format is PCM inferred from the bytes: likely, but stated by
    // nothing in the file (--audio-format says otherwise).
    bool inferred = false;
    // Where it is left out: the bits and channels its samples read as PCM,
    // which no rate could be found for (0 where they do not read as PCM).
    int pcm_bits = 0;
    int pcm_channels = 0;
    // Its stream header's start is set from the video before its first
    // chunk: nothing in the input says where the sound starts.
    bool start_from_video = false;
    // A surviving stream header described it with values no player takes
    // (header_bounds.h), and nothing else described it.
    bool header_unplayable = false;
};

struct rebuild_plan {
    video_choice video;
    std::vector<audio_choice> audio;  // by input stream number
    vavi_layout layout;  // stream 0 is the video, then the audio streams kept
    // The output stream of each input stream number, -1 for one not kept.
    std::vector<int> output_of;
    // The first audio stream kept is interleaved with the pictures: at
    // least a fifth of its chunks come after the first picture. A muxer
    // that writes all the sound first (GStreamer's) says by its order
    // nothing of when the pictures start.
    bool sound_interleaved = false;
    // Header values set aside because players refuse them, each as the
    // summary says it ("the stream header's picture size 65535x65535",
    // "audio 01's 4294967295 Hz and 65535 channels"), in the order met.
    std::vector<std::string> set_aside;
    // The reference the plan took what the input lacks from (--like), as
    // the properties name it; empty for none.
    evidence reference;
};

rebuild_plan plan_rebuild(const avi_knowledge& k, const frame_evidence& evidence, const plan_overrides& overrides);

// ---- PCM that nothing describes.
//
// PCM's bytes state nothing of their format, but two things tell it. The
// stream's bytes a second (its bytes per video frame in the longest
// stretch the walk followed without a break, fitted to a line, times the
// video's rate where something in the file or the command line states it)
// must be rate x channels x bytes a sample of one candidate: the rates of
// pcm_rates, mono or stereo, 8 or 16 bits, within pcm_rate_tolerance; the
// usual byte rates lie at least 8 % apart, so the byte rate names its
// candidates, and they differ in their layout. The samples choose the
// layout (pcm_layout_of): read at their own width and channels, sound is
// smooth (small differences between neighbouring samples against its
// spread), read at another it is not; 16-bit sound read as bytes has a
// random low byte, 8-bit sound read as words jumps across the sign; the
// channels of stereo that are alike make every other difference small,
// channels that differ make the differences two samples apart smaller than
// those of neighbours. Where the samples are silent, noise-like or
// between two readings, or no candidate has their layout, nothing is
// inferred.

constexpr std::int32_t pcm_rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000};
constexpr double pcm_rate_tolerance = 0.03;

struct pcm_format {
    std::int32_t rate = 0;
    std::int32_t channels = 0;
    std::int32_t bits = 0;
};

// The samples' verdict: bits (8 or 16) and channels (1 or 2), or 0 and 0
// where they do not decide.
struct pcm_layout {
    int bits = 0;
    int channels = 0;
};
pcm_layout pcm_layout_of(const pcm_statistics& s);

// The format of a PCM stream whose samples sum to `s` and that moves
// `bytes_per_second` (0 where not measured), where every one of its
// chunks holds whole sample frames of `chunk_multiple` bytes (1, 2 or 4:
// the largest of them that divides every chunk's size). False where
// nothing decides.
bool infer_pcm(const pcm_statistics& s, double bytes_per_second, std::uint32_t chunk_multiple, pcm_format& out);

// The format of the PCM beside DV video whose frames' audio auxiliary
// data is `dv`: its rate, 16 bits (12-bit sound is stored as 16), and the
// channels the data states, or else 2, 1 or 4, whichever the bytes a
// second agree with. False where none does or they were not measured.
bool pcm_from_dv(const dv_audio_props& dv, double bytes_per_second, pcm_format& out);
