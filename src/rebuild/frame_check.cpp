#include "rebuild/frame_check.h"

#include <algorithm>
#include <cstring>

#include "base/zero_bytes.h"
#include "rebuild/jpeg_scan.h"

namespace {


// Whether a JPEG picture (or two, the fields of an interlaced one) is
// whole by its own syntax: from SOI each marker
// segment by its length (zeros inside APPn, COM or tables are data), a
// scan header, its entropy-coded data up to the next marker (zeros there
// are data too: a black picture's is almost nothing else), and so on to
// EOI, behind which only zero padding may follow. Damage shows where the
// syntax breaks: no marker where one must be, a segment that runs past
// the frame, no EOI.
bool whole_jpeg(const unsigned char* d, std::size_t size) {
    if (size < 4 || d[0] != 0xFF || d[1] != 0xD8) return false;
    std::size_t at = 2;
    bool scanned = false;
    while (at + 2 <= size) {
        if (d[at] != 0xFF) return false;
        unsigned char m = d[at + 1];
        if (m == 0xFF) {  // fill bytes before a marker
            ++at;
            continue;
        }
        if (m == 0xD9) {
            // EOI. An interlaced picture holds a second image, one field
            // each; behind the last only zero padding may follow.
            if (!scanned) return false;
            at += 2;
            if (at + 2 <= size && d[at] == 0xFF && d[at + 1] == 0xD8) {
                at += 2;
                scanned = false;
                continue;
            }
            return all_zero_bytes(d + at, size - at);
        }
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {  // TEM, RSTn: no length
            at += 2;
        } else {
            if (at + 4 > size) return false;
            std::size_t length = static_cast<std::size_t>(d[at + 2]) << 8 | d[at + 3];
            if (length < 2 || at + 2 + length > size) return false;
            at += 2 + length;
            if (m != 0xDA) continue;
            scanned = true;
        }
        // Entropy-coded data after a scan header or a restart marker runs
        // to the next marker: 0xFF followed by neither a stuffed zero nor
        // a restart marker.
        if (!scanned) continue;
        at = jpeg_marker_from(d, at, size);
        if (at + 1 >= size) return false;
    }
    return false;
}

// Whether a JPEG picture that is whole by its markers holds a zeroed
// piece inside its entropy-coded data: only a picture with a run of
// zero_run_limit zeros anywhere is read by its Huffman codes, which
// leaves the cost of the reading to pictures that may be holed (and black
// ones). The zeros are the damage only where the reading breaks behind
// their start: a picture whose codes break before them is one this
// reading does not follow (an encoder's quirk, tables it implies that are
// not the typical ones), and is kept, as one it cannot judge is.
bool holed_jpeg_scan(const unsigned char* d, std::size_t size) {
    std::size_t zeros_at = 0;
    if (first_zero_run(d, size, zero_run_limit, &zeros_at) == 0) return false;
    std::size_t broken_at = 0;
    return read_jpeg_scans(d, size, &broken_at) == jpeg_scan_verdict::broken && broken_at > zeros_at;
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
        if (!all_zero_bytes(data + at, step)) continue;
        std::size_t begin = at;
        while (begin > 0 && data[begin - 1] == 0) --begin;
        std::size_t end = at + step;
        end += leading_zero_bytes(data + end, size - end);
        if (end - begin >= at_least) {
            if (start != nullptr) *start = begin;
            return end - begin;
        }
        // Go on at the first block behind this run.
        at = (end + step - 1) / step * step - step;
    }
    return 0;
}

namespace {

// JPEG and DV as check_video_frame reads them; MPEG-4 Part 2 and H.264
// read strictly as well.
bool whole_by_strict_syntax(video_codec codec, const unsigned char* data, std::size_t size) {
    if (!compressed_codec(codec)) return false;
    return (codec != video_codec::mpeg4_part2 && codec != video_codec::h264) ||
           frame_syntax_fit(codec, data, size, size, nullptr, 0) != syntax_fit::none;
}

}  // namespace

bool whole_before_noise(video_codec codec, const unsigned char* data, std::size_t size) {
    if (!whole_by_strict_syntax(codec, data, size)) return false;
    // NNdc, NNdb, NNwb: another chunk's header.
    for (std::size_t i = 0; i + 4 <= size; ++i) {
        if (data[i + 2] != 'd' && data[i + 2] != 'w') continue;
        chunk_class kind;
        int stream = -1;
        if (classify_chunk_id(data + i, false, kind, stream) &&
            (kind == chunk_class::video_frame || kind == chunk_class::audio))
            return false;
    }
    return true;
}

bool whole_without_header(video_codec codec, const unsigned char* data, std::size_t size) {
    if ((codec == video_codec::mpeg4_part2 || codec == video_codec::h264) &&
        !(size >= 4 && data[0] == 0 && data[1] == 0 && (data[2] == 1 || (data[2] == 0 && data[3] == 1))))
        return false;
    return whole_by_strict_syntax(codec, data, size);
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
        if (codec == video_codec::mjpeg || codec == video_codec::dv) {
            const bool whole = codec == video_codec::mjpeg ? whole_jpeg(data, size) && !holed_jpeg_scan(data, size)
                                                           : dif_blocks_in_order(data, size, size);
            if (!whole) {
                r.verdict = frame_verdict::damaged;
                return r;
            }
        } else {
            std::size_t start = 0;
            std::size_t run = first_zero_run(data, size, zero_run_limit, &start);
            // H.264 in start code form may end in zero bytes, and MPEG-4
            // Part 2 frames in zero stuffing: zeros that run to the end of
            // a chunk whose end a header confirms are no damage.
            const bool trailing = run > 0 && start + run == size && !loose_end &&
                                  (codec == video_codec::h264 || codec == video_codec::mpeg4_part2) &&
                                  first_zero_run(data, start, zero_run_limit, nullptr) == 0;
            bool cut_by_zeros = loose_end && data[size - 1] == 0;
            if ((run > 0 && !trailing) || cut_by_zeros) {
                r.verdict = frame_verdict::damaged;
                return r;
            }
        }
    }
    // MPEG-4 Part 2 says of every VOP whether it is intra coded: where an
    // index says otherwise, the bitstream is right.
    const bool told_by_vop = codec == video_codec::mpeg4_part2 && (kind == frame_kind::key || kind == frame_kind::delta);
    if (indexed != key_flag::unknown && !(told_by_vop && (indexed == key_flag::key) != (kind == frame_kind::key))) {
        r.key = indexed == key_flag::key;
    } else {
        r.key_from_bitstream = true;
        r.key = kind == frame_kind::key || (kind == frame_kind::unknown && !compressed_codec(codec));
    }
    return r;
}
