// avi_records.h: the records of the AVI format's headers, as the writer
// writes them and as a damaged file holds them, and the format's limits.
//
// The writer's records (avi_main_header, avi_stream_header,
// avi_video_format, avi_audio_format) are the words it writes, in file
// order. The readers' records (main_header_record and the others below)
// are what the parsers found in a payload that may be cut short or
// damaged: each field as stored, unsigned where the format's is, and
// `present`, how many of the record's bytes there were: a field is valid
// when it lies wholly inside them, the has_ functions name the ones
// callers need. The parsers read the payloads of "avih", "strh" and
// "strf" (BITMAPINFOHEADER, WAVEFORMATEX and its extensible form) from as
// many bytes as there are.
#pragma once

#include <cstddef>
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

// ---- As a damaged file holds them.

// "avih", the main header (AVIMAINHEADER).
struct main_header_record {
    std::uint32_t micro_sec_per_frame = 0;
    std::uint32_t max_bytes_per_sec = 0;
    std::uint32_t padding_granularity = 0;
    std::uint32_t flags = 0;
    std::uint32_t total_frames = 0;
    std::uint32_t initial_frames = 0;
    std::uint32_t streams = 0;
    std::uint32_t suggested_buffer_size = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t present = 0;  // of 40 meaningful bytes (16 reserved follow)

    static constexpr std::size_t full_size = 40;
    bool has_frame_time() const { return present >= 4; }
    bool has_dimensions() const { return present >= 40; }
};

// "strh", a stream header (AVISTREAMHEADER).
struct stream_header_record {
    char type[4] = {};     // "vids", "auds", "txts", "mids"
    char handler[4] = {};  // the codec's four-character code, often blank for audio
    std::uint32_t flags = 0;
    std::uint16_t priority = 0;
    std::uint16_t language = 0;
    std::uint32_t initial_frames = 0;
    std::uint32_t scale = 0;  // rate / scale is the stream's rate in units a second
    std::uint32_t rate = 0;
    std::uint32_t start = 0;
    std::uint32_t length = 0;
    std::uint32_t suggested_buffer_size = 0;
    std::uint32_t quality = 0;
    std::uint32_t sample_size = 0;
    std::int16_t frame_left = 0;
    std::int16_t frame_top = 0;
    std::int16_t frame_right = 0;
    std::int16_t frame_bottom = 0;
    std::size_t present = 0;  // of 56

    static constexpr std::size_t full_size = 56;
    bool has_type() const { return present >= 4; }
    bool has_handler() const { return present >= 8; }
    bool has_rate() const { return present >= 28; }  // scale and rate
    bool has_length() const { return present >= 36; }
    bool has_sample_size() const { return present >= 48; }
};

// A video stream's "strf": BITMAPINFOHEADER.
struct bitmap_info_record {
    std::uint32_t header_size = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;  // negative for a top-down picture
    std::uint16_t planes = 0;
    std::uint16_t bit_count = 0;
    char compression[4] = {};  // the fourcc, or 0 (BI_RGB) as four zero bytes
    std::uint32_t image_size = 0;
    std::int32_t x_pels_per_meter = 0;
    std::int32_t y_pels_per_meter = 0;
    std::uint32_t colors_used = 0;
    std::uint32_t colors_important = 0;
    std::size_t present = 0;  // of 40
    // Bytes behind the 40 of the header (codec setup data, a palette),
    // as many as there were.
    std::vector<unsigned char> extra;

    static constexpr std::size_t full_size = 40;
    bool has_dimensions() const { return present >= 12; }
    bool has_bit_count() const { return present >= 16; }
    bool has_compression() const { return present >= 20; }
    bool has_image_size() const { return present >= 24; }
};

// An audio stream's "strf": WAVEFORMATEX, also in its extensible form.
struct wave_format_record {
    std::uint16_t format_tag = 0;  // 1 PCM, 0x55 MPEG layer 3, 0x2000 AC-3, 0xFFFE extensible, ...
    std::uint16_t channels = 0;
    std::uint32_t samples_per_sec = 0;
    std::uint32_t avg_bytes_per_sec = 0;
    std::uint16_t block_align = 0;
    std::uint16_t bits_per_sample = 0;
    std::uint16_t extra_size = 0;  // cbSize, as stored
    std::size_t present = 0;       // of 18
    std::vector<unsigned char> extra;  // the bytes behind the 18, at most extra_size of them
    // WAVEFORMATEXTENSIBLE (format_tag 0xFFFE with at least 22 extra bytes).
    bool extensible = false;
    std::uint16_t valid_bits_per_sample = 0;
    std::uint32_t channel_mask = 0;
    unsigned char sub_format[16] = {};  // a GUID; its first two bytes are the real format tag

    static constexpr std::size_t full_size = 18;
    bool has_format_tag() const { return present >= 2; }
    bool has_channels() const { return present >= 4; }
    bool has_sample_rate() const { return present >= 8; }
    bool has_byte_rate() const { return present >= 12; }
    bool has_block_align() const { return present >= 14; }
    bool has_bits_per_sample() const { return present >= 16; }
    // The format tag, taken from the sub-format of an extensible one.
    std::uint16_t real_format_tag() const;
};

main_header_record parse_main_header(const unsigned char* data, std::size_t length);
stream_header_record parse_stream_header(const unsigned char* data, std::size_t length);
bitmap_info_record parse_bitmap_info(const unsigned char* data, std::size_t length);
wave_format_record parse_wave_format(const unsigned char* data, std::size_t length);
