#include "rebuild/video_probe.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "base/zero_bytes.h"
#include "rebuild/bit_reader.h"

namespace {

// How far into a frame video_frame_kind looks for the picture header. The
// headers that may precede it (sequence headers, encoder signatures, SEI)
// take a few hundred bytes.
constexpr std::size_t kind_scan_limit = 16384;

// A frame's first start code may follow a few zero bytes of stuffing.
constexpr std::size_t max_leading_zeros = 8;

void set_ratio(std::uint32_t num, std::uint32_t den, std::uint32_t& out_num, std::uint32_t& out_den) {
    std::uint64_t g = std::gcd(std::uint64_t{num}, std::uint64_t{den});
    if (g == 0) return;
    out_num = static_cast<std::uint32_t>(num / g);
    out_den = static_cast<std::uint32_t>(den / g);
}

bool same_code(const char a[4], const char* b) {
    for (int i = 0; i < 4; ++i) {
        char x = a[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (x != b[i]) return false;
    }
    return true;
}

void set_fourcc(video_props& props, video_codec found, const char* code) {
    if (props.fourcc[0] != '\0' && codec_from_fourcc(props.fourcc) == found) return;
    std::memcpy(props.fourcc, code, 4);
    props.fourcc[4] = '\0';
}

// The index just past the next 00 00 01 that starts at or after `from`
// and before `limit`, or 0 where there is none. The start code's value is
// the byte at the returned index (when that is below size).
std::size_t next_start_code(const unsigned char* d, std::size_t limit, std::size_t from) {
    std::size_t i = from + 2;
    while (i < limit) {
        const void* hit = std::memchr(d + i, 0x01, limit - i);
        if (hit == nullptr) return 0;
        i = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - d);
        if (d[i - 1] == 0 && d[i - 2] == 0) return i + 1;
        ++i;
    }
    return 0;
}

// The first start code when the frame opens with one (after at most a few
// zero bytes); 0 otherwise.
std::size_t opening_start_code(const unsigned char* d, std::size_t size) {
    std::size_t zeros = 0;
    while (zeros < size && zeros < max_leading_zeros + 2 && d[zeros] == 0) ++zeros;
    if (zeros < 2 || zeros >= size || d[zeros] != 0x01) return 0;
    return zeros + 1;
}

// ---- MPEG-4 Part 2 ------------------------------------------------------

constexpr unsigned char vos_code = 0xB0, user_data_code = 0xB2, gov_code = 0xB3, vo_code = 0xB5,
                        vop_code = 0xB6;

int time_increment_bits(std::uint32_t resolution) {
    int n = 1;
    while (n < 16 && (std::uint32_t{1} << n) < resolution) ++n;
    return n;
}

struct vol_fields {
    std::uint32_t resolution = 0, fixed_increment = 0;
    std::int32_t width = 0, height = 0;
    std::uint32_t par_num = 0, par_den = 0;
    // What a VOP header is read with.
    std::uint32_t shape = 0, sprite = 0, quant_bits = 5;
    bool interlaced = false, reduced_resolution = false;
    // The layer's syntax read to its end, the stuffing to the next start
    // code included (where it has no parts past those understood here:
    // complexity estimation, scalability, grey-scale shape).
    bool full = false;
};

// Reads an optional quantiser matrix: up to 64 values, a zero ending it early.
void skip_quant_matrix(bit_reader& in) {
    for (int i = 0; i < 64 && !in.overrun; ++i) {
        if (in.bits(8) == 0) break;
    }
}

// The VOL's fields behind the picture size, to its stuffing; `in` stands
// just behind the size's marker bit.
bool parse_vol_rest(bit_reader& in, std::uint32_t verid, vol_fields& out) {
    if (out.shape == 2) return !in.overrun;  // binary only: no texture fields follow
    out.interlaced = in.bit() != 0;
    in.skip(1);  // obmc_disable
    out.sprite = in.bits(verid == 1 ? 1 : 2);
    if (out.sprite == 1 || out.sprite == 2) {
        if (out.sprite != 2) {  // static sprite: its size and place, each with a marker
            for (int i = 0; i < 4; ++i) {
                in.skip(13);
                if (in.bit() != 1) return false;
            }
        }
        in.skip(6 + 2 + 1);  // warping points, accuracy, brightness change
        if (out.sprite != 2) in.skip(1);  // low_latency_sprite_enable
    } else if (out.sprite == 3) {
        return false;
    }
    if (verid != 1 && out.shape != 0) in.skip(1);  // sadct_disable
    if (in.bit()) {                                // not_8_bit
        out.quant_bits = in.bits(4);
        in.skip(4);  // bits_per_pixel
        if (out.quant_bits < 3 || out.quant_bits > 9) return false;
    }
    if (out.shape == 3) return !in.overrun;  // grey-scale shape: not read further
    if (in.bit()) {                          // quant_type
        if (in.bit()) skip_quant_matrix(in);
        if (in.bit()) skip_quant_matrix(in);
    }
    if (verid != 1) in.skip(1);  // quarter_sample
    if (!in.bit()) return !in.overrun;  // complexity_estimation_disable: an estimation header follows
    in.skip(1);                         // resync_marker_disable
    if (in.bit()) in.skip(1);           // data_partitioned, reversible_vlc
    if (verid != 1) {
        if (in.bit()) in.skip(3);  // newpred_enable, its message and segment types
        out.reduced_resolution = in.bit() != 0;
    }
    if (in.bit()) return !in.overrun;  // scalability: not read further
    // next_start_code(): a zero, then ones to the byte's end, then only
    // zero bytes to the next start code.
    if (in.bit() != 0) return false;
    while ((in.pos & 7) != 0) {
        if (in.bit() != 1) return false;
    }
    while (in.bits_left() > 0) {
        if (in.bits(8) != 0) return false;
    }
    out.full = !in.overrun;
    return !in.overrun;
}

// The video_object_layer() syntax up to the picture size; p points just
// past the start code value.
bool parse_vol(const unsigned char* p, std::size_t n, vol_fields& out) {
    bit_reader in{p, n};
    in.skip(1);   // random_accessible_vol
    in.skip(8);   // video_object_type_indication
    std::uint32_t verid = 1;
    if (in.bit()) {
        verid = in.bits(4);
        in.skip(3);  // video_object_layer_priority
    }
    static const std::uint8_t aspect[6][2] = {{0, 0}, {1, 1}, {12, 11}, {10, 11}, {16, 11}, {40, 33}};
    std::uint32_t aspect_info = in.bits(4);
    if (aspect_info >= 1 && aspect_info <= 5) {
        out.par_num = aspect[aspect_info][0];
        out.par_den = aspect[aspect_info][1];
    } else if (aspect_info == 15) {
        out.par_num = in.bits(8);
        out.par_den = in.bits(8);
        if (out.par_num == 0 || out.par_den == 0) out.par_num = out.par_den = 0;
    }
    if (in.bit()) {      // vol_control_parameters
        in.skip(2 + 1);  // chroma_format, low_delay
        if (in.bit()) in.skip(79);  // vbv_parameters: bit rate, buffer size, occupancy and markers
    }
    std::uint32_t shape = in.bits(2);
    out.shape = shape;
    if (shape == 3 && verid != 1) in.skip(4);  // video_object_layer_shape_extension
    if (in.bit() != 1) return false;
    out.resolution = in.bits(16);
    if (in.bit() != 1 || out.resolution == 0) return false;
    if (in.bit()) {  // fixed_vop_rate
        out.fixed_increment = in.bits(time_increment_bits(out.resolution));
        if (out.fixed_increment == 0) return false;
    }
    if (shape == 0) {  // rectangular: the picture size follows
        if (in.bit() != 1) return false;
        out.width = static_cast<std::int32_t>(in.bits(13));
        if (in.bit() != 1) return false;
        out.height = static_cast<std::int32_t>(in.bits(13));
        if (in.bit() != 1 || out.width == 0 || out.height == 0) return false;
    }
    if (in.overrun) return false;
    // The rest says how VOPs are read, and whether the header is whole;
    // what came so far stands either way.
    bit_reader rest = in;
    vol_fields more = out;
    if (parse_vol_rest(rest, verid, more)) out = more;
    return true;
}

// Whether a VOP header reads as the layer says: its coding type, the time
// stamp's markers around an increment below the resolution and, for a
// coded rectangular VOP of a layer header read whole, a quantiser that is
// not zero and motion vector ranges that are not zero. p points just past the start code value.
bool vop_fits(const unsigned char* p, std::size_t n, const vol_fields& vol) {
    bit_reader in{p, n};
    const std::uint32_t type = in.bits(2);  // I, P, B, S
    if (type == 3 && vol.sprite == 0) return false;
    int seconds = 0;
    while (in.bit() == 1 && !in.overrun) {
        if (++seconds > 60) return false;
    }
    if (in.bit() != 1) return false;
    if (in.bits(time_increment_bits(vol.resolution)) >= vol.resolution) return false;
    if (in.bit() != 1) return false;
    if (in.bit() == 0) return !in.overrun;  // vop_coded: nothing more
    // The fields behind it depend on the layer header's later parts.
    if (!vol.full || vol.shape != 0 || vol.reduced_resolution || type == 3) return !in.overrun;
    if (type == 1) in.skip(1);  // vop_rounding_type
    in.skip(3);                 // intra_dc_vlc_thr
    if (vol.interlaced) in.skip(2);
    if (in.bits(static_cast<int>(vol.quant_bits)) == 0) return false;
    if (type != 0 && in.bits(3) == 0) return false;  // vop_fcode_forward
    if (type == 2 && in.bits(3) == 0) return false;  // vop_fcode_backward
    return !in.overrun;
}

bool starts_with(const unsigned char* p, std::size_t n, const char* text) {
    std::size_t len = std::strlen(text);
    return n >= len && std::memcmp(p, text, len) == 0;
}

const char* encoder_fourcc(const unsigned char* p, std::size_t n) {
    if (starts_with(p, n, "XviD")) return "XVID";
    if (starts_with(p, n, "DivX")) return n > 4 && p[4] == '4' ? "DIVX" : "DX50";
    if (starts_with(p, n, "Lavc") || starts_with(p, n, "FFmpeg")) return "FMP4";
    return nullptr;
}

bool probe_mpeg4(const unsigned char* d, std::size_t size, bool told, video_props& props) {
    std::size_t at = opening_start_code(d, size);
    if (at == 0) return false;
    bool system_code = false;  // a code H.264 cannot have (its forbidden bit set)
    bool have_vol = false;
    vol_fields vol;
    const char* signature = nullptr;
    while (at != 0 && at < size) {
        unsigned char code = d[at];
        std::size_t next = next_start_code(d, size, at + 1);
        std::size_t end = next != 0 ? next - 3 : size;
        if (code >= 0x20 && code <= 0x2F && !have_vol) {
            if (!parse_vol(d + at + 1, end - at - 1, vol)) return false;
            have_vol = true;
        } else if (code == user_data_code) {
            system_code = true;
            if (signature == nullptr) signature = encoder_fourcc(d + at + 1, end - at - 1);
        } else if (code == vos_code || code == vo_code || code == gov_code) {
            system_code = true;
        } else if (code == vop_code) {
            system_code = true;
            break;  // sequence headers come before the first VOP
        } else if (code > 0x2F) {
            return false;  // a start code of some other format
        }
        at = next;
    }
    if (!system_code && !(told && have_vol)) return false;
    props.codec = video_codec::mpeg4_part2;
    set_fourcc(props, video_codec::mpeg4_part2, signature != nullptr ? signature : "XVID");
    if (have_vol) {
        props.time_resolution = vol.resolution;
        if (vol.width != 0) {
            props.width = vol.width;
            props.height = vol.height;
        }
        if (vol.fixed_increment != 0) set_ratio(vol.resolution, vol.fixed_increment, props.rate_num, props.rate_den);
        if (vol.par_num != 0) set_ratio(vol.par_num, vol.par_den, props.par_num, props.par_den);
        props.source = "MPEG-4 VOL header";
    }
    return true;
}

// Whether any of the `size` bytes at d, 4 to 16 of them, is zero: every
// start code opens with two. Four loads of 4 bytes that may overlap
// cover them, with no branch on the size.
bool holds_zero_byte(const unsigned char* d, std::size_t size) {
    // At 0, step, last - step and last: no gap for a step of at most 4.
    const std::size_t last = size - 4, step = (last + 2) / 3;
    std::uint32_t w[4];
    std::memcpy(&w[0], d, 4);
    std::memcpy(&w[1], d + step, 4);
    std::memcpy(&w[2], d + last - step, 4);
    std::memcpy(&w[3], d + last, 4);
    const std::uint64_t a = w[0] | std::uint64_t{w[1]} << 32, b = w[2] | std::uint64_t{w[3]} << 32;
    constexpr std::uint64_t ones = 0x0101010101010101u;
    return (((a - ones) & ~a) | ((b - ones) & ~b)) & (ones << 7);
}

frame_kind mpeg4_kind(const unsigned char* d, std::size_t size) {
    // A start code is 3 bytes and its value a fourth: a frame of fewer
    // holds no picture header. One of a few bytes without a zero byte
    // holds no start code.
    if (size < 4) return frame_kind::empty;
    if (size <= 16 && !holds_zero_byte(d, size)) return size <= 8 ? frame_kind::empty : frame_kind::unknown;
    std::size_t limit = std::min(size, kind_scan_limit);
    for (std::size_t at = next_start_code(d, limit, 0); at != 0; at = next_start_code(d, limit, at + 1)) {
        if (at >= size || d[at] != vop_code) continue;
        if (at + 1 >= size) return frame_kind::unknown;
        // A VOP that codes nothing ends after its time stamp, vop_coded = 0
        // and stuffing: a few bytes. A coded VOP carries at least its
        // quantiser and one bit per macroblock. Zero bytes after it are
        // padding.
        std::size_t window = std::min(size, at + 1 + 16);
        std::size_t next = next_start_code(d, window, at + 1);
        std::size_t end = next != 0 ? next - 3 : window;
        bool whole = next != 0 || window == size;
        while (end > at + 1 && d[end - 1] == 0) --end;
        if (whole && end - (at + 1) <= 4) return frame_kind::empty;
        return (d[at + 1] >> 6) == 0 ? frame_kind::key : frame_kind::delta;  // I; P, B or S
    }
    return size <= 8 ? frame_kind::empty : frame_kind::unknown;
}

// ---- H.264 --------------------------------------------------------------

// Walks a frame's NAL units, either after Annex B start codes or after
// 4-byte big-endian lengths (as in files converted from MP4).
struct nal_walker {
    const unsigned char* d;
    std::size_t size;
    std::size_t limit;  // Annex B: start codes are looked for below this
    bool lengths = false;
    std::size_t pos = 0;  // of the next NAL unit's header byte; 0 when done
};

bool begin_nals(nal_walker& w) {
    std::size_t at = opening_start_code(w.d, w.size);
    if (at != 0) {
        w.pos = at;
        return at < w.size;
    }
    if (w.size < 5) return false;
    std::uint32_t len = static_cast<std::uint32_t>(w.d[0]) << 24 | static_cast<std::uint32_t>(w.d[1]) << 16 |
                        static_cast<std::uint32_t>(w.d[2]) << 8 | w.d[3];
    if (len == 0 || len > w.size - 4 || (w.d[4] & 0x80) != 0) return false;
    w.lengths = true;
    w.pos = 4;
    return true;
}

bool next_nal(nal_walker& w, const unsigned char*& nal, std::size_t& n) {
    if (w.pos == 0 || w.pos >= w.size) return false;
    std::size_t start = w.pos;
    std::size_t end;
    if (w.lengths) {
        std::size_t len_at = start - 4;
        std::uint32_t len = static_cast<std::uint32_t>(w.d[len_at]) << 24 |
                            static_cast<std::uint32_t>(w.d[len_at + 1]) << 16 |
                            static_cast<std::uint32_t>(w.d[len_at + 2]) << 8 | w.d[len_at + 3];
        if (len == 0 || len > w.size - start) return false;
        end = start + len;
        w.pos = end + 4 <= w.size - 1 ? end + 4 : 0;
        if (w.pos != 0) {
            std::uint32_t next_len = static_cast<std::uint32_t>(w.d[end]) << 24 |
                                     static_cast<std::uint32_t>(w.d[end + 1]) << 16 |
                                     static_cast<std::uint32_t>(w.d[end + 2]) << 8 | w.d[end + 3];
            if (next_len == 0 || next_len > w.size - w.pos) w.pos = 0;
        }
    } else {
        std::size_t next = next_start_code(w.d, w.limit, start);
        end = next != 0 ? next - 3 : w.size;
        while (end > start && w.d[end - 1] == 0) --end;  // a zero_byte before the next start code
        w.pos = next;
    }
    nal = w.d + start;
    n = end - start;
    return n > 0;
}

bool plausible_nal_type(unsigned type) { return type >= 1 && type <= 21 && !(type >= 16 && type <= 18); }

struct sps_fields {
    std::int32_t width = 0, height = 0;
    std::uint32_t rate_num = 0, rate_den = 0;
    std::uint32_t par_num = 0, par_den = 0;
    // What a slice header is read with.
    std::uint32_t id = 0, chroma_format = 1;
    bool separate_planes = false, frame_mbs_only = true, delta_pic_order_always_zero = false;
    int frame_num_bits = 0, poc_lsb_bits = 0;
    std::uint32_t poc_type = 0, pic_size_mbs = 0;
    // The whole syntax read, VUI and all, up to its trailing bits.
    bool full = false;
};

// Whether the bits from `in`'s position are rbsp_trailing_bits(): a one,
// then zeros to the end of the data.
bool at_trailing_bits(bit_reader& in) {
    if (in.overrun || in.bit() != 1) return false;
    while (in.bits_left() > 0) {
        if (in.bit() != 0) return false;
    }
    return !in.overrun;
}

// hrd_parameters() of the VUI.
void skip_hrd(bit_reader& in) {
    std::uint32_t count = in.ue() + 1;  // cpb_cnt_minus1
    if (count > 32) {
        in.overrun = true;
        return;
    }
    in.skip(8);  // bit_rate_scale, cpb_size_scale
    for (std::uint32_t i = 0; i < count && !in.overrun; ++i) {
        in.ue();
        in.ue();
        in.skip(1);
    }
    in.skip(20);  // the four delay and offset lengths
}

void skip_scaling_list(bit_reader& in, int entries) {
    std::int32_t last = 8, next = 8;
    for (int j = 0; j < entries && !in.overrun; ++j) {
        if (next != 0) {
            std::int32_t delta = in.se();
            next = ((last + delta) % 256 + 256) % 256;
        }
        if (next != 0) last = next;
    }
}

// seq_parameter_set_rbsp() up to the VUI timing; p points just past the
// NAL header byte, with emulation prevention removed.
bool parse_sps(const unsigned char* p, std::size_t n, sps_fields& out) {
    bit_reader in{p, n};
    std::uint32_t profile = in.bits(8);
    in.skip(8);  // constraint flags
    in.skip(8);  // level_idc
    out.id = in.ue();
    if (out.id > 31) return false;  // seq_parameter_set_id
    std::uint32_t chroma_format = 1;
    bool separate_planes = false;
    switch (profile) {
        case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128:
        case 138: case 139: case 134: case 135: {
            chroma_format = in.ue();
            if (chroma_format > 3) return false;
            if (chroma_format == 3) separate_planes = in.bit() != 0;
            if (in.ue() > 6 || in.ue() > 6) return false;  // bit depths minus 8
            in.skip(1);  // qpprime_y_zero_transform_bypass_flag
            if (in.bit()) {  // seq_scaling_matrix_present_flag
                int lists = chroma_format != 3 ? 8 : 12;
                for (int i = 0; i < lists; ++i)
                    if (in.bit()) skip_scaling_list(in, i < 6 ? 16 : 64);
            }
            break;
        }
        default: break;
    }
    out.chroma_format = chroma_format;
    out.separate_planes = separate_planes;
    const std::uint32_t frame_num_bits = in.ue() + 4;  // log2_max_frame_num_minus4
    if (frame_num_bits > 16) return false;
    out.frame_num_bits = static_cast<int>(frame_num_bits);
    std::uint32_t poc_type = in.ue();
    out.poc_type = poc_type;
    if (poc_type == 0) {
        const std::uint32_t lsb_bits = in.ue() + 4;  // log2_max_pic_order_cnt_lsb_minus4
        if (lsb_bits > 16) return false;
        out.poc_lsb_bits = static_cast<int>(lsb_bits);
    } else if (poc_type == 1) {
        out.delta_pic_order_always_zero = in.bit() != 0;
        in.se();
        in.se();
        std::uint32_t cycle = in.ue();
        if (cycle > 255) return false;
        for (std::uint32_t i = 0; i < cycle && !in.overrun; ++i) in.se();
    } else if (poc_type != 2) {
        return false;
    }
    if (in.ue() > 16) return false;  // max_num_ref_frames
    in.skip(1);                      // gaps_in_frame_num_value_allowed_flag
    std::uint32_t width_mbs = in.ue() + 1;
    std::uint32_t height_units = in.ue() + 1;
    bool frame_mbs_only = in.bit() != 0;
    if (!frame_mbs_only) in.skip(1);  // mb_adaptive_frame_field_flag
    in.skip(1);                       // direct_8x8_inference_flag
    if (width_mbs > 1024 || height_units > 1024) return false;  // beyond 16384 pixels
    std::uint32_t frame_height_mbs = height_units * (frame_mbs_only ? 1 : 2);
    out.frame_mbs_only = frame_mbs_only;
    out.pic_size_mbs = width_mbs * frame_height_mbs;
    std::int64_t width = width_mbs * 16, height = frame_height_mbs * 16;
    if (in.bit()) {  // frame_cropping_flag
        std::uint32_t array_type = separate_planes ? 0 : chroma_format;
        std::int64_t unit_x = 1, unit_y = frame_mbs_only ? 1 : 2;
        if (array_type == 1) unit_x = 2, unit_y *= 2;
        if (array_type == 2) unit_x = 2;
        std::int64_t left = in.ue(), right = in.ue(), top = in.ue(), bottom = in.ue();
        width -= (left + right) * unit_x;
        height -= (top + bottom) * unit_y;
        if (width <= 0 || height <= 0) return false;
    }
    out.width = static_cast<std::int32_t>(width);
    out.height = static_cast<std::int32_t>(height);
    if (in.overrun) return false;
    if (!in.bit()) {  // vui_parameters_present_flag
        out.full = at_trailing_bits(in);
        return true;
    }
    // The VUI is optional: what it holds is used when it reads whole.
    sps_fields vui = out;
    if (in.bit()) {  // aspect_ratio_info_present_flag
        static const std::uint8_t sar[17][2] = {{0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                                {24, 11}, {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                                {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};
        std::uint32_t idc = in.bits(8);
        if (idc >= 1 && idc <= 16) {
            vui.par_num = sar[idc][0];
            vui.par_den = sar[idc][1];
        } else if (idc == 255) {
            vui.par_num = in.bits(16);
            vui.par_den = in.bits(16);
        }
        if (vui.par_num == 0 || vui.par_den == 0) vui.par_num = vui.par_den = 0;
    }
    if (in.bit()) in.skip(1);  // overscan_info_present_flag, overscan_appropriate_flag
    if (in.bit()) {            // video_signal_type_present_flag
        in.skip(3 + 1);        // video_format, video_full_range_flag
        if (in.bit()) in.skip(24);  // colour primaries, transfer, matrix
    }
    if (in.bit()) {  // chroma_loc_info_present_flag
        in.ue();
        in.ue();
    }
    if (in.bit()) {  // timing_info_present_flag
        std::uint32_t units = in.bits(32);
        std::uint32_t scale = in.bits(32);
        // A frame lasts two ticks (one per field).
        if (units != 0 && scale != 0 && units <= 0x7FFFFFFFu) {
            set_ratio(scale, units * 2, vui.rate_num, vui.rate_den);
        }
        in.skip(1);  // fixed_frame_rate_flag
    }
    if (in.overrun) return true;
    out = vui;
    const bool nal_hrd = in.bit() != 0;
    if (nal_hrd) skip_hrd(in);
    const bool vcl_hrd = in.bit() != 0;
    if (vcl_hrd) skip_hrd(in);
    if (nal_hrd || vcl_hrd) in.skip(1);  // low_delay_hrd_flag
    in.skip(1);                          // pic_struct_present_flag
    if (in.bit()) {                      // bitstream_restriction_flag
        in.skip(1);                      // motion_vectors_over_pic_boundaries_flag
        for (int i = 0; i < 6; ++i) in.ue();  // the byte and bit limits, vector lengths, reorder, buffering
    }
    out.full = at_trailing_bits(in);
    return true;
}

struct pps_fields {
    std::uint32_t id = 0, sps_id = 0;
    bool bottom_field_pic_order = false, redundant_pic_cnt = false;
};

// Whether the bits from `in`'s position hold more than the trailing bits.
bool more_rbsp_data(const bit_reader& in) {
    std::size_t last = in.size;
    while (last > 0 && in.data[last - 1] == 0) --last;
    if (last == 0) return false;
    const unsigned char b = in.data[last - 1];
    int low = 0;
    while (((b >> low) & 1) == 0) ++low;
    const std::size_t one_at = (last - 1) * 8 + static_cast<std::size_t>(7 - low);  // the trailing one
    return in.pos < one_at;
}

// pic_parameter_set_rbsp(), whole, for the stream of `sps`.
bool parse_pps(const unsigned char* p, std::size_t n, const sps_fields& sps, pps_fields& out) {
    bit_reader in{p, n};
    out.id = in.ue();
    out.sps_id = in.ue();
    if (out.id > 255 || out.sps_id != sps.id) return false;
    in.skip(1);  // entropy_coding_mode_flag
    out.bottom_field_pic_order = in.bit() != 0;
    const std::uint32_t groups = in.ue() + 1;
    if (groups > 8) return false;
    if (groups > 1) {
        const std::uint32_t map_type = in.ue();
        if (map_type == 0) {
            for (std::uint32_t g = 0; g < groups; ++g) in.ue();
        } else if (map_type == 2) {
            for (std::uint32_t g = 0; g + 1 < groups; ++g) in.ue(), in.ue();
        } else if (map_type >= 3 && map_type <= 5) {
            in.skip(1);
            in.ue();
        } else if (map_type == 6) {
            const std::uint32_t units = in.ue() + 1;
            int id_bits = 0;
            while ((1u << id_bits) < groups) ++id_bits;
            if (units > sps.pic_size_mbs * 2 + 2) return false;
            in.skip(static_cast<std::size_t>(units) * static_cast<std::size_t>(id_bits));
        } else if (map_type != 1) {
            return false;
        }
    }
    if (in.ue() > 31 || in.ue() > 31) return false;  // num_ref_idx_l0/l1_default_active_minus1
    in.skip(1);                                      // weighted_pred_flag
    if (in.bits(2) > 2) return false;                // weighted_bipred_idc
    const std::int32_t qp = in.se(), qs = in.se(), chroma_offset = in.se();
    if (qp < -26 - 36 || qp > 25 || qs < -26 || qs > 25 || chroma_offset < -12 || chroma_offset > 12) return false;
    in.skip(2);  // deblocking_filter_control_present_flag, constrained_intra_pred_flag
    out.redundant_pic_cnt = in.bit() != 0;
    if (in.overrun) return false;
    if (more_rbsp_data(in)) {
        const bool transform_8x8 = in.bit() != 0;
        if (in.bit()) {  // pic_scaling_matrix_present_flag
            const int lists = 6 + (transform_8x8 ? (sps.chroma_format == 3 ? 6 : 2) : 0);
            for (int i = 0; i < lists; ++i)
                if (in.bit()) skip_scaling_list(in, i < 6 ? 16 : 64);
        }
        const std::int32_t second = in.se();
        if (second < -12 || second > 12) return false;
    }
    return at_trailing_bits(in);
}

// The start of slice_header() read against its parameter sets: the first
// macroblock inside the picture, a slice type, a known picture parameter
// set, and the frame number, field and order count fields as they say.
bool slice_fits(const unsigned char* p, std::size_t n, unsigned nal_type, const sps_fields& sps,
                const pps_fields* pps, std::size_t pps_count) {
    bit_reader in{p, n};
    if (in.ue() >= sps.pic_size_mbs) return false;  // first_mb_in_slice
    const std::uint32_t slice_type = in.ue();
    if (slice_type > 9) return false;
    const std::uint32_t pps_id = in.ue();
    const pps_fields* set = nullptr;
    for (std::size_t i = 0; i < pps_count; ++i)
        if (pps[i].id == pps_id) set = &pps[i];
    if (set == nullptr) return false;
    if (sps.separate_planes && in.bits(2) > 2) return false;  // colour_plane_id
    const std::uint32_t frame_num = in.bits(sps.frame_num_bits);
    const bool idr = nal_type == 5;
    // An IDR picture is intra coded, its frame number 0.
    if (idr && (frame_num != 0 || (slice_type % 5 != 2 && slice_type % 5 != 4))) return false;
    bool field = false;
    if (!sps.frame_mbs_only) {
        field = in.bit() != 0;
        if (field) in.skip(1);  // bottom_field_flag
    }
    if (idr && in.ue() > 65535) return false;  // idr_pic_id
    if (sps.poc_type == 0) {
        in.skip(static_cast<std::size_t>(sps.poc_lsb_bits));
        if (set->bottom_field_pic_order && !field) in.se();
    } else if (sps.poc_type == 1 && !sps.delta_pic_order_always_zero) {
        in.se();
        if (set->bottom_field_pic_order && !field) in.se();
    }
    if (set->redundant_pic_cnt && in.ue() > 127) return false;
    const std::uint32_t kind = slice_type % 5;  // 0 P, 1 B, 2 I, 3 SP, 4 SI
    if (kind == 1) in.skip(1);                 // direct_spatial_mv_pred_flag
    if ((kind == 0 || kind == 1 || kind == 3) && in.bit()) {  // num_ref_idx_active_override_flag
        if (in.ue() > 31) return false;
        if (kind == 1 && in.ue() > 31) return false;
    }
    return !in.overrun;
}

bool probe_h264(const unsigned char* d, std::size_t size, video_props& props) {
    nal_walker w{d, size, size};
    if (!begin_nals(w)) return false;
    const unsigned char* nal;
    std::size_t n;
    bool first = true, have_sps = false;
    sps_fields sps;
    while (next_nal(w, nal, n)) {
        if ((nal[0] & 0x80) != 0) return false;  // forbidden_zero_bit
        unsigned type = nal[0] & 0x1F;
        if (first && !plausible_nal_type(type)) return false;
        first = false;
        if (type == 7 && !have_sps) {
            unsigned char rbsp[512];
            std::size_t len = unescape_nal(nal + 1, n - 1, rbsp, sizeof rbsp);
            if (!parse_sps(rbsp, len, sps)) return false;
            have_sps = true;
        } else if (type == 1 || type == 5) {
            break;  // the picture's data; the parameter sets come before it
        }
    }
    if (first) return false;
    props.codec = video_codec::h264;
    set_fourcc(props, video_codec::h264, "H264");
    if (have_sps) {
        props.width = sps.width;
        props.height = sps.height;
        if (sps.rate_num != 0) {
            props.rate_num = sps.rate_num;
            props.rate_den = sps.rate_den;
        }
        if (sps.par_num != 0) set_ratio(sps.par_num, sps.par_den, props.par_num, props.par_den);
        props.source = "H.264 SPS";
    }
    return true;
}

// Whether an SEI NAL unit holds a recovery point message.
bool has_recovery_point(const unsigned char* nal, std::size_t n) {
    unsigned char rbsp[1024];
    std::size_t len = unescape_nal(nal + 1, n - 1, rbsp, sizeof rbsp);
    std::size_t i = 0;
    while (i < len && rbsp[i] != 0x80) {  // 0x80: the trailing bits
        std::uint32_t type = 0, payload = 0;
        while (i < len && rbsp[i] == 0xFF) type += 255, ++i;
        if (i >= len) return false;
        type += rbsp[i++];
        while (i < len && rbsp[i] == 0xFF) payload += 255, ++i;
        if (i >= len) return false;
        payload += rbsp[i++];
        if (type == 6) return true;
        i += payload;
    }
    return false;
}

frame_kind h264_kind(const unsigned char* d, std::size_t size) {
    nal_walker w{d, size, std::min(size, kind_scan_limit)};
    if (!begin_nals(w)) return frame_kind::unknown;
    const unsigned char* nal;
    std::size_t n;
    bool recovery = false;
    for (int count = 0; count < 64 && w.pos != 0 && w.pos < size; ++count) {
        // The header byte decides a slice without looking for its end.
        unsigned char header = d[w.pos];
        if ((header & 0x80) != 0) return frame_kind::unknown;
        unsigned type = header & 0x1F;
        if (type == 5) return frame_kind::key;
        if (type >= 1 && type <= 4) return recovery ? frame_kind::key : frame_kind::delta;
        if (!next_nal(w, nal, n)) break;
        if (type == 6 && !recovery) recovery = has_recovery_point(nal, n);
    }
    return frame_kind::unknown;
}

// ---- Motion JPEG --------------------------------------------------------

bool probe_mjpeg(const unsigned char* d, std::size_t size, video_props& props) {
    if (size < 4 || d[0] != 0xFF || d[1] != 0xD8) return false;
    std::size_t pos = 2;
    bool field_pair = false;
    while (pos + 4 <= size) {
        if (d[pos] != 0xFF) return false;
        while (pos < size && d[pos] == 0xFF) ++pos;  // fill bytes
        if (pos >= size) return false;
        unsigned char marker = d[pos++];
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
        if (marker == 0xD9 || marker == 0xDA || marker == 0x00) return false;  // EOI, SOS: no frame header
        if (pos + 2 > size) return false;
        std::size_t len = static_cast<std::size_t>(d[pos]) << 8 | d[pos + 1];
        if (len < 2 || len > size - pos) return false;
        const unsigned char* seg = d + pos + 2;
        std::size_t seg_len = len - 2;
        if (marker >= 0xC0 && marker <= 0xC3) {  // baseline, extended, progressive, lossless
            if (seg_len < 6) return false;
            std::int32_t height = seg[1] << 8 | seg[2];
            std::int32_t width = seg[3] << 8 | seg[4];
            if (width == 0 || seg[5] == 0) return false;
            props.codec = video_codec::mjpeg;
            set_fourcc(props, video_codec::mjpeg, "MJPG");
            props.width = width;
            // A frame of two fields holds two JPEG images of half height.
            if (height != 0) props.height = field_pair ? 2 * height : height;
            props.source = "JPEG SOF";
            return true;
        }
        // The AVI1 segment of capture cards: its first byte after the name
        // is the field polarity, non-zero for a frame of two fields.
        if (marker == 0xE0 && seg_len >= 5 && std::memcmp(seg, "AVI1", 4) == 0) field_pair = seg[4] != 0;
        pos += len;
    }
    return false;
}

// ---- DV -----------------------------------------------------------------

constexpr std::size_t dif_block = 80;
constexpr std::size_t dv525_frame = 10 * 150 * dif_block;  // 120000
constexpr std::size_t dv625_frame = 12 * 150 * dif_block;  // 144000

unsigned dif_section(const unsigned char* d, std::size_t block) { return d[block * dif_block] >> 5; }

constexpr std::size_t dif_sequence = 150 * dif_block;  // 12000 bytes

// The section type (SCT) and DIF block number (DBN) of block `b` of a DIF
// sequence: the header, two subcode blocks, three VAUX blocks, then nine
// times an audio block and 15 video blocks.
void dif_block_id(std::size_t b, unsigned& section, unsigned& number) {
    if (b == 0) {
        section = 0, number = 0;
    } else if (b < 3) {
        section = 1, number = static_cast<unsigned>(b - 1);
    } else if (b < 6) {
        section = 2, number = static_cast<unsigned>(b - 3);
    } else {
        const std::size_t k = b - 6;
        if (k % 16 == 0) {
            section = 3, number = static_cast<unsigned>(k / 16);
        } else {
            section = 4, number = static_cast<unsigned>(k / 16 * 15 + k % 16 - 1);
        }
    }
}


// The first DIF sequence's opening blocks: header, two subcode, three VAUX.
bool is_dif_frame_start(const unsigned char* d, std::size_t size) {
    if (size < 6 * dif_block) return false;
    if (dif_section(d, 0) != 0 || (d[1] >> 4) != 0 || d[2] != 0) return false;
    return dif_section(d, 1) == 1 && dif_section(d, 2) == 1 && dif_section(d, 3) == 2 &&
           dif_section(d, 4) == 2 && dif_section(d, 5) == 2;
}

bool probe_dv(const unsigned char* d, std::size_t size, video_props& props) {
    if (!is_dif_frame_start(d, size)) return false;
    bool system625 = (d[3] & 0x80) != 0;  // DSF
    std::size_t frame = system625 ? dv625_frame : dv525_frame;
    props.codec = video_codec::dv;
    if (size > 2 * frame) return true;  // the high-definition variants: sizes not described here
    set_fourcc(props, video_codec::dv, size > frame ? "dv50" : "dvsd");
    props.width = 720;
    props.height = system625 ? 576 : 480;
    if (system625) {
        props.rate_num = 25;
        props.rate_den = 1;
    } else {
        props.rate_num = 30000;
        props.rate_den = 1001;
    }
    // The VAUX source control pack (0x61) says whether the picture is 4:3
    // or 16:9; the pixel aspect follows from the picture size.
    for (std::size_t block = 3; block <= 5; ++block) {
        const unsigned char* b = d + block * dif_block;
        for (std::size_t pack = 0; pack < 15; ++pack) {
            const unsigned char* pk = b + 3 + pack * 5;
            if (pk[0] != 0x61) continue;
            unsigned display = pk[2] & 0x07;
            std::uint32_t dar_w = display == 0 ? 4 : display == 2 ? 16 : 0;
            std::uint32_t dar_h = display == 0 ? 3 : 9;
            if (dar_w != 0)
                set_ratio(dar_w * static_cast<std::uint32_t>(props.height), dar_h * 720u, props.par_num,
                          props.par_den);
            block = 6;
            break;
        }
    }
    props.source = "DV header";
    return true;
}

// ---- Strict reading of a frame's syntax ----------------------------------

// The MPEG-4 layer header that setup bytes hold, read whole.
bool setup_vol(const unsigned char* d, std::size_t size, vol_fields& vol) {
    for (std::size_t at = next_start_code(d, size, 0); at != 0 && at < size; at = next_start_code(d, size, at + 1)) {
        if (d[at] < 0x20 || d[at] > 0x2F) continue;
        std::size_t next = next_start_code(d, size, at + 1);
        std::size_t end = next != 0 ? next - 3 : size;
        return parse_vol(d + at + 1, end - at - 1, vol);
    }
    return false;
}

syntax_fit mpeg4_fit(const unsigned char* d, std::size_t got, const unsigned char* setup, std::size_t setup_size) {
    vol_fields vol;
    bool have_vol = setup != nullptr && setup_vol(setup, setup_size, vol);
    std::size_t at = opening_start_code(d, got);
    if (at == 0) return syntax_fit::none;
    std::size_t vop_at = 0;
    while (at != 0 && at < got) {
        const unsigned char code = d[at];
        std::size_t next = next_start_code(d, got, at + 1);
        std::size_t end = next != 0 ? next - 3 : got;
        if (vop_at == 0) {
            if (code >= 0x20 && code <= 0x2F) {
                vol_fields own;
                if (!parse_vol(d + at + 1, end - at - 1, own)) return syntax_fit::none;
                vol = own;
                have_vol = true;
            } else if (code == vop_code) {
                vop_at = at;
            } else if (!(code <= 0x1F || code == vos_code || code == 0xB1 || code == user_data_code ||
                         code == gov_code || code == vo_code)) {
                return syntax_fit::none;  // a start code of some other format
            }
        } else if (code != vop_code && code != user_data_code && code != 0xB1) {
            // Inside a VOP's data no start code can occur: after it only
            // another VOP (packed B-frames), user data or the sequence end.
            return syntax_fit::none;
        }
        at = next;
    }
    if (vop_at == 0) return syntax_fit::none;
    if (!have_vol) return syntax_fit::structure;
    std::size_t next = next_start_code(d, got, vop_at + 1);
    std::size_t end = next != 0 ? next - 3 : got;
    return vop_fits(d + vop_at + 1, end - vop_at - 1, vol) ? syntax_fit::pictures : syntax_fit::none;
}

// The parameter sets an H.264 stream's slices are read against.
struct h264_sets {
    bool have_sps = false;
    sps_fields sps;
    pps_fields pps[8];
    std::size_t pps_count = 0;
};

enum class nal_fit { bad, other, slice_fits, slice };

// One NAL unit: its header's rules, parameter sets read whole into `sets`,
// the first slice read against them.
nal_fit read_nal(const unsigned char* nal, std::size_t n, h264_sets& sets, bool first_in_frame) {
    const unsigned header = nal[0];
    if ((header & 0x80) != 0) return nal_fit::bad;  // forbidden_zero_bit
    const unsigned type = header & 0x1F, ref = header >> 5 & 3;
    const bool known = (type >= 1 && type <= 12) || type == 14 || type == 15 || type == 20;
    if (!known) return nal_fit::bad;
    // Parameter sets and IDR slices are referenced; SEI, delimiters and
    // end codes never are.
    if ((type == 5 || type == 7 || type == 8) && ref == 0) return nal_fit::bad;
    if (type >= 6 && type <= 12 && type != 7 && type != 8 && ref != 0) return nal_fit::bad;
    if (type == 9 && !first_in_frame) return nal_fit::bad;  // an access unit delimiter opens the picture
    unsigned char rbsp[512];
    if (type == 7) {
        const std::size_t len = unescape_nal(nal + 1, n - 1, rbsp, sizeof rbsp);
        sps_fields sps;
        if (!parse_sps(rbsp, len, sps) || !sps.full) return nal_fit::bad;
        sets.have_sps = true;
        sets.sps = sps;
        sets.pps_count = 0;
    } else if (type == 8 && sets.have_sps) {
        const std::size_t len = unescape_nal(nal + 1, n - 1, rbsp, sizeof rbsp);
        pps_fields pps;
        if (!parse_pps(rbsp, len, sets.sps, pps)) return nal_fit::bad;
        std::size_t i = 0;
        while (i < sets.pps_count && sets.pps[i].id != pps.id) ++i;
        if (i == sets.pps_count && sets.pps_count < 8) ++sets.pps_count;
        if (i < 8) sets.pps[i] = pps;
    } else if (type == 1 || type == 5) {
        if (!sets.have_sps || sets.pps_count == 0) return nal_fit::slice;
        const std::size_t len = unescape_nal(nal + 1, n - 1, rbsp, 64);
        return slice_fits(rbsp, len, type, sets.sps, sets.pps, sets.pps_count) ? nal_fit::slice_fits : nal_fit::bad;
    }
    return nal_fit::other;
}

// Calls `each(nal, n)` for the NAL units of a frame, Annex B or with
// 4-byte lengths, until it returns false; false where the units do not
// tile the frame (a length past its end, bytes no unit holds).
template <typename F>
bool for_each_nal(const unsigned char* d, std::size_t got, std::size_t size, F each) {
    std::size_t at = opening_start_code(d, got);
    if (at != 0) {
        nal_walker w{d, got, got};
        w.pos = at;
        const unsigned char* nal;
        std::size_t n;
        while (w.pos != 0 && w.pos < got) {
            if (!next_nal(w, nal, n)) return false;
            if (!each(nal, n)) return true;
        }
        return true;
    }
    std::size_t pos = 0;
    while (pos + 4 < got) {
        const std::size_t len = static_cast<std::size_t>(d[pos]) << 24 | static_cast<std::size_t>(d[pos + 1]) << 16 |
                                static_cast<std::size_t>(d[pos + 2]) << 8 | d[pos + 3];
        if (len == 0) break;  // zero padding, checked below
        if (len > size - pos - 4) return false;
        if (!each(d + pos + 4, std::min(len, got - pos - 4))) return true;
        pos += 4 + len;
    }
    if (pos == 0) return false;
    for (; pos < got; ++pos)
        if (d[pos] != 0) return false;
    return true;
}

syntax_fit h264_fit(const unsigned char* d, std::size_t got, std::size_t size, const unsigned char* setup,
                    std::size_t setup_size) {
    h264_sets sets;
    if (setup != nullptr && setup_size > 0) {
        bool setup_ok = true;
        for_each_nal(setup, setup_size, setup_size, [&](const unsigned char* nal, std::size_t n) {
            setup_ok = read_nal(nal, n, sets, false) != nal_fit::bad;
            return setup_ok;
        });
        if (!setup_ok) sets = h264_sets{};
    }
    bool first = true, bad = false;
    nal_fit slice = nal_fit::other;
    const bool tiled = for_each_nal(d, got, size, [&](const unsigned char* nal, std::size_t n) {
        const nal_fit f = read_nal(nal, n, sets, first);
        first = false;
        bad = f == nal_fit::bad;
        if (f == nal_fit::slice || f == nal_fit::slice_fits) slice = f;
        // Past the first slice only the NAL headers are looked at.
        return !bad;
    });
    if (!tiled || bad || first || slice == nal_fit::other) return syntax_fit::none;
    return slice == nal_fit::slice_fits ? syntax_fit::pictures : syntax_fit::structure;
}

// SOI, then marker segments by their lengths up to a scan header, with a
// frame header before it whose fields a JPEG picture can have.
syntax_fit mjpeg_fit(const unsigned char* d, std::size_t got) {
    if (got < 4 || d[0] != 0xFF || d[1] != 0xD8) return syntax_fit::none;
    std::size_t pos = 2;
    bool frame_header = false;
    while (pos + 4 <= got) {
        if (d[pos] != 0xFF) return syntax_fit::none;
        while (pos < got && d[pos] == 0xFF) ++pos;
        if (pos + 3 > got) return syntax_fit::none;
        const unsigned char m = d[pos++];
        if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD9)) return syntax_fit::none;  // no segment here
        const std::size_t len = static_cast<std::size_t>(d[pos]) << 8 | d[pos + 1];
        if (len < 2 || len > got - pos) return syntax_fit::none;
        const unsigned char* seg = d + pos + 2;
        const std::size_t n = len - 2;
        const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (sof) {
            if (frame_header || n < 6) return syntax_fit::none;
            const unsigned components = seg[5];
            const unsigned width = static_cast<unsigned>(seg[3]) << 8 | seg[4];
            if (seg[0] < 2 || seg[0] > 16 || width == 0 || components < 1 || components > 4 ||
                n != 6 + 3 * components) {
                return syntax_fit::none;
            }
            for (unsigned c = 0; c < components; ++c) {
                const unsigned char h = seg[7 + 3 * c] >> 4, v = seg[7 + 3 * c] & 0x0F;
                if (h < 1 || h > 4 || v < 1 || v > 4 || seg[8 + 3 * c] > 3) return syntax_fit::none;
            }
            frame_header = true;
        } else if (m == 0xDA) {
            const unsigned components = n >= 1 ? seg[0] : 0;
            if (!frame_header || components < 1 || components > 4 || n != 4 + 2 * components) return syntax_fit::none;
            return syntax_fit::pictures;
        } else if (m == 0xDD && n != 2) {  // DRI
            return syntax_fit::none;
        }
        pos += len;
    }
    return syntax_fit::none;
}

}  // namespace

std::size_t dv_frame_bytes(const unsigned char* data, std::size_t size) {
    if (size < 4) return 0;
    // The header block's DSF: 625 lines (12 DIF sequences a channel) or
    // 525 (10).
    const std::size_t sequences = (data[3] & 0x80) != 0 ? 12 : 10;
    return sequences * dif_sequence;
}

bool dif_blocks_in_order(const unsigned char* data, std::size_t size, std::size_t frame_size) {
    const std::size_t channel = dv_frame_bytes(data, size);
    if (channel == 0) return false;
    // One, two (50 Mbit/s) or four (DVCPRO HD 1080) channels, each of all
    // its DIF sequences.
    if (frame_size != channel && frame_size != 2 * channel && frame_size != 4 * channel) return false;
    const std::size_t sequences_a_channel = channel / dif_sequence;
    const std::size_t blocks = std::min(size, frame_size) / dif_block;
    unsigned channel_bits = 0;
    for (std::size_t i = 0; i < blocks; ++i) {
        const unsigned char* b = data + i * dif_block;
        const std::size_t sequence = i / 150;
        unsigned section = 0, number = 0;
        dif_block_id(i % 150, section, number);
        // ID0: SCT in the top 3 bits (the rest reserved or arbitrary); ID1:
        // Dseq in the top 4, then the channel (FSC, FSP) and reserved bits,
        // the same throughout a channel; ID2: DBN.
        if ((b[0] >> 5) != section || b[2] != number) return false;
        if ((b[1] >> 4) != sequence % sequences_a_channel) return false;
        if (sequence % sequences_a_channel == 0 && i % 150 == 0) channel_bits = b[1] & 0x0F;
        if ((b[1] & 0x0F) != channel_bits) return false;
        // A header block of nothing but zeros would pass by its ID alone
        // at the start of a channel: a real one says the system and has its
        // reserved bits set.
        if (section == 0 && all_zero_bytes(b, dif_block)) return false;
    }
    return true;
}

syntax_fit frame_syntax_fit(video_codec codec, const unsigned char* data, std::size_t got, std::size_t size,
                            const unsigned char* setup, std::size_t setup_size) {
    if (data == nullptr || got == 0 || got > size) return syntax_fit::none;
    switch (codec) {
        case video_codec::mpeg4_part2: return mpeg4_fit(data, got, setup, setup_size);
        case video_codec::h264: return h264_fit(data, got, size, setup, setup_size);
        case video_codec::mjpeg: return mjpeg_fit(data, got);
        case video_codec::dv:
            return is_dif_frame_start(data, got) && dif_blocks_in_order(data, got, size) ? syntax_fit::pictures
                                                                                          : syntax_fit::none;
        case video_codec::raw:
        case video_codec::unknown: break;
    }
    return syntax_fit::none;
}

bool probe_video_frame(const unsigned char* data, std::size_t size, video_props& props) {
    if (data == nullptr || size == 0) return false;
    switch (props.codec) {
        case video_codec::mpeg4_part2: return probe_mpeg4(data, size, true, props);
        case video_codec::h264: return probe_h264(data, size, props);
        case video_codec::mjpeg: return probe_mjpeg(data, size, props);
        case video_codec::dv: return probe_dv(data, size, props);
        case video_codec::raw: return false;
        case video_codec::unknown: break;
    }
    return probe_mjpeg(data, size, props) || probe_dv(data, size, props) ||
           probe_mpeg4(data, size, false, props) || probe_h264(data, size, props);
}

frame_kind video_frame_kind(video_codec codec, const unsigned char* data, std::size_t size) {
    if (size == 0) return frame_kind::empty;
    if (data == nullptr) return frame_kind::unknown;
    switch (codec) {
        case video_codec::mpeg4_part2: return mpeg4_kind(data, size);
        case video_codec::h264: return h264_kind(data, size);
        case video_codec::mjpeg:
            return size >= 2 && data[0] == 0xFF && data[1] == 0xD8 ? frame_kind::key : frame_kind::unknown;
        case video_codec::dv:
            return size >= dif_block && dif_section(data, 0) == 0 ? frame_kind::key : frame_kind::unknown;
        case video_codec::raw: return frame_kind::key;
        case video_codec::unknown: break;
    }
    return frame_kind::unknown;
}

video_codec codec_from_fourcc(const char fourcc[4]) {
    static const char* const mpeg4[] = {"XVID", "DIVX", "DX50", "FMP4", "MP4V", "MP4S", "M4S2", "3IV2",
                                        "DM4V", "UMP4", "RMP4", "SEDG", "BLZ0", "XVIX", "DXGM"};
    static const char* const h264[] = {"H264", "X264", "AVC1", "DAVC", "VSSH", "Q264", "V264"};
    static const char* const mjpeg[] = {"MJPG", "AVRN", "DMB1", "JPGL", "AVDJ", "IJPG"};
    static const char* const dv[] = {"DVSD", "DV25", "DV50", "DVSL", "DVHD", "DVH1", "CDVC", "CDVH"};
    static const char* const raw[] = {"RGB ", "DIB ", "RAW ", "YUY2", "UYVY", "YVYU", "YV12", "I420",
                                      "IYUV", "Y800", "Y8  ", "NV12", "YV16", "Y41P"};
    for (const char* code : mpeg4)
        if (same_code(fourcc, code)) return video_codec::mpeg4_part2;
    for (const char* code : h264)
        if (same_code(fourcc, code)) return video_codec::h264;
    for (const char* code : mjpeg)
        if (same_code(fourcc, code)) return video_codec::mjpeg;
    for (const char* code : dv)
        if (same_code(fourcc, code)) return video_codec::dv;
    for (const char* code : raw)
        if (same_code(fourcc, code)) return video_codec::raw;
    // BI_RGB and BI_BITFIELDS: small numbers rather than characters.
    if (fourcc[1] == 0 && fourcc[2] == 0 && fourcc[3] == 0 && (fourcc[0] == 0 || fourcc[0] == 3))
        return video_codec::raw;
    return video_codec::unknown;
}

// ---- MPEG-4 VOP time stamps ---------------------------------------------

namespace {

void add_stamp(mpeg4_clock& clock, std::uint64_t t) {
    if (!clock.have_origin) {
        clock.origin = t;
        clock.have_origin = true;
    } else {
        std::uint64_t distance = t > clock.origin ? t - clock.origin : clock.origin - t;
        if (distance != 0) clock.step = std::gcd(clock.step, distance);
    }
    ++clock.stamps;
}

}  // namespace

void mpeg4_clock_add(mpeg4_clock& clock, const unsigned char* data, std::size_t size) {
    if (data == nullptr || clock.resolution == 0) return;
    int increment_bits = time_increment_bits(clock.resolution);
    for (std::size_t at = next_start_code(data, size, 0); at != 0 && at < size;
         at = next_start_code(data, size, at + 1)) {
        if (data[at] == gov_code) {
            bit_reader in{data + at + 1, size - at - 1};
            std::uint64_t hours = in.bits(5), minutes = in.bits(6);
            bool marker = in.bit() != 0;
            std::uint64_t seconds = in.bits(6);
            if (in.overrun || !marker) continue;
            // Time stamps after a group header count from its time code.
            clock.base = clock.base_before = hours * 3600 + minutes * 60 + seconds;
            clock.anchors = 1;
            clock.have_origin = false;
        } else if (data[at] == vop_code) {
            bit_reader in{data + at + 1, size - at - 1};
            std::uint32_t type = in.bits(2);
            std::uint64_t whole_seconds = 0;
            while (in.bit() == 1 && !in.overrun && whole_seconds < 64) ++whole_seconds;
            if (whole_seconds >= 64) continue;
            if (in.bit() != 1) continue;  // marker
            std::uint32_t increment = in.bits(increment_bits);
            if (in.bit() != 1 || in.overrun || increment >= clock.resolution) continue;
            std::uint64_t t;
            if (type != 2) {  // I, P and S VOPs advance the time base
                clock.base_before = clock.base;
                clock.base += whole_seconds;
                if (clock.anchors < 2) ++clock.anchors;
                t = clock.base * clock.resolution + increment;
            } else {
                // A B-VOP counts from the reference VOP before the latest
                // one, which must have been seen.
                if (clock.anchors < 2) continue;
                t = (clock.base_before + whole_seconds) * clock.resolution + increment;
            }
            add_stamp(clock, t);
        }
    }
}

bool mpeg4_clock_rate(const mpeg4_clock& clock, std::uint32_t& num, std::uint32_t& den) {
    if (clock.resolution == 0 || clock.step == 0 || clock.step > 0xFFFFFFFFu) return false;
    if (clock.resolution > 240 * clock.step) return false;
    set_ratio(clock.resolution, static_cast<std::uint32_t>(clock.step), num, den);
    return true;
}
