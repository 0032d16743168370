// frame_check.h: whether a video chunk's bytes are a whole frame of its
// stream, and whether that frame is a key frame.
//
// A chunk that the structure of the file vouches for can still be no
// frame: its header can be a false one (bytes inside other data that
// happen to read as a chunk header), or damage can have replaced part of
// it with zeros (a piece of a download that never arrived, a zeroed
// sector). For the codecs whose bitstream it knows (MPEG-4 Part 2, H.264,
// MJPEG, DV) the check asks that the chunk start as a frame of the codec
// does, and that damage has not replaced a piece of it with zeros:
// - a JPEG picture must be whole by its own syntax: its marker segments
//   by their lengths, its scans up to the next marker and its EOI, behind
//   which only zero padding may follow; zeros inside segments and in the
//   entropy-coded data are data (a black picture's is nearly all zeros),
//   but where a picture holds zero_run_limit zeros in a row its scans are
//   read by their Huffman codes too (jpeg_scan.h), and a picture whose
//   codes break behind the zeros' start holds a zeroed piece;
// - a DV frame must be whole by its DIF structure: as many bytes as its
//   system's DIF sequences (10 for 525 lines, 12 for 625, in one, two or
//   four channels) of 150 blocks of 80 bytes, each block's ID (section
//   type, sequence number, channel, block number) the one of its place,
//   and no header block of zeros; a zeroed piece of a sector or more
//   zeroes the IDs of the blocks inside it;
// - a frame of MPEG-4 Part 2 or H.264 must hold no run of 256 zero
//   bytes, which their bitstreams never produce, but where it ends in one
//   (H.264's trailing zero bytes, MPEG-4 stuffing) and a chunk header
//   confirms that end;
// - a frame that no chunk header follows (its tail may lie in the damage)
//   must not end in a zero byte.
// Frames of other codecs, and raw video, are taken as they are.
//
// The key flag comes from the input's own index where it had one for the
// chunk, else from the bitstream; where the two disagree on an MPEG-4
// Part 2 VOP, whose coding type says exactly whether it is intra coded,
// from the bitstream. Frames of a codec whose bitstream is not known count
// as key frames, as every frame of raw video is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/little_endian.h"
#include "rebuild/avi_knowledge.h"
#include "rebuild/video_probe.h"

enum class frame_verdict {
    frame,     // a whole frame: write it
    empty,     // a chunk of no bytes, a dropped frame: write it as it is
    no_frame,  // its bytes do not start as a frame of the codec
    damaged,   // it holds zeros where the codec cannot have them
};

struct frame_check {
    frame_verdict verdict = frame_verdict::frame;
    bool key = false;
    bool key_from_bitstream = false;  // the index had nothing to say
};

// Zero bytes in a row that no frame of a known compressed codec holds.
constexpr std::size_t zero_run_limit = 256;

// `loose_end`: no plausible chunk header follows the chunk.
frame_check check_video_frame(video_codec codec, const unsigned char* data, std::size_t size, key_flag indexed,
                              bool loose_end);

// check_video_frame's answer for a frame of 1 to small_frame_max bytes,
// where a few loads decide it: true with `r` set as check_video_frame sets
// it, false where the frame asks for check_video_frame's reading (then `r`
// is left alone). The small_frame_max bytes at `data` must be readable
// however short the frame is; those past it are not looked at.
// - A frame of MPEG-4 Part 2 or H.264 with no zero byte holds no start
//   code (and no 4-byte NAL length that fits it): an MPEG-4 frame of up to
//   8 bytes is then one that codes nothing, one of more is no frame, and
//   an H.264 frame is no frame; no zero byte, no cut by zeros either.
// - A JPEG frame that does not start with the SOI, and a DV frame (fewer
//   bytes than a DIF block), are no frame.
// - Raw video and an unknown codec take every frame as it is.
// The rest (a zero byte in MPEG-4 and H.264, a JPEG SOI) is not decided.
constexpr std::size_t small_frame_max = 16;
inline bool check_small_video_frame(video_codec codec, const unsigned char* data, std::size_t size, key_flag indexed,
                                    frame_check& r) {
    // The index's flag where it has one, else the bitstream's `key`.
    auto flagged = [&](bool key) {
        r.verdict = frame_verdict::frame;
        r.key_from_bitstream = indexed == key_flag::unknown;
        r.key = r.key_from_bitstream ? key : indexed == key_flag::key;
        return true;
    };
    auto no_frame = [&]() {
        r = frame_check{};
        r.verdict = frame_verdict::no_frame;
        return true;
    };
    switch (codec) {
        case video_codec::raw:
        case video_codec::unknown: return flagged(true);
        case video_codec::mjpeg:
            if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8) return false;
            return no_frame();
        case video_codec::dv: return no_frame();
        case video_codec::mpeg4_part2:
        case video_codec::h264: {
            // The bytes past the frame read as 0xFF: a window of 16 bytes
            // of 0xFF behind 16 zeros, from size bytes before its 0xFF.
            static constexpr unsigned char fill[2 * small_frame_max] = {
                0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
            const unsigned char* past = fill + small_frame_max - size;
            const std::uint64_t a = get_le64(data) | get_le64(past), b = get_le64(data + 8) | get_le64(past + 8);
            constexpr std::uint64_t ones = 0x0101010101010101u;
            if ((((a - ones) & ~a) | ((b - ones) & ~b)) & (ones << 7)) return false;  // a zero byte
            // Of an MPEG-4 frame that codes nothing the VOP's kind says
            // nothing: no key frame.
            if (codec == video_codec::mpeg4_part2 && size <= 8) return flagged(false);
            return no_frame();
        }
    }
    return false;
}

// Whether a video chunk that noise follows (neither a header nor zeros,
// so nothing but its own size field says where it ends) is a whole frame
// by its codec's syntax, where check_video_frame has found it a frame:
// - JPEG and DV: check_video_frame's own reading is whole already (EOI
//   with nothing but zeros behind it; every DIF block in its place, in
//   exactly one frame's bytes);
// - MPEG-4 Part 2 and H.264: the frame read strictly as well
//   (frame_syntax_fit): the start codes of a VOP with none inside it, or
//   NAL units tiling the frame with a slice among them and parameter sets
//   that read whole;
// and no stream chunk header inside it (a chunk its size took in). Noise
// that replaced the tail of an MPEG-4 or H.264 frame's picture data is
// not seen: their entropy-coded data reads as noise does. Other codecs and
// raw video show nothing: false.
bool whole_before_noise(video_codec codec, const unsigned char* data, std::size_t size);

// Whether the payload of a video chunk whose header was lost (zeros where
// an index entry says it is) is a whole frame of its codec, where
// check_video_frame has found it a frame: as whole_before_noise asks but
// for the chunk headers inside (its size is the index's, and no chunk the
// walk found starts inside it), and for MPEG-4 Part 2 and H.264 a start
// code at its very first byte. The
// zeros that took the header most often took the payload's first bytes
// too: those of a JPEG SOI or a DV header block fail their checks, and a
// start code that begins the frame is lost in them, unless they stop
// inside its own zeros. Other codecs and raw video: false.
bool whole_without_header(video_codec codec, const unsigned char* data, std::size_t size);

// The length of the first run of at least `at_least` zero bytes in
// [data, data + size), with its start in `*start`; 0 when there is none.
// Where there is none it reads about one word in `at_least / 2` bytes.
std::size_t first_zero_run(const unsigned char* data, std::size_t size, std::size_t at_least, std::size_t* start);
