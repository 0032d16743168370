// vesk_avi.h: a small writer of AVI files holding one video stream.
//
//     auto writer = vavi_open("out.avi", 720, 480, "xvid", 30, nullptr);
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
// Limits: one video stream (no audio); the whole file stays below 2 GiB.
// vavi_add_frame refuses a frame that would carry the completed file past
// `size_limit` and says so in its result.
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

// The largest file this writer produces: RIFF sizes and idx1 offsets are
// 32-bit.
constexpr std::int64_t vavi_max_file_size = 0x7FFFFFFF;
constexpr std::int32_t vavi_index_step = 1024;

struct vavi_writer {
    out_stream out;
    avi_main_header main_header{};
    avi_stream_header video_header{};
    avi_video_format video_format{};
    std::int64_t movi_size_pos = 0;
    std::int32_t index_count = 0;
    std::int32_t index_capacity = 0;
    std::vector<std::int32_t> index_sizes;  // padded size of each frame, in order
    // The completed file never grows past this many bytes; tests lower it.
    std::int64_t size_limit = vavi_max_file_size;
};

enum class vavi_add_result {
    added,
    invalid,        // negative length or missing data: nothing written
    size_limit,     // the completed file would pass size_limit: nothing written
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
// audio stream.
std::unique_ptr<vavi_writer> vavi_open(const std::string& path, std::int32_t width,
                                       std::int32_t height, const char* codec, std::int32_t rate,
                                       const vavi_audio* audio);
// Appends one frame of `length` bytes from `data` (length 0 is allowed).
vavi_add_result vavi_add_frame(vavi_writer& writer, const unsigned char* data,
                               std::int32_t length);
// Completes and closes the file; returns 0, or the errno value of the first
// write, seek or close that failed during the writer's life.
int vavi_close(std::unique_ptr<vavi_writer> writer);
