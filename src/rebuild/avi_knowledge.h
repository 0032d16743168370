// avi_knowledge.h: what a damaged AVI file still knows, gathered in one pass.
//
// gather_avi_knowledge walks the whole input once with the chunk walker
// and keeps:
//   - every header list that survives anywhere (a second copy too, and the
//     stream lists of one whose "hdrl" header is lost): the main header,
//     per stream its stream header, the raw format bytes, its name and
//     super index, and the OpenDML frame count, each parsed as far as its
//     bytes go, with what was cut marked;
//   - every whole stream chunk in file order, 16 bytes each, with the key
//     frame flag that an index gives it ("idx1" or OpenDML "ixNN"), or
//     unknown where none does;
//   - counts of what the walk met.
// Index and header chunks are read for what they say and never listed as
// stream chunks. Apart from that list, memory is bounded: headers, stream
// formats and super indexes are kept only up to fixed limits.
//
// The record parsers below read the payloads of "avih", "strh" and "strf"
// (BITMAPINFOHEADER, WAVEFORMATEX and its extensible form) from as many
// bytes as there are; `present` says how many: a field is valid when it
// lies wholly inside them, the has_ functions name the ones callers need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rebuild/byte_source.h"
#include "rebuild/chunk_walk.h"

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

// One entry of an OpenDML super index ("indx"): where a standard index
// chunk ("ixNN") is and how much of the stream it covers.
struct super_index_entry {
    std::uint64_t offset = 0;  // of the ixNN chunk's header
    std::uint32_t size = 0;
    std::uint32_t duration = 0;
};

struct stream_description {
    bool has_header = false;
    stream_header_record header;
    bool has_format = false;
    std::vector<unsigned char> format;  // the "strf" payload, as far as it survived
    bool format_cut = false;            // the "strf" chunk was cut short
    std::string name;                   // "strn", up to its NUL
    char super_index_chunk[4] = {};     // the chunk id the "indx" indexes
    std::vector<super_index_entry> super_index;
    bool damaged = false;  // one of its chunks was cut, or shorter than its record
};

// One surviving copy of the header list.
struct header_copy {
    std::int64_t offset = -1;  // of the "LIST hdrl", or of its first "strl" when that is all that is left
    bool found_hdrl = false;   // the list's own header was there
    bool has_main_header = false;
    main_header_record main;
    std::vector<stream_description> streams;  // in the order of their "strl" lists
    bool has_odml = false;
    std::uint32_t odml_total_frames = 0;  // "dmlh"
    bool damaged = false;  // any part of it was cut or unreadable
};

enum class key_flag : std::int8_t { unknown = -1, delta = 0, key = 1 };

// A whole stream chunk of the input.
struct stream_chunk {
    std::int64_t offset = 0;  // of the 8-byte header
    std::uint32_t size = 0;   // the payload's length, as stored
    std::uint8_t stream = 0;  // NN of NNdc, NNwb, ...
    chunk_class kind = chunk_class::video_frame;
    key_flag key = key_flag::unknown;
    bool resynced = false;    // found by scanning
    // Neither a plausible chunk header nor the end of the input or of its
    // list follows it: its tail may lie in damaged bytes.
    bool loose_end = false;
};

struct avi_knowledge {
    std::int64_t input_size = 0;
    std::vector<header_copy> headers;
    std::vector<stream_chunk> chunks;  // in file order, so by offset

    std::int64_t idx1_chunks = 0;      // "idx1" chunks read
    std::int64_t ix_chunks = 0;        // "ixNN" chunks read
    std::int64_t keys_from_idx1 = 0;   // stream chunks an idx1 entry flagged
    std::int64_t keys_from_ix = 0;     // stream chunks an ixNN entry flagged
    std::int64_t truncated_chunks = 0; // stream chunks cut off, not listed
    std::vector<std::int64_t> truncated_of_stream = std::vector<std::int64_t>(100);  // the same by NN
    std::int64_t skipped_bytes = 0;    // of the walk
    std::int64_t resyncs = 0;          // of the walk
    int read_error = 0;                // the source's first errno
};

// Limits of what is kept besides the chunk list.
constexpr std::size_t max_header_copies = 16;
constexpr std::size_t max_streams_per_header = 100;
constexpr std::size_t max_format_bytes = std::size_t{1} << 20;
constexpr std::size_t max_super_index_entries = 1 << 16;

avi_knowledge gather_avi_knowledge(byte_source& source);
