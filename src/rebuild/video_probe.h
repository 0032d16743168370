// video_probe.h: what a video frame's own bytes say about its stream.
//
//     video_props props;                       // codec may be preset from a fourcc
//     props.codec = codec_from_fourcc(handler);
//     for (each of the first few frames)
//         probe_video_frame(frame, size, props);   // fills what this frame states
//     frame_kind kind = video_frame_kind(props.codec, frame, size);   // per frame
//
// Understood: MPEG-4 Part 2 (start codes; the video object layer header
// gives the picture size, pixel aspect and, where the encoder fixed it, the
// frame rate), H.264 (Annex B start codes or 4-byte NAL lengths; the
// sequence parameter set gives the size after cropping, pixel aspect and the
// VUI timing), Motion JPEG (the SOF segment; AVI1 field pairs count twice in
// height) and DV (the DIF header block: 525/60 or 625/50).
//
// All functions are pure: they read only the bytes passed, never past
// `size`, and allocate nothing. Any input is safe; one that is not the
// format gives false or frame_kind::unknown.
//
// Many MPEG-4 encoders (libavcodec's among them) do not state the frame
// rate in the layer header. mpeg4_clock then finds it from the time stamps
// of a run of frames: feed it the frames in file order.
#pragma once

#include <cstddef>
#include <cstdint>

enum class video_codec { unknown, mpeg4_part2, h264, mjpeg, dv, raw };

// empty: a zero-length frame or a placeholder that codes no picture (an
// MPEG-4 "not coded" VOP, as packed B-frame streams put after each pair).
enum class frame_kind { unknown, key, delta, empty };

// What a bitstream states; zero (or "") means not known.
struct video_props {
    video_codec codec = video_codec::unknown;
    std::int32_t width = 0, height = 0;
    std::uint32_t rate_num = 0, rate_den = 0;  // frames per second, e.g. 24000/1001
    std::uint32_t par_num = 0, par_den = 0;    // pixel aspect, where stated
    // MPEG-4 only: ticks per second of the VOP time stamps (the layer
    // header's vop_time_increment_resolution), for an mpeg4_clock.
    std::uint32_t time_resolution = 0;
    char fourcc[5] = {};     // a fitting four-character code for the codec
    const char* source = ""; // the header that stated the properties, for messages
};

// Examines one frame. If props.codec is set on entry, only that codec's
// syntax is tried; otherwise the codec is recognised from the bytes.
// Returns true when the frame is in the codec's syntax: props.codec is then
// set, and each property the frame states is written (a frame without a
// sequence header, such as an MPEG-4 P-VOP, leaves them as they were, so one
// record can collect over several frames). props.fourcc is kept when it
// already names the codec found, else set to the usual code: "XVID" (or
// "DX50"/"FMP4" when the encoder's signature says DivX/libavcodec), "H264",
// "MJPG", "dvsd" ("dv50" for 50 Mbit/s frames). Returns false and changes
// nothing otherwise. Raw video states nothing and always gives false.
bool probe_video_frame(const unsigned char* data, std::size_t size, video_props& props);

// Whether a frame of the given codec starts a picture that decodes on its
// own. MPEG-4: the first VOP's coding type (I is key; P, B, S delta; a
// VOP that codes nothing is empty). H.264: key for an IDR picture or one
// with a recovery point SEI (an encoder's declared random-access point);
// other pictures, I pictures among them, are delta, as later pictures may
// refer past them. MJPEG (starting with SOI), DV (starting with a DIF header
// block) and raw frames are key. A zero-length frame is empty for every
// codec. Reads at most the first few kilobytes of the frame.
frame_kind video_frame_kind(video_codec codec, const unsigned char* data, std::size_t size);

// The bytes of a DV frame of one channel by its first DIF block's system
// (120000 for 525 lines, 144000 for 625); 0 for fewer than 4 bytes.
std::size_t dv_frame_bytes(const unsigned char* data, std::size_t size);

// Whether the whole DIF blocks among the first `size` bytes of a DV frame
// of `frame_size` bytes are those of a frame in order (see frame_check.h), and
// `frame_size` is a frame's size for the system its first block states.
// With `size` == `frame_size`: whether the frame is whole.
bool dif_blocks_in_order(const unsigned char* data, std::size_t size, std::size_t frame_size);

// How far a frame follows a codec's syntax, read strictly: for naming a
// codec that no header names, and only where several frames agree.
enum class syntax_fit {
    none,       // it breaks the codec's syntax
    structure,  // it is built as the codec's frames are, but no setup header
                // was known to read its picture headers with
    pictures,   // and its picture headers read as the setup headers say
};

// Reads the first `got` bytes of a frame of `size` bytes. `setup`: setup
// headers of the stream found elsewhere (an MPEG-4 VOL, H.264 parameter
// sets in start code form), or null; those the frame carries count too
// and must read whole. MPEG-4 Part 2: the start codes of a VOP, those
// before it of the headers that may precede one, none inside it; its
// header as the VOL says. H.264: NAL units that tile the frame, with
// headers of their types' rules, a slice among them; parameter sets read
// whole; the first slice's header as they say. MJPEG: SOI, segments by
// their lengths, a frame header and a scan header as JPEG has them
// (always `pictures`). DV: the DIF blocks in order (always `pictures`).
// Raw video and unknown codecs: none.
syntax_fit frame_syntax_fit(video_codec codec, const unsigned char* data, std::size_t got, std::size_t size,
                            const unsigned char* setup, std::size_t setup_size);

// The codec of a BITMAPINFOHEADER compression or strh handler code, case
// insensitive: XVID, DIVX, DX50, FMP4, MP4V ... ; H264, X264, AVC1 ... ;
// MJPG, AVRN ... ; DVSD, DV25, DV50 ... ; raw for BI_RGB (0), BI_BITFIELDS
// (3) and the usual uncompressed YUV codes. unknown otherwise.
video_codec codec_from_fourcc(const char fourcc[4]);

// Collects MPEG-4 VOP time stamps; the frame step is the greatest common
// divisor of their distances. Starts from the props' time_resolution.
struct mpeg4_clock {
    std::uint32_t resolution = 0;   // ticks per second, from the layer header
    std::uint64_t base = 0;         // whole seconds of the last I/P/S VOP
    std::uint64_t base_before = 0;  // and of the one before it
    int anchors = 0;                // I/P/S VOPs seen since the time line began (up to 2)
    bool have_origin = false;
    std::uint64_t origin = 0;       // the first time stamp of this time line, in ticks
    std::uint64_t step = 0;         // gcd of the distances seen so far, in ticks
    int stamps = 0;                 // VOP time stamps used
};

// Adds the time stamps of the VOPs in one frame. A group-of-VOP header
// starts a new time line (distances are not taken across it).
void mpeg4_clock_add(mpeg4_clock& clock, const unsigned char* data, std::size_t size);

// The frame rate the time stamps show, reduced: true once at least two
// distinct time stamps were seen and the step gives at most 240 frames a
// second; false otherwise.
bool mpeg4_clock_rate(const mpeg4_clock& clock, std::uint32_t& num, std::uint32_t& den);
