// vesk_avi.h: a small writer of AVI files holding one video stream.
//
//     auto writer = vavi_open("out.avi", 720, 480, "xvid", 30, nullptr);  // limits: {} by default
//     if (!writer) { /* could not create the file; errno tells why */ }
//     vavi_add_frame(*writer, data, length);   // once per frame
//     int error = vavi_close(std::move(writer));  // 0, or the errno of the first failed write
//
// The file is a RIFF "AVI " chunk: a header area (LIST hdrl with avih,
// strl/strh/strf, then a JUNK filler) that always ends at offset 4096, a
// LIST movi of "00dc" chunks starting at 4108, and an idx1 index in which
// every frame is a key frame. Each frame's size is rounded up to a multiple
// of four; the pad bytes are zeros inside the chunk. Frames are written
// straight through; only their sizes (4 bytes each) are kept in memory.
// Closing patches the sizes, appends the index and rewrites the header
// area in place with the final frame count.
//
// Files past 2 GiB: a plain RIFF file cannot pass 2 GiB, so when the next
// frame would carry the first RIFF chunk (with its idx1) past that, the
// writer completes it and goes on in further RIFF "AVIX" chunks of at most
// 1 GiB each (the OpenDML extension). Such a file also gets an "ix00"
// standard index per RIFF chunk (inside a movi list), an "indx" super index
// in the stream list and a LIST odml/dmlh with the total frame count, all
// written into the same 4096-byte header area. Outputs that stay below
// 2 GiB carry none of this and are plain AVI files.
//
// Limits: one video stream (no audio); the header area has room for the
// super index of 223 RIFF chunks (about 223 GiB of output).
// vavi_add_frame refuses a frame that needs more and says so in its result.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fileio.h"

// The format's AVIMAINHEADER, fields in file order.
struct avi_main_header {
    std::int32_t micro_sec_per_frame;
    std::int32_t max_bytes_per_sec;
    std::int32_t padding_granularity;
    std::int32_t flags;
    std::int32_t total_frames;
    std::int32_t initial_frames;
    std::int32_t streams;
    std::int32_t suggested_buffer_size;
    std::int32_t width;
    std::int32_t height;
    std::int32_t reserved[4];
};

// The format's AVISTREAMHEADER; `type` and `handler` are four characters
// and a NUL (only the four characters are written).
struct avi_stream_header {
    char type[5];
    char handler[5];
    std::int32_t flags;
    std::int32_t priority;
    std::int32_t initial_frames;
    std::int32_t scale;
    std::int32_t rate;
    std::int32_t start;
    std::int32_t length;
    std::int32_t suggested_buffer_size;
    std::int32_t quality;
    std::int32_t sample_size;
};

// The format's BITMAPINFOHEADER.
struct avi_video_format {
    std::int32_t header_size;
    std::int32_t width;
    std::int32_t height;
    std::uint16_t planes;
    std::uint16_t bit_count;
    std::int32_t compression;
    std::int32_t image_size;
    std::int32_t x_pels_per_meter;
    std::int32_t y_pels_per_meter;
    std::int32_t colors_used;
    std::int32_t colors_important;
};

// An audio stream description; this writer supports none, and vavi_open
// refuses one.
struct vavi_audio {
    std::int32_t channels;
    std::int32_t bits_per_sample;
    std::int32_t sample_rate;
};

constexpr std::int32_t vavi_index_step = 1024;

// Where a file is split into RIFF chunks. Tests lower both.
struct vavi_limits {
    // The first RIFF chunk, header and idx1 included, stays within this
    // many bytes: its sizes and idx1 offsets are 32-bit.
    std::int64_t first_riff = 0x7FFFFFFF;
    // Each further RIFF "AVIX" chunk stays within this many bytes.
    std::int64_t avix = 0x40000000;
    // RIFF chunks in all; the super index of this many fills the header area.
    std::int32_t max_parts = 223;
};

// The padded size of every frame added, in order, kept in blocks of
// vavi_index_step entries: growing it never moves what is stored, so the
// index costs 4 bytes a frame, also at the moment it grows.
struct vavi_size_index {
    std::vector<std::unique_ptr<std::int32_t[]>> blocks;
    std::int32_t& operator[](std::int32_t i) {
        return blocks[static_cast<std::size_t>(i / vavi_index_step)][i % vavi_index_step];
    }
    std::int32_t operator[](std::int32_t i) const {
        return blocks[static_cast<std::size_t>(i / vavi_index_step)][i % vavi_index_step];
    }
};

// One RIFF chunk of the file and the frames in it.
struct vavi_part {
    std::int64_t riff_size_pos = 0;  // of its RIFF chunk's size field
    std::int64_t movi_size_pos = 0;  // of its movi list's size field
    std::int64_t frames_pos = 0;     // of its first frame chunk; the rest follow
    std::int32_t first_frame = 0;    // number of the part's first frame
    std::int32_t frame_count = 0;
    std::int64_t ix_pos = 0;         // of its ix00 chunk, once written
    std::int32_t ix_size = 0;        // that chunk's size field
};

struct vavi_writer {
    out_stream out;
    avi_main_header main_header{};
    avi_stream_header video_header{};
    avi_video_format video_format{};
    std::int32_t index_count = 0;
    std::int32_t index_capacity = 0;
    vavi_size_index index_sizes;   // padded size of each frame, in order
    vavi_limits limits;
    std::vector<vavi_part> parts;  // the RIFF chunks so far; the last one is open
};

enum class vavi_add_result {
    added,
    invalid,        // negative length, missing data or a length past 32 bits: nothing written
    size_limit,     // the frame needs more RIFF chunks than the header has room for
    out_of_memory,  // the index could not grow: nothing written
};

// Chunk writers. Each writes at the stream's position, leaves the stream
// at the end of what it wrote and returns 0.
int write_avi_header(out_stream& out, const avi_main_header& header);
int write_stream_header(out_stream& out, const avi_stream_header& header);
int write_stream_format_v(out_stream& out, const avi_video_format& format);
// Fills the header area with "JUNK IN THE CHUNK! " up to offset 4096.
int write_junk_chunk(out_stream& out);
int write_avi_header_chunk(out_stream& out, const avi_main_header& main_header,
                           const avi_stream_header& stream_header,
                           const avi_video_format& video_format);
// The idx1 chunk for `count` frames of the given padded sizes; returns -1
// and writes nothing when `sizes` is null.
int write_index(out_stream& out, std::int32_t count, const std::int32_t* sizes);

// Creates the file and writes the provisional header. Returns null when
// the file cannot be created (errno set), when its index cannot be
// allocated (errno ENOMEM; the file is then left empty) or the arguments
// are unusable: rate below 1, a codec shorter than four characters, any
// audio stream. `limits` say where the file is split into RIFF chunks.
std::unique_ptr<vavi_writer> vavi_open(const std::string& path, std::int32_t width,
                                       std::int32_t height, const char* codec, std::int32_t rate,
                                       const vavi_audio* audio, const vavi_limits& limits = {});
// Appends one frame of `length` bytes from `data` (length 0 is allowed).
vavi_add_result vavi_add_frame(vavi_writer& writer, const unsigned char* data,
                               std::int32_t length);
// Completes and closes the file; returns 0, or the errno value of the first
// write, seek or close that failed during the writer's life.
int vavi_close(std::unique_ptr<vavi_writer> writer);
