// plan_records.h: the records of avirebuild's plan (rebuild_plan.h): what
// the command line says, the --like reference, the choice of the video and
// of each audio stream, and the plan itself, with where each came from.
#pragma once

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "avi/vesk_avi.h"
#include "rebuild/avi_knowledge.h"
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

// A value of a header that is there but out of the bounds players take,
// for the plan's set_aside list.
inline void set_aside(std::vector<std::string>& notes, const std::string& what) { notes.push_back(what); }

// A rate of num / den frames a second in lowest terms, held to the
// 32-bit fields of the headers.
inline frame_rate reduced(std::int64_t num, std::int64_t den) {
    std::int64_t g = std::gcd(num, den);
    while (num / g > 0x7FFFFFFF || den / g > 0x7FFFFFFF) {
        // Too fine for the 32-bit fields: keep the rate to a microsecond.
        num = (num * 1000000 + den / 2) / den;
        den = 1000000;
        g = std::gcd(num, den);
    }
    return {static_cast<std::int32_t>(num / g), static_cast<std::int32_t>(den / g)};
}
