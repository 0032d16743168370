#include "rebuild/frame_check.h"

#include <cstring>

namespace {

bool is_zero_block(const unsigned char* p, std::size_t n) {
    // Word by word; real data fails on the first.
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w != 0) return false;
    }
    for (std::size_t i = n - n % 8; i < n; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

bool compressed_codec(video_codec c) {
    return c == video_codec::mpeg4_part2 || c == video_codec::h264 || c == video_codec::mjpeg ||
           c == video_codec::dv;
}

}  // namespace

std::size_t first_zero_run(const unsigned char* data, std::size_t size, std::size_t at_least, std::size_t* start) {
    // Any run of at_least zeros covers a whole block of at_least / 2 bytes
    // that starts at a multiple of at_least / 2.
    const std::size_t step = at_least / 2 > 0 ? at_least / 2 : 1;
    for (std::size_t at = 0; at + step <= size; at += step) {
        if (!is_zero_block(data + at, step)) continue;
        std::size_t begin = at;
        while (begin > 0 && data[begin - 1] == 0) --begin;
        std::size_t end = at + step;
        while (end < size && data[end] == 0) ++end;
        if (end - begin >= at_least) {
            if (start != nullptr) *start = begin;
            return end - begin;
        }
        // Go on at the first block behind this run.
        at = (end + step - 1) / step * step - step;
    }
    return 0;
}

frame_check check_video_frame(video_codec codec, const unsigned char* data, std::size_t size, key_flag indexed,
                              bool loose_end) {
    frame_check r;
    if (size == 0) {
        r.verdict = frame_verdict::empty;
        r.key = indexed == key_flag::key;
        return r;
    }
    frame_kind kind = video_frame_kind(codec, data, size);
    if (compressed_codec(codec)) {
        if (kind == frame_kind::unknown) {
            r.verdict = frame_verdict::no_frame;
            return r;
        }
        std::size_t start = 0;
        std::size_t run = first_zero_run(data, size, zero_run_limit, &start);
        // A JPEG picture ends with EOI (FF D9); cameras pad behind it.
        bool jpeg_padding = codec == video_codec::mjpeg && start + run == size && start >= 2 &&
                            data[start - 2] == 0xFF && data[start - 1] == 0xD9;
        bool cut_by_zeros = loose_end && data[size - 1] == 0 && !jpeg_padding;
        if ((run > 0 && !jpeg_padding) || cut_by_zeros) {
            r.verdict = frame_verdict::damaged;
            return r;
        }
    }
    if (indexed != key_flag::unknown) {
        r.key = indexed == key_flag::key;
    } else {
        r.key_from_bitstream = true;
        r.key = kind == frame_kind::key || (kind == frame_kind::unknown && !compressed_codec(codec));
    }
    return r;
}
