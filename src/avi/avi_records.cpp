/*
 * Converts AVI header records to and from little-endian bytes at fixed offsets. Two functions
 * serialise the writer's video and audio formats into strf bodies; four parsers read chunk
 * payloads into records. Each parser also sets the record's present count, capped at full_size,
 * and the has_ functions depend on it to tell stored fields from ones the payload was too short to
 * hold.
 */
#include "avi/avi_records.h"

#include <algorithm>
#include <cstring>

#include "base/little_endian.h"

std::vector<unsigned char> video_format_bytes(const avi_video_format& f) {
    std::vector<unsigned char> b(40);
    put_le32(&b[0], f.header_size);
    put_le32(&b[4], f.width);
    put_le32(&b[8], f.height);
    put_le16(&b[12], f.planes);
    put_le16(&b[14], f.bit_count);
    put_le32(&b[16], f.compression);
    put_le32(&b[20], f.image_size);
    put_le32(&b[24], f.x_pels_per_meter);
    put_le32(&b[28], f.y_pels_per_meter);
    put_le32(&b[32], f.colors_used);
    put_le32(&b[36], f.colors_important);
    return b;
}

std::vector<unsigned char> audio_format_bytes(const avi_audio_format& f) {
    // cb_size is stored as given, but the extra bytes it counts are not appended, so the result
    // stays 18 bytes long.
    std::vector<unsigned char> b(18);
    put_le16(&b[0], f.format_tag);
    put_le16(&b[2], f.channels);
    put_le32(&b[4], f.samples_per_sec);
    put_le32(&b[8], f.avg_bytes_per_sec);
    put_le16(&b[12], f.block_align);
    put_le16(&b[14], f.bits_per_sample);
    put_le16(&b[16], f.cb_size);
    return b;
}

std::uint16_t wave_format_record::real_format_tag() const {
    // Sub-format bytes 01 00 give tag 1. A 0xFFFE record with fewer than 22 extra bytes is not
    // marked extensible and reports 0xFFFE itself.
    if (extensible) return get_le16(sub_format);
    return format_tag;
}

main_header_record parse_main_header(const unsigned char* data, std::size_t length) {
    le_fields f(data, length);
    main_header_record m;
    m.micro_sec_per_frame = f.u32(0);
    m.max_bytes_per_sec = f.u32(4);
    m.padding_granularity = f.u32(8);
    m.flags = f.u32(12);
    m.total_frames = f.u32(16);
    m.initial_frames = f.u32(20);
    m.streams = f.u32(24);
    m.suggested_buffer_size = f.u32(28);
    m.width = f.u32(32);
    m.height = f.u32(36);
    // The reserved bytes do not count: a 56-byte payload gives 40.
    m.present = std::min(f.length, main_header_record::full_size);
    return m;
}

stream_header_record parse_stream_header(const unsigned char* data, std::size_t length) {
    le_fields f(data, length);
    stream_header_record h;
    f.chars(0, h.type);
    f.chars(4, h.handler);
    h.flags = f.u32(8);
    // Two 16-bit fields here, where the writer's record has one 32-bit priority.
    h.priority = f.u16(12);
    h.language = f.u16(14);
    h.initial_frames = f.u32(16);
    h.scale = f.u32(20);
    h.rate = f.u32(24);
    h.start = f.u32(28);
    h.length = f.u32(32);
    h.suggested_buffer_size = f.u32(36);
    h.quality = f.u32(40);
    h.sample_size = f.u32(44);
    h.frame_left = f.s16(48);
    h.frame_top = f.s16(50);
    h.frame_right = f.s16(52);
    h.frame_bottom = f.s16(54);
    h.present = std::min(f.length, stream_header_record::full_size);
    return h;
}

bitmap_info_record parse_bitmap_info(const unsigned char* data, std::size_t length) {
    le_fields f(data, length);
    bitmap_info_record b;
    b.header_size = f.u32(0);
    b.width = f.s32(4);
    b.height = f.s32(8);
    b.planes = f.u16(12);
    b.bit_count = f.u16(14);
    f.chars(16, b.compression);
    b.image_size = f.u32(20);
    b.x_pels_per_meter = f.s32(24);
    b.y_pels_per_meter = f.s32(28);
    b.colors_used = f.u32(32);
    b.colors_important = f.u32(36);
    b.present = std::min(f.length, bitmap_info_record::full_size);
    // The payload's length decides what is extra, not the stored header_size: 48 bytes leave 8.
    if (f.length > bitmap_info_record::full_size) {
        b.extra.assign(data + bitmap_info_record::full_size, data + f.length);
    }
    return b;
}

wave_format_record parse_wave_format(const unsigned char* data, std::size_t length) {
    le_fields f(data, length);
    wave_format_record w;
    w.format_tag = f.u16(0);
    w.channels = f.u16(2);
    w.samples_per_sec = f.u32(4);
    w.avg_bytes_per_sec = f.u32(8);
    w.block_align = f.u16(12);
    w.bits_per_sample = f.u16(14);
    w.extra_size = f.u16(16);
    w.present = std::min(f.length, wave_format_record::full_size);
    if (f.length > wave_format_record::full_size) {
        // Bounded by both the payload and the stored count: 30 bytes with extra_size 22 keep 12,
        // with extra_size 4 only 4.
        std::size_t n = std::min<std::size_t>(f.length - wave_format_record::full_size, w.extra_size);
        w.extra.assign(data + wave_format_record::full_size, data + wave_format_record::full_size + n);
    }
    // Tests the bytes actually kept, not extra_size. The 22 are 2 for valid bits, 4 for the
    // channel mask and 16 for the sub-format, so the copy from offset 6 ends exactly at 22.
    if (w.format_tag == 0xFFFE && w.extra.size() >= 22) {
        le_fields x(w.extra.data(), w.extra.size());
        w.extensible = true;
        w.valid_bits_per_sample = x.u16(0);
        w.channel_mask = x.u32(2);
        std::memcpy(w.sub_format, w.extra.data() + 6, 16);
    }
    return w;
}

