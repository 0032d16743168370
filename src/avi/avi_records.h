// avi_records.h: the records of the AVI format that both the writer and
// the readers of damaged files use, and the format's own limits.
#pragma once

#include <cstdint>
#include <vector>

// Chunk identifiers carry the stream number in two decimal digits ("00dc",
// "99wb"), so a file holds at most this many streams.
constexpr int avi_max_streams = 100;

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
    std::int16_t frame[4];  // rcFrame: left, top, right, bottom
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

// The format's WAVEFORMATEX, without the extra bytes that cb_size counts.
struct avi_audio_format {
    std::uint16_t format_tag;
    std::uint16_t channels;
    std::int32_t samples_per_sec;
    std::int32_t avg_bytes_per_sec;
    std::uint16_t block_align;
    std::uint16_t bits_per_sample;
    std::uint16_t cb_size;
};

// The records above as the bytes of a strf chunk's body, little-endian.
std::vector<unsigned char> video_format_bytes(const avi_video_format& format);
std::vector<unsigned char> audio_format_bytes(const avi_audio_format& format);
